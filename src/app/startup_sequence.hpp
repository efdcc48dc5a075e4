#pragma once
// The window application's setup: everything between "the event loop has started" and "the pages may call
// commands", as one ordered list of steps (startup_sequence.cpp), and the clean-exit steps after the loop.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/lock.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "storage/leftover_temporaries.hpp"

namespace dovevid::app {

inline constexpr std::string_view kStartupActor = "startup";

// The account workspace root of this run, kept for the steps after the event loop. Empty until the app
// lifecycle has started; read once, after the loop.
struct AppLifecycleExitSlot {
  Guarded<std::optional<std::filesystem::path>> folder;
};
inline constexpr std::string_view kExitSlotLockMessage = "应用生命周期路径状态锁定失败";

struct SetupOptions {
  // Brings the main window forward for a second start and tells whether it could; empty when the run has
  // no window (then no wake-up thread is started).
  std::function<bool()> bring_window_forward;
};

// What the steps share while they run.
struct SetupRun {
  command::AppContext& app;
  const SetupOptions& options;
  std::filesystem::path app_data_root;
  std::filesystem::path workspace_root;  // W: where every store of the run lives
  // Set by the pre-upgrade checkpoint row when it had to defer for capacity: the upgrade state is then left
  // as it was.
  bool checkpoint_deferred_for_capacity = false;
  // What the sweep of the writer's leftover temporaries found; audited once the audit chain is settled.
  storage::LeftoverSweep leftover_sweep;
};

// A step returns a message only when the start-up must end (a setup error); a step whose failure is only
// audited returns ok.
using SetupStepFunction = Status (*)(SetupRun& run);
struct SetupStep {
  std::string_view name;
  SetupStepFunction run;
};

// Sent to the pages after every audited write (no payload).
inline constexpr std::string_view kAuditAppendedEvent = "vodu-audit-appended";

// Runs every step in order; the first setup error stops it and is returned (the caller writes it to standard
// error and ends the process with status 101). No command may be served after a setup error.
Status setup_app(command::AppContext& app, const SetupOptions& options);

// A start-up row's audit event (actor "startup", no target). The append's own failure is ignored: the start-up
// never stops because the log could not take an event.
void audit_startup_row(std::string_view action, bool success, std::string_view message);

// After the event loop, for exit code 0 only: the clean-exit steps of the run.
void run_clean_exit_steps(command::AppContext& app, int exit_code);

// The end of every program that runs commands: closes the command threads and waits for those under way
// (at most command::kExitJoinLimit), runs the clean-exit steps when asked, frees the instance lock, then
// returns the code for main to return. When a command thread still runs at the limit the process ends here,
// with the code and without tearing down what that thread may still use.
int end_run(command::AppContext& app, int exit_code, bool mark_clean_exit);

}  // namespace dovevid::app
