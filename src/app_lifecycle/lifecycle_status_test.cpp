/*
 * Tests the lifecycle status and the acknowledgement, partly through the commands, which check
 * permission and confirmation, and partly through the functions that take a folder. Files are
 * prepared in the workspace the commands resolve, either by the store helper or by starting the
 * lifecycle twice without a clean end, which leaves an incident and an alert. Refused calls are
 * checked by comparing the store file before and after, and accepted ones by reading the files
 * back.
 */
#include "app_lifecycle/lifecycle_status.hpp"

#include <filesystem>

#include "access_control/access_policy.hpp"
#include "app_lifecycle/app_session.hpp"
#include "app_lifecycle/commands.hpp"
#include "cloud_account/account_workspace.hpp"
#include "config/app_config.hpp"
#include "support/test_env.hpp"

namespace dovevid::app_lifecycle {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Resets the account selection before and after each test, because a selected account would make
// the commands resolve another folder than workspace().
class LifecycleStatusTest : public testing::IsolatedTest {
 protected:
  void SetUp() override { cloud_account::reset_account_selection_for_tests(); }
  void TearDown() override { cloud_account::reset_account_selection_for_tests(); }
  // The workspace the commands resolve: the data root itself while no cloud account is selected.
  fs::path workspace() const { return home_.data_home() / config::kBundleIdentifier; }
  // Puts the acknowledged incidents first and the open ones after them: store(3, 2) gives indexes
  // 0 and 1 a fixed old time and leaves 2 to 4 open.
  void store(std::size_t open, std::size_t acknowledged) {
    IncidentStore s;
    for (std::size_t i = 0; i < acknowledged + open; ++i) {
      append_lifecycle_incident(s, kUncleanExit, std::string("11.0.27"));
      if (i < acknowledged) s.incidents.back().acknowledged_at = "2026-01-01T00:00:00+00:00";
    }
    fs::create_directories(workspace());
    ASSERT_TRUE(write_incident_store(workspace(), s));
  }
  // Goes through the command, so the permission and confirmation checks run, unlike a direct call
  // of acknowledge_app_lifecycle_incidents_in.
  Result<Json> acknowledge(Json args) {
    command::AppContext app;
    return cmd_acknowledge_app_lifecycle_incidents(command::Args("acknowledge_app_lifecycle_incidents", args), app);
  }
  Result<Json> status() {
    command::AppContext app;
    Json none = Json::object();
    return cmd_get_app_lifecycle_status(command::Args("get_app_lifecycle_status", none), app);
  }
};

// Compares the whole text, which fixes the order of the members and the use of null for missing
// times.
TEST_F(LifecycleStatusTest, NoFilesMeansNotStarted) {
  auto s = status();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*dump_json_compact(*s),
            R"({"currentState":"not-started","currentStartedAt":null,"incidentCount":0,"unacknowledgedCount":0,)"
            R"("lastIncidentAt":null,"recoveryPending":false,"preservedEvidence":0,"retentionLimit":50,"recentIncidents":[]})");
}

// Of 12 incidents the first two are left out, so the list runs from index 2 to index 11, oldest
// first.
TEST_F(LifecycleStatusTest, ShowsTheLastTenIncidentsInStoreOrder) {
  store(12, 0);
  // One star opens the result and the other the optional; the file was just written, so both hold
  // a value.
  auto all = **read_incident_store_file(workspace() / kIncidentStoreFile, kIncidentStoreLabel);
  auto s = *build_app_lifecycle_status(workspace());
  EXPECT_EQ(s.incident_count, 12u);
  ASSERT_EQ(s.recent_incidents.size(), 10u);
  EXPECT_EQ(s.recent_incidents.front(), all.incidents[2]);
  EXPECT_EQ(s.recent_incidents.back(), all.incidents[11]);
  EXPECT_EQ(s.last_incident_at, all.incidents[11].detected_at);
}

// The first three names count, whatever follows the prefix. The others fail by upper case, by
// .json standing before the .invalid- part, and by an unknown stem.
TEST_F(LifecycleStatusTest, CountsEvidenceByExactPrefix) {
  fs::create_directories(workspace());
  for (const char* name : {"app-session.invalid-x", "app-incidents.invalid-1.json", "app-incidents.last-good.invalid-2.json",
                           "App-Session.invalid-3.json", "app-session.json.invalid-4", "other.invalid-5.json"})
    write_file(workspace() / name, "x");
  EXPECT_EQ(build_app_lifecycle_status(workspace())->preserved_evidence, 3u);
}

// The marker is read under the plain-file rule, so a folder in its place is an error and not a
// missing alert.
TEST_F(LifecycleStatusTest, AlertThatIsAFolderFailsTheStatus) {
  fs::create_directories(workspace() / kRecoveryMarkerFile);
  EXPECT_EQ(status().error(), "应用生命周期恢复告警不是安全的普通文件");
}

// The typed confirmation must be exact; a refused one changes nothing.
TEST_F(LifecycleStatusTest, AcknowledgementNeedsTheExactConfirmation) {
  ASSERT_TRUE(start_app_lifecycle(workspace(), "11.0.28"));
  ASSERT_TRUE(start_app_lifecycle(workspace(), "11.0.28"));  // leaves one unclean exit and the alert
  const std::string before = read_file(workspace() / kIncidentStoreFile);
  struct Case {
    Json args;
    std::string message;
  };
  const std::string invalid_argument = command::invalid_argument_message("acknowledge_app_lifecycle_incidents", "confirmation");
  // Wrong case, a trailing space and an empty text reach the confirmation check. A missing or
  // non-string argument is refused earlier, with the message for invalid arguments.
  for (const Case& c : {Case{{{"confirmation", "app_lifecycle_incidents_reviewed"}}, "应用生命周期事件确认内容无效"},
                        Case{{{"confirmation", "APP_LIFECYCLE_INCIDENTS_REVIEWED "}}, "应用生命周期事件确认内容无效"},
                        Case{{{"confirmation", ""}}, "应用生命周期事件确认内容无效"},
                        Case{Json::object(), invalid_argument},
                        Case{{{"confirmation", 1}}, command::invalid_argument_message("acknowledge_app_lifecycle_incidents", "confirmation", "invalid type: integer `1`, expected a string")}}) {
    auto reply = acknowledge(c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    EXPECT_EQ(reply.error(), c.message);
    // Checked after each refusal, so a case that changed the store would be found at once.
    EXPECT_EQ(read_file(workspace() / kIncidentStoreFile), before);
    EXPECT_TRUE(fs::exists(workspace() / kRecoveryMarkerFile));
  }
  auto reply = acknowledge({{"confirmation", "APP_LIFECYCLE_INCIDENTS_REVIEWED"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["unacknowledgedCount"], 0);
  EXPECT_EQ((*reply)["recoveryPending"], false);
  // Acknowledging leaves the session record alone, so the second start still shows as running.
  EXPECT_EQ((*reply)["currentState"], "running");
  EXPECT_FALSE(fs::exists(workspace() / kRecoveryMarkerFile));
}

// With access control on and no administrator session, the operator is refused before the confirmation is
// even looked at.
TEST_F(LifecycleStatusTest, OperatorIsRefusedBeforeTheConfirmation) {
  ASSERT_TRUE(start_app_lifecycle(workspace(), "11.0.28"));
  ASSERT_TRUE(start_app_lifecycle(workspace(), "11.0.28"));
  access_control::AccessPolicy policy;
  policy.enabled = true;
  policy.default_role = "operator";
  ASSERT_TRUE(access_control::save_access_policy(workspace(), policy));
  const std::string before = read_file(workspace() / kIncidentStoreFile);
  // The right and the wrong confirmation get the same role message, which proves that the
  // permission is checked first.
  for (const char* confirmation : {"APP_LIFECYCLE_INCIDENTS_REVIEWED", "wrong"})
    EXPECT_EQ(acknowledge({{"confirmation", confirmation}}).error(), "当前 operator 角色没有执行此操作的权限，请管理员解锁");
  EXPECT_EQ(read_file(workspace() / kIncidentStoreFile), before);
  EXPECT_TRUE(fs::exists(workspace() / kRecoveryMarkerFile));
  // The operator may still read the status; only the acknowledgement needs the permission.
  EXPECT_TRUE(status());
}

TEST_F(LifecycleStatusTest, AcknowledgementSetsOneTimeOnOpenIncidentsOnly) {
  store(3, 2);
  // Not valid JSON, so a status built while it was still there would fail. The acknowledgement
  // removes it unread and builds the status afterwards.
  write_file(workspace() / kRecoveryMarkerFile, "not even read");
  auto s = acknowledge_app_lifecycle_incidents_in(workspace());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->unacknowledged_count, 0u);
  EXPECT_FALSE(s->recovery_pending);
  auto after = **read_incident_store_file(workspace() / kIncidentStoreFile, kIncidentStoreLabel);
  EXPECT_EQ(after.incidents[0].acknowledged_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(after.incidents[1].acknowledged_at, "2026-01-01T00:00:00+00:00");
  EXPECT_NE(after.incidents[2].acknowledged_at, "2026-01-01T00:00:00+00:00");
  // Indexes 2 to 4 were open and must share one time, not just each have some time.
  EXPECT_EQ(after.incidents[2].acknowledged_at, after.incidents[3].acknowledged_at);
  EXPECT_EQ(after.incidents[3].acknowledged_at, after.incidents[4].acknowledged_at);
  // Both store files are rewritten with the same text, so the copy is as current as the main.
  EXPECT_EQ(read_file(workspace() / kIncidentStoreFile), read_file(workspace() / kIncidentStoreCopyFile));
  const std::string audit = read_file(workspace() / "operations.jsonl");
  EXPECT_NE(audit.find("acknowledge-app-lifecycle-incidents"), std::string::npos) << audit;
  // The audit text counts the three newly acknowledged incidents, not all five in the store.
  EXPECT_NE(audit.find("用户已复核 3 条匿名应用生命周期事件"), std::string::npos) << audit;
}

// Starts without a store file: the missing store is read as empty, and that empty store is then
// written to disk.
TEST_F(LifecycleStatusTest, AcknowledgementWithNothingOpenStillRewritesAndClears) {
  fs::create_directories(workspace());
  write_file(workspace() / kRecoveryMarkerFile, "{}");
  auto s = acknowledge_app_lifecycle_incidents_in(workspace());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(workspace() / kIncidentStoreCopyFile), "{\n  \"formatVersion\": 1,\n  \"incidents\": []\n}");
  EXPECT_FALSE(fs::exists(workspace() / kRecoveryMarkerFile));
}

// Neither the status nor the acknowledgement repairs. The acknowledgement fails while reading the
// store, before it writes anything, so the damaged text stays as it was.
TEST_F(LifecycleStatusTest, DamagedStoreIsReportedNotRepaired) {
  fs::create_directories(workspace());
  write_file(workspace() / kIncidentStoreFile, "fault-injected");
  EXPECT_EQ(status().error(), "生命周期事件库 JSON 已损坏");
  EXPECT_EQ(acknowledge({{"confirmation", "APP_LIFECYCLE_INCIDENTS_REVIEWED"}}).error(), "生命周期事件库 JSON 已损坏");
  EXPECT_EQ(read_file(workspace() / kIncidentStoreFile), "fault-injected");
}

}  // namespace
}  // namespace dovevid::app_lifecycle
