#include "proxies/proxy_library.hpp"

#include <cerrno>
#include <unordered_set>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"
#include "proxies/proxy_store.hpp"
#include "proxies/proxy_text.hpp"

namespace dovevid::proxies {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
using access_control::AccessPermission;

// ----- List -----

Result<Json> list_proxies(const fs::path& workspace) {
  std::vector<ProxyRecord> records = TRY(load_sorted_proxy_records(workspace));
  Json view = Json::object();
  view["formatVersion"] = 1;
  view["generatedAt"] = format_rfc3339(proxy_now());
  view["total"] = records.size();
  view["proxies"] = Json::array();
  for (const ProxyRecord& r : records) view["proxies"].push_back(proxy_record_to_json(r));
  return view;
}

// ----- Governance report -----

std::string_view classify_proxy_stability(const ProxyRecord& record) {
  const auto& window = record.recent_checks;
  if (window.size() < 3) return "sample";
  std::uint64_t online = 0;
  for (const auto& s : window)
    if (s.status == "online") ++online;
  std::uint64_t share = online * 100 / window.size();
  std::uint64_t run = 0;
  for (auto it = window.rbegin(); it != window.rend() && it->status == "failed"; ++it) ++run;
  if (share < 70 || run >= 2) return "unstable";
  if (run == 0 && share >= 90 && record.status != "stale") return "stable";
  return "observe";
}

Result<ProxyGovernanceReport> build_proxy_governance_report(const fs::path& workspace) {
  std::vector<ProxyRecord> records = TRY(load_sorted_proxy_records(workspace));
  ProxyGovernanceReport report;
  report.generated_at = format_rfc3339(proxy_now());
  const std::chrono::sys_days today{proxy_local_today()};
  std::unordered_set<std::string> providers, groups, countries;
  for (const ProxyRecord& r : records) {
    ++report.total;
    ++(r.enabled ? report.enabled : report.disabled);
    if (r.status == "online") ++report.online;
    else if (r.status == "failed") ++report.failed;
    else if (r.status == "stale") ++report.stale;
    else if (r.status == "unchecked") ++report.unchecked;
    std::string_view stability = classify_proxy_stability(r);
    if (stability == "stable") ++report.stable;
    else if (stability == "observe") ++report.observe;
    else if (stability == "unstable") ++report.unstable;
    else ++report.sample_insufficient;
    if (r.expires_on) {
      if (auto date = parse_proxy_date(*r.expires_on)) {
        auto days = (std::chrono::sys_days{*date} - today).count();
        if (days < 0) ++report.expired;
        else if (days <= 7) ++report.expiring_within_seven_days;
      }
    }
    if (r.assigned_profiles >= r.assignment_limit) ++report.capacity_exhausted;
    report.assigned_profiles += r.assigned_profiles;
    if (!r.provider.empty()) providers.insert(proxy_lower(r.provider));
    if (!r.group.empty()) groups.insert(proxy_lower(r.group));
    if (!r.country.empty()) countries.insert(proxy_lower(r.country));
  }
  report.distinct_providers = providers.size();
  report.distinct_groups = groups.size();
  report.distinct_countries = countries.size();
  return report;
}

Json proxy_governance_report_to_json(const ProxyGovernanceReport& r) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = kAppVersion;
  j["generatedAt"] = r.generated_at;
  j["total"] = r.total;
  j["enabled"] = r.enabled;
  j["disabled"] = r.disabled;
  j["online"] = r.online;
  j["failed"] = r.failed;
  j["stale"] = r.stale;
  j["unchecked"] = r.unchecked;
  j["stable"] = r.stable;
  j["observe"] = r.observe;
  j["unstable"] = r.unstable;
  j["sampleInsufficient"] = r.sample_insufficient;
  j["expired"] = r.expired;
  j["expiringWithinSevenDays"] = r.expiring_within_seven_days;
  j["capacityExhausted"] = r.capacity_exhausted;
  j["assignedProfiles"] = r.assigned_profiles;
  j["distinctProviders"] = r.distinct_providers;
  j["distinctGroups"] = r.distinct_groups;
  j["distinctCountries"] = r.distinct_countries;
  return j;
}

// ----- Configuration-recovery acknowledgement -----

Result<bool> acknowledge_proxy_config_recovery(command::AppContext& app, std::string_view confirmation) {
  TRY(access_control::require_access_permission(app, AccessPermission::Governance));
  if (confirmation != kConfigRecoveryConfirmation) return fail("代理库恢复确认内容无效");
  fs::path workspace = TRY(cloud_account::resolve_workspace_dir());
  auto guard = TRY(lock_proxy_metadata());
  const fs::path marker = workspace / kConfigMarkerFileName;
  bool removed = false;
  auto info = pf::stat_no_follow(marker);
  if (info || info.error() != ENOENT) {
    TRY(read_proxy_config_recovery_marker(workspace));
    if (auto gone = pf::remove_file(marker); !gone) return fail(with_os_error("无法清除代理库恢复告警：{}", gone.error()));
    (void)pf::sync_directory(workspace);
    removed = true;
  }
  (void)audit::append_audit_event("desktop", "acknowledge-proxy-config-recovery", std::nullopt, true,
                                  removed ? "用户已复核代理库自动恢复，告警已清除" : "当前没有代理库恢复告警");
  return removed;
}

}  // namespace dovevid::proxies
