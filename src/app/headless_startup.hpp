#pragma once
// The window application's start-up without a window or tray, for the local tools: the same root check, the
// root's instance lock (no activation channel: nothing to bring forward), the same setup steps, and a wait
// until the command gate is open.
#include <chrono>

#include "base/result.hpp"
#include "command/app_context.hpp"

namespace dovevid::app {

// "Dovevid application data directory could not be resolved" + ": " + the cause, when the root is unusable.
inline constexpr std::string_view kDataRootUnresolvedPrefix = "Dovevid application data directory could not be resolved";

// Runs the start-up in `app` and waits until the gate is open or the start-up maintenance failed (at most
// `settle_limit`); afterwards commands go through gate_command_until_kernel_ready as in the window. A message
// when the start-up could not run (the root, the instance lock, a setup error).
Status run_headless_startup(command::AppContext& app,
                            std::chrono::milliseconds settle_limit = std::chrono::minutes(2));

// The end of such a run: the clean-exit steps, then the instance lock is freed.
void finish_headless_run(command::AppContext& app);

}  // namespace dovevid::app
