/*
 * Checks the network privacy of one saved profile in three phases and returns a JSON report. Under
 * the profile operation lock it turns the profile, and its bound proxy if it has one, into a route
 * snapshot and finds the browser version. It then releases the lock for the live exit lookup, and
 * takes it again to confirm that the stores still match the snapshot. Timestamps kept in the
 * snapshot decide that last step, so a result measured on an edited route is dropped. A failed
 * lookup still yields a report, while a failure in another phase ends the run with an error.
 */
#include "network_privacy/network_privacy.hpp"

#include <mutex>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "browser/executable.hpp"
#include "browser_kernel/activation.hpp"
#include "browser_kernel/policy.hpp"
#include "cloud_account/account_workspace.hpp"
#include "config/app_config.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/profile_credentials.hpp"
#include "proxies/availability.hpp"
#include "proxies/proxy_check.hpp"
#include "proxies/proxy_store.hpp"

namespace dovevid::network_privacy {
namespace {

namespace fs = std::filesystem;

std::mutex g_hook_mutex;
std::function<void()> g_hook;

// Copies the hook under the mutex and calls the copy after unlocking, so a hook that sets or
// clears the hook itself does not deadlock.
void run_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook();
}

Json check_item(std::string_view key, std::string_view label, std::string_view level, std::string_view detail) {
  Json j = Json::object();
  j["key"] = key;
  j["label"] = label;
  j["level"] = level;
  j["detail"] = detail;
  return j;
}

// Maps the lookup's error text to one of four fixed phrases, so the raw message stays out of the
// report. The first match wins: a text that mentions both 超时 and DNS is reported as a timeout.
std::string_view exit_failure_detail(std::string_view message) {
  auto has = [&](std::string_view part) { return message.find(part) != std::string_view::npos; };
  if (has("超时")) return "实时出口检测超时";
  if (has("凭据") || has("认证")) return "代理认证失败或凭据不可用";
  if (has("DNS")) return "代理服务器地址解析失败";
  return "实时出口检测失败";
}

// An empty place name from the lookup becomes null in the report, not an empty string.
Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// Ids are compared exactly, so the caller has to trim first. The list is local to this function,
// which is why the match can be moved out of it.
Result<profiles::BrowserProfile> find_profile(const fs::path& workspace, std::string_view id) {
  auto list = TRY(profiles::read_profile_store(workspace));
  for (auto& p : list)
    if (p.id == id) return std::move(p);
  return fail("环境不存在");
}

}  // namespace

void set_network_phase_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

// Builds the route from saved data. A profile with a proxyId takes everything from the bound
// record and its credential; one without uses its own proxy fields. The caller holds the profile
// operation lock meanwhile.
Result<NetworkRouteSnapshot> preflight_network_privacy_check(const fs::path& workspace, std::string_view id) {
  if (!profiles::is_valid_profile_id(id)) return fail("环境 ID 无效");
  auto profile = TRY(find_profile(workspace, id));
  NetworkRouteSnapshot s;
  s.profile_updated_at = profile.updatedAt;
  s.engine = profile.browserEngine;
  if (!profile.proxyId) {
    // Refusing here keeps a profile that forbids direct connections from sending the lookup over
    // the machine's own connection.
    if (profile.proxyMode == "none" && profile.requireProxy) return fail("已启用禁止直连保护，请先配置代理后再启动");
    if (profile.hasProxyPassword) {
      auto secret = TRY(profiles::read_profile_proxy_password(profile.id));
      // The profile says it has a password, so going on without one would test a different route
      // from the saved one.
      if (!secret) return fail("环境代理密码已从系统凭据库丢失");
      s.password = proxies::SecretText(secret->view());
    }
    s.proxy_source = profile.proxyMode == "none" ? "direct" : "manual";
    s.proxy_mode = profile.proxyMode;
    s.host = profile.proxyHost;
    s.username = proxies::SecretText(profile.proxyUsername);
    s.port = profile.proxyPort;
    return s;
  }
  // Kept until the function returns, so the record and its credential are read under the same
  // lock.
  auto metadata = TRY(proxies::lock_proxy_metadata());
  auto record = TRY(proxies::load_bound_proxy_record(workspace, *profile.proxyId));
  if (!record.enabled) return fail("绑定代理已停用，无法执行网络隐私自检");
  if (proxies::proxy_is_expired(record)) return fail("绑定代理已到期，无法执行网络隐私自检");
  auto credential = TRY(proxies::load_proxy_credential_for_record(record));
  // A proxy without a credential leaves both secrets empty, which later counts as a route without
  // authentication.
  if (credential) {
    s.username = std::move(credential->username);
    s.password = std::move(credential->password);
  }
  s.proxy_source = "pool";
  s.proxy_mode = record.proxy_mode;
  s.host = record.host;
  s.port = record.port;
  // Besides its value, the presence of this timestamp tells verify_privacy_check_still_current
  // that the route came from a bound proxy.
  s.bound_proxy_updated_at = record.updated_at;
  return s;
}

// Whatever goes wrong on the way, the caller gets the same integrity message, not the underlying
// cause.
Result<std::optional<std::string>> resolve_privacy_check_browser_version(const fs::path& workspace,
                                                                         const profiles::BrowserProfile& profile) {
  constexpr const char* kFailed = "浏览器内核完整性检查失败";
  if (profile.browserEngine == profiles::BrowserEngine::Edge) {
    auto edge = browser::locate_edge_executable();
    if (!edge) return fail(kFailed);
    return edge->version;
  }
  // The kernel this profile's launch would run: its pinned version when it has one, else the active kernel.
  if (profile.chromiumKernelVersion) {
    auto policy = browser_kernel::load_publisher_policy(workspace);
    // A failed read and an absent policy are both refused, since the pinned manifest is verified
    // against that policy.
    if (!policy || !*policy) return fail(kFailed);
    auto pinned = browser_kernel::verify_pinned_kernel_manifest(
        workspace, "pins/" + *profile.chromiumKernelVersion + ".json", (*policy)->policy);
    if (!pinned) return fail(kFailed);
    return std::optional<std::string>(pinned->version);
  }
  auto active = browser_kernel::resolve_active_kernel(workspace);
  if (!active) return fail(kFailed);
  return std::optional<std::string>(active->version);
}

// Compares the stores with the snapshot after the lookup. It expects the profile operation lock to
// be held again, so that nothing changes between this check and the report.
Status verify_privacy_check_still_current(const fs::path& workspace, std::string_view id,
                                          const NetworkRouteSnapshot& s) {
  auto list = TRY(profiles::read_profile_store(workspace));
  auto it = std::find_if(list.begin(), list.end(), [&](const profiles::BrowserProfile& p) { return p.id == id; });
  if (it == list.end()) return fail("检测期间环境已被删除，旧结果已丢弃");
  // The timestamp does not say which field was edited, so a mere rename also discards the result.
  if (it->updatedAt != s.profile_updated_at || it->browserEngine != s.engine)
    return fail("检测期间环境配置已更新，旧结果已丢弃");
  // Neither side bound means nothing more to compare. Exactly one side bound means the binding was
  // added or removed. With both bound, the proxy record's own timestamp decides, because a proxy
  // can be edited without touching the profile.
  if (!it->proxyId && !s.bound_proxy_updated_at) return ok();
  if (!it->proxyId || !s.bound_proxy_updated_at) return fail("检测期间代理绑定已更新，旧结果已丢弃");
  auto metadata = TRY(proxies::lock_proxy_metadata());
  auto record = proxies::load_bound_proxy_record(workspace, *it->proxyId);
  if (!record) return fail("检测期间绑定代理已更新或删除，旧结果已丢弃");
  if (record->updated_at != *s.bound_proxy_updated_at) return fail("检测期间绑定代理配置已更新，旧结果已丢弃");
  return ok();
}

Result<proxies::ExitIpLookup> run_live_egress_lookup(const NetworkRouteSnapshot& s) {
  if (s.proxy_mode == "none") {
    auto client = TRY(proxies::build_network_check_client(std::nullopt));
    return proxies::lookup_exit_ip_within_deadline(client, false);
  }
  // check_profile_network_privacy has already refused a missing or zero port for proxied routes,
  // so the fallback 0 is not used on that path.
  proxies::ProxyCheckRequest request{s.proxy_mode, s.host, s.port.value_or(0), s.username.view(), s.password.view()};
  return proxies::run_proxy_connection_check(request);
}

// Turns the results into six checks in a fixed order, which readers may index by position. Only
// exit_ip depends on the live lookup; "configured" means that the launch settings cover the point,
// not that it was measured.
Json build_live_egress_report(const NetworkRouteSnapshot& s, const browser::ProxyProtection& flags,
                              const std::optional<std::string>& version, const Result<proxies::ExitIpLookup>& live) {
  Json checks = Json::array();
  checks.push_back(check_item("browser", "浏览器内核", "verified", "启动目标已通过路径、版本与完整性门禁"));
  checks.push_back(flags.proxy_route
                       ? check_item("route", "代理路由", "configured", "保存的代理模式通过浏览器启动兼容性检查")
                       : check_item("route", "代理路由", "not_applicable", "当前环境为直连，未使用代理保护"));
  checks.push_back(live ? check_item("exit_ip", "实时出口 IP", "verified", "已通过当前保存的网络路由完成实时 HTTPS 出口检测")
                        : check_item("exit_ip", "实时出口 IP", "blocked", exit_failure_detail(live.error())));
  checks.push_back(flags.dns_through_proxy
                       ? check_item("dns", "DNS 路由", "configured", "目标主机名交给代理路由处理；未执行权威 DNS 泄漏探针")
                       : check_item("dns", "DNS 路由", "not_applicable", "直连环境使用系统 DNS"));
  checks.push_back(flags.webrtc_proxied_only
                       ? check_item("webrtc", "WebRTC", "configured", "实际启动函数会限制非代理 UDP；未执行网页侧外部探针")
                       : check_item("webrtc", "WebRTC", "not_applicable", "直连环境不注入代理 WebRTC 限制"));
  checks.push_back(flags.quic_disabled
                       ? check_item("quic", "QUIC", "configured", "实际启动函数会禁用 QUIC，避免绕开 HTTP/SOCKS 代理")
                       : check_item("quic", "QUIC", "not_applicable", "直连环境不需要代理 QUIC 限制"));
  Json r = Json::object();
  r["formatVersion"] = 1;
  r["appVersion"] = std::string(config::kAppVersion);
  r["generatedAt"] = format_rfc3339(now_utc());
  // Readiness follows the lookup alone, so a direct profile without any proxy protection can be
  // ready too.
  r["ready"] = bool(live);
  r["proxyProtected"] = flags.proxy_route;
  r["proxySource"] = s.proxy_source;
  r["route"] = s.proxy_mode;
  r["browserEngine"] = s.engine == profiles::BrowserEngine::Edge ? "edge" : "chromium";
  r["browserVersion"] = version ? Json(*version) : Json(nullptr);
  r["networkRequestPerformed"] = true;
  r["exitIp"] = live ? Json(live->exit_ip) : Json(nullptr);
  r["country"] = live ? text_or_null(live->country) : Json(nullptr);
  r["region"] = live ? text_or_null(live->region) : Json(nullptr);
  r["city"] = live ? text_or_null(live->city) : Json(nullptr);
  r["latencyMs"] = live ? Json(live->latency_ms) : Json(nullptr);
  // Stays false even after a successful lookup, because no DNS leak probe is run.
  r["dnsLeakVerified"] = false;
  r["checks"] = std::move(checks);
  // Written by hand, so it has to change along with the number of checks pushed above.
  r["checkCount"] = 6;
  r["caveats"] = Json::array({"出口 IP 成功不等于 DNS、WebRTC 或全部协议绝对无泄漏",
                              "本报告验证当前保存配置；正式启动仍会重新读取并复核环境与代理"});
  r["caveatCount"] = 2;
  return r;
}

Result<Json> check_profile_network_privacy(command::AppContext& app, std::string_view raw_id) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProxyCheck));
  auto workspace = TRY(cloud_account::resolve_workspace_dir());
  std::string id = trim_unicode_whitespace(raw_id);
  auto& runtime = app.state<profiles::RuntimeState>();

  // Wrapped in a lambda so that every early return inside it still reaches the audit call below.
  auto run = [&]() -> Result<Json> {
    std::optional<profiles::ProfileOperationGuard> lock(TRY(runtime.acquire_profile_operation_lock()));
    auto snapshot = TRY(preflight_network_privacy_check(workspace, id));
    // A username or a password alone is enough to count as a route with credentials.
    auto flags = TRY(browser::check_launch_proxy_mode(snapshot.proxy_mode,
                                                      !snapshot.username.empty() || !snapshot.password.empty()));
    // The lock is still held, so this second read sees the profile that the snapshot was taken
    // from.
    auto profile = TRY(find_profile(workspace, id));
    auto version = TRY(resolve_privacy_check_browser_version(workspace, profile));
    // Other profile operations would have to wait for the whole network lookup if the lock were
    // kept.
    lock.reset();

    if (snapshot.proxy_mode != "none" && (!snapshot.port || *snapshot.port == 0)) return fail("代理端口不能为空");
    auto live = run_live_egress_lookup(snapshot);
    run_hook();

    lock.emplace(TRY(runtime.acquire_profile_operation_lock()));
    TRY(verify_privacy_check_still_current(workspace, id, snapshot));
    return build_live_egress_report(snapshot, flags, version, live);
  };
  auto report = run();
  // A report with a blocked exit is audited as not passed, just like an error. The audit call's
  // own result is ignored, so a failed audit write does not cost the caller the report.
  bool ready = report && (*report)["ready"] == true;
  (void)audit::append_audit_event("desktop", "check-profile-network-privacy", std::nullopt, ready,
                                  ready ? "环境网络隐私自检通过" : "环境网络隐私自检未通过");
  return report;
}

}  // namespace dovevid::network_privacy
