#pragma once
// The safe stop of a re-adopted browser whose authenticated proxy lost its gateway: a preview that proves the
// profile is in exactly that state and hands out a token bound to the process tree, lease and route it saw,
// and a commit that proves all of it again under the locks, writes the intent, ends exactly the confirmed
// tree, verifies the final state, records the task and writes the receipt. The start-up settlement and the
// restarts reuse the pieces.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "command/app_context.hpp"
#include "command/command.hpp"
#include "profiles/recovered_proxy/stop_evidence.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles::recovered_proxy {

inline constexpr std::string_view kStopConfirmation = "BWCU_GHGJNIGYY_FECMSYC_XUP_LUTAW_BHFDLVO";
inline constexpr std::string_view kNoRecoveredBrowser = "该环境没有可复核的恢复浏览器进程";
inline constexpr std::string_view kStopAuthorizationInvalid = "恢复代理停止确认内容无效";
inline constexpr std::string_view kStopWindowInvalid = "恢复代理停止预检已过期或时间边界无效，请重新预览";
inline constexpr std::string_view kAutomationLeaseCleanupPending =
    "浏览器已停止，但自动化会话租约清理尚未落盘；重新启动应用后系统会继续复核，完成前该环境保持阻止启动";
inline constexpr std::uint64_t kAuthorizationSeconds = 120;
inline constexpr std::uint64_t kAuthorizationSkewSeconds = 30;
inline constexpr std::uint64_t kMaxRecoveredTreeIdentities = 65536;

// The clock of the previews and commits; tests set it (an empty function restores the system clock).
using RecoveredProxyClock = std::function<UtcTime()>;
void set_recovered_proxy_clock_for_tests(RecoveredProxyClock clock);
UtcTime recovered_proxy_now();

// The preview times as the commits read them back: "T", "t" or a space, any offset, extra fraction digits
// ignored.
std::optional<UtcTime> parse_authorization_time(std::string_view text);

// What a commit is told about its preview (the stop and the restart share the form).
struct RecoveredProxyStopAuthorization {
  std::uint8_t formatVersion = 0;
  std::string generatedAt;
  std::string expiresAt;
  std::uint64_t expectedProcessTreeCount = 0;
  std::string expectedPreviewToken;
  std::string confirmation;
};
const record::TypeRef& recovered_proxy_stop_authorization_type();
const record::TypeRef& recovered_proxy_restart_authorization_type();
Result<RecoveredProxyStopAuthorization> read_single_profile_authorization(const record::TypeRef& type, const Json& value);
Result<RecoveredProxyStopAuthorization> read_recovered_proxy_stop_authorization(const Json& value);

// The texts that differ between the stop and the restart acceptance.
struct AuthorizationTexts {
  std::string_view confirmation;
  std::string_view invalid;
  std::string_view time_invalid;
  std::string_view expiry_invalid;
  std::string_view window_invalid;
  std::uint64_t max_count = kMaxRecoveredTreeIdentities;
};
extern const AuthorizationTexts kStopAuthorizationTexts;
Status check_recovered_proxy_authorization(const RecoveredProxyStopAuthorization& authorization,
                                           const AuthorizationTexts& texts, UtcTime now);
Status check_recovered_proxy_stop_authorization(const RecoveredProxyStopAuthorization& authorization);

// The profile is a re-adopted browser behind an authenticated proxy whose gateway is gone, and its tree,
// lease and binding agree. Callers hold the profile-operation lock.
Result<RecoveredProxyStopObservation> check_recovered_proxy_restart_eligibility(const std::filesystem::path& root,
                                                                               RuntimeState& state,
                                                                               std::string_view profile_id);

Result<Json> preview_recovered_proxy_stop_body(command::AppContext& app, RuntimeState& state, std::string_view id);
Result<Json> commit_recovered_proxy_stop_body(command::AppContext& app, RuntimeState& state, std::string_view id,
                                              const RecoveredProxyStopAuthorization& authorization);

// The commit from its lock onward (the profile-operation lock, then the evidence writer): what the restarts
// run as their stop step. No permission check and no audit event of its own.
Result<Json> stop_recovered_profile_for_restart(const std::filesystem::path& root, RuntimeState& state,
                                                std::string_view id,
                                                const RecoveredProxyStopAuthorization& authorization,
                                                command::AppContext& app);

struct StopExecution {
  RecoveredProxyStopIntent intent;
  std::string intentSha256;
};
Result<StopExecution> execute_recovered_proxy_stop(std::string_view task_id, std::string_view profile_id,
                                                   const RecoveredProxyStopAuthorization& authorization,
                                                   const RecoveredProxyStopObservation& observation,
                                                   const std::filesystem::path& root, RuntimeState& state,
                                                   command::AppContext& app);
Result<Json> settle_recovered_proxy_stop(const std::filesystem::path& root, RuntimeState& state,
                                         std::string_view profile_id, std::string_view task_id,
                                         std::string_view preview_token, const Result<StopExecution>& execution,
                                         command::AppContext& app);
Status verify_recovered_proxy_stop_final_state(const std::filesystem::path& root, RuntimeState& state,
                                               std::string_view profile_id, const RecoveredProxyStopIntent& intent);
Status reverify_recovered_proxy_stop_final_state(command::AppContext& app, RuntimeState& state,
                                                 std::string_view profile_id, const RecoveredProxyStopIntent& intent);
// Automation sessions keep no leases in this version: nothing to release.
Status release_recovered_profile_automation_leases(command::AppContext& app, std::string_view profile_id);

// The account workspace root of the running application.
Result<std::filesystem::path> recovered_proxy_workspace_root();

}  // namespace dovevid::profiles::recovered_proxy
