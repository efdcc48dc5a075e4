/*
 * Takes one client through its life on disk and at the gate and records the outcomes as flags. The
 * steps build on each other: the store object, the principal and the runtime map made early are
 * used again later, and the file damage comes last because it ends with an emptied store. A change
 * to the store object shows in authorization only after a save, since that reads the disk. Some
 * failures return at once, the others are judged together near the end; in both cases the one-time
 * folder is left on disk.
 */
#include <cerrno>

#include "api_access/principal.hpp"
#include "api_clients/commands.hpp"
#include "api_clients/fixtures.hpp"
#include "api_clients/request_gate.hpp"
#include "api_clients/self_tests.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"

namespace dovevid::api_clients {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
using api_access::ApiAuthKind;

namespace {



// The pointer leads into `store.clients`, so it is valid only until that vector is resized or
// replaced. Null means that no record has the id.
ApiClientRecord* first_with_id(ApiClientStore& store, std::string_view id) {
  for (auto& client : store.clients)
    if (client.id == id) return &client;
  return nullptr;
}

}  // namespace

Result<ApiClientSmokeReport> run_api_client_smoke_test(const fs::path& root) {
  TRY(check_safe_test_root(root, {"无法创建 API 客户端冒烟目录：{}", "无法读取 API 客户端冒烟目录：{}",
                                  "API 客户端冒烟根目录不是安全的普通目录"}));
  const fs::path dir = TRY(make_one_time_folder(root, "api-client-smoke-", "无法创建隔离冒烟目录：{}"));
  ApiClientSmokeReport report;

  std::string first_secret = TRY(generate_api_client_secret());
  const std::string now = format_rfc3339(now_utc());
  ApiClientRecord first = fixture_client("冒烟工具", {"read"}, false, {"冒烟组"}, 60, 4, first_secret, now);
  const std::string first_id = first.id;
  // The legacy writer drops the limits 60 and 4 from the record, so finding these two values after
  // the recovery shows that the migration filled them in.
  TRY(write_legacy_api_client_sample(dir, ApiClientStore{2, {first}}));
  ApiClientRecoveryOutcome migrated = TRY(recover_api_client_store(dir));
  ApiClientStore store = TRY(load_api_client_store(dir));
  report.migrated_from_v1 = migrated.migrated_from_v1 && store.format_version == 2 && !store.clients.empty() &&
                            store.clients.front().requests_per_minute == 60 &&
                            store.clients.front().max_concurrent_requests == 4;
  if (store.clients.empty()) return fail("API 客户端冒烟断言失败，隔离现场已保留");

  // Limits this small let three further requests reach both refusals. They are saved before the
  // authorization below, because the principal takes its limits from the stored record.
  store.clients.front().requests_per_minute = 2;
  store.clients.front().max_concurrent_requests = 1;
  TRY(save_api_client_store(dir, store));

  auto authorized = authorize_persistent_client(dir, first_secret, "read");
  if (authorized.kind != ApiAuthKind::Principal) return fail("持久 API 客户端冒烟鉴权失败");
  const api_access::ApiPrincipal principal = *authorized.principal;
  report.client_authorized = principal.name.starts_with("api-client:");
  // Both directions are needed: a principal open to all groups would pass the first group check
  // but not the second.
  report.profile_group_bound = principal.profile_groups &&
                               api_access::principal_allows_profile_group(principal, "冒烟组") &&
                               !api_access::principal_allows_profile_group(principal, "其他组");
  // The secret is right and only the scope is missing, so the verdict must be Forbidden and not
  // Unauthorized.
  report.scope_denied = authorize_persistent_client(dir, first_secret, "profile-run").kind == ApiAuthKind::Forbidden;
  report.plaintext_tokens_absent =
      TRY(plaintext_secrets_absent(dir, {first_secret}, "无法读取 API 客户端冒烟存储：{}", true));

  auto map = std::make_shared<ApiClientRuntimeMap>();
  // One clock reading serves as the base for all gate calls, which makes the expected waits exact.
  // The wall clock texts are only stored as the time of last use and do not affect a verdict.
  const GateInstant t = gate_clock_now();
  const GateInstant second = std::chrono::seconds(1);
  auto admission1 = admit_api_client_request(map, principal, t, "2026-08-17T00:00:00Z");
  if (admission1.kind == AdmissionKind::NotPersistentClient) return fail("API 客户端未进入独立额度判定");
  if (admission1.kind != AdmissionKind::Admitted) return fail("API 客户端首次额度判定失败");
  {
    // The first permit is still held, so 1 active request meets the limit of 1. The refusal leaves
    // the window with its single entry.
    auto admission2 = admit_api_client_request(map, principal, t, "2026-08-17T00:00:01Z");
    report.concurrency_limit_enforced = admission2.kind == AdmissionKind::Refused && admission2.retry_after_seconds == 1;
  }
  // Gives the only slot back; otherwise the next request would be refused for concurrency.
  admission1.permit.reset();
  {
    auto admission3 = admit_api_client_request(map, principal, t + second, "2026-08-17T00:00:02Z");
    if (admission3.kind == AdmissionKind::NotPersistentClient) return fail("API 客户端第二次请求未进入独立额度判定");
    if (admission3.kind != AdmissionKind::Admitted) return fail("API 客户端第二次额度判定失败");
  }
  {
    // The window holds t and t + 1 s, which meets the limit of 2. The oldest entry is 2 s old, so
    // the wait is 60 - 2 = 58. The third request's permit ended with its block; if it were still
    // held, the concurrency check would answer first with 1.
    auto admission4 = admit_api_client_request(map, principal, t + 2 * second, "2026-08-17T00:00:03Z");
    report.rate_limit_enforced = admission4.kind == AdmissionKind::Refused && admission4.retry_after_seconds == 58;
  }

  std::string second_secret = TRY(generate_api_client_secret());
  // The copy keeps the limits 2 and 1 but gets its own id and digest. The id is what separates the
  // two budgets, as it is the key in the runtime map.
  ApiClientRecord independent = store.clients.front();
  independent.id = new_uuid_v4();
  independent.label = "独立冒烟工具";
  independent.token_hash = hash_api_client_token(second_secret);
  independent.created_at = independent.updated_at = format_rfc3339(now_utc());
  store.clients.push_back(independent);
  // Sorting by the random ids may put either client in front, so from here on the first one is
  // looked up by `first_id`.
  store = new_api_client_store(std::move(store.clients));
  TRY(save_api_client_store(dir, store));
  auto independent_auth = authorize_persistent_client(dir, second_secret, "read");
  if (independent_auth.kind != ApiAuthKind::Principal) return fail("独立 API 客户端鉴权失败");
  {
    // Uses the same instant at which the first client was just refused, so an admission here
    // cannot come from the window having moved on.
    auto admission = admit_api_client_request(map, *independent_auth.principal, t + 2 * second, "2026-08-17T00:00:04Z");
    if (admission.kind == AdmissionKind::NotPersistentClient) return fail("独立 API 客户端未进入额度判定");
    if (admission.kind != AdmissionKind::Admitted) return fail("独立 API 客户端被其他客户端额度影响");
    report.independent_client_budgets = true;
  }

  store = TRY(load_api_client_store(dir));
  Json rows = TRY(collect_api_client_status(store.clients, *map));
  auto rows_text = dump_json_compact(rows);
  if (!rows_text) return fail(format_message("无法序列化 API 客户端匿名运行统计：{}", rows_text.error()));
  // Checks the serialized rows for both secrets and for three key names, after both clients have
  // left counts in the map.
  report.runtime_usage_redacted = rows_text->find(first_secret) == std::string::npos &&
                                  rows_text->find(second_secret) == std::string::npos &&
                                  rows_text->find("tokenHash") == std::string::npos &&
                                  rows_text->find("requestPath") == std::string::npos &&
                                  rows_text->find("targetUrl") == std::string::npos;

  // Back to the first client alone, so the remaining steps depend on one record.
  std::erase_if(store.clients, [&](const ApiClientRecord& c) { return c.id != first_id; });
  TRY(save_api_client_store(dir, store));

  std::string third_secret = TRY(generate_api_client_secret());
  // `stored` is used for the following edits as well; this works because the client list is not
  // resized or replaced until the last of them has been saved.
  ApiClientRecord* stored = first_with_id(store, first_id);
  if (!stored) return fail("API 客户端冒烟断言失败，隔离现场已保留");
  stored->token_hash = hash_api_client_token(third_secret);
  stored->updated_at = format_rfc3339(now_utc());
  TRY(save_api_client_store(dir, store));
  // Replacing the digest is the whole rotation: the first secret now matches no record, while the
  // third one authenticates under the same id.
  report.rotation_revoked_old_token =
      authorize_persistent_client(dir, first_secret, "read").kind == ApiAuthKind::Unauthorized &&
      gives_read_principal(dir, third_secret);

  stored->enabled = false;
  stored->updated_at = format_rfc3339(now_utc());
  TRY(save_api_client_store(dir, store));
  // The digest still matches, so this verdict comes from the `enabled` flag alone.
  report.disable_revoked_token = authorize_persistent_client(dir, third_secret, "read").kind == ApiAuthKind::Unauthorized;
  // Enabled again because the recovery check below must authenticate with the third secret.
  stored->enabled = true;
  stored->updated_at = format_rfc3339(now_utc());
  TRY(save_api_client_store(dir, store));

  // Only the main file is damaged, so the recovery has to rely on the other copy.
  TRY(inject_file_fault(dir / std::string(kStoreFileName), "fault-injected-main", "无法注入 API 客户端主存储故障：{}"));
  ApiClientRecoveryOutcome single = TRY(recover_api_client_store(dir));
  // The secret check is stricter than the flag: it needs a restored record that holds the rotated
  // digest and is enabled, so a stale copy would not pass.
  report.last_good_recovered = single.recovered && gives_read_principal(dir, third_secret);

  // Both files are damaged before the recovery runs, so there is no good copy to return to and the
  // expected result is an empty store.
  TRY(inject_file_fault(dir / std::string(kStoreFileName), "fault-injected-main-again", "无法注入 API 客户端双故障：{}"));
  TRY(inject_file_fault(dir / std::string(kLastGoodFileName), "fault-injected-backup", "无法注入 API 客户端恢复副本故障：{}"));
  ApiClientRecoveryOutcome twice = TRY(recover_api_client_store(dir));
  ApiClientStore reset = TRY(load_api_client_store(dir));
  // Unauthorized, unlike an error outcome, also shows that the store can be read again after the
  // reset.
  report.unrecoverable_damage_revoked_all = twice.reset_after_double_damage && reset.clients.empty() &&
                                            authorize_persistent_client(dir, third_secret, "read").kind ==
                                                ApiAuthKind::Unauthorized;

  // independent_client_budgets is not tested here because its failure has already returned above;
  // temporary_data_cleaned can only become true after the cleanup that follows.
  if (!(report.client_authorized && report.scope_denied && report.profile_group_bound &&
        report.rotation_revoked_old_token && report.disable_revoked_token && report.last_good_recovered &&
        report.unrecoverable_damage_revoked_all && report.plaintext_tokens_absent && report.migrated_from_v1 &&
        report.rate_limit_enforced && report.concurrency_limit_enforced && report.runtime_usage_redacted))
    return fail("API 客户端冒烟断言失败，隔离现场已保留");

  TRY(clean_one_time_folder(dir, "无法清理 API 客户端隔离冒烟目录：{}", "API 客户端冒烟临时目录未完成清理"));
  report.temporary_data_cleaned = true;
  // Adds up what the two recoveries after injected faults reported; the migration at the start is
  // not included.
  report.preserved_evidence = single.preserved_evidence + twice.preserved_evidence;
  return report;
}

// The fields are copied by hand, so a new report field appears in the JSON only when a line is
// added here.
Json serialize_api_client_smoke_test_report(const ApiClientSmokeReport& r) {
  Json out = Json::object();
  out["clientAuthorized"] = r.client_authorized;
  out["scopeDenied"] = r.scope_denied;
  out["profileGroupBound"] = r.profile_group_bound;
  out["rotationRevokedOldToken"] = r.rotation_revoked_old_token;
  out["disableRevokedToken"] = r.disable_revoked_token;
  out["lastGoodRecovered"] = r.last_good_recovered;
  out["unrecoverableDamageRevokedAll"] = r.unrecoverable_damage_revoked_all;
  out["plaintextTokensAbsent"] = r.plaintext_tokens_absent;
  out["preservedEvidence"] = r.preserved_evidence;
  out["migratedFromV1"] = r.migrated_from_v1;
  out["rateLimitEnforced"] = r.rate_limit_enforced;
  out["concurrencyLimitEnforced"] = r.concurrency_limit_enforced;
  out["independentClientBudgets"] = r.independent_client_budgets;
  out["runtimeUsageRedacted"] = r.runtime_usage_redacted;
  out["temporaryDataCleaned"] = r.temporary_data_cleaned;
  return out;
}

}  // namespace dovevid::api_clients
