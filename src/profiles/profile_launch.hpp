#pragma once
// Launching a profile: the launch core every launch goes through (checks in one fixed order, the browser
// started and verified, and only then the launch recorded in profiles.json, the running map and
// process-leases.json), and the entry points that decide for each kind of caller which permission, lock,
// history and receipt apply.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "browser/process_identity.hpp"
#include "command/app_context.hpp"
#include "operation_history/receipts.hpp"
#include "profiles/profile_runtime.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles {

inline constexpr std::string_view kAlreadyRunning = "该环境已经在运行";
inline constexpr std::string_view kProfileMissing = "环境不存在";
inline constexpr std::string_view kLaunchPaused = "环境已暂停，请先恢复后再启动";
inline constexpr std::string_view kDirectConnectionGuard = "已启用禁止直连保护，请先配置代理后再启动";
inline constexpr std::string_view kBoundProxyMissing = "绑定的代理已不存在，请重新选择";
inline constexpr std::string_view kCloudLaunchNotReady = "已选择云端账号，但云端环境租约与会话交接尚未就绪，已拒绝启动";

// What a recovered-proxy restart expects of the browser it starts again (from the stopped browser's lease).
struct RestartExpectation {
  std::string dataDirectorySha256;
  std::string proxyRouteSha256;
  std::string proxyMode;
};

struct LaunchOptions {
  std::optional<std::uint16_t> debuggingPort;  // automation callers only
  bool headless = false;
  std::optional<RestartExpectation> restart;
};

// Where a manual proxy's stored password comes from: the desktop keyring unless another reader is installed.
using ProfilePasswordReader = std::function<Result<std::optional<std::string>>(std::string_view profile_id)>;
void install_profile_password_reader(ProfilePasswordReader reader);

// The automatic snapshot before a launch (the storage maintenance owns it; until it is installed no launch takes
// one): called for a profile that was launched before, under the caller's profile-operation lock and before the
// browser starts; a message stops the launch.
using PreLaunchSnapshot = std::function<Status(command::AppContext&, std::string_view profile_id)>;
// For the bulk preview: reads the policy and the catalogue once and answers per target whether a launch now
// would take a snapshot (`launched_before` is whether its lastOpenedAt is set).
using PreLaunchSnapshotCheck = std::function<Result<bool>(std::string_view profile_id, bool launched_before)>;
using PreLaunchSnapshotChecker = std::function<Result<PreLaunchSnapshotCheck>()>;
void install_pre_launch_snapshot(PreLaunchSnapshot snapshot, PreLaunchSnapshotChecker checker);
Result<std::optional<PreLaunchSnapshotCheck>> pre_launch_snapshot_check();

Status check_launch_paused(const BrowserProfile& profile);
Status check_direct_connection_guard(const BrowserProfile& profile);

// The caller holds the profile-operation lock and has passed the access gate.
Status launch_profile_core(command::AppContext& app, RuntimeState& state, std::string_view profile_id,
                           const LaunchOptions& options);

Status launch_profile_guarded(command::AppContext& app, RuntimeState& state, std::string_view profile_id,
                              const std::optional<RestartExpectation>& restart = std::nullopt);
// Asks the profile-run permission only when degraded browsers are refused: the other callers (the automation
// recovery retry and the restart's stop step) have checked their own rights, and none of them is reachable
// from a page or the local API.
Status stop_profile_guarded(command::AppContext& app, RuntimeState& state, std::string_view profile_id,
                            StopOptions options);
Result<browser::ProcessIdentity> launch_profile_for_app(command::AppContext& app, std::string_view profile_id,
                                                        std::uint16_t debugging_port, bool automation_retry);
Status stop_profile_for_app(command::AppContext& app, std::string_view profile_id);
Status stop_profile_for_app_unchecked(command::AppContext& app, std::string_view profile_id);

// The local API's single-profile routes: without an idempotency key they record their own task; with one the
// route records the action through the history's idempotent receipts.
Status launch_profile_via_local_api(command::AppContext& app, RuntimeState& state, std::string_view profile_id);
Status stop_profile_via_local_api(command::AppContext& app, RuntimeState& state, std::string_view profile_id);
Status launch_profile_via_local_api_idempotent(command::AppContext& app, RuntimeState& state,
                                               std::string_view profile_id);
Status stop_profile_via_local_api_idempotent(command::AppContext& app, RuntimeState& state,
                                             std::string_view profile_id);
// The whole idempotent single-profile action for the local API's route: the key reserved (or an earlier
// outcome replayed), the core run once, and its row, task and receipt settled in one commit. `failure` holds
// the core's or the receipt's message for a run that started and failed.
struct IdempotentProfileActionOutcome {
  operation_history::IdempotentOutcome outcome = operation_history::IdempotentOutcome::NotFound;
  std::string taskId;
  std::optional<std::string> failure;
};
Result<IdempotentProfileActionOutcome> run_idempotent_local_api_profile_action(
    command::AppContext& app, RuntimeState& state, const operation_history::IdempotentActionRequest& request);

// The cloud heartbeat's stop of a shared environment whose share was revoked.
Status stop_revoked_shared_profile(command::AppContext& app, RuntimeState& state, std::string_view profile_id);

// The desktop commands' bodies: the receipt, or the message.
Result<Json> launch_profile(command::AppContext& app, std::string_view profile_id);
Result<Json> stop_profile(command::AppContext& app, std::string_view profile_id);


}  // namespace dovevid::profiles
