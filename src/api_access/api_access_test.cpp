/*
 * Tests local API access from policy files on disk to the answer a request gets: input checks,
 * start-up repair, run-time loading, session issue and spending, authentication order, and the
 * preview and commit of a new policy. The fixture resolves a workspace and puts the session state
 * of its own app context on a hand-moved clock. Policy timestamps use wall-clock time instead, so
 * advancing the fake clock ages sessions but not policies. Tests change the policy by rewriting
 * its file and check side effects in the audit log text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "api_access/authentication.hpp"
#include "api_access/commands.hpp"
#include "api_access/policy.hpp"
#include "api_access/principal.hpp"
#include "api_access/sessions.hpp"
#include "base/digest.hpp"
#include "base/time.hpp"
#include "cloud_account/account_workspace.hpp"
#include "command/app_context.hpp"
#include "support/test_env.hpp"

namespace dovevid::api_access {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

std::atomic<std::int64_t> g_clock_ns{0};
SessionInstant fake_clock() { return SessionInstant{g_clock_ns.load()}; }

// The updated argument goes in as raw JSON, so callers pass null or a string with its quotes.
// Numbers are not checked, which lets tests write out-of-range policies.
std::string policy_text(bool enabled, bool legacy, int sessions, int minutes,
                        std::string updated = "null") {
  return "{\n  \"formatVersion\": 1,\n  \"enabled\": " + std::string(enabled ? "true" : "false") +
         ",\n  \"allowLegacyToken\": " + (legacy ? "true" : "false") + ",\n  \"maxActiveSessions\": " +
         std::to_string(sessions) + ",\n  \"maxSessionMinutes\": " + std::to_string(minutes) +
         ",\n  \"updatedAt\": " + updated + "\n}";
}

// The quotes are included so the result fits policy_text directly; a negative offset gives a time
// in the past.
std::string quoted_time(std::chrono::seconds ahead) { return "\"" + format_rfc3339(now_utc() + ahead) + "\""; }

class ApiAccessTest : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override {
    cloud_account::reset_account_selection_for_tests();
    auto resolved = cloud_account::resolve_workspace_dir();
    ASSERT_TRUE(resolved) << resolved.error();
    ws_ = *resolved;
    g_clock_ns = std::chrono::nanoseconds(1000h).count();
    // Must be set before a session is created, so that its deadline and later expiry checks read
    // the same clock.
    app_.state<ApiAccessState>().clock = &fake_clock;
  }
  void TearDown() override { cloud_account::reset_account_selection_for_tests(); }

  fs::path file(std::string_view name) const { return ws_ / std::string(name); }
  // A log that does not exist yet reads as empty, so searches simply find nothing.
  std::string audit_text() const {
    std::error_code ec;
    return fs::exists(file("operations.jsonl"), ec) ? read_file(file("operations.jsonl")) : std::string();
  }
  // The last two fields mean all profile groups with none listed, the unrestricted form.
  ApiSessionInput session_input(std::uint16_t minutes = 30, std::uint32_t budget = 5,
                                std::vector<std::string> scopes = {"read"}) {
    return ApiSessionInput{"tool", std::move(scopes), minutes, budget, true, {}};
  }
  // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value; the test then goes on with an empty result.
  ApiSessionCreated create(ApiSessionInput input) {
    auto created = create_api_session(app_, app_.state<ApiAccessState>(), input);
    EXPECT_TRUE(created) << created.error();
    return created ? *created : ApiSessionCreated{};
  }
  // The argument order differs from the function called: here the scope comes before the legacy
  // token, so that the common case can leave the legacy token out.
  ApiAuthKind auth(std::string_view token, std::string_view scope = "read", std::string_view legacy = "") {
    return authenticate_api_request(app_, token, legacy, scope).kind;
  }

  command::AppContext app_;
  fs::path ws_;
};

TEST(ApiAccessChecks, LabelsScopesAndGroups) {
  EXPECT_EQ(*validate_api_label("  工具 \t"), "工具");
  EXPECT_TRUE(validate_api_label(std::string(64, 'a')));
  // One character over the limit, nothing left after trimming, an ASCII control character, and
  // U+0085, a control character of two bytes in UTF-8. The last literal is split because b is a
  // hex digit and would otherwise be read as part of the escape.
  for (std::string bad : {std::string(65, 'a'), std::string("   "), std::string("a\x01") , std::string("a\xc2\x85" "b")})
    EXPECT_EQ(validate_api_label(bad).error(), "API 会话名称必须为 1—64 个非控制字符");

  // The accepted list comes back sorted, whatever order was submitted.
  EXPECT_EQ(*validate_api_scopes({"read", "profile-run"}), (std::vector<std::string>{"profile-run", "read"}));
  EXPECT_EQ(validate_api_scopes({}).error(), "API 会话必须选择 1—3 个权限范围");
  // Four entries break the count rule before duplicates are looked at; the two equal entries below
  // pass the count and get the duplicate error.
  EXPECT_EQ(validate_api_scopes({"read", "read", "read", "read"}).error(), "API 会话必须选择 1—3 个权限范围");
  EXPECT_EQ(validate_api_scopes({"read", "read"}).error(), "API 会话包含未知或重复权限范围");
  EXPECT_EQ(validate_api_scopes({"Read"}).error(), "API 会话包含未知或重复权限范围");

  EXPECT_EQ(validate_api_profile_groups(true, {"a"}).error(), "选择全部环境组时不能同时提交指定环境组");
  EXPECT_TRUE(validate_api_profile_groups(true, {})->empty());
  EXPECT_EQ(validate_api_profile_groups(false, {}).error(), "受限 API 会话必须选择 1—50 个环境组");
  std::vector<std::string> fifty, fifty_one;
  // g0 to g49 go to the first list and g50 to the second, which then gets the first fifty put in
  // front to make 51.
  for (int i = 0; i < 51; ++i) (i < 50 ? fifty : fifty_one).push_back("g" + std::to_string(i));
  fifty_one.insert(fifty_one.begin(), fifty.begin(), fifty.end());
  EXPECT_EQ(validate_api_profile_groups(false, fifty)->size(), 50u);
  EXPECT_EQ(validate_api_profile_groups(false, fifty_one).error(), "受限 API 会话必须选择 1—50 个环境组");
  const std::string duplicate = "API 会话环境组包含空值、重复、控制字符或超长字段";
  // Names are compared after trimming, so these two are duplicates.
  EXPECT_EQ(validate_api_profile_groups(false, {" a ", "a"}).error(), duplicate);
  EXPECT_EQ(validate_api_profile_groups(false, {std::string(61, 'x')}).error(), duplicate);
  EXPECT_EQ(*validate_api_profile_groups(false, {"b", " a"}), (std::vector<std::string>{"a", "b"}));

  ApiPrincipal p = build_client_principal("0123456789", false, {"x"}, 60, 4);
  // Only the first eight characters of the identifier enter the name.
  EXPECT_EQ(p.name, "api-client:01234567");
  EXPECT_TRUE(principal_allows_profile_group(p, "x"));
  EXPECT_FALSE(principal_allows_profile_group(p, "X"));
  EXPECT_EQ(build_client_principal("short", true, {}, 1, 1).name, "api-client:invalid");
  // Seven ASCII bytes are followed by a three-byte character, so a cut after eight bytes would
  // split it. The result is the invalid name, not broken UTF-8.
  EXPECT_EQ(build_client_principal("1234567\xe7\xbb\x84", true, {}, 1, 1).name, "api-client:invalid");
  EXPECT_TRUE(principal_allows_profile_group(build_client_principal("0123456789", true, {}, 1, 1), "any"));
  // A restricted principal with an empty list reaches no group; an empty list does not mean
  // unrestricted.
  EXPECT_FALSE(principal_allows_profile_group(build_client_principal("0123456789", false, {}, 1, 1), "any"));
}

// The start-up repair over the states the two files can be in.
TEST_F(ApiAccessTest, StartupRepairTable) {
  // The three policies differ in every limit, so the file contents after repair show which one
  // survived. The first has no timestamp, the second is slightly in the past and the third is an
  // hour ahead.
  const std::string a = policy_text(true, true, 10, 60);
  const std::string b = policy_text(false, false, 3, 30, quoted_time(-10s));
  const std::string ahead = policy_text(true, false, 2, 20, quoted_time(3600s));
  struct Row {
    const char* name;
    std::optional<std::string> policy, copy;  // none: absent
    bool policy_is_dir;
    std::string error;  // a prefix of the start-up error; empty: success
    // In the order compared below: restored from the copy, copy initialized, damaged policy
    // preserved, alert recorded.
    std::array<bool, 4> flags;
    std::optional<std::string> policy_after, copy_after;
    bool alert;
    int preserved;
  };
  // A sound policy wins over its copy, even when both are sound and differ; the copy is used only
  // when the policy is missing or damaged. In the damaged copy row one file is set aside while the
  // third flag stays false, so that flag speaks of the policy and not of the copy. Rows with an
  // error leave the later columns at empty values, since the loop stops checking them after the
  // message.
  const Row rows[] = {
      {"both absent", {}, {}, false, "", {0, 0, 0, 0}, {}, {}, false, 0},
      {"valid pair", a, a, false, "", {0, 0, 0, 0}, a, a, false, 0},
      {"copy missing", a, {}, false, "", {0, 1, 0, 0}, a, a, false, 0},
      {"both sound, different", a, b, false, "", {0, 1, 0, 0}, a, a, false, 0},
      {"damaged copy", a, "{", false, "", {0, 1, 0, 0}, a, a, false, 1},
      {"policy missing beside copy", {}, b, false, "", {1, 0, 0, 1}, b, b, true, 0},
      {"damaged policy, good copy", "not json", b, false, "", {1, 0, 1, 1}, b, b, true, 1},
      {"policy is a folder", {}, b, true, "", {1, 0, 1, 1}, b, b, true, 1},
      {"both damaged", "x", "y", false, "本地 API 访问策略 JSON 已损坏；本地 API 访问策略恢复副本 JSON 已损坏", {}, {}, {}, false, 0},
      {"damaged, no copy", "x", {}, false, "本地 API 访问策略 JSON 已损坏；无法读取本地 API 访问策略恢复副本元数据", {}, {}, {}, false, 0},
      {"clock set back", ahead, ahead, false, "", {0, 0, 0, 0}, ahead, ahead, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Files set aside by one row would otherwise be counted in the next. The files of the last row
    // remain for the check after the loop.
    fs::remove_all(ws_);
    fs::create_directories(ws_);
    if (row.policy_is_dir) fs::create_directory(file(kPolicyFileName));
    if (row.policy) write_file(file(kPolicyFileName), *row.policy);
    if (row.copy) write_file(file(kPolicyLastGoodFileName), *row.copy);
    auto outcome = recover_api_access_policy(ws_, now_utc());
    if (!row.error.empty()) {
      ASSERT_FALSE(outcome);
      // Only the start is compared, because system error text may follow.
      EXPECT_TRUE(outcome.error().starts_with(row.error)) << outcome.error();
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ((std::array<bool, 4>{outcome->restored_from_last_good, outcome->last_good_initialized,
                                   outcome->damaged_file_preserved, outcome->recovery_alert_recorded}),
              row.flags);
    // Absent and empty files must stay distinct, so absence is nullopt and not an empty string.
    auto content = [&](std::string_view name) -> std::optional<std::string> {
      std::error_code ec;
      if (!fs::exists(file(name), ec)) return std::nullopt;
      return read_file(file(name));
    };
    EXPECT_EQ(content(kPolicyFileName), row.policy_after);
    EXPECT_EQ(content(kPolicyLastGoodFileName), row.copy_after);
    EXPECT_EQ(fs::exists(file(kPolicyRecoveryFileName)), row.alert);
    int preserved = 0;
    for (const auto& entry : fs::directory_iterator(ws_))
      if (entry.path().filename().string().find(".invalid-") != std::string::npos) ++preserved;
    EXPECT_EQ(preserved, row.preserved);
    if (row.alert) {
      auto pending = read_api_access_recovery_alert(ws_);
      ASSERT_TRUE(pending) << pending.error();
      EXPECT_TRUE(*pending);
      // The alert names the restored content by its digest. Each row that expects an alert has a
      // copy, so the dereference is valid.
      EXPECT_NE(read_file(file(kPolicyRecoveryFileName)).find(sha256_upper_hex(*row.copy)), std::string::npos);
    }
  }
  // The clock-set-back files stay refused at run time until the clock catches up.
  EXPECT_EQ(load_api_access_policy(ws_).error(), "本地 API 访问策略更新时间异常");
}

TEST_F(ApiAccessTest, StartupAuditAndRuntimeReads) {
  write_file(file(kPolicyFileName), policy_text(true, true, 10, 60));
  ASSERT_TRUE(recover_api_access_policy_at_startup(ws_));
  // With only the policy on disk, start-up has to write the copy, so just the second of the four
  // reported values is true.
  EXPECT_NE(audit_text().find("自动恢复本地 API 访问策略 false；初始化恢复副本 true；保留损坏原件 false；恢复告警已记录 false"),
            std::string::npos);

  // Run time: no fall-back to the copy, and a vanished policy beside its copy is not the default.
  fs::remove(file(kPolicyFileName));
  EXPECT_TRUE(load_api_access_policy(ws_).error().starts_with("无法读取本地 API 访问策略元数据："));
  fs::remove(file(kPolicyLastGoodFileName));
  // With both files gone the default policy applies, unlike the case above where the copy
  // remained.
  EXPECT_EQ(*load_api_access_policy(ws_), ApiAccessPolicy{});

  // The rows sit on both sides of each bound: 1 to 20 sessions, 5 to 120 minutes, and 16384 bytes,
  // reached by padding with spaces. Timestamps may be up to about 300 seconds ahead; the rows use
  // 299 and 301 because wall-clock time moves between building a row and loading it. A missing
  // updatedAt is accepted, but a missing enabled or a repeated key counts as damaged JSON.
  struct Row {
    std::string text;
    std::string error;
  } rows[] = {
      {policy_text(true, true, 0, 60), "本地 API 访问策略字段无效"},
      {policy_text(true, true, 21, 60), "本地 API 访问策略字段无效"},
      {policy_text(true, true, 1, 4), "本地 API 访问策略字段无效"},
      {policy_text(true, true, 20, 121), "本地 API 访问策略字段无效"},
      {policy_text(true, true, 20, 120, quoted_time(299s)), ""},
      {policy_text(true, true, 1, 5, quoted_time(301s)), "本地 API 访问策略更新时间异常"},
      {policy_text(true, true, 1, 5, "\"yesterday\""), "本地 API 访问策略更新时间无效"},
      {"{\"formatVersion\":1,\"enabled\":true,\"allowLegacyToken\":true,\"maxActiveSessions\":1,\"maxSessionMinutes\":5}", ""},
      {"{\"formatVersion\":1,\"allowLegacyToken\":true,\"maxActiveSessions\":1,\"maxSessionMinutes\":5}",
       "本地 API 访问策略 JSON 已损坏"},
      {"{\"formatVersion\":1,\"enabled\":true,\"enabled\":true,\"allowLegacyToken\":true,\"maxActiveSessions\":1,"
       "\"maxSessionMinutes\":5}",
       "本地 API 访问策略 JSON 已损坏"},
      {policy_text(true, true, 1, 5) + std::string(16384 - policy_text(true, true, 1, 5).size(), ' '), ""},
      {policy_text(true, true, 1, 5) + std::string(16385 - policy_text(true, true, 1, 5).size(), ' '),
       "本地 API 访问策略不是安全的普通文件或已超过大小限制"},
  };
  for (const Row& row : rows) {
    write_file(file(kPolicyFileName), row.text);
    auto loaded = load_api_access_policy(ws_);
    EXPECT_EQ(loaded ? std::string() : loaded.error(), row.error) << row.text.substr(0, 120);
  }
  fs::remove(file(kPolicyFileName));
  // The link points at nothing. Following it would look like an absent policy, and with the copy
  // gone too that could give the default, so the link itself must be refused.
  fs::create_symlink("elsewhere.json", file(kPolicyFileName));
  EXPECT_EQ(load_api_access_policy(ws_).error(), "本地 API 访问策略不是安全的普通文件或已超过大小限制");
}

TEST_F(ApiAccessTest, SessionsIssueExpireAndSpend) {
  ApiAccessState& state = app_.state<ApiAccessState>();
  write_file(file(kPolicyFileName), policy_text(true, true, 2, 30));
  // The upper bound in the message, 30, comes from the policy just written; the lower bound is 5.
  EXPECT_EQ(create_api_session(app_, state, session_input(4)).error(), "API 会话时长必须为 5—30 分钟");
  EXPECT_EQ(create_api_session(app_, state, session_input(31)).error(), "API 会话时长必须为 5—30 分钟");
  EXPECT_EQ(create_api_session(app_, state, session_input(30, 0)).error(), "API 会话请求预算必须为 1—10000 次");
  ApiSessionCreated first = create(session_input(30, 3, {"read"}));
  // The prefix takes 4 of the 68 characters, leaving 64.
  EXPECT_EQ(first.token.size(), 68u);
  EXPECT_TRUE(first.token.starts_with("qvs_"));
  EXPECT_NE(audit_text().find("已创建 30 分钟、最多 3 次请求、全部环境组的有界本地 API 会话"), std::string::npos);
  ApiSessionCreated second = create(session_input(5, 5, {"profile-run", "read"}));
  // Both places of the two-session policy are taken, so even a valid request is refused.
  EXPECT_EQ(create_api_session(app_, state, session_input(5)).error(), "API 活跃会话已达 2 个上限，请先撤销或等待过期");

  // Forbidden charges nothing; three requests spend a budget of three; the fourth matches nothing.
  EXPECT_EQ(auth(first.token, "profile-run"), ApiAuthKind::Forbidden);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(auth(first.token), ApiAuthKind::Principal);
  EXPECT_EQ(auth(first.token), ApiAuthKind::Unauthorized);
  // Expiry by the boot clock: five minutes later the second session is gone and a new one fits the cap.
  EXPECT_EQ(auth(second.token, "profile-run"), ApiAuthKind::Principal);
  // Exactly the length of the second session, so reaching the deadline already ends it.
  g_clock_ns += std::chrono::nanoseconds(5min).count();
  EXPECT_EQ(auth(second.token), ApiAuthKind::Unauthorized);
  ApiSessionCreated third = create(session_input(5));
  auto listed = snapshot_api_sessions(state);
  ASSERT_TRUE(listed);
  // The first session was spent and the second expired. Neither is listed or counts towards the
  // cap, leaving only the third.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, third.session.id);

  // A well-formed identifier with no live session gives false, while a malformed one is an error.
  EXPECT_FALSE(*revoke_api_session(app_, state, first.session.id));
  EXPECT_EQ(revoke_api_session(app_, state, "nope").error(), "API 会话 ID 无效");
  EXPECT_TRUE(*revoke_api_session(app_, state, third.session.id));
  // Revoking when nothing is left succeeds with zero and is still written to the audit log.
  EXPECT_EQ(*revoke_all_api_sessions(app_, state), 0u);
  EXPECT_NE(audit_text().find("已撤销 0 个本地 API 会话"), std::string::npos);
  EXPECT_TRUE(check_api_session_poison_recovery());
}

TEST_F(ApiAccessTest, AuthenticationPrecedence) {
  const std::string legacy = "legacy-token-value";
  EXPECT_EQ(auth(legacy, "read", legacy), ApiAuthKind::Principal);  // no policy file: default, legacy allowed
  EXPECT_EQ(auth("", "read", ""), ApiAuthKind::Unauthorized);        // an empty legacy token never matches
  // Same length and only the last character differs, so a match on the prefix or the length alone
  // would be caught.
  EXPECT_EQ(auth("legacy-token-valuX", "read", legacy), ApiAuthKind::Unauthorized);
  auto principal = authenticate_api_request(app_, legacy, legacy, "profile-run");
  EXPECT_EQ(principal.principal->name, "local-api-legacy");
  // The legacy principal carries no group list at all, in contrast to the restricted session
  // below.
  EXPECT_FALSE(principal.principal->profile_groups);

  // Takes effect on the next request without a restart, because authentication works from the
  // policy file as it is now.
  write_file(file(kPolicyFileName), policy_text(true, false, 10, 60));
  EXPECT_EQ(auth(legacy, "read", legacy), ApiAuthKind::Unauthorized);
  ApiSessionCreated session = create(ApiSessionInput{"s", {"read"}, 10, 10, false, {"g1"}});
  auto outcome = authenticate_api_request(app_, session.token, legacy, "read");
  ASSERT_EQ(outcome.kind, ApiAuthKind::Principal);
  // The name uses the session identifier, not the token, so the secret does not appear in it.
  EXPECT_EQ(outcome.principal->name, "api-session:" + session.session.id.substr(0, 8));
  EXPECT_EQ(outcome.principal->profile_groups, (std::vector<std::string>{"g1"}));

  write_file(file(kPolicyFileName), policy_text(false, true, 10, 60));
  // The off switch comes before credentials: neither the live session nor the matching legacy
  // token gets past it.
  EXPECT_EQ(auth(session.token), ApiAuthKind::Disabled);
  EXPECT_EQ(auth(legacy, "read", legacy), ApiAuthKind::Disabled);
  write_file(file(kPolicyFileName), "{");
  // A policy that cannot be read refuses even a matching legacy token and reports why, instead of
  // falling back to the default that would allow it.
  EXPECT_EQ(authenticate_api_request(app_, legacy, legacy, "read").message, "本地 API 访问策略 JSON 已损坏");
}

TEST_F(ApiAccessTest, PreviewAndCommit) {
  ApiAccessState& state = app_.state<ApiAccessState>();
  // No policy file exists yet, so this session is issued under the default limits, which also form
  // the first element of the digest input below.
  ApiSessionCreated live = create(session_input());
  ApiAccessPolicyInput input{true, false, 5, 20};
  auto preview = preview_api_access_policy(app_, state, input);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->sessions_to_revoke, 1u);
  // The token is the digest of exactly what the change depends on.
  const std::string depends =
      "[{\"formatVersion\":1,\"enabled\":true,\"allowLegacyToken\":true,\"maxActiveSessions\":10,"
      "\"maxSessionMinutes\":60,\"updatedAt\":null},{\"enabled\":true,\"allowLegacyToken\":false,"
      "\"maxActiveSessions\":5,\"maxSessionMinutes\":20},1]";
  // The input is compact JSON holding the current policy, the proposed one and the number of live
  // sessions, so field order and spacing matter to the result.
  EXPECT_EQ(preview->token, sha256_lower_hex(depends));
  // A token one character short is refused for its form, with a different error from the stale
  // token below.
  EXPECT_EQ(commit_api_access_policy(app_, state, input, preview->token.substr(1)).error(), "本地 API 策略预览令牌无效");

  // The live count goes from 1 to 2, which changes the digest although neither policy changed, so
  // the first preview can no longer be committed.
  ApiSessionCreated another = create(session_input());
  EXPECT_EQ(commit_api_access_policy(app_, state, input, preview->token).error(), "本地 API 策略状态已变化，请重新预检");
  auto fresh = preview_api_access_policy(app_, state, input);
  auto status = commit_api_access_policy(app_, state, input, fresh->token);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->active_sessions, 0u);
  EXPECT_FALSE(status->policy.allow_legacy_token);
  EXPECT_TRUE(status->policy.updated_at);
  // A commit writes the same bytes to the policy and its copy, so the next start-up has nothing to
  // repair.
  EXPECT_EQ(read_file(file(kPolicyFileName)), read_file(file(kPolicyLastGoodFileName)));
  EXPECT_NE(audit_text().find("本地 API 已启用；长期令牌 拒绝；会话上限 5 个/20 分钟；已撤销 2 个会话"), std::string::npos);
  // This session still had time and budget left; it fails because the commit revoked it.
  EXPECT_EQ(auth(live.token), ApiAuthKind::Unauthorized);

  ApiAccessPolicyInput out_of_range{true, true, 25, 20};
  // 25 is above the limit of 20 sessions, so the preview applies the same field ranges as the file
  // reader.
  EXPECT_EQ(preview_api_access_policy(app_, state, out_of_range).error(), "本地 API 访问策略字段无效");

  EXPECT_EQ(acknowledge_api_access_recovery(app_, "ulv_gnftop_dgbgxp_jpvrrkxh_zvppbyxi").error(),
            "本地 API 策略恢复确认内容无效");
  // The right confirmation with no alert pending gives false, not an error. Once an alert file
  // exists it gives true, even if the file holds just an empty object.
  EXPECT_FALSE(*acknowledge_api_access_recovery(app_, kApiAccessRecoveryConfirmation));
  write_file(file(kPolicyRecoveryFileName), "{}");
  EXPECT_TRUE(*acknowledge_api_access_recovery(app_, kApiAccessRecoveryConfirmation));
}

}  // namespace
}  // namespace dovevid::api_access
