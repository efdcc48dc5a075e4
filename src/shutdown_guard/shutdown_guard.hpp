#pragma once
// Whether the application may end now. Closing the main window only hides it; ending the application goes
// through here: with nothing running it ends at once (tray exit, exit_application_if_safe), and with work
// still running only through a preview with a one-time token and the typed confirmation.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "operation_history/exit_source.hpp"

namespace dovevid::shutdown_guard {

inline constexpr std::string_view kConfirmationText = "CONFIRM_UNSAFE_SHUTDOWN";
inline constexpr std::string_view kTrayExitRequestedEvent = "tray-exit-requested";
inline constexpr std::size_t kMaxAuthorizations = 16;
inline constexpr std::chrono::seconds kAuthorizationLifetime{90};

// Every label a summary can list, in the order the sources are read; "{}" takes the source's count. The page
// reads its label grammar from ui/src/commands/shutdownTaskLabels.json, and a test holds the two equal: a
// label the page does not know would leave the user without a way to quit.
inline constexpr std::string_view kActiveWorkLabels[] = {
    operation_history::kExitRunningLabel, operation_history::kExitUnreadableLabel,
    "代理批量检测", "批量环境归档", "代理来源联网任务（{}）", "自动化动作编排", "受信更新准备", "独占维护",
    "本地 API 请求（{}）"};

// A managed browser that is still running, as the application-exit stop needs it.
struct RunningProfile {
  std::string profile_id;
  std::uint32_t process_id = 0;
  std::uint64_t creation_time = 0;
  std::string executable_path;
};

struct ExitReadinessSummary {
  std::string generated_at;
  std::vector<std::string> active_task_labels;
  std::uint64_t active_tasks = 0;
  std::uint64_t running_profiles = 0;
  bool safe = true;
  std::string state_digest;  // 64 upper-case hex digits
  std::vector<RunningProfile> running_profile_snapshot;
};

// Looks at every kind of background work and every managed browser. The update installation passes false,
// which leaves the update preparation and the exclusive maintenance out of the counts and the digest.
Result<ExitReadinessSummary> summarize_exit_readiness(command::AppContext& app, bool include_update_and_maintenance);
// The summary with everything included, for the trusted update's confirmation.
Result<ExitReadinessSummary> exit_readiness_for_update(command::AppContext& app);
// True exactly for "running" and "cancelling".
bool is_task_status_active(std::string_view status);

// The state digest's byte stream: texts end in a zero byte, numbers are little-endian, records are compact
// JSON arrays preceded by their length.
class StateDigest {
 public:
  void text(std::string_view value);
  void u64(std::uint64_t value);
  void u32(std::uint32_t value);
  void flag(bool value);
  Status record(const Json& array);
  // A record already written as compact JSON.
  void record_text(std::string_view compact_json);
  std::string finish_upper_hex();

 private:
  std::string bytes_;
};

struct ShutdownAuthorization {
  std::string preview_token;
  std::string state_digest;
  std::vector<std::string> active_task_labels;
  std::uint64_t active_tasks = 0;
  std::uint64_t running_profiles = 0;
  bool safe = false;
  std::chrono::steady_clock::time_point expires;
};

// The one-time authorizations of unsafe exits, by request id; in memory only.
struct ShutdownAuthorizationState {
  Guarded<std::map<std::string, ShutdownAuthorization>> entries;
};

// Creates the guard's shared state objects (the authorizations and the exit requester).
void register_shared_states(command::AppContext& app);
// How the run ends its event loop with an exit code; the window installs the shell's exit. Without one an
// exit request only records itself (the tools that run without a window).
void install_exit_requester(command::AppContext& app, std::function<void(int)> requester);
void request_application_exit(command::AppContext& app, int code);
// The code of the first exit request of the run, if any.
std::optional<int> requested_exit_code(command::AppContext& app);

// What the guard needs from the rest of the run; tests replace the summary and the clock.
struct GuardEnvironment {
  std::function<Result<ExitReadinessSummary>(command::AppContext&, bool)> summarize = summarize_exit_readiness;
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
};

Result<Json> get_shutdown_readiness(command::AppContext& app, std::string_view request_id,
                                    const GuardEnvironment& environment = {});
Result<Json> confirm_unsafe_shutdown(command::AppContext& app, const Json& authorization,
                                     const GuardEnvironment& environment = {});
Status exit_application_if_safe(command::AppContext& app, const GuardEnvironment& environment = {});

// The tray's "退出": exits when nothing runs; otherwise shows the main window and tells the pages
// ("tray-exit-requested", no payload), which then ask for the readiness themselves.
void handle_tray_exit(command::AppContext& app, const std::function<void()>& show_main_window,
                      const GuardEnvironment& environment = {});

}  // namespace dovevid::shutdown_guard
