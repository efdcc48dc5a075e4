/*
 * Runs proxy checks either for a stored record, whose result is written back, or for a profile
 * draft, whose result is just returned. The stored path reads the record and its credential under
 * the metadata lock, does the network lookup without it, then writes back together with the
 * earlier updated_at and verifies the store. A draft that names a pool proxy takes that same path;
 * other drafts are checked directly or through their own endpoint. Both JSON commands demand the
 * ProxyCheck permission before anything else.
 */
#include "proxies/stored_check.hpp"

#include <mutex>

#include "access_control/access_control.hpp"
#include "base/text.hpp"
#include "cloud_account/account_workspace.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/profile_credentials.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "proxies/proxy_check.hpp"
#include "proxies/proxy_store.hpp"
#include "proxies/proxy_text.hpp"

namespace dovevid::proxies {
namespace {

// Guards g_hook, which a test may replace while a check is running.
std::mutex g_hook_mutex;
std::function<void()> g_hook;

// Copies the hook under the mutex but calls it after release, so a hook may itself set or clear
// the hook without deadlock.
void run_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook();
}

profiles::ProxyCheckLocation location_of(const ExitIpLookup& lookup) {
  return profiles::ProxyCheckLocation{lookup.exit_ip, lookup.country, lookup.region, lookup.city, lookup.timezone,
                                      lookup.latency_ms};
}

// An empty password in the form of a stored profile stands for the password kept in the keyring, but only for
// the endpoint it was stored with: an operator who may check proxies but not read secrets could otherwise send
// it to a host of their own choosing.
Result<std::string> password_for_draft_check(const profiles::ProfileDraft& draft,
                                             const std::optional<std::string>& profile_id) {
  // A typed password wins, and without a profile id there is nothing to look up.
  if (!draft.proxyPassword.empty() || !profile_id) return draft.proxyPassword;
  auto workspace = TRY(cloud_account::resolve_workspace_dir());
  auto stored_list = TRY(profiles::read_profile_store(workspace));
  auto stored = std::find_if(stored_list.begin(), stored_list.end(),
                             [&](const profiles::BrowserProfile& p) { return p.id == *profile_id; });
  // A profile that uses a pool proxy, or any difference in mode, host, port or user name, leaves
  // the password empty. Hosts are compared trimmed, so stray blanks do not count as a change.
  if (stored == stored_list.end() || stored->proxyId || stored->proxyMode != draft.proxyMode ||
      trim_unicode_whitespace(stored->proxyHost) != trim_unicode_whitespace(draft.proxyHost) ||
      stored->proxyPort != draft.proxyPort || stored->proxyUsername != draft.proxyUsername)
    return draft.proxyPassword;
  auto secret = TRY(profiles::read_profile_proxy_password(*profile_id));
  if (!secret) return draft.proxyPassword;
  return std::string(secret->view());
}

}  // namespace

// An empty function switches the hook off.
void set_stored_check_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

Result<StoredCheckOutcome> check_proxy_record_and_store(command::AppContext& app, std::string_view id,
                                                        const std::optional<StoredCheckExpectation>& expected) {
  // Held in an optional so that it can be released before the network check, while the other
  // guards last until return.
  std::optional<profiles::ProfileOperationGuard> operation(
      TRY(app.state<profiles::RuntimeState>().acquire_profile_operation_lock()));
  auto hold = TRY(app.state<ProxyCheckTaskState>().begin_single_proxy_check());
  auto workspace = TRY(cloud_account::resolve_workspace_dir());

  ProxyRecord working;
  Result<ProxyCredential> credential = fail(std::string());
  {
    // The record and its credential are read under one lock so that they belong together; the
    // block ends it before the slow lookup.
    auto metadata = TRY(lock_proxy_metadata());
    std::vector<ProxyRecord> records = TRY(read_proxy_store(workspace));
    // A caller that saw 3 proxies is refused when the store now holds 4, since its view is stale.
    if (expected && (expected->proxy_total < 1 || expected->proxy_total > kStoreRecordLimit ||
                     expected->proxy_total != records.size()))
      return fail("代理列表数量已变化，请刷新后重试");
    auto it = std::find_if(records.begin(), records.end(), [&](const ProxyRecord& r) { return r.id == id; });
    if (it == records.end()) return fail("代理不存在");
    if (expected && expected->updated_at != it->updated_at) return fail("代理在检测前已发生变化，请刷新后重试");
    // A failed load is not returned here; it is handed on to the check as a failed Result.
    credential = load_proxy_credential_for_check(*it);
    working = *it;
  }
  // The timestamp from before the check goes along with the result, so the write-back can tell
  // whether the record changed meanwhile.
  std::string prior = working.updated_at;
  auto claim = TRY(claim_proxy_check_targets({std::string(id)}));
  operation.reset();  // the network check runs with no lock held

  // Kept as a Result without TRY: a failed lookup must still reach the write-back and the caller,
  // not end the method early.
  auto lookup = check_stored_record(working, credential);
  credential = fail(std::string());  // the working copies of the secret are wiped here
  // Lets a test change the store in the gap between lookup and write-back.
  run_hook();

  auto applied = TRY(apply_proxy_check_results(workspace, {ProxyCheckResult{working, prior}}));
  if (applied.applied == 0) return fail("代理在检测期间已被更新，旧检测结果已丢弃");
  auto written = std::find_if(applied.written_order.begin(), applied.written_order.end(),
                              [&](const ProxyRecord& r) { return r.id == id; });
  if (written == applied.written_order.end()) return fail("代理在检测期间已被删除");
  // Compared with the list the write-back read and wrote: another proxy changed meanwhile is no failure.
  auto metadata = TRY(lock_proxy_metadata());
  auto receipt = TRY(verify_proxy_store_write(workspace, "check-proxy-record", id,
                                              expected ? std::string_view(expected->updated_at) : prior,
                                              applied.written_order.size(), applied.written_order, *written));
  // The receipt reports the caller's own count: if it expected 5 and another proxy was added
  // during the lookup, 6 were verified but 5 is returned.
  if (expected) receipt.requested_proxy_total = expected->proxy_total;
  return StoredCheckOutcome{std::move(receipt), std::move(lookup)};
}

// A proxy that fails its lookup still gives a successful reply here, because just the receipt is
// returned; errors come from the permission, the expectations or the steps around the store.
Result<Json> check_proxy_record(command::AppContext& app, std::string_view id, std::string_view expected_updated_at,
                                std::uint64_t expected_total) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProxyCheck));
  auto outcome = TRY(check_proxy_record_and_store(
      app, id, StoredCheckExpectation{std::string(expected_updated_at), expected_total}));
  return proxy_store_write_receipt_to_json(outcome.receipt);
}

Result<Json> check_proxy(command::AppContext& app, const profiles::ProfileDraft& draft,
                         const std::optional<std::string>& profile_id, std::string_view request_id) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProxyCheck));
  if (!profiles::is_canonical_uuid(request_id)) return fail("代理检测请求身份无效，请重新发起检测");
  if (profile_id && !profiles::is_valid_profile_id(*profile_id)) return fail("代理检测环境身份无效，请重新打开环境");

  if (auto pool = profiles::trimmed_draft_proxy_id(draft)) {
    // The draft carries no view of the proxy list, so no expectation is passed and the current
    // record is taken as it is.
    auto outcome = TRY(check_proxy_record_and_store(app, *pool, std::nullopt));
    if (!outcome.receipt.proxy) return fail("代理检测结果无法确认，请重试");
    // Here a failed lookup does become an error, worded by the message stored in the record when
    // there is one.
    if (!outcome.lookup) {
      const auto& message = outcome.receipt.proxy->error_message;
      return fail(message ? *message : std::string("代理检测失败"));
    }
    // The mode comes from the pool record, since the draft's own proxy fields play no part in this
    // check.
    return profiles::build_proxy_check_reply(draft, request_id, profile_id, "pool", outcome.receipt.proxy->proxy_mode,
                                             location_of(*outcome.lookup));
  }

  // The profile's own endpoint, with the draft's password, or the one stored for the profile being edited.
  const std::string password = TRY(password_for_draft_check(draft, profile_id));
  // Settings are validated with the resolved password, so this has to follow the keyring lookup.
  TRY(profiles::validate_fingerprint_settings(draft, password));
  // Must precede the direct branch, or a draft that forbids direct connections would make one.
  if (draft.requireProxy && draft.proxyMode == "none") return fail("已启用禁止直连保护，请先配置代理后再启动");
  if (draft.proxyMode == "none") {
    auto client = TRY(build_network_check_client(std::nullopt));
    auto lookup = TRY(lookup_exit_ip_within_deadline(client, false));
    return profiles::build_proxy_check_reply(draft, request_id, profile_id, "direct", "none", location_of(lookup));
  }
  // The same trimmed host is judged and then connected to, so blanks around it do not fail the
  // host rules.
  std::string host = trim_unicode_whitespace(draft.proxyHost);
  // Host and pair are judged before any URL or gateway is built.
  if (!is_valid_proxy_host(host)) return fail("代理地址格式不正确");
  ProxyCheckRequest request{draft.proxyMode, host, draft.proxyPort.value_or(0), draft.proxyUsername, password};
  auto lookup = TRY(run_proxy_connection_check(request));
  return profiles::build_proxy_check_reply(draft, request_id, profile_id, "manual", draft.proxyMode,
                                           location_of(lookup));
}

}  // namespace dovevid::proxies
