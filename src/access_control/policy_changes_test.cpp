/*
 * Checks changing the access policy by preview and commit, the rollback when a step fails, and the
 * recovery alert. The tests follow three things that have to stay in step: the policy file with
 * its last-good copy, the verifier in the keyring, and the administrator session in the app state.
 * The audit events are checked as well, since a refused or rolled-back change must leave none.
 * Failures are forced with a directory in place of a file or by making single system calls fail.
 * Time is moved with a test clock, not by waiting.
 */
#include "access_control/policy_changes.hpp"

#include <filesystem>

#include "access_control/commands.hpp"
#include "support/access_keyring_fixture.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "support/syscall_recorder.hpp"
#include "support/test_env.hpp"

namespace dovevid::access_control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dovevid::testing::read_file;
using dovevid::testing::write_file;
using testing::advance_clock;

// Fits the passphrase rules: 24 characters, with a space only inside.
constexpr const char* kPassphrase = "administrator passphrase";

// Adds a direct look at the stored verifier and a way to call commands by name.
class PolicyChangeTest : public testing::KeyringTest {
 protected:
  std::optional<std::string> stored_verifier() { return read_administrator_verifier().value(); }

  // Goes through the kCommands table as a caller of the commands would, so tests using it cover
  // the table entry and the reading of arguments too.
  Result<Json> run(std::string_view name, const Json& args) {
    for (const auto& entry : kCommands)
      if (entry.name == name) return entry.handler(command::Args(entry.name, args), app_);
    return fail("no such command");
  }
};

// With no policy file, access control is off: the role is administrator with the permissions
// listed, yet elevated is false because no session is open. The reply is compared as text, so the
// order of fields and the null expiry count as well.
TEST_F(PolicyChangeTest, StatusWithoutPolicy) {
  auto reply = run("get_access_control_status", Json::object());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(dump_json_compact(*reply).value(),
            R"({"enabled":false,"role":"administrator","defaultRole":"operator","elevated":false,)"
            R"("sessionExpiresAt":null,"sessionTimeoutMinutes":30,"permissions":["profile-manage","profile-run",)"
            R"("proxy-check","backup-create","window-layout","destructive","secrets","governance","repair",)"
            R"("transfer"],"credentialReady":false})");
}

TEST_F(PolicyChangeTest, FirstEnableNeedsAPassphraseAndOpensASession) {
  auto preview = build_access_policy_preview(app_, workspace_, state(), input(true, "operator", 45));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_TRUE(preview->requires_new_passphrase);
  EXPECT_EQ(preview->active_profile_count, 0u);
  EXPECT_TRUE(is_lower_hex_text(preview->token, 64));

  // Without a passphrase and without a stored verifier there is nothing to unlock with later, so
  // the commit refuses before it writes anything.
  auto refused = commit_access_policy(app_, input(true, "operator", 45), std::nullopt, preview->token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "首次启用访问控制必须设置管理员口令");
  EXPECT_FALSE(fs::exists(policy_path()));

  auto weak = commit_access_policy(app_, input(true, "operator", 45), std::string("short"), preview->token);
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error(), "管理员口令必须为 10—128 个字符，且不能包含首尾空白或控制字符");

  // The same token still works after two refusals, because they changed neither the policy nor the
  // verifier, and the token depends on nothing else that moved.
  auto status = commit_access_policy(app_, input(true, "operator", 45), std::string(kPassphrase), preview->token);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->enabled);
  EXPECT_TRUE(status->elevated);
  EXPECT_TRUE(status->credential_ready);
  EXPECT_EQ(status->session_timeout_minutes, 45);
  ASSERT_TRUE(status->session_expires_at);
  // The expiry is compared with a clock read after the commit, so a few seconds of difference are
  // allowed.
  EXPECT_LT(std::chrono::abs(*parse_rfc3339(*status->session_expires_at) - (now_utc() + 45min)), 5s);

  auto saved = read_access_policy(workspace_);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->enabled);
  EXPECT_TRUE(saved->updated_at);
  // A good save leaves the policy and its last-good copy with the same bytes.
  EXPECT_EQ(read_file(copy_path()), read_file(policy_path()));
  auto verifier = stored_verifier();
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(verify_administrator_passphrase(kPassphrase, *verifier));

  auto events = audit_events("update-access-policy");
  // One event for three commits: the two refusals came before the save and are not audited.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].success);
  EXPECT_EQ(events[0].actor, "desktop");
  EXPECT_EQ(events[0].message, "访问控制 已启用；默认角色 operator；管理员会话 45 分钟");
}

TEST_F(PolicyChangeTest, TokenMustBeWellFormedAndCurrent) {
  auto preview = build_access_policy_preview(app_, workspace_, state(), input(true));
  ASSERT_TRUE(preview);
  // One digit short, the right length with a "g" that is no hex digit, and empty: all are refused
  // on form alone, before the lock is taken or a preview built.
  for (const std::string& token : {preview->token.substr(1), preview->token.substr(1) + "g", std::string()}) {
    auto refused = commit_access_policy(app_, input(true), std::string(kPassphrase), token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "访问控制预览令牌无效");
  }
  const std::string changed = "访问控制状态已变化，请重新预检";
  // Upper-case hex passes the check of form, but the digest is written in lower case and compared
  // exactly, so this gets the other message.
  auto upper = commit_access_policy(app_, input(true), std::string(kPassphrase), ascii_upper(preview->token));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), changed);

  // A profile started after the preview.
  write_file(workspace_ / "profiles.json", R"([{"id":"a","running":true},{"id":"b","running":false}])");
  // The count of running profiles went from 0 to 1, which changes the digest although policy and
  // input are the same.
  auto stale = commit_access_policy(app_, input(true), std::string(kPassphrase), preview->token);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), changed);
  auto fresh = build_access_policy_preview(app_, workspace_, state(), input(true));
  ASSERT_TRUE(fresh);
  // Two profiles are listed, but only the one marked as running counts.
  EXPECT_EQ(fresh->active_profile_count, 1u);
  EXPECT_TRUE(commit_access_policy(app_, input(true), std::string(kPassphrase), fresh->token));
  // A committed change moves `updatedAt`, so the same token never matches twice.
  auto replay = commit_access_policy(app_, input(true), std::nullopt, fresh->token);
  // The commit before it opened a session, so the replay passes the role check and is stopped by
  // the token itself.
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), changed);
}

TEST_F(PolicyChangeTest, ChangesNeedASessionWhileOn) {
  // Leaves access control on with no administrator session, so the acting role is the default one.
  enable_locked(kPassphrase);
  const std::string locked = "需要先解锁管理员会话才能修改访问控制策略";
  auto preview = build_access_policy_preview(app_, workspace_, state(), input(false));
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), locked);
  // The made-up token only has to be well formed: the commit rebuilds the preview first, and the
  // role check in there fails before the tokens are compared.
  auto commit = commit_access_policy(app_, input(false), std::nullopt, std::string(64, 'a'));
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error(), locked);
}

// The first session ends at minute 30. The second commit, at minute 29, moves the end to minute
// 59, so the check at minute 58 passes only with the renewed deadline.
TEST_F(PolicyChangeTest, RecommitKeepsTheVerifierAndRenewsTheSession) {
  ASSERT_TRUE(change(input(true, "operator", 30), std::string(kPassphrase)));
  auto before = stored_verifier();
  advance_clock(29min);
  // No passphrase is given, so the commit writes the stored verifier again instead of deriving
  // one. Even the salt must stay the same, hence the comparison of the whole text below.
  auto renewed = change(input(true, "auditor", 30), std::nullopt);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(stored_verifier(), before);
  EXPECT_EQ(renewed->default_role, "auditor");
  advance_clock(29min);
  EXPECT_TRUE(require_access_permission_in(workspace_, state(), AccessPermission::Destructive));
}

TEST_F(PolicyChangeTest, TurningOffRemovesTheVerifierAndClosesTheSession) {
  ASSERT_TRUE(change(input(true), std::string(kPassphrase)));
  // Refused before the save, so policy, verifier and session are untouched and the next change can
  // still turn access control off.
  auto with_passphrase = change(input(false), std::string(kPassphrase));
  ASSERT_FALSE(with_passphrase);
  EXPECT_EQ(with_passphrase.error(), "停用访问控制时不能提交新的管理员口令");

  auto off = change(input(false), std::nullopt);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->credential_ready);
  EXPECT_FALSE(off->session_expires_at);
  EXPECT_FALSE(stored_verifier());
  // Looks at the session state itself, since a status might leave out the expiry merely because
  // the policy is off. A deadline left here could count again once access control is turned back
  // on.
  EXPECT_FALSE((*state().session.lock("x"))->deadline);
  EXPECT_EQ(audit_events("update-access-policy").back().message, "访问控制 已停用；默认角色 operator；管理员会话 30 分钟");

  // Turning it on again asks for a passphrase anew.
  auto preview = build_access_policy_preview(app_, workspace_, state(), input(true));
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->requires_new_passphrase);
}

// The verifier is written before the policy, so a failed save has to undo it. Here the store was
// empty before, and undoing means removing the entry.
TEST_F(PolicyChangeTest, FailedSaveLeavesNoVerifierBehind) {
  write_file(policy_path(), testing::policy_text(false));
  fs::create_directories(copy_path());  // the last-good copy cannot be written
  auto failed = change(input(true), std::string(kPassphrase));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().ends_with("；主策略已回滚")) << failed.error();
  EXPECT_FALSE(stored_verifier());
  EXPECT_EQ(read_file(policy_path()), testing::policy_text(false));
  // The old policy is in force again, so no change took place that would need an audit event.
  EXPECT_TRUE(audit_events("update-access-policy").empty());
}

TEST_F(PolicyChangeTest, FailedSavePutsThePreviousVerifierBack) {
  ASSERT_TRUE(change(input(true), std::string(kPassphrase)));
  auto before = stored_verifier();
  // The first change wrote the copy as a file; it has to go before a directory can take its place.
  fs::remove(copy_path());
  fs::create_directories(copy_path());
  // By the time the save fails, the store already holds the verifier of the new passphrase.
  // Getting the old text back shows that the commit restored it.
  auto failed = change(input(true), std::string("a new passphrase"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(stored_verifier(), before);
}

TEST_F(PolicyChangeTest, SaveAndRollbackBothFailingKeepTheNewVerifier) {
  // The copy cannot be written and the policy cannot be put back: the new policy stays in force, so the
  // verifier that goes with it must stay too, or access control would be on without a way to unlock it.
  struct Case {
    const char* what;
    bool enabled_before;
  };
  const Case cases[] = {{"a first enable", false}, {"a new passphrase", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases need an empty workspace and store, as the first one ends with the new policy and
    // verifier in place.
    fs::remove_all(workspace_);
    fs::create_directories(workspace_);
    ASSERT_TRUE(remove_administrator_verifier(*open_administrator_verifier_entry()));
    // Done before the recorder exists, so these writes succeed and are not counted. It also opens
    // the session that the next change needs.
    if (c.enabled_before) ASSERT_TRUE(change(input(true), std::string(kPassphrase)));
    // The recorder's paths are compared as text, so they are built from the canonical workspace
    // path; a symbolic link in it would otherwise keep them from matching.
    const std::string policy = fs::canonical(workspace_).string() + "/access-policy.json";
    const std::string copy = fs::canonical(workspace_).string() + "/access-policy.last-good.json";
    int policy_writes = 0;
    Result<AccessControlStatus> failed;
    {
      // The first rename onto the policy goes through and puts the new one in force. The rename
      // onto the copy then fails, which starts the rollback, and that fails as well: as a second
      // rename when there was an earlier policy, or as an unlink when there was none.
      dovevid::testing::SysCallRecorder recorder([&](const dovevid::testing::SysCall& call) {
        if (call.name == "rename" && call.to == copy) return EIO;
        if (call.name == "rename" && call.to == policy && ++policy_writes > 1) return EIO;
        if (call.name == "unlink" && call.path == policy) return EIO;
        return 0;
      });
      failed = change(input(true, "auditor"), std::string("a new passphrase"));
    }
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().ends_with("；主策略回滚失败，已拒绝继续")) << failed.error();
    // Read after the recorder is gone, so no forced error can disturb it. The role "auditor" tells
    // the new policy from the one before.
    auto in_force = read_access_policy(workspace_);
    ASSERT_TRUE(in_force) << in_force.error();
    EXPECT_TRUE(in_force->enabled);
    EXPECT_EQ(in_force->default_role, "auditor");
    auto verifier = stored_verifier();
    ASSERT_TRUE(verifier);
    EXPECT_TRUE(verify_administrator_passphrase("a new passphrase", *verifier));
  }
}

TEST_F(PolicyChangeTest, AcknowledgeRecoveryAlert) {
  auto ack = [&](std::string confirmation) { return acknowledge_access_policy_recovery(app_, confirmation); };
  // The confirmation is compared exactly, so the same letters in lower case are refused.
  auto lower = ack("biaotu_itzzoo_cnsbfojn_ddczrrxs");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error(), "访问控制恢复确认内容无效");

  // With no alert to remove, the call still succeeds, returns false and is audited with a message
  // of its own.
  auto none = ack(std::string(kRecoveryConfirmation));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(audit_events("acknowledge-access-policy-recovery").back().message, "当前没有待确认的访问控制恢复告警");

  write_file(alert_path(), "{}");
  auto removed = ack(std::string(kRecoveryConfirmation));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(alert_path()));
  EXPECT_EQ(audit_events("acknowledge-access-policy-recovery").back().message,
            "用户已复核自动恢复的访问控制策略，告警已清除");

  // With access control on and no session, the permission check comes before the confirmation, so
  // even the right text is refused.
  enable_locked(kPassphrase);
  auto refused = ack(std::string(kRecoveryConfirmation));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "当前 operator 角色没有执行此操作的权限，请管理员解锁");
}

TEST_F(PolicyChangeTest, RecoveryAlertSummary) {
  auto clean = read_access_recovery_alert(workspace_);
  ASSERT_TRUE(clean) << clean.error();
  // A missing alert file means nothing is pending; it is not an error.
  EXPECT_FALSE(clean->recovery_pending);
  EXPECT_FALSE(clean->credential_ready);

  const std::string digest(64, 'A');
  struct Case {
    std::string bytes;
    std::string error;
  };
  // An empty error marks the case that must be read. A digest of 63 digits or version 2 gives the
  // "无效" message, a missing corruptFilePreserved the "已损坏" one, and 4097 bytes fail on size.
  // Upper-case hex is accepted in the digest.
  const Case cases[] = {
      {R"({"version":1,"recoveredAt":"2025-01-01T00:00:00+00:00","corruptFilePreserved":true,"backupSha256":")" +
           digest + "\"}",
       ""},
      {R"({"version":1,"recoveredAt":"2025-01-01T00:00:00+00:00","corruptFilePreserved":true,"backupSha256":")" +
           digest.substr(1) + "\"}",
       "访问控制恢复告警无效，现场已保留"},
      {R"({"version":2,"recoveredAt":"2025-01-01T00:00:00+00:00","corruptFilePreserved":true,"backupSha256":")" +
           digest + "\"}",
       "访问控制恢复告警无效，现场已保留"},
      {R"({"version":1,"recoveredAt":"2025-01-01T00:00:00+00:00","backupSha256":")" + digest + "\"}",
       "访问控制恢复告警已损坏，现场已保留"},
      {std::string(4097, ' '), "访问控制恢复告警不是安全的普通文件或已超过大小限制"},
  };
  for (const auto& c : cases) {
    write_file(alert_path(), c.bytes);
    auto alert = read_access_recovery_alert(workspace_);
    if (c.error.empty()) {
      ASSERT_TRUE(alert) << alert.error();
      EXPECT_TRUE(alert->recovery_pending);
    } else {
      ASSERT_FALSE(alert);
      EXPECT_EQ(alert.error(), c.error);
    }
    // Reading must not delete the alert, not even one it refuses, so the evidence is kept for the
    // user.
    EXPECT_TRUE(fs::exists(alert_path())) << "the alert stays until it is acknowledged";
  }
}

TEST_F(PolicyChangeTest, CommandsReadTheirArguments) {
  const Json good_input = {{"enabled", true}, {"defaultRole", "operator"}, {"sessionTimeoutMinutes", 30}};
  auto preview = run("preview_access_policy", {{"input", good_input}});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["requiresNewPassphrase"], true);

  Json extra = good_input;
  extra["unknown"] = 1;
  Json wide = good_input;
  // 70000 is above 65535, the largest u16, so the argument reader refuses it.
  wide["sessionTimeoutMinutes"] = 70000;
  const std::pair<Json, std::string> refusals[] = {
      {extra, "unknown field `unknown`, expected one of `enabled`, `defaultRole`, `sessionTimeoutMinutes`"},
      {wide, "invalid value: integer `70000`, expected u16"},
      {Json(nullptr), "invalid type: null, expected struct AccessPolicyInput"}};
  // These are errors of shape, so the message names the command and the argument and adds the
  // reader's detail.
  for (const auto& [bad, detail] : refusals) {
    auto refused = run("preview_access_policy", {{"input", bad}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), command::invalid_argument_message("preview_access_policy", "input", detail));
  }
  Json short_session = good_input;
  // 4 fits a u16 and passes the reader; the policy rule of 5 to 480 minutes refuses it, with its
  // own message and no mention of the argument.
  short_session["sessionTimeoutMinutes"] = 4;
  auto invalid = run("preview_access_policy", {{"input", short_session}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "管理员会话超时必须在 5—480 分钟之间");

  // The token goes from one reply into the next call, as the page has to do it. The refused
  // previews in between changed nothing, so it is still current.
  auto committed = run("commit_access_policy", {{"input", good_input},
                                                {"adminPassphrase", kPassphrase},
                                                {"expectedToken", (*preview)["token"]}});
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ((*committed)["elevated"], true);

  auto locked = run("lock_access_control", Json::object());
  ASSERT_TRUE(locked) << locked.error();
  // Locking ends the session but leaves the policy on, so the role falls back to defaultRole.
  EXPECT_EQ((*locked)["role"], "operator");
  auto unlocked = run("unlock_administrator", {{"passphrase", kPassphrase}});
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ((*unlocked)["role"], "administrator");
  // A missing passphrase is refused while the arguments are read, so it does not reach the unlock
  // and cannot count there as a wrong attempt.
  auto missing = run("unlock_administrator", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), command::invalid_argument_message("unlock_administrator", "passphrase"));
}

}  // namespace
}  // namespace dovevid::access_control
