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

// SIGTERM and SIGINT, from the start-up on, refuse the commands not yet started (a command under way still
// answers) instead of ending the process on the spot.
//
// The end of such a run (end_run): the command threads joined, the clean-exit steps, the instance lock
// freed; returns `exit_code` for main to return.
int finish_headless_run(command::AppContext& app, int exit_code);

}  // namespace dovevid::app
