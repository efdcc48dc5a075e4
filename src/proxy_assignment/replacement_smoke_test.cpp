// The proxy-pool self-test against the real keyring (its writes remove the pair profiles' manual passwords):
// every finding holds on a sound build, its folder is gone afterwards, and a report with a false finding is
// never published.
#include "proxy_assignment/replacement_smoke.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_env.hpp"

namespace dovevid::proxy_assignment {
namespace {

namespace fs = std::filesystem;

// Needs TMPDIR to be set, as a path cannot be built from a null pointer. The variable is read
// again on each call, so tmp() follows a later change to it.
class ReplacementSmokeTest : public dovevid::testing::IsolatedTest {
 protected:
  fs::path tmp() const { return fs::path(std::getenv("TMPDIR")); }
  std::vector<fs::path> entries(const fs::path& dir) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }
};

// The folder must be empty at the start; only then does an empty folder at the end show that the
// run removed its own.
TEST_F(ReplacementSmokeTest, EveryFindingHoldsAndTheFolderIsGone) {
  ASSERT_TRUE(entries(tmp()).empty());
  auto report = run_proxy_assignment_replacement_smoke_test();
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(false_report_keys(*report).empty()) << ::testing::PrintToString(false_report_keys(*report));
  EXPECT_TRUE(entries(tmp()).empty());
  const Json j = to_json(*report);
  // 2 header members, 24 findings and 2 closing flags.
  ASSERT_EQ(j.size(), 28u);
  EXPECT_EQ(j["formatVersion"], 7);
  EXPECT_EQ(j["appVersion"], "11.0.28");
}

// The path is taken before TMPDIR is changed to it. Since the run makes one level only, the absent
// parent makes it fail, and the last check shows that the parent was not created along the way.
TEST_F(ReplacementSmokeTest, FolderThatCannotBeMadeEndsTheRun) {
  fs::path missing = tmp() / "absent";
  ASSERT_EQ(setenv("TMPDIR", missing.c_str(), 1), 0);
  auto report = run_proxy_assignment_replacement_smoke_test();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "无法创建代理替换冒烟隔离目录");
  EXPECT_FALSE(fs::exists(missing));
}

// A plain file under the subfolder's name makes mkdir fail. The scenarios before it run in full,
// so the second case also passes through the unique-exit scenario first.
TEST_F(ReplacementSmokeTest, ScenarioFoldersThatCannotBeMadeEndTheRun) {
  struct Case {
    std::string taken;
    std::string message;
  };
  for (const Case& c : {Case{"unique-exit", "无法创建独立出口冒烟隔离目录"},
                        Case{"exit-conflict-repair", "无法创建出口冲突修复冒烟隔离目录"}}) {
    // Each case has its own folder, so the stores written by one cannot affect the other.
    const fs::path dir = root() / ("scenarios-" + c.taken);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    dovevid::testing::write_file(dir / c.taken, "in the way");
    auto findings = run_proxy_assignment_replacement_scenarios(dir);
    ASSERT_FALSE(findings) << c.taken;
    EXPECT_EQ(findings.error(), c.message);
  }
}

TEST_F(ReplacementSmokeTest, ReportWithFalseFindingsIsNeverPublished) {
  ProxyAssignmentReplacementSmokeReport report;
  auto& f = report.findings;
  // Starts from a report that would be published. A finding added to the key list but not here
  // stays false and trips the assertion below.
  for (bool* b : {&f.replacementPlanVerified, &f.healthyBindingRejected, &f.manualBindingRejected, &f.capacityBound,
                  &f.modeBound, &f.uniqueExitPolicyVerified, &f.duplicateExitRejected, &f.occupiedExitRejected,
                  &f.unconfirmedExitRejected, &f.policyBound, &f.conflictAuditVerified, &f.conflictRepairVerified,
                  &f.existingUniquePreserved, &f.conflictPostWriteVerified, &f.runtimeExitLaunchGuardVerified,
                  &f.runtimeProxyIdentityBound, &f.runtimeProxyAssignmentDriftRejected,
                  &f.previousRuntimeLeaseUnverified, &f.runtimeProxyStateProjected,
                  &f.runtimeProxyStateDriftActionable, &f.previousRuntimeStateActionable,
                  &f.unverifiedRuntimeFailClosed, &f.persistenceFailurePreservedOriginal, &f.persistedBindingVerified})
    *b = true;
  report.temporaryDataCleaned = true;
  report.privateInputsOmitted = true;
  ASSERT_TRUE(false_report_keys(report).empty());

  const fs::path out = root() / "report.json";
  f.runtimeProxyIdentityBound = false;
  auto one = publish_proxy_assignment_replacement_report(out, report);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "代理替换冒烟验证未全部通过：runtimeProxyIdentityBound");
  // Cleared second but named first in the message: the keys follow report order, not the order in
  // which they became false.
  f.modeBound = false;
  auto two = publish_proxy_assignment_replacement_report(out, report);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "代理替换冒烟验证未全部通过：modeBound, runtimeProxyIdentityBound");
  // Checked after both refusals, so neither call may have created the output file.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace dovevid::proxy_assignment
