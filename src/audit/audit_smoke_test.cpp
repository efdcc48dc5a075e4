#include "audit/audit_smoke.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "audit/cli_switches.hpp"
#include "base/json.hpp"
#include "cloud_account/account_workspace.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::audit;
namespace fs = std::filesystem;

namespace {

class AuditSmoke : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override { cloud_account::reset_account_selection_for_tests(); }
};

}  // namespace

TEST_F(AuditSmoke, PassesAndLeavesNoRootBehind) {
  fs::path root = this->root() / "not-yet" / "root";
  for (int run = 0; run < 2; ++run) {
    auto report = run_audit_smoke(root);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->records_verified, 3u);
    EXPECT_EQ(report->last_sequence, 3u);
    EXPECT_TRUE(report->tampering_detected && report->sensitive_values_absent &&
                report->interrupted_rotation_recovered && report->data_directory_cleaned);
    EXPECT_FALSE(fs::exists(root)) << "a root the test created is removed again";
  }
}

TEST_F(AuditSmoke, SwitchPrintsTheReportAndCleansTheWorkspace) {
  fs::path output = root() / "report.json";
  // Without --data-dir the test runs in the account workspace and leaves only what was there.
  auto outcome = run_cli_audit_integrity_smoke_test({"dovevid", "--audit-integrity-smoke-test", "--output", output});
  ASSERT_TRUE(outcome) << outcome.error();
  auto report = parse_json_strict(dovevid::testing::read_file(output), "bad");
  ASSERT_TRUE(report);
  std::vector<std::string> keys;
  for (auto it = report->begin(); it != report->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"recordsVerified", "lastSequence", "tamperingDetected",
                                            "sensitiveValuesAbsent", "interruptedRotationRecovered",
                                            "dataDirectoryCleaned", "durationMs"}));
  auto ws = cloud_account::resolve_workspace_dir();
  ASSERT_TRUE(ws);
  for (auto& e : fs::directory_iterator(*ws))
    EXPECT_FALSE(e.path().filename().string().starts_with(".audit-smoke-")) << e.path();
  EXPECT_FALSE(fs::exists(*ws / "operations.jsonl")) << "the user's own log is never touched";

  auto refused = run_cli_audit_integrity_smoke_test({"dovevid", "--audit-integrity-smoke-test", "--bogus", "x"});
  EXPECT_FALSE(refused);
}
