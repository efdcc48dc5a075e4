#pragma once
// Whether a stored proxy may take more profiles, be handed out by the assignment planner, or carry a launch;
// the first launch blocker of each profile; the record behind a binding; and the typed confirmation that
// accepts a changed exit address.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "profiles/profile_record.hpp"
#include "proxies/proxy_library.hpp"
#include "proxies/proxy_record.hpp"

namespace dovevid::proxies {

bool proxy_is_expired(const ProxyRecord& record);
// exitIp and confirmedExitIp both present and different.
bool proxy_exit_ip_changed(const ProxyRecord& record);
Status check_proxy_launch_readiness(const ProxyRecord& record, std::uint64_t profiles_to_add);
using ProxyMap = std::map<std::string, ProxyRecord, std::less<>>;
std::optional<std::pair<std::string, std::string>> proxy_binding_refusal(const ProxyMap& proxies, std::string_view id,
                                                                         std::uint64_t profiles_to_add);
bool proxy_record_is_assignable(const ProxyRecord& record);

struct ProfileLaunchReadiness {
  bool ready = true;
  std::optional<std::string> reason;
};
std::vector<ProfileLaunchReadiness> annotate_profile_launch_readiness(
    const std::vector<profiles::BrowserProfile>& profiles, bool edge_installed, const ProxyMap& proxies);

Result<ProxyRecord> load_bound_proxy_record(const std::filesystem::path& workspace, std::string_view id);

// Puts the real proxy facts and the launch-time check behind the profile views (replacing their stand-ins).
void install_proxy_view_sources();

// ----- Exit-IP change confirmation -----
inline constexpr std::string_view kExitChangeConfirmation = "BBFAFWJ_GCBZJ_WLAY_UW_YRHCMH";
Result<ProxyStoreWriteReceipt> confirm_proxy_exit_ip_change(command::AppContext& app, std::string_view id,
                                                            std::string_view expected_updated_at,
                                                            std::uint64_t expected_total,
                                                            std::string_view confirmation);

}  // namespace dovevid::proxies
