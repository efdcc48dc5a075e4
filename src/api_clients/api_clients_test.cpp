/*
 * Tests the persistent API clients layer by layer: the record and store rules on plain values, the
 * start-up recovery over damaged file pairs, the refusal of damage at run time, the request gate
 * on instants chosen by the test, and the commands from creation to deletion. The file tests share
 * a fixture that resolves an account workspace and resets the account selection before and after.
 * Expected messages are compared as exact texts, so where input breaks two rules the test also
 * fixes which rule answers first. The last test runs the module's own smoke and stress runs and
 * its fixture builders in directories of their own.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "api_clients/commands.hpp"
#include "api_clients/fixtures.hpp"
#include "api_clients/request_gate.hpp"
#include "api_clients/self_tests.hpp"
#include "api_clients/store.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "command/app_context.hpp"
#include "support/test_env.hpp"

namespace dovevid::api_clients {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api_access::ApiAuthKind;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// A positive shift gives a time ahead of the clock, which the store rules can refuse.
std::string now_text(std::chrono::seconds shift = 0s) { return format_rfc3339(now_utc() + shift); }

// A valid record with the read scope, all groups and limits of 60 and 4. The id is set afterwards,
// so a test can choose it where list order matters; otherwise it is random.
ApiClientRecord client(std::string label, std::string_view secret, std::string id = new_uuid_v4()) {
  ApiClientRecord r = fixture_client(std::move(label), {"read"}, true, {}, 60, 4, secret, now_text());
  r.id = std::move(id);
  return r;
}

class ApiClientTest : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override {
    // Reset before the path is resolved, so a selection left by an earlier test cannot steer it.
    cloud_account::reset_account_selection_for_tests();
    ws_ = *cloud_account::resolve_workspace_dir();
  }
  void TearDown() override { cloud_account::reset_account_selection_for_tests(); }
  fs::path file(std::string_view name) const { return ws_ / std::string(name); }
  std::string audit_text() const {
    std::error_code ec;
    // A log that does not exist yet reads as empty text, so a test can also assert that nothing
    // was recorded.
    return fs::exists(file("operations.jsonl"), ec) ? read_file(file("operations.jsonl")) : std::string();
  }
  int preserved_files() const {
    int n = 0;
    // Counts the files moved aside by the mark in their names, in the workspace directory itself
    // and not below it.
    for (const auto& entry : fs::directory_iterator(ws_))
      if (entry.path().filename().string().find(".invalid-") != std::string::npos) ++n;
    return n;
  }
  command::AppContext app_;
  fs::path ws_;
};

// One row per reading rule: what the reader and the store check make of one record's members.
TEST(ApiClientRecords, ReaderAndStoreRules) {
  // Both limits are left out on purpose, so the plain row shows their defaults. Rows append
  // members to this text or replace a part of it.
  const std::string base = R"("id":"00000000-0000-4000-8000-000000000001","label":"bot","enabled":true,"scopes":["read"],)"
                           R"("allProfileGroups":true,"profileGroups":[],"tokenHash":")" +
                           std::string(64, 'A') + R"(","createdAt":"2026-01-01T00:00:00+00:00","updatedAt":"2026-01-01T00:00:00+00:00")";
  // The result tells which stage refused: "bad" is the strict parser, "reader" the conversion to
  // records, and other messages come from the store check. Accepted input gives the two limits, as
  // in "ok 60/4".
  auto check = [&](std::string members, int version = 2) -> std::string {
    std::string text = "{\"formatVersion\":" + std::to_string(version) + ",\"clients\":[{" + members + "}]}";
    auto value = parse_json_strict(text, "bad");
    if (!value) return "bad";
    auto store = api_client_store_from_json(*value, "reader");
    if (!store) return store.error();
    auto valid = validate_api_client_store(*store);
    if (!valid) return valid.error();
    return "ok " + std::to_string(store->clients[0].requests_per_minute) + "/" +
           std::to_string(store->clients[0].max_concurrent_requests);
  };
  EXPECT_EQ(check(base), "ok 60/4");
  // Null is not the same as absent: it is refused and does not give the default of 60.
  EXPECT_EQ(check(base + R"(,"requestsPerMinute":null)"), "reader");
  // 256 does not fit in 8 bits and fails in the reader; 17 in the next row fits, and is refused by
  // the store check because the bound is 16.
  EXPECT_EQ(check(base + R"(,"maxConcurrentRequests":256)"), "reader");
  EXPECT_EQ(check(base + R"(,"maxConcurrentRequests":17)"), "API 客户端请求或并发上限无效");
  EXPECT_EQ(check(base + R"(,"extra":1)"), "reader");
  EXPECT_EQ(check(base + R"(,"enabled":true)"), "bad");  // a repeated key fails the strict parser
  // Version 1 without the limits reads with the same defaults, but version 1 that carries a limit
  // of 30 is refused below.
  EXPECT_EQ(check(base, 1), "ok 60/4");
  EXPECT_EQ(check(base + R"(,"requestsPerMinute":30)", 1), "旧版 API 客户端存储包含不受支持的新字段值");
  EXPECT_EQ(check(base, 3), "API 客户端存储版本或数量无效");
  std::string spaced = base;
  // The 5 covers the word and its two quotes. A stored name must already be trimmed; the check
  // does not trim it.
  spaced.replace(spaced.find("\"bot\""), 5, "\" bot\"");
  EXPECT_EQ(check(spaced), "API 客户端名称未规范化或重复");
  std::string lower_hash = base;
  // Digests are stored in upper-case hex; the same digits in lower case are refused.
  lower_hash.replace(lower_hash.find(std::string(64, 'A')), 64, std::string(64, 'a'));
  EXPECT_EQ(check(lower_hash), "API 客户端密钥摘要无效或重复");
  std::string ahead = base;
  // The search from the front hits createdAt. It now lies ahead of the clock and also after
  // updatedAt, and the first of these faults is the one reported.
  ahead.replace(ahead.find("2026-01-01T00:00:00+00:00"), 25, now_text(301s));
  EXPECT_EQ(check(ahead), "API 客户端时间字段异常");
  std::string backwards = base;
  // The search from the back hits updatedAt, which becomes one second earlier than createdAt.
  backwards.replace(backwards.rfind("2026-01-01T00:00:00+00:00"), 25, "2025-12-31T23:59:59+00:00");
  EXPECT_EQ(check(backwards), "API 客户端更新时间早于创建时间");

  // Rules over the whole list.
  ApiClientStore store = new_api_client_store({client("Ä", "s1"), client("ä", "s2")});
  // The names differ only in the case of a letter outside ASCII, so the comparison of names must
  // fold more than A to Z.
  EXPECT_EQ(validate_api_client_store(store).error(), "API 客户端名称未规范化或重复");
  // Put together by hand to keep the ids in descending order, the fault this row is about.
  store = ApiClientStore{2, {client("a", "s1", "00000000-0000-4000-8000-000000000002"),
                             client("b", "s2", "00000000-0000-4000-8000-000000000001")}};
  EXPECT_EQ(validate_api_client_store(store).error(), "API 客户端存储未按 ID 规范排序");
  store.clients.clear();
  // One more than the 20 clients a store may hold.
  for (int i = 0; i < 21; ++i) store.clients.push_back(client("c" + std::to_string(i), "s" + std::to_string(i)));
  EXPECT_EQ(validate_api_client_store(new_api_client_store(store.clients)).error(), "API 客户端存储版本或数量无效");
}

// The start-up recovery over the states of the store and its copy.
TEST_F(ApiClientTest, RecoveryTable) {
  // Two valid stores with different content, so the bytes left afterwards show which file won.
  const std::string good = *serialize_api_client_store(new_api_client_store({client("main", "secret-main")}));
  const std::string other = *serialize_api_client_store(new_api_client_store({client("copy", "secret-copy")}));
  ApiClientRecord ahead_client = client("ahead", "secret-ahead");
  // Both times move together, so being ahead of the clock is the record's only fault.
  ahead_client.created_at = ahead_client.updated_at = now_text(3600s);
  const std::string ahead = *serialize_api_client_store(new_api_client_store({ahead_client}));
  struct Row {
    const char* name;
    std::optional<std::string> main, copy;
    bool main_is_link;
    // preserved, recovered, rebuilt, reset, alert, migrated
    std::array<int, 6> outcome;
    // The bytes expected in the main file and in its copy alike after the recovery; absent when
    // neither is compared.
    std::optional<std::string> main_after;
    std::string audit;  // empty: no audit event
  };
  // A valid main file wins over a differing copy, which is moved aside and rebuilt. A damaged,
  // linked or missing main file is restored from a valid copy. With damage and no valid file left,
  // the store ends without clients, so old secrets stop working. Files that are merely ahead of
  // the clock stay untouched.
  const Row rows[] = {
      {"fresh", {}, {}, false, {0, 0, 0, 0, 0, 0}, {}, ""},
      {"valid pair", good, good, false, {0, 0, 0, 0, 0, 0}, good, ""},
      {"copy missing", good, {}, false, {0, 0, 1, 0, 0, 0}, good,
       "API 客户端恢复 false；恢复副本重建 true；双损坏安全撤权 false；保留现场 0；恢复告警 false；v1→v2 迁移 false"},
      {"copy different", good, other, false, {1, 1, 1, 0, 1, 0}, good, "保留现场 1；恢复告警 true"},
      {"main not JSON", "fault", good, false, {1, 1, 0, 0, 1, 0}, good, "API 客户端恢复 true；恢复副本重建 false"},
      {"main a link", {}, good, true, {1, 1, 0, 0, 1, 0}, good, "API 客户端恢复 true"},
      {"main missing", {}, good, false, {0, 1, 0, 0, 1, 0}, good, "API 客户端恢复 true"},
      {"both damaged", "x", "y", false, {2, 1, 0, 1, 1, 0}, {}, "双损坏安全撤权 true；保留现场 2"},
      {"copy damaged, no main", {}, "y", false, {1, 1, 0, 1, 1, 0}, {}, "双损坏安全撤权 true；保留现场 1"},
      {"clock set back", ahead, ahead, false, {0, 0, 0, 0, 0, 0}, ahead, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the audit log along with the files, so the text searched below belongs to this row
    // alone.
    fs::remove_all(ws_);
    fs::create_directories(ws_);
    if (row.main) write_file(file(kStoreFileName), *row.main);
    // The relative target is the copy in the same directory. Following the link would read a valid
    // store, so this row shows that the link itself counts as damage.
    if (row.main_is_link) fs::create_symlink(kLastGoodFileName, file(kStoreFileName));
    if (row.copy) write_file(file(kLastGoodFileName), *row.copy);
    auto o = recover_api_client_store_at_startup(ws_);
    ASSERT_TRUE(o) << o.error();
    // The flags become 0 or 1 beside the count of preserved files, so a whole row compares in one
    // step.
    EXPECT_EQ((std::array<int, 6>{static_cast<int>(o->preserved_evidence), o->recovered, o->last_good_rebuilt,
                                  o->reset_after_double_damage, o->alert_written, o->migrated_from_v1}),
              row.outcome);
    // The reported count must agree with the files really found on disk.
    EXPECT_EQ(preserved_files(), row.outcome[0]);
    if (row.main_after) {
      EXPECT_EQ(read_file(file(kStoreFileName)), *row.main_after);
      EXPECT_EQ(read_file(file(kLastGoodFileName)), *row.main_after);
    } else if (row.outcome[3]) {
      // After the reset, loading succeeds and gives an empty list, where damage at run time would
      // give an error.
      EXPECT_TRUE(load_api_client_store(ws_)->clients.empty());
    }
    EXPECT_EQ(fs::exists(file(kRecoveryFileName)), row.outcome[4] == 1);
    // A start-up that changed nothing leaves no recovery event.
    if (row.audit.empty()) EXPECT_EQ(audit_text().find("recover-api-clients"), std::string::npos);
    else EXPECT_NE(audit_text().find(row.audit), std::string::npos) << audit_text();
  }
  // Double damage reads as a failed start-up row, whose alert the listing reports.
  EXPECT_TRUE(*read_api_client_recovery_alert(ws_) == false);
}

TEST_F(ApiClientTest, MigrationAndRunTimeDamage) {
  ApiClientRecord c = client("legacy", "secret-legacy");
  // Both limits differ from the defaults on purpose: the 60 and 4 found after the migration prove
  // that the old form did not carry them.
  c.requests_per_minute = 2;
  c.max_concurrent_requests = 1;
  ASSERT_TRUE(write_legacy_api_client_sample(ws_, new_api_client_store({c})));
  EXPECT_EQ(read_file(file(kStoreFileName)), read_file(file(kLastGoodFileName)));
  EXPECT_EQ(read_file(file(kStoreFileName)).find("requestsPerMinute"), std::string::npos);
  auto o = recover_api_client_store_at_startup(ws_);
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->migrated_from_v1);
  EXPECT_NE(audit_text().find("v1→v2 迁移 true"), std::string::npos);
  ApiClientStore loaded = *load_api_client_store(ws_);
  EXPECT_EQ(loaded.format_version, 2);
  EXPECT_EQ(loaded.clients[0].requests_per_minute, 60);
  EXPECT_EQ(loaded.clients[0].max_concurrent_requests, 4);

  // At run time a damaged store is refused by every load and save and left as it is.
  write_file(file(kStoreFileName), "damaged");
  EXPECT_EQ(load_api_client_store(ws_).error(), "API 客户端存储 JSON 已损坏");
  // Saving examines the file in place before replacing it; the longer message marks that check,
  // and the good store in hand does not overwrite the damage.
  EXPECT_EQ(save_api_client_store(ws_, loaded).error(), "当前 API 客户端存储 JSON 已损坏");
  EXPECT_EQ(read_file(file(kStoreFileName)), "damaged");
  // A store that vanished beside its copy is not an empty store: a save would lose the copy's clients.
  fs::remove(file(kStoreFileName));
  EXPECT_EQ(load_api_client_store(ws_).error(), "API 客户端存储缺失，请重新启动应用以从恢复副本重建");
  EXPECT_EQ(save_api_client_store(ws_, ApiClientStore{}).error(), "API 客户端存储缺失，请重新启动应用以从恢复副本重建");
  ApiClientStore big;
  // Each name takes 58 × 3 + 2 = 176 bytes, so 20 clients with 50 groups come to 176,000 bytes in
  // names alone.
  for (int i = 0; i < 20; ++i) {
    ApiClientRecord r = client("c" + std::to_string(i), "s" + std::to_string(i));
    // Three-byte characters: 50 groups of 60 characters each make the list larger than the store may be.
    for (int g = 0; g < 50; ++g) {
      std::string name;
      for (int k = 0; k < 58; ++k) name += "组";
      // The two digits make the names distinct and bring them to exactly 60 characters, the
      // longest allowed.
      r.profile_groups.push_back(name + (g < 10 ? "0" : "") + std::to_string(g));
    }
    r.all_profile_groups = false;
    // The groups are put in order so that size, and not the order of groups, is what refuses the
    // store.
    std::sort(r.profile_groups.begin(), r.profile_groups.end());
    big.clients.push_back(r);
  }
  // Uses a directory with neither store nor copy; in the workspace itself the missing store would
  // be reported before the size.
  auto too_big = save_api_client_store(ws_ / "fresh", new_api_client_store(big.clients));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "API 客户端存储超过大小限制");
}

TEST(ApiClientGate, WindowConcurrencyAndIndependentBudgets) {
  auto map = std::make_shared<ApiClientRuntimeMap>();
  // The gate is handed its instants, so a minute passes without waiting; the starting value is
  // arbitrary.
  const GateInstant t = 1000h;
  // Two requests a minute and one at a time, small enough to reach both limits in a few calls.
  auto one = api_access::build_client_principal("11111111-aaaa", true, {}, 2, 1);
  auto two = api_access::build_client_principal("22222222-bbbb", true, {}, 2, 1);
  auto admit = [&](const api_access::ApiPrincipal& p, GateInstant at) {
    return admit_api_client_request(map, p, at, "2026-08-17T00:00:00Z");
  };
  {
    // Held until the end of this block, so its permit still occupies the single place when the
    // second request arrives at the same instant.
    auto first = admit(one, t);
    ASSERT_EQ(first.kind, AdmissionKind::Admitted);
    auto second = admit(one, t);
    EXPECT_EQ(second.kind, AdmissionKind::Refused);
    EXPECT_EQ(second.retry_after_seconds, 1u);
  }
  // The result is a temporary and gives its place back at the end of the statement. With the
  // request at t, it uses up the budget of two for the minute.
  EXPECT_EQ(admit(one, t + 1s).kind, AdmissionKind::Admitted);
  // The window slides: the request at t leaves it at t + 60 s, so at t + 2 s the wait is 58
  // seconds. It shrinks second by second, which shows that refused requests do not prolong it.
  for (auto [at, retry] : {std::pair{2s, 58u}, {3s, 57u}, {4s, 56u}}) {
    auto refused = admit(one, t + at);
    EXPECT_EQ(refused.kind, AdmissionKind::Refused);
    EXPECT_EQ(refused.retry_after_seconds, retry);
  }
  EXPECT_EQ(admit(two, t + 2s).kind, AdmissionKind::Admitted);
  // Exactly 60 seconds later the request at t no longer counts, which leaves room for one more
  // beside the one at t + 1 s.
  EXPECT_EQ(admit(one, t + 60s).kind, AdmissionKind::Admitted);
  // A principal without a client id is not held to these limits.
  EXPECT_EQ(admit(api_access::ApiPrincipal{}, t).kind, AdmissionKind::NotPersistentClient);

  auto snapshot = snapshot_api_client_runtime(*map, {"11111111-aaaa", "22222222-bbbb"}, t + 60s);
  ASSERT_TRUE(snapshot);
  // Accepted at t, t + 1 s and t + 60 s; the four refusals are the one for concurrency and the
  // three for rate.
  EXPECT_EQ(snapshot->at("11111111-aaaa").accepted_requests, 3u);
  EXPECT_EQ(snapshot->at("11111111-aaaa").rejected_requests, 4u);
  EXPECT_EQ(snapshot->at("11111111-aaaa").requests_last_minute, 2u);  // T + 1 s and T + 60 s

  // A client deleted while a request runs: the entry goes when that request ends.
  auto running = admit(two, t + 120s);
  ASSERT_EQ(running.kind, AdmissionKind::Admitted);
  forget_api_client_runtime(*map, "22222222-bbbb");
  EXPECT_EQ(*count_api_client_runtime_entries(*map), 2u);
  // Ending the request gives up its permit, and the forgotten entry goes with it; the other
  // client's entry remains.
  running.permit.reset();
  EXPECT_EQ(*count_api_client_runtime_entries(*map), 1u);
}

TEST_F(ApiClientTest, CommandsEndToEnd) {
  ApiClientState& state = app_.state<ApiClientState>();
  // The blanks around the label are there to be trimmed; the reply must say "Team".
  ApiClientInput input{" Team ", {"read", "profile-run"}, false, {"g"}, 60, 4};
  auto created = create_api_client(app_, state, input);
  ASSERT_TRUE(created) << created.error();
  const std::string secret = (*created)["token"];
  const std::string id = (*created)["client"]["id"];
  EXPECT_EQ((*created)["client"]["label"], "Team");
  EXPECT_TRUE(secret.starts_with("qvc_"));
  // Four characters of prefix and 64 hex digits.
  EXPECT_EQ(secret.size(), 68u);
  const std::string stored = read_file(file(kStoreFileName));
  // The secret may appear neither in the store nor in the audit log; the store holds its digest.
  EXPECT_EQ(stored.find(secret), std::string::npos);
  EXPECT_NE(stored.find(hash_api_client_token(secret)), std::string::npos);
  EXPECT_EQ(audit_text().find(secret), std::string::npos);
  EXPECT_NE(audit_text().find("已创建持久 API 客户端；2 个权限范围；1 个指定环境组；每分钟 60 次；并发 4"), std::string::npos);

  EXPECT_EQ(authorize_persistent_client(ws_, secret, "read").kind, ApiAuthKind::Principal);
  // A known client without the scope is Forbidden, while a token that matches no client is
  // Unauthorized.
  EXPECT_EQ(authorize_persistent_client(ws_, secret, "profile-manage").kind, ApiAuthKind::Forbidden);
  EXPECT_EQ(authorize_persistent_client(ws_, secret.substr(4), "read").kind, ApiAuthKind::Unauthorized);

  // Differs from the stored "Team" in case alone and is still a duplicate.
  input.label = "team";
  EXPECT_EQ(create_api_client(app_, state, input).error(), "API 客户端名称已存在");
  // The label is still the duplicate "team", so this message shows that the limits are checked
  // before the name.
  input.requests_per_minute = 121;
  EXPECT_EQ(create_api_client(app_, state, input).error(), "API 客户端每分钟请求上限须为 1—120，并发上限须为 1—16");
  input = ApiClientInput{"Ä", {"read"}, true, {}, 60, 4};
  ASSERT_TRUE(create_api_client(app_, state, input));
  input.label = "ä";
  const std::string before = read_file(file(kStoreFileName));
  // This pair gets the message of the whole-store check, not the one "team" got above; the refusal
  // comes before anything is written, so the file keeps its bytes.
  EXPECT_EQ(create_api_client(app_, state, input).error(), "API 客户端名称未规范化或重复");
  EXPECT_EQ(read_file(file(kStoreFileName)), before);

  ApiClientUpdateInput update{ApiClientInput{"Team", {"read"}, true, {}, 10, 2}, false};
  EXPECT_EQ(update_api_client(app_, state, "not-a-uuid", update).error(), "API 客户端 ID 无效");
  // Both the id and the label are wrong here: "Team" belongs to another client than this random
  // id.
  EXPECT_EQ(update_api_client(app_, state, new_uuid_v4(), update).error(), "API 客户端名称已存在");  // label first
  ApiClientUpdateInput unknown = update;
  unknown.fields.label = "nobody";
  EXPECT_EQ(update_api_client(app_, state, new_uuid_v4(), unknown).error(), "API 客户端不存在");
  ASSERT_TRUE(update_api_client(app_, state, id, update));
  EXPECT_NE(audit_text().find("API 客户端已停用并立即撤权"), std::string::npos);
  // A disabled client gets the same answer as an unknown secret.
  EXPECT_EQ(authorize_persistent_client(ws_, secret, "read").kind, ApiAuthKind::Unauthorized);
  update.enabled = true;
  // Disabling keeps the digest, so the old secret works again once the client is enabled.
  ASSERT_TRUE(update_api_client(app_, state, id, update));
  EXPECT_EQ(authorize_persistent_client(ws_, secret, "read").kind, ApiAuthKind::Principal);

  // Rotation keeps the client but replaces its secret; the old one stops working at once.
  auto rotated = rotate_api_client_token(app_, state, id);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(authorize_persistent_client(ws_, secret, "read").kind, ApiAuthKind::Unauthorized);
  EXPECT_EQ(authorize_persistent_client(ws_, (*rotated)["token"].get<std::string>(), "read").kind,
            ApiAuthKind::Principal);

  auto status = get_api_client_status(app_, state);
  ASSERT_TRUE(status);
  // The clients are "Team" and "Ä"; the refused creations left nothing behind.
  EXPECT_EQ((*status)["clients"].size(), 2u);
  EXPECT_EQ((*status)["maxClients"], 20);
  EXPECT_EQ(status->dump().find("tokenHash"), std::string::npos);

  // Deleting an unknown id gives false, where updating one is an error.
  EXPECT_FALSE(*delete_api_client(app_, state, new_uuid_v4()));
  EXPECT_TRUE(*delete_api_client(app_, state, id));
  EXPECT_FALSE(*acknowledge_api_client_recovery(app_));
  // An alert that claims neither a recovery nor a reset, yet three preserved files, is refused and
  // stays on disk.
  write_file(file(kRecoveryFileName), R"({"formatVersion":1,"recoveredAt":"2026-01-01T00:00:00Z","recovered":false,)"
                                      R"("resetAfterDoubleDamage":false,"preservedEvidence":3})");
  EXPECT_EQ(acknowledge_api_client_recovery(app_).error(), "API 客户端恢复告警字段无效");
  EXPECT_TRUE(fs::exists(file(kRecoveryFileName)));
  write_file(file(kRecoveryFileName), R"({"formatVersion":1,"recoveredAt":"2026-01-01T00:00:00Z","recovered":true,)"
                                      R"("resetAfterDoubleDamage":false,"preservedEvidence":1})");
  // Acknowledging a valid alert removes it, so the second call finds none and gives false.
  EXPECT_TRUE(*acknowledge_api_client_recovery(app_));
  EXPECT_FALSE(*acknowledge_api_client_recovery(app_));
}

TEST_F(ApiClientTest, SelfTestsAndFixtures) {
  const fs::path root = this->root() / "smoke-root" / "nested";
  auto smoke = run_api_client_smoke_test(root);
  ASSERT_TRUE(smoke) << smoke.error();
  Json report = serialize_api_client_smoke_test_report(*smoke);
  // Takes in whatever flags the report has, so a flag added later is checked without a change
  // here.
  for (const auto& [key, value] : report.items()) {
    if (value.is_boolean()) {
      EXPECT_TRUE(value.get<bool>()) << key;
    }
  }
  EXPECT_EQ(report["preservedEvidence"], 3);
  // The run must clear away its working files but leave the root directory.
  EXPECT_TRUE(fs::is_empty(root));

  auto stress = run_api_client_stress_test(root);
  ASSERT_TRUE(stress) << stress.error();
  EXPECT_EQ(stress->concurrency_accepted, 80u);
  EXPECT_EQ(stress->rate_accepted_before_limit, 1000u);
  EXPECT_EQ(stress->double_damage_revocations, 25u);
  EXPECT_TRUE(fs::is_empty(root));

  fs::create_directories(this->root() / "real");
  fs::create_directory_symlink(this->root() / "real", this->root() / "linked");
  // A link to a directory is refused as the root, and the directory behind it must stay empty.
  EXPECT_EQ(run_api_client_smoke_test(this->root() / "linked").error(), "API 客户端冒烟根目录不是安全的普通目录");
  EXPECT_TRUE(fs::is_empty(this->root() / "real"));

  auto sdk = prepare_sdk_e2e_clients(this->root() / "sdk");
  ASSERT_TRUE(sdk) << sdk.error();
  EXPECT_TRUE(gives_read_principal(this->root() / "sdk", sdk->restricted_client_secret));
  // Disabled by id under the same root, after which that client's secret must stop giving a
  // principal.
  ASSERT_TRUE(disable_sdk_e2e_client(this->root() / "sdk", sdk->full_client_id));
  EXPECT_FALSE(gives_read_principal(this->root() / "sdk", sdk->full_client_secret));
  auto transport = prepare_transport_stress_clients(this->root() / "transport");
  ASSERT_TRUE(transport);
  for (const auto& secret : *transport) EXPECT_TRUE(gives_read_principal(this->root() / "transport", secret));
}

}  // namespace
}  // namespace dovevid::api_clients
