/*
 * Runs the smoke test on real temporary folders, first through its function and then through the
 * command-line switch. The cases cover a passing run, roots that must be refused, and the switch's
 * need for a data directory.
 */
#include "app_lifecycle/smoke_test.hpp"

#include <filesystem>

#include "app_lifecycle/cli_switches.hpp"
#include "support/test_env.hpp"

namespace dovevid::app_lifecycle {
namespace {
namespace fs = std::filesystem;

class LifecycleSmokeTest : public testing::IsolatedTest {};

TEST_F(LifecycleSmokeTest, PassingRunReportsAndLeavesTheRootAsItWas) {
  const fs::path root_dir = root() / "smoke";
  // Stands for unrelated content in the root, which the cleanup must leave alone.
  fs::create_directories(root_dir / "kept");
  auto report = run_app_lifecycle_smoke_test(root_dir);
  ASSERT_TRUE(report) << report.error();
  // The whole text is compared, so member names and their order count too. The two incidents are
  // the unclean exit and the store recovery.
  EXPECT_EQ(*dump_json_compact(app_lifecycle_smoke_report_to_json(*report)),
            R"({"cleanExitVerified":true,"uncleanExitVerified":true,"recoveryVerified":true,"evidencePreserved":1,)"
            R"("incidentCount":2,"privacyFieldsVerified":true,"temporaryDataCleaned":true})");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept"});
}

TEST_F(LifecycleSmokeTest, UnsafeRootsAreRefusedBeforeAnythingIsCreated) {
  fs::create_directories(root() / "real");
  fs::create_directory_symlink(root() / "real", root() / "link");
  // Spelled the way shell completion writes a folder, too: a trailing slash or "." must not look through it.
  for (const std::string& spelling : {std::string("link"), std::string("link/"), std::string("link//"),
                                      std::string("link/.")}) {
    auto run = run_app_lifecycle_smoke_test(root().string() + "/" + spelling);
    EXPECT_EQ(run ? std::string("passed") : run.error(), "生命周期冒烟根目录不是安全的普通目录") << spelling;
  }
  // Still empty, so no work folder was made through the link in any of the four spellings.
  EXPECT_TRUE(fs::is_empty(root() / "real"));
  testing::write_file(root() / "file", "x");
  // A plain file fails at the creation step, before the folder check, hence the different message.
  EXPECT_TRUE(run_app_lifecycle_smoke_test(root() / "file").error().starts_with("无法创建生命周期冒烟目录："));
}

TEST_F(LifecycleSmokeTest, SwitchRequiresAnExplicitDataDirectory) {
  EXPECT_EQ(run_cli_app_lifecycle_smoke_test({"dovevid", "--app-lifecycle-smoke-test"}).error(),
            "应用生命周期冒烟必须显式指定隔离的 --data-dir");
  const fs::path out = root() / "report.json";
  auto outcome = run_cli_app_lifecycle_smoke_test(
      {"dovevid", "--app-lifecycle-smoke-test", "--data-dir", (root() / "d").string(), "--output", out.string()});
  ASSERT_TRUE(outcome) << outcome.error();
  // The switch writes indented JSON, unlike the compact text compared above; the opening is enough
  // to show it.
  EXPECT_TRUE(testing::read_file(out).starts_with("{\n  \"cleanExitVerified\": true,"));
}

}  // namespace
}  // namespace dovevid::app_lifecycle
