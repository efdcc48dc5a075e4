/*
 * Checks the data policy from both ends: through the two commands, as a page would use them, and
 * through direct calls to the file reader and the range check. The fixture supplies the workspace
 * and fresh command contexts. Parameterised cases put a text, a link or a folder where the
 * document belongs and compare the exact message or the archive days. The remaining tests cover
 * what a save writes and audits, and that a refused save leaves the disk as it was.
 */
#include "app_lifecycle/data_policy.hpp"

#include <cerrno>
#include <filesystem>

#include "access_control/access_policy.hpp"
#include "app_lifecycle/commands.hpp"
#include "base/format.hpp"
#include "cloud_account/account_workspace.hpp"
#include "config/app_config.hpp"
#include "support/test_env.hpp"

namespace dovevid::app_lifecycle {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Tests place files in workspace() and then read them through the commands, so it has to be the
// folder the commands resolve after the account selection is reset.
class DataPolicyTest : public testing::IsolatedTest {
 protected:
  // The selection lives outside the fixture, so it is cleared on both sides: a test neither
  // inherits one nor leaves one behind.
  void SetUp() override { cloud_account::reset_account_selection_for_tests(); }
  void TearDown() override { cloud_account::reset_account_selection_for_tests(); }
  fs::path workspace() const { return home_.data_home() / config::kBundleIdentifier; }
  fs::path document() const { return workspace() / kDataPolicyFile; }
  Result<Json> get() {
    command::AppContext app;
    Json none = Json::object();
    return cmd_get_data_policy(command::Args("get_data_policy", none), app);
  }
  Result<Json> update(Json policy) {
    command::AppContext app;
    Json args = {{"policy", std::move(policy)}};
    return cmd_update_data_policy(command::Args("update_data_policy", args), app);
  }
};

TEST_F(DataPolicyTest, MissingDocumentMeansDefaultsAndWritesNothing) {
  auto policy = get();
  ASSERT_TRUE(policy) << policy.error();
  // Comparing the whole text checks the five defaults and the member order in one step.
  EXPECT_EQ(*dump_json_compact(*policy),
            R"({"automaticBackupEnabled":false,"automaticBackupIntervalHours":24,"backupKeepPerProfile":5,)"
            R"("trashRetentionDays":30,"archiveRetentionDays":90})");
  // Reading must not create the document; otherwise today's defaults would be fixed on disk as if
  // the user had chosen them.
  EXPECT_FALSE(fs::exists(document()));
}

// Only a document that does not exist falls back to the defaults; every other state is a message.
struct DocumentCase {
  const char* name;
  // Says what stands at the document's path. For Link, text goes into the file the link points to;
  // for Folder it is not used.
  enum { Text, Link, Folder } kind;
  std::string text;
  std::string expected;  // the message; empty: read with archiveRetentionDays below
  std::uint32_t archive_days = 0;
};

class DataPolicyDocumentTest : public DataPolicyTest, public ::testing::WithParamInterface<DocumentCase> {};

TEST_P(DataPolicyDocumentTest, ReadsOrRefuses) {
  const auto& c = GetParam();
  fs::create_directories(workspace());
  if (c.kind == DocumentCase::Text) write_file(document(), c.text);
  if (c.kind == DocumentCase::Folder) fs::create_directories(document());
  // The target holds a policy that would be accepted as a plain file, so the refusal can come only
  // from the link.
  if (c.kind == DocumentCase::Link) {
    write_file(root() / "policy.json", c.text);
    fs::create_symlink(root() / "policy.json", document());
  }
  auto policy = read_data_policy_file(workspace());
  if (c.expected.empty()) {
    ASSERT_TRUE(policy) << policy.error();
    EXPECT_EQ(policy->archive_retention_days, c.archive_days);
  } else {
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error(), c.expected);
  }
}

// Three of the values sit on their upper limits of 720, 10 and 3650. The braces are left out so
// that a case can add a member before closing the object.
const std::string kFour =
    R"("automaticBackupEnabled": true, "automaticBackupIntervalHours": 720, "backupKeepPerProfile": 10, "trashRetentionDays": 3650)";

// Several cases isolate one rule. 4294967296 is one more than 32 bits can hold, so it fails on
// width before the 1 to 720 range is looked at. The out_of_range case breaks two ranges, 721 and
// 11, and expects the first. The over_the_bound case is valid JSON followed by 65536 spaces, so
// its size is the one thing wrong with it.
INSTANTIATE_TEST_SUITE_P(
    Documents, DataPolicyDocumentTest,
    ::testing::Values(
        DocumentCase{"all_five", DocumentCase::Text, "{" + kFour + R"(, "archiveRetentionDays": 3650})", "", 3650},
        DocumentCase{"archive_days_missing", DocumentCase::Text, "{" + kFour + "}", "", 90},
        DocumentCase{"trash_days_missing", DocumentCase::Text,
                     R"({"automaticBackupEnabled": true, "automaticBackupIntervalHours": 1, "backupKeepPerProfile": 1})",
                     "数据策略已损坏：缺少字段 trashRetentionDays"},
        DocumentCase{"extra_member", DocumentCase::Text, "{" + kFour + R"(, "formatVersion": 1})",
                     "数据策略已损坏：未知字段 formatVersion"},
        DocumentCase{"duplicate_member", DocumentCase::Text, "{" + kFour + R"(, "trashRetentionDays": 1})",
                     "数据策略已损坏：JSON 格式无效（语法、编码或重复字段）"},
        DocumentCase{"interval_too_wide", DocumentCase::Text,
                     R"({"automaticBackupEnabled": false, "automaticBackupIntervalHours": 4294967296, "backupKeepPerProfile": 1, "trashRetentionDays": 1})",
                     "数据策略已损坏：字段 automaticBackupIntervalHours 超出数值范围"},
        DocumentCase{"out_of_range", DocumentCase::Text,
                     R"({"automaticBackupEnabled": false, "automaticBackupIntervalHours": 721, "backupKeepPerProfile": 11, "trashRetentionDays": 1})",
                     "自动快照间隔必须为 1—720 小时"},
        DocumentCase{"empty_file", DocumentCase::Text, "", "数据策略已损坏：JSON 格式无效（语法、编码或重复字段）"},
        DocumentCase{"over_the_bound", DocumentCase::Text, "{" + kFour + "}" + std::string(kDataPolicyBound, ' '),
                     "无法读取数据策略：数据策略超过安全上限"},
        DocumentCase{"a_link", DocumentCase::Link, "{" + kFour + "}", "无法读取数据策略：数据策略不是安全的普通文件"},
        DocumentCase{"a_folder", DocumentCase::Folder, "", "无法读取数据策略：数据策略不是安全的普通文件"}),
    [](const auto& info) { return std::string(info.param.name); });

// A document that exists but cannot be read is never taken for a missing one.
TEST_F(DataPolicyTest, UnreadableDocumentIsAMessageNotTheDefaults) {
  // Without this skip the read would succeed for root and the expected error would not appear.
  if (testing::running_as_root()) GTEST_SKIP() << "root reads files regardless of their mode";
  fs::create_directories(workspace());
  write_file(document(), "{" + kFour + "}");
  fs::permissions(document(), fs::perms::none);
  // EACCES is not ENOENT, so the reader has to answer with the system's error text instead of the
  // default policy.
  EXPECT_EQ(get().error(), "无法读取数据策略：" + os_error_text(EACCES));
}

TEST(DataPolicyRanges, FirstFaultInOrderIsReported) {
  struct Case {
    DataPolicy policy;
    std::string expected;
  };
  // Rows with two faults pin the order: 721 hours with 11 copies names the interval, 11 copies
  // with 0 trash days names the copies. The last two rows sit on the upper and the lower limits,
  // and both must pass.
  for (const Case& c : {Case{{false, 0, 5, 30, 90}, "自动快照间隔必须为 1—720 小时"},
                        Case{{false, 721, 11, 30, 90}, "自动快照间隔必须为 1—720 小时"},
                        Case{{false, 24, 11, 0, 90}, "每个环境的快照保留数必须为 1—10"},
                        Case{{false, 24, 0, 30, 90}, "每个环境的快照保留数必须为 1—10"},
                        Case{{false, 24, 5, 3651, 0}, "回收站保留天数必须为 1—3650"},
                        Case{{true, 24, 5, 30, 0}, "环境归档保留天数必须为 1—3650"},
                        Case{{false, 720, 10, 3650, 3650}, ""}, Case{{true, 1, 1, 1, 1}, ""}}) {
    auto checked = validate_data_policy(c.policy);
    // Success is mapped to an empty string so that one comparison serves the accepted and the
    // refused rows.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.expected);
  }
}

TEST_F(DataPolicyTest, UpdateWritesTheFiveMembersInOrder) {
  // The members are given out of order and the archive days are left out; the saved text must have
  // the fixed order and the default of 90.
  Json policy = {{"trashRetentionDays", 7}, {"automaticBackupEnabled", true}, {"automaticBackupIntervalHours", 12},
                 {"backupKeepPerProfile", 3}};
  auto saved = update(policy);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(document()),
            "{\n  \"automaticBackupEnabled\": true,\n  \"automaticBackupIntervalHours\": 12,\n"
            "  \"backupKeepPerProfile\": 3,\n  \"trashRetentionDays\": 7,\n  \"archiveRetentionDays\": 90\n}");
  // Reading back from disk must give the same JSON that the save returned, the filled-in default
  // included.
  EXPECT_EQ(*get(), *saved);
  // The audit event goes to a log in the same workspace, and its text carries all five values.
  const std::string audit = read_file(workspace() / "operations.jsonl");
  EXPECT_NE(audit.find("自动快照 已开启；间隔 12 小时；保留 3 份；回收站 7 天；归档 90 天"), std::string::npos) << audit;
}

TEST_F(DataPolicyTest, RefusedUpdateLeavesTheDocument) {
  ASSERT_TRUE(update({{"automaticBackupEnabled", false}, {"automaticBackupIntervalHours", 24},
                      {"backupKeepPerProfile", 5}, {"trashRetentionDays", 30}}));
  const std::string before = read_file(document());
  // An interval of 0 has the right type, so it passes the record reader and is stopped by the
  // range check inside the save.
  EXPECT_EQ(update({{"automaticBackupEnabled", false}, {"automaticBackupIntervalHours", 0}, {"backupKeepPerProfile", 5},
                    {"trashRetentionDays", 30}})
                .error(),
            "自动快照间隔必须为 1—720 小时");
  // The wrong type is caught earlier, by the record reader, whose text is used. Three required
  // members are missing too, yet the type fault is the one reported.
  EXPECT_EQ(update({{"automaticBackupEnabled", "yes"}}).error(),
            command::invalid_argument_message("update_data_policy", "policy",
                                              "invalid type: string \"yes\", expected a boolean"));
  EXPECT_EQ(read_file(document()), before);
}

TEST_F(DataPolicyTest, UpdateWithoutGovernanceIsRefusedAndWritesNothing) {
  access_control::AccessPolicy policy;
  policy.enabled = true;
  // This role lacks the governance permission, and with the policy enabled it applies to a context
  // that has not been unlocked.
  policy.default_role = "operator";
  fs::create_directories(workspace());
  ASSERT_TRUE(access_control::save_access_policy(workspace(), policy));
  // The values are all within range, so the permission is the one reason left to refuse.
  EXPECT_EQ(update({{"automaticBackupEnabled", true}, {"automaticBackupIntervalHours", 1}, {"backupKeepPerProfile", 1},
                    {"trashRetentionDays", 1}})
                .error(),
            "当前 operator 角色没有执行此操作的权限，请管理员解锁");
  EXPECT_FALSE(fs::exists(document()));
  // Reading still works for this role and returns the defaults, since no document was written.
  EXPECT_TRUE(get());
}

}  // namespace
}  // namespace dovevid::app_lifecycle
