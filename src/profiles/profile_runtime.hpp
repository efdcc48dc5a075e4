#pragma once
// Stopping a profile's browser and settling what referred to it, the receipt that proves a launch or a stop
// from a fresh look at the runtime, and the stop of every browser when the application exits.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "browser/process_identity.hpp"
#include "command/app_context.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles {

inline constexpr std::string_view kNotRunning = "该环境没有运行";
inline constexpr std::string_view kDegradedStopRefused = "恢复代理降级环境必须使用显式预检与确认停止；旧租约需人工复核";
inline constexpr std::string_view kExitSetChanged = "浏览环境身份在退出收尾前发生变化，请重新确认退出";
inline constexpr std::string_view kExitNotClosed = "浏览环境尚未完整关闭，Dovevid已保持打开，请稍后重新退出";

struct StopOptions {
  // A re-adopted browser without a binding, or whose route needed the previous run's gateway, is refused.
  bool refuse_degraded = false;
  // The profile's automation session leases go after a successful stop (none exist in this build).
  bool release_automation_leases = false;
};

// The profile leaves its map before its browser is touched and comes back unchanged whenever the browser could
// not be stopped. The caller holds the profile-operation lock (or exclusive maintenance).
Status stop_profile_runtime(command::AppContext& app, RuntimeState& state, std::string_view profile_id,
                            StopOptions options);
// The stop, then the hand-off phase of a profile whose window was being handed off.
Status stop_profile_core(command::AppContext& app, RuntimeState& state, std::string_view profile_id,
                         StopOptions options);
// Drops the running entries whose browser has exited, rewriting the leases when any went; their ids.
Result<std::vector<std::string>> clear_runtime_state(command::AppContext& app, RuntimeState& state);

struct ProfileRuntimeReceipt {
  std::string generatedAt;
  std::string action;  // "launch" or "stop"
  std::string profileId;
  bool running = false;
  std::uint64_t runningProfileCount = 0;
};
Json to_json(const ProfileRuntimeReceipt& receipt);
Result<ProfileRuntimeReceipt> build_runtime_receipt(RuntimeState& state, std::string_view profile_id, bool is_stop);

// The browsers of the exit summary the user confirmed, all stopped before the process ends. On success
// exclusive maintenance stays on (nothing may start before the exit); on failure it is lifted.
using ExpectedRunningProfiles = std::map<std::string, browser::ProcessIdentity>;
Status stop_profiles_for_app_exit(command::AppContext& app, const ExpectedRunningProfiles& expected);


// Start-up: the lease writer, the re-adopted browsers' auditor, the real Edge lookup behind the views, and the
// stop core's tagged failure texts for the operation history. Before any command runs.
void install_profile_runtime_services();

}  // namespace dovevid::profiles
