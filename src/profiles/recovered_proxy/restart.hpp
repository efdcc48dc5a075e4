#pragma once
// The restart of a re-adopted browser whose authenticated proxy lost its gateway: the safe stop with its
// evidence, then the launch again over exactly the confirmed data directory and route (never a direct
// connection), verified before it is reported. A completed stop is never undone.
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "profiles/profile_runtime.hpp"
#include "profiles/recovered_proxy/stop_evidence.hpp"
#include "profiles/recovered_proxy/stop_workflow.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles::recovered_proxy {

inline constexpr std::string_view kRestartConfirmation = "FJTGHCJ_LUNGEFIQQ_OUJXVXL_JVHQF";
inline constexpr std::string_view kRestartTokenDomain = "dovevid/recovered-proxy-restart/v1";
inline constexpr std::string_view kRouteRefused = "恢复代理重启只允许绑定已验证的认证 HTTP、HTTPS 或 SOCKS5 路由";
extern const AuthorizationTexts kRestartAuthorizationTexts;

struct RecoveredProxyRouteBinding {
  std::string dataDirectorySha256;
  std::string proxyRouteSha256;
  std::string proxyMode;
};

Result<std::string> build_recovered_proxy_restart_token(std::string_view profile_id, std::string_view generated_at,
                                                        std::string_view expires_at,
                                                        const RecoveredProxyStopObservation& observation);
Result<RecoveredProxyRouteBinding> check_recovered_proxy_restart_route(const RecoveredProxyStopObservation& observation);
bool gateway_matches_route(std::string_view proxy_mode, bool http_gateway, bool socks5_gateway);

// Limits of the relaunch verification; tests shorten them.
struct RelaunchLimits {
  int settle_ms = 5000;
  int poll_ms = 100;
  int lease_reread_ms = 50;
};
void set_relaunch_limits_for_tests(RelaunchLimits limits);

// The new browser settled, on exactly the route, behind one gateway of its kind, leased and listed as live;
// on any failure it is stopped again and the reason says how that went.
Result<ProfileRuntimeReceipt> verify_recovered_proxy_relaunch(const std::filesystem::path& root, RuntimeState& state,
                                                              std::string_view id,
                                                              const RecoveredProxyRouteBinding& route,
                                                              command::AppContext& app);

Result<Json> preview_recovered_proxy_restart_body(command::AppContext& app, RuntimeState& state, std::string_view id);
Result<Json> commit_recovered_proxy_restart_body(command::AppContext& app, RuntimeState& state, std::string_view id,
                                                 const RecoveredProxyStopAuthorization& authorization);
// No permission check of its own: the commit body and the batch executor call it.
Result<Json> restart_recovered_proxy_profile(command::AppContext& app, RuntimeState& state, std::string_view id,
                                             const RecoveredProxyStopAuthorization& authorization);

}  // namespace dovevid::profiles::recovered_proxy
