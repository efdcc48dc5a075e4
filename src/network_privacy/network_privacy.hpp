#pragma once
// The network privacy self-check of one profile, without launching its browser: the saved route resolved the
// way a launch resolves it, the browser the profile would start, one live HTTPS exit lookup through that route,
// and a report of six checks and two caveats. Every run past the permission check is audited.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "browser/command_line.hpp"
#include "command/app_context.hpp"
#include "profiles/profile_record.hpp"
#include "proxies/exit_lookup.hpp"
#include "proxies/proxy_credentials.hpp"

namespace dovevid::network_privacy {

struct NetworkRouteSnapshot {
  std::string profile_updated_at;
  std::string proxy_mode;
  std::string host;
  proxies::SecretText username;
  proxies::SecretText password;
  std::optional<std::string> bound_proxy_updated_at;
  std::string proxy_source;  // "direct", "manual", "pool"
  std::optional<std::uint16_t> port;
  profiles::BrowserEngine engine = profiles::BrowserEngine::Chromium;
};

Result<NetworkRouteSnapshot> preflight_network_privacy_check(const std::filesystem::path& workspace,
                                                             std::string_view profile_id);
// The version of the browser this profile would start, or "浏览器内核完整性检查失败".
Result<std::optional<std::string>> resolve_privacy_check_browser_version(const std::filesystem::path& workspace,
                                                                         const profiles::BrowserProfile& profile);
Status verify_privacy_check_still_current(const std::filesystem::path& workspace, std::string_view profile_id,
                                          const NetworkRouteSnapshot& snapshot);
// The live lookup through the saved route; a failure text (never an error of the command) or the lookup.
Result<proxies::ExitIpLookup> run_live_egress_lookup(const NetworkRouteSnapshot& snapshot);
Json build_live_egress_report(const NetworkRouteSnapshot& snapshot, const browser::ProxyProtection& flags,
                              const std::optional<std::string>& browser_version,
                              const Result<proxies::ExitIpLookup>& live);

// Runs after the network phase and before the re-check (tests edit the stores there).
void set_network_phase_hook_for_tests(std::function<void()> hook);

Result<Json> check_profile_network_privacy(command::AppContext& app, std::string_view profile_id);

}  // namespace dovevid::network_privacy
