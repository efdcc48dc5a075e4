#pragma once
// The state of the start-up for the whole run: the stages reached (kept in memory and, once the account
// workspace is known, in app-startup-performance.json), and the `ready` flag that opens the command gate.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "browser_kernel/bootstrap.hpp"
#include "command/app_context.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::app {

inline constexpr std::string_view kStartupPerformanceFile = "app-startup-performance.json";
inline constexpr std::size_t kMaxStartupStages = 20;
inline constexpr std::string_view kStartupStateLockMessage = "启动状态锁定失败";
inline constexpr std::string_view kInvalidRenderedStageMessage = "启动阶段无效";
inline constexpr std::string_view kMaintenanceNotReadyMessage = "启动维护线程未就绪";
inline constexpr std::string_view kKernelChangedEvent = "vodu-kernel-changed";
inline constexpr std::string_view kKernelBootstrapAuditAction = "bootstrap-bundled-chromium-kernel";

struct StartupStage {
  std::uint64_t elapsed_ms = 0;
  std::string stage;
};

class StartupState {
 public:
  // Ready from the start in any build but the release build, where the maintenance thread opens it.
  StartupState();
  explicit StartupState(bool ready_initially);
  StartupState(const StartupState&) = delete;
  StartupState& operator=(const StartupState&) = delete;

  // Records a stage once (at most 20 in all) and, once the output root is known, rewrites the performance
  // document. Never fails: a poisoned lock or a failed write only loses the record of the stage.
  void record_stage(std::string_view label);
  // Whole milliseconds since the state was created.
  std::uint64_t elapsed_ms() const;
  std::vector<StartupStage> stages_snapshot();

  const std::chrono::steady_clock::time_point started;
  Guarded<std::vector<StartupStage>> stages;
  Guarded<std::optional<std::filesystem::path>> output;
  std::atomic<bool> ready;
  std::atomic<bool> failed{false};
};

// The document written to app-startup-performance.json (keys in ascending byte order).
Json startup_performance_document(const std::vector<StartupStage>& stages);

// The body of app_startup_status: {"elapsedMs", "failed", "ready"}. Takes no lock.
Json startup_status_snapshot(command::AppContext& app);
// The body of app_startup_rendered: only the pages' three frame stages are accepted.
Status record_rendered_stage(command::AppContext& app, std::string_view stage);

// The built-in kernel, from the folder beside the running executable, installed or verified for `root`.
Result<browser_kernel::BuiltInKernelOutcome> bootstrap_builtin_kernel(command::AppContext& app,
                                                                     const std::filesystem::path& root);
// The kernel bootstrap as the start-up runs it: the bootstrap, then one audit event with its outcome.
void bootstrap_kernel_with_audit(command::AppContext& app, const std::filesystem::path& root);

// The profile store's exclusive maintenance, held around the start-up's kernel steps so that no other
// maintenance and no profile operation runs beside them; refused ("应用已有独占维护正在执行") while another
// maintenance runs.
class StartupExclusiveMaintenance {
 public:
  explicit StartupExclusiveMaintenance(profiles::ExclusiveMaintenanceGuard guard) : guard_(std::move(guard)) {}
  // Ends the maintenance (the flag and the profile-operation lock).
  void release() { guard_.reset(); }

 private:
  std::optional<profiles::ExclusiveMaintenanceGuard> guard_;
};
Result<StartupExclusiveMaintenance> enter_startup_exclusive_maintenance(command::AppContext& app);

// Release build: sets the output root, records "native-ready" and starts the maintenance thread that runs the
// bootstrap and then opens the gate; waits at most two seconds for the thread's first answer.
Status start_startup_maintenance(command::AppContext& app, const std::filesystem::path& root);

// Blocks until the gate is open (true) or the start-up maintenance failed (false), at most `limit`.
bool wait_until_startup_settled(StartupState& state, std::chrono::milliseconds limit);

}  // namespace dovevid::app
