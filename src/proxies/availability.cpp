/*
 * Decides whether a stored proxy can be used and lets an operator accept a changed exit address.
 * The rules read a record together with the current date and the set of running checks, and return
 * the first reason that applies, so their order decides what the user sees. Profile readiness
 * repeats the proxy rules with its own wording and adds freshness and a confirmed exit. Installing
 * the view sources hands the same facts to the profile views. Confirmation is the one path here
 * that writes: it takes the profile operation lock, then the metadata lock, changes the record,
 * and has the write verified before reporting success.
 */
#include "proxies/availability.hpp"

#include <limits>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "cloud_account/account_workspace.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/views.hpp"
#include "proxies/proxy_check.hpp"
#include "proxies/proxy_store.hpp"
#include "proxies/proxy_text.hpp"

namespace dovevid::proxies {

// The expiry day itself still counts as usable: with today at 2025-03-01, a date of 2025-02-28 is
// expired and 2025-03-01 is not. A missing date, or one that does not parse, never expires.
bool proxy_is_expired(const ProxyRecord& r) {
  if (!r.expires_on) return false;
  auto date = parse_proxy_date(*r.expires_on);
  return date && *date < proxy_local_today();
}

// A record with no confirmed exit yet is not "changed"; `annotate_profile_launch_readiness`
// catches that gap with a rule of its own.
bool proxy_exit_ip_changed(const ProxyRecord& r) { return r.exit_ip && r.confirmed_exit_ip && *r.exit_ip != *r.confirmed_exit_ip; }

// Judges the record for `profiles_to_add` further bindings. The age of the last check plays no
// part here, unlike in `proxy_record_is_assignable`.
Status check_proxy_launch_readiness(const ProxyRecord& r, std::uint64_t profiles_to_add) {
  if (!r.enabled) return fail("所选代理已停用");
  if (proxy_is_expired(r)) return fail("所选代理已到期");
  if (is_proxy_check_running(r.id)) return fail("绑定代理正在检测，请等待检测完成后再启动");
  if (proxy_exit_ip_changed(r)) return fail("代理出口 IP 已变化，须在代理中心确认后才能启动");
  // The sum stops at the largest value instead of wrapping. With 2 assigned and the maximum to
  // add, plain addition would give 1 and slip under a limit of 3.
  std::uint64_t sum = r.assigned_profiles > std::numeric_limits<std::uint64_t>::max() - profiles_to_add
                          ? std::numeric_limits<std::uint64_t>::max()
                          : r.assigned_profiles + profiles_to_add;
  // Reaching the limit exactly is allowed: 2 assigned plus 1 fits a limit of 3. The message shows
  // the present count, not the sum.
  if (sum > r.assignment_limit)
    return fail(format_message("所选代理容量不足：已绑定 {} / 上限 {}", r.assigned_profiles, r.assignment_limit));
  return ok();
}

std::optional<std::pair<std::string, std::string>> proxy_binding_refusal(const ProxyMap& proxies, std::string_view id,
                                                                         std::uint64_t profiles_to_add) {
  auto it = proxies.find(id);
  // An unknown id gives the same empty answer as an accepted proxy, so a caller that must tell
  // them apart has to look the id up itself.
  if (it == proxies.end()) return std::nullopt;
  auto verdict = check_proxy_launch_readiness(it->second, profiles_to_add);
  if (verdict) return std::nullopt;
  return std::make_pair(std::string(id), verdict.error());
}

// Says nothing about capacity or a running check; a caller that needs those asks
// `check_proxy_launch_readiness` as well.
bool proxy_record_is_assignable(const ProxyRecord& r) {
  return r.enabled && !proxy_is_expired(r) && !proxy_exit_ip_changed(r) && proxy_check_is_fresh(r);
}

// Returns one entry per profile in the order of the input, so callers can pair the two lists by
// index.
std::vector<ProfileLaunchReadiness> annotate_profile_launch_readiness(
    const std::vector<profiles::BrowserProfile>& list, bool edge_installed, const ProxyMap& proxies) {
  std::vector<ProfileLaunchReadiness> out;
  out.reserve(list.size());
  for (const auto& p : list) {
    // Called on the spot for each profile, so that a plain return ends the rules at the first one
    // that applies.
    auto reason = [&]() -> std::optional<std::string> {
      if (p.launchPaused) return "环境已暂停，请先恢复后再启动";
      // The guard blocks only a truly direct profile; a bound proxy or a manual mode satisfies it,
      // and the rules below then judge that proxy.
      if (!p.proxyId && p.proxyMode == "none" && p.requireProxy) return "已启用禁止直连保护，请先配置代理后再启动";
      if (p.browserEngine == profiles::BrowserEngine::Edge && !edge_installed) return "未找到 Microsoft Edge";
      if (!profiles::validate_start_url(p.startUrl)) return "启动页配置无效";
      // A binding takes precedence: the manual fields are looked at only when there is no proxy
      // id. A host made up of whitespace counts as missing.
      if (!p.proxyId) {
        if (p.proxyMode != "none" && (trim_unicode_whitespace(p.proxyHost).empty() || !p.proxyPort || *p.proxyPort == 0))
          return "手动代理配置不完整";
        return std::nullopt;
      }
      auto it = proxies.find(*p.proxyId);
      if (it == proxies.end()) return "绑定的代理已不存在";
      const ProxyRecord& r = it->second;
      if (!r.enabled) return "绑定的代理已停用";
      if (proxy_is_expired(r)) return "绑定的代理已到期";
      if (is_proxy_check_running(r.id)) return "绑定代理正在检测，请等待检测完成后再启动";
      if (proxy_exit_ip_changed(r)) return "代理出口 IP 已变化，须在代理中心确认后才能启动";
      if (!proxy_check_is_fresh(r)) return format_message("代理需重新检测（{} 小时有效）", 24);
      // Reached also by a record without a confirmed exit, which the change rule above lets
      // through because it needs both addresses.
      if (!r.confirmed_exit_ip || !is_ip_address(*r.confirmed_exit_ip)) return "绑定代理缺少已确认出口，请重新检测";
      return std::nullopt;
    }();
    // Braced initialisers are evaluated left to right, so the flag is read before the reason is
    // moved out.
    out.push_back(ProfileLaunchReadiness{!reason, std::move(reason)});
  }
  return out;
}

Result<ProxyRecord> load_bound_proxy_record(const std::filesystem::path& workspace, std::string_view id) {
  auto records = TRY(read_proxy_store(workspace));
  // The staleness mark goes on the returned record only; nothing is written back to the store
  // here.
  for (auto& r : records)
    if (r.id == id) return mark_stale_proxy_status(std::move(r));
  return fail("绑定的代理已不存在，请重新选择");
}

void install_proxy_view_sources() {
  profiles::ProfileViewSources sources;
  // Reads the store at every call, so the views follow later edits without a new installation.
  sources.proxies = [](const std::filesystem::path& workspace) -> Result<std::vector<profiles::ProxyRecordFacts>> {
    auto records = TRY(read_proxy_store(workspace));
    std::vector<profiles::ProxyRecordFacts> facts;
    facts.reserve(records.size());
    for (const auto& r : records) {
      profiles::ProxyRecordFacts f;
      f.id = r.id;
      f.enabled = r.enabled;
      // Only a date that parses can expire (the views compare the text with today's).
      if (r.expires_on && parse_proxy_date(*r.expires_on)) f.expiresOn = r.expires_on;
      f.checking = is_proxy_check_running(r.id);
      f.status = r.status;
      f.exitIp = r.exit_ip;
      f.confirmedExitIp = r.confirmed_exit_ip;
      f.lastCheckTransport = r.last_check_transport;
      f.lastCheckedAt = r.last_checked_at;
      // Left unset when no route can be determined for the record.
      if (auto route = proxy_check_transport(r)) f.currentTransport = std::string(*route);
      facts.push_back(std::move(f));
    }
    return facts;
  };
  sources.launch_proxy_check = [](const profiles::BrowserProfile& p,
                                  const std::optional<std::string>& password) -> Result<Json> {
    // Trimmed as in the readiness rule, so the check sees the host that rule accepted.
    std::string host = trim_unicode_whitespace(p.proxyHost);
    // Host and pair are judged before any URL or gateway is built.
    ProxyCheckRequest request{p.proxyMode, host, p.proxyPort.value_or(0), p.proxyUsername,
                              password ? std::string_view(*password) : std::string_view()};
    return exit_ip_lookup_to_json(TRY(run_launch_proxy_check(request)));
  };
  profiles::install_profile_view_sources(sources);
}

// ----- Exit-IP change confirmation -----

namespace {

// Accepts 1 to 64 ASCII letters, digits, underscores or hyphens, so "p.1" and a 65-character id
// are both refused.
bool is_valid_proxy_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// The form of the inputs is judged before the store is read. The caller must hold the metadata
// lock, since this reads, edits and rewrites the whole list.
Result<ProxyRecord> apply_exit_confirmation(const std::filesystem::path& workspace, std::string_view id,
                                            std::string_view expected_updated_at) {
  if (!is_valid_proxy_id(id)) return fail("代理 ID 无效");
  if (!parse_rfc3339(expected_updated_at)) return fail("代理版本戳无效");
  if (is_proxy_check_running(id)) return fail("绑定代理正在检测，请等待检测完成后再启动");
  auto records = TRY(read_proxy_store(workspace));
  auto it = std::find_if(records.begin(), records.end(), [&](const ProxyRecord& r) { return r.id == id; });
  if (it == records.end()) return fail("代理不存在");
  // Compared as text, so the same instant written in another form is refused too. The stamp ties
  // the confirmation to the record the operator saw.
  if (it->updated_at != expected_updated_at) return fail("代理在确认期间已发生变化，请刷新后重试");
  if (!proxy_check_is_fresh(*it)) return fail("代理检测结果已失效，请重新检测后再确认");
  if (!proxy_exit_ip_changed(*it)) return fail("当前没有待确认的代理出口 IP 变化");
  // Making the two addresses equal ends the "changed" state. The new stamp then makes a repeat
  // with the old one fail.
  it->confirmed_exit_ip = it->exit_ip;
  it->updated_at = next_proxy_updated_at(it->updated_at);
  TRY(write_proxy_store(workspace, records));
  return *it;
}

}  // namespace

Result<ProxyStoreWriteReceipt> confirm_proxy_exit_ip_change(command::AppContext& app, std::string_view id,
                                                            std::string_view expected_updated_at,
                                                            std::uint64_t expected_total,
                                                            std::string_view confirmation) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Governance));
  if (confirmation != kExitChangeConfirmation) return fail("代理出口变化确认内容无效");
  auto& runtime = app.state<profiles::RuntimeState>();
  // Taken before the running test and kept in a local until the function returns, so it covers the
  // store change as well.
  auto operation = TRY(runtime.acquire_profile_operation_lock());
  auto workspace = TRY(cloud_account::resolve_workspace_dir());
  auto profile_list = TRY(profiles::read_profile_store(workspace));
  // Every profile bound to the proxy must be stopped, since a running one was started under the
  // old exit.
  for (const auto& p : profile_list) {
    if (!p.proxyId || *p.proxyId != id) continue;
    if (TRY(runtime.is_profile_running(p.id))) return fail("请先停止所有绑定该代理的环境再确认新出口 IP");
  }
  auto metadata = TRY(lock_proxy_metadata());
  // This snapshot, read under the metadata lock, serves both the count test and the later
  // comparison with the written store.
  auto before = TRY(read_proxy_store(workspace));
  if (expected_total != before.size()) return fail("代理列表数量已变化，请刷新后重试");
  // The result of the append is dropped on purpose: a failed audit entry does not alter the
  // outcome. Refusals above this point leave no event.
  auto audited = [&](bool success) {
    (void)audit::append_audit_event("desktop", "confirm-proxy-exit-ip-change", std::nullopt, success,
                                    success ? "代理新出口 IP 已人工确认" : "代理新出口 IP 确认失败");
  };
  auto changed = apply_exit_confirmation(workspace, id, expected_updated_at);
  if (!changed) {
    audited(false);
    return fail(changed.error());
  }
  auto receipt = verify_proxy_store_write(workspace, "confirm-proxy-exit-ip-change", id, expected_updated_at,
                                          expected_total, before, *changed);
  // The event records the outcome of the verification, not merely that the write returned.
  audited(bool(receipt));
  return receipt;
}

}  // namespace dovevid::proxies
