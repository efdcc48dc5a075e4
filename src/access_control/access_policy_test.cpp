/*
 * Exercises the policy file from reading through saving to start-up repair, working on real files
 * in a test workspace. The reading tests feed raw bytes to the file reader and compare whole error
 * messages. The saving tests check the exact bytes of the policy and its copy, and what is left
 * after the copy write fails. The repair tests plant a damaged or mismatched pair, run the repair,
 * then look at the reported flags, the files left behind and, in the state table, the permission
 * gate before and after.
 */
#include "access_control/access_policy.hpp"

#include <unistd.h>

#include <filesystem>

#include "access_control/test_fixture.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "support/test_env.hpp"

namespace dovevid::access_control {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;
using testing::AccessControlTest;
using testing::policy_text;

// The timestamp is relative to the clock at the moment of the call, because a fixed date could not
// stay just inside or just outside the reader's tolerance for future times. Access control is on
// in this text, so a gate that let it through would show up.
std::string with_updated_at(std::chrono::seconds from_now) {
  return "{\"formatVersion\":1,\"enabled\":true,\"defaultRole\":\"operator\",\"sessionTimeoutMinutes\":30,"
         "\"updatedAt\":\"" + format_rfc3339(now_utc() + from_now) + "\"}";
}

using AccessPolicyFileTest = AccessControlTest;

// Each row writes raw bytes and reads them back through the file reader. The value checks have
// messages of their own, while anything wrong with the JSON or its shape gives the one corrupt
// message, so a row also proves which stage refused it.
TEST_F(AccessPolicyFileTest, ReadsOnlyWellFormedPolicies) {
  const std::string corrupt = "访问控制策略 JSON 已损坏";
  struct Case {
    std::string bytes;
    std::string error;  // empty: accepted
  };
  // The timeout bounds are inclusive: 5 and 480 pass, 4 and 481 get the range message. 70000 does
  // not fit the 16-bit field, whose maximum is 65535, so it already fails as corrupt and never
  // reaches the range check. Member order is free, but an unknown, missing or duplicate member, a
  // fraction such as 30.0 and a leading byte order mark are all refused. An update time four
  // minutes ahead is accepted and one six minutes ahead is not.
  const Case cases[] = {
      {policy_text(true, "operator", 5), ""},
      {policy_text(true, "auditor", 480), ""},
      {policy_text(false, "operator", 4), "管理员会话超时必须在 5—480 分钟之间"},
      {policy_text(false, "operator", 481), "管理员会话超时必须在 5—480 分钟之间"},
      {policy_text(false, "administrator"), "默认角色必须是 operator 或 auditor"},
      {policy_text(false, "Operator"), "默认角色必须是 operator 或 auditor"},
      {R"({"formatVersion":2,"enabled":false,"defaultRole":"operator","sessionTimeoutMinutes":30})",
       "访问控制策略版本不受支持"},
      {R"({"enabled":false,"defaultRole":"operator","sessionTimeoutMinutes":30,"formatVersion":1})", ""},
      {with_updated_at(std::chrono::minutes(4)), ""},
      {with_updated_at(std::chrono::minutes(6)), "访问控制策略更新时间异常"},
      {R"({"formatVersion":1,"enabled":false,"defaultRole":"operator","sessionTimeoutMinutes":30,"updatedAt":"2024-02-30T00:00:00Z"})",
       "访问控制策略更新时间无效"},
      {R"({"formatVersion":1,"enabled":false,"defaultRole":"operator","sessionTimeoutMinutes":30,"extra":1})", corrupt},
      {R"({"formatVersion":1,"enabled":false,"defaultRole":"operator","sessionTimeoutMinutes":70000})", corrupt},
      {R"({"formatVersion":1,"enabled":false,"defaultRole":"operator","sessionTimeoutMinutes":30.0})", corrupt},
      {R"({"formatVersion":1,"enabled":"no","defaultRole":"operator","sessionTimeoutMinutes":30})", corrupt},
      {R"({"formatVersion":1,"enabled":false,"defaultRole":"operator"})", corrupt},
      {R"({"formatVersion":1,"enabled":false,"enabled":true,"defaultRole":"operator","sessionTimeoutMinutes":30})",
       corrupt},
      {"\xEF\xBB\xBF" + policy_text(false), corrupt},
      {R"([1,false,"operator",30,null])", corrupt},
      {"", corrupt},
  };
  for (const auto& c : cases) {
    write_file(policy_path(), c.bytes);
    auto read = read_access_policy_file(policy_path(), kPolicyLabel);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.bytes << " -> " << read.error();
    } else {
      // Stops the test here, since reading the error of a successful result would be meaningless.
      ASSERT_FALSE(read) << c.bytes;
      EXPECT_EQ(read.error(), c.error) << c.bytes;
    }
  }
}

// Trailing spaces are legal JSON white space, so both files hold the same valid policy and only
// their size differs: 16384 bytes pass, 16385 are refused.
TEST_F(AccessPolicyFileTest, SizeLimitIsSixteenKibibytes) {
  std::string text = policy_text(false);
  write_file(policy_path(), text + std::string(kPolicyFileLimit - text.size(), ' '));
  EXPECT_TRUE(read_access_policy_file(policy_path(), kPolicyLabel));
  write_file(policy_path(), text + std::string(kPolicyFileLimit + 1 - text.size(), ' '));
  auto read = read_access_policy_file(policy_path(), kPolicyLabel);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "访问控制策略不是安全的普通文件或已超过大小限制");
}

TEST_F(AccessPolicyFileTest, SaveWritesPolicyAndCopyInTheStoredForm) {
  AccessPolicy policy;
  policy.enabled = true;
  policy.default_role = "auditor";
  policy.session_timeout_minutes = 45;
  ASSERT_TRUE(save_access_policy(workspace_, policy));
  // The stored form is compared byte for byte: fixed member order, two-space indent, no final line
  // break, and an absent update time written as null instead of being left out. Saving adds no
  // timestamp of its own.
  const std::string expected =
      "{\n  \"formatVersion\": 1,\n  \"enabled\": true,\n  \"defaultRole\": \"auditor\",\n"
      "  \"sessionTimeoutMinutes\": 45,\n  \"updatedAt\": null\n}";
  EXPECT_EQ(read_file(policy_path()), expected);
  EXPECT_EQ(read_file(copy_path()), expected);
  // Masking with all drops the set-id and sticky bits, so the comparison is on the nine permission
  // bits alone: read and write for the owner, nothing for group or others.
  EXPECT_EQ(fs::status(policy_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto read = read_access_policy(workspace_);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, policy);

  // An invalid role must be refused before the policy is written, so the bytes of the earlier save
  // are still there afterwards.
  policy.default_role = "administrator";
  auto refused = save_access_policy(workspace_, policy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "默认角色必须是 operator 或 auditor");
  EXPECT_EQ(read_file(policy_path()), expected);
}

// The two halves differ in what the rollback has to bring back: with no earlier policy the new
// file must disappear, with an earlier one its exact bytes must return.
TEST_F(AccessPolicyFileTest, SaveRollsThePolicyBackWhenTheCopyCannotBeWritten) {
  AccessPolicy on;
  on.enabled = true;
  // The copy's name is taken by a folder, so the copy write fails after the policy was written.
  fs::create_directories(copy_path());
  auto first = save_access_policy(workspace_, on);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("无法更新访问控制恢复副本：")) << first.error();
  EXPECT_TRUE(first.error().ends_with("；主策略已回滚")) << first.error();
  // symlink_status does not follow links, so even a dangling link left under the policy's name
  // would count as existing and fail the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(policy_path())));

  // The folder has to go before the second half is set up and is then made again, so that the copy
  // write fails once more, this time with an old policy in place.
  fs::remove(copy_path());
  write_file(policy_path(), policy_text(false));
  fs::create_directories(copy_path());
  ASSERT_FALSE(save_access_policy(workspace_, on));
  EXPECT_EQ(read_file(policy_path()), policy_text(false));
}

// A policy file in each state it can be found in: what the gate decides before the start-up repair, what
// the repair does, and what the gate decides after it. `Destructive` is refused to an operator, so the gate
// passes only while access control is off.
TEST_F(AccessPolicyFileTest, PolicyFileStatesDecideTheGateAndTheRepair) {
  const std::string on = policy_text(true, "operator");
  const std::string refused_operator = "当前 operator 角色没有执行此操作的权限，请管理员解锁";
  const std::string unsafe = "访问控制策略不是安全的普通文件或已超过大小限制";
  const std::string corrupt = "访问控制策略 JSON 已损坏";
  const std::string missing = "无法读取访问控制策略元数据：No such file or directory (os error 2)";
  const std::string refused_auditor = "当前 auditor 角色没有执行此操作的权限，请管理员解锁";
  const std::string ahead = "访问控制策略更新时间异常";
  const std::string on_auditor = policy_text(true, "auditor");
  // Two hours is far beyond the tolerated lead, so reads refuse this policy for the whole run of
  // the test.
  const std::string on_ahead = with_updated_at(std::chrono::hours(2));
  enum Setup {
    Missing, Valid, DamagedWithGoodCopy, BothDamaged, Link, Folder, DeletedWhileRunning, CopyOnlyDamaged,
    SaveCutShort, AheadOfTheClock, AheadOfTheClockWithOlderCopy
  };
  struct Case {
    const char* name;
    Setup setup;
    std::string gate_before;  // empty: allowed
    std::string repair;       // "" ok; otherwise the message
    // Expected flags in declaration order: restored from the copy, copy initialized, damaged file
    // preserved, alert recorded. They are compared only when the repair is expected to succeed.
    AccessPolicyRecovery flags;
    std::string gate_after;
  };
  // A restore always comes with an alert here, but a deleted policy leaves nothing to move aside,
  // so its preserved flag stays false. When the policy is unusable and the copy is damaged too,
  // the repair fails and the gate goes on refusing with the same message as before. A workspace
  // with neither file is left alone and stays open.
  const Case cases[] = {
      {"missing", Missing, "", "", {}, ""},
      {"valid", Valid, refused_operator, "", {}, refused_operator},
      {"damaged with good copy", DamagedWithGoodCopy, corrupt, "", {true, false, true, true}, refused_operator},
      {"both damaged", BothDamaged, corrupt, corrupt + "；访问控制策略恢复副本 JSON 已损坏", {}, corrupt},
      {"a link", Link, unsafe, "", {true, false, true, true}, refused_operator},
      {"a folder", Folder, unsafe, "", {true, false, true, true}, refused_operator},
      {"deleted while running", DeletedWhileRunning, missing, "", {true, false, false, true}, refused_operator},
      {"missing beside a damaged copy", CopyOnlyDamaged, missing, "访问控制策略恢复副本 JSON 已损坏", {}, missing},
      // Both sound, different bytes: the policy is written first, so the copy is brought up to it.
      {"a save cut short between its two writes", SaveCutShort, refused_auditor, "", {false, true, false, false},
       refused_auditor},
      // A clock set back: the policy stays where it is, and reads refuse it until the clock catches up.
      {"ahead of a clock set back", AheadOfTheClock, ahead, "", {}, ahead},
      {"ahead of the clock beside an older copy", AheadOfTheClockWithOlderCopy, ahead, "",
       {false, true, false, false}, ahead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wiping the workspace keeps files moved aside or alerts from one row out of the next.
    fs::remove_all(workspace_);
    fs::create_directories(workspace_);
    const fs::path elsewhere = root() / "elsewhere.json";
    switch (c.setup) {
      case Missing: break;
      case Valid: write_policy(on); break;
      case DamagedWithGoodCopy:
        write_file(copy_path(), on);
        write_file(policy_path(), "{\"formatVersion\":");
        break;
      case BothDamaged:
        write_file(copy_path(), "not json");
        write_file(policy_path(), "{\"formatVersion\":");
        break;
      case Link:
        write_file(copy_path(), on);
        // The target is a valid policy with access control off. Had the reader followed the link,
        // the gate would have allowed the action, so the refusal proves that it did not.
        write_file(elsewhere, policy_text(false));
        fs::create_symlink(elsewhere, policy_path());
        break;
      case Folder:
        write_file(copy_path(), on);
        fs::create_directories(policy_path());
        break;
      case DeletedWhileRunning:
        write_policy(on);
        fs::remove(policy_path());
        break;
      case CopyOnlyDamaged: write_file(copy_path(), "{}"); break;
      case SaveCutShort:
        write_file(policy_path(), on_auditor);
        write_file(copy_path(), policy_text(false));
        break;
      case AheadOfTheClock:
        write_file(policy_path(), on_ahead);
        write_file(copy_path(), on_ahead);
        break;
      case AheadOfTheClockWithOlderCopy:
        write_file(policy_path(), on_ahead);
        write_file(copy_path(), policy_text(false));
        break;
    }
    // A fresh state holds no administrator session, so the decision rests on the policy's default
    // role.
    AccessControlState state;
    // Turns the decision into text, with the empty string for allowed, so it compares directly
    // with the table. It is called before and after the repair with the same state, so a changed
    // answer comes from the files.
    auto gate = [&] {
      auto decided = require_access_permission_in(workspace_, state, AccessPermission::Destructive);
      return decided ? std::string() : decided.error();
    };
    EXPECT_EQ(gate(), c.gate_before);

    auto repaired = recover_access_policy(workspace_);
    if (c.repair.empty()) {
      ASSERT_TRUE(repaired) << repaired.error();
      EXPECT_EQ(repaired->restored_from_last_good, c.flags.restored_from_last_good);
      EXPECT_EQ(repaired->last_good_initialized, c.flags.last_good_initialized);
      EXPECT_EQ(repaired->damaged_file_preserved, c.flags.damaged_file_preserved);
      EXPECT_EQ(repaired->recovery_alert_recorded, c.flags.recovery_alert_recorded);
    } else {
      ASSERT_FALSE(repaired);
      EXPECT_EQ(repaired.error(), c.repair);
    }
    EXPECT_EQ(gate(), c.gate_after);
    if (c.setup == Link) {
      EXPECT_EQ(read_file(elsewhere), policy_text(false)) << "the link's target is untouched";
    }
    if (c.setup == SaveCutShort || c.setup == AheadOfTheClock || c.setup == AheadOfTheClockWithOlderCopy) {
      // The policy's bytes win over the copy's, even when its timestamp is ahead of the clock.
      // Restoring the older copy instead would switch access control off in these rows.
      EXPECT_EQ(read_file(policy_path()), c.setup == SaveCutShort ? on_auditor : on_ahead);
      EXPECT_EQ(read_file(copy_path()), read_file(policy_path()));
      for (const auto& entry : fs::directory_iterator(workspace_))
        EXPECT_EQ(entry.path().filename().string().find(".invalid-"), std::string::npos) << entry.path();
      // A second repair has nothing left to do: the older policy can no longer come back.
      auto again = recover_access_policy(workspace_);
      ASSERT_TRUE(again) << again.error();
      EXPECT_FALSE(again->anything_done());
    }
  }
}

// Checks the evidence a restore leaves: the damaged bytes unchanged under a new name, exactly one
// such file, and an alert that describes the bytes put back.
TEST_F(AccessPolicyFileTest, RepairMovesTheDamagedPolicyAsideAndRecordsTheAlert) {
  const std::string on = policy_text(true, "auditor", 60);
  write_file(copy_path(), on);
  write_file(policy_path(), "{ damaged");
  auto repaired = recover_access_policy(workspace_);
  ASSERT_TRUE(repaired) << repaired.error();

  EXPECT_EQ(read_file(policy_path()), on);
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(workspace_)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("access-policy.invalid-")) continue;
    ++aside;
    EXPECT_EQ(name.size(), std::string("access-policy.invalid-").size() + 36 + 5) << name;
    EXPECT_EQ(read_file(entry.path()), "{ damaged");
  }
  EXPECT_EQ(aside, 1);

  auto alert = parse_json_strict(read_file(alert_path()), "bad");
  ASSERT_TRUE(alert);
  EXPECT_EQ((*alert)["version"], 1);
  EXPECT_EQ((*alert)["corruptFilePreserved"], true);
  // The digest is taken over the restored text, not over the damaged file, and is written in
  // upper-case hex.
  EXPECT_EQ((*alert)["backupSha256"], sha256_upper_hex(on));
  EXPECT_TRUE(is_written_rfc3339((*alert)["recoveredAt"].get<std::string>()));
}

// Runs three repairs in a row with a sound policy: the first creates the missing copy, the second
// replaces a damaged one, and the third must find nothing to do.
TEST_F(AccessPolicyFileTest, RepairRebuildsAMissingOrDamagedCopy) {
  const std::string on = policy_text(true);
  write_file(policy_path(), on);
  auto first = recover_access_policy(workspace_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->last_good_initialized);
  EXPECT_EQ(read_file(copy_path()), on);

  write_file(copy_path(), "[]");
  auto second = recover_access_policy(workspace_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->last_good_initialized);
  // The flag speaks of the policy file only. A damaged copy is moved aside as well, as the search
  // below shows, but it neither sets this flag nor records an alert.
  EXPECT_FALSE(second->damaged_file_preserved);
  EXPECT_EQ(read_file(copy_path()), on);
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(workspace_))
    kept = kept || entry.path().filename().string().starts_with("access-policy.last-good.invalid-");
  EXPECT_TRUE(kept);
  EXPECT_FALSE(fs::exists(alert_path()));

  auto third = recover_access_policy(workspace_);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->anything_done());
}

}  // namespace
}  // namespace dovevid::access_control
