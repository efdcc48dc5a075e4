#include "browser/executable.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_env.hpp"

namespace dovevid::browser {
namespace {

class Executable : public testing::IsolatedTest {};

TEST_F(Executable, TheEdgeRoleIsTheFirstTrustedProgram) {
  ::unsetenv("DOVEVID_EDGE_EXECUTABLE");
  auto found = locate_edge_executable();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->executable, "/usr/lib/chromium/chromium");
  EXPECT_EQ(found->version, installed_package_version("/usr/lib/chromium/chromium"));
  ASSERT_TRUE(found->version);
  EXPECT_EQ(found->version->find('-'), std::string::npos);

  // A program of ours (not root's), the shell wrapper's name, and a missing one: none is usable.
  const auto mine = root() / "chromium";
  testing::write_file(mine, "#!/bin/sh\n");
  std::filesystem::permissions(mine, std::filesystem::perms::owner_all);
  for (std::string list : {mine.string(), std::string("/usr/bin/chromium"), std::string("/nonexistent/msedge")}) {
    ::setenv("DOVEVID_EDGE_EXECUTABLE", list.c_str(), 1);
    auto none = locate_edge_executable();
    if (testing::running_as_root() && list == mine.string()) continue;
    ASSERT_FALSE(none) << list;
    EXPECT_EQ(none.error(), kEdgeNotFound);
  }
  ::setenv("DOVEVID_EDGE_EXECUTABLE", ("/nonexistent/msedge:" + mine.string() + ":/usr/lib/chromium/chromium").c_str(), 1);
  auto listed = locate_edge_executable();
  if (!testing::running_as_root()) {
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->executable, "/usr/lib/chromium/chromium");
  }
  ::unsetenv("DOVEVID_EDGE_EXECUTABLE");
}

TEST(ExecutableRules, VersionsAppRootAndKernels) {
  EXPECT_EQ(debian_upstream_version("156.0.8078.149-1~deb12u1"), "156.0.8078.149");
  EXPECT_EQ(debian_upstream_version("2:1.2.3-4-5"), "1.2.3-4");
  EXPECT_TRUE(is_version_folder_name("100.0.0.0"));
  EXPECT_FALSE(is_version_folder_name("1.2"));
  EXPECT_FALSE(is_version_folder_name("1..2"));
  EXPECT_GT(compare_version_names("100.0.0.0", "99.0.1.1"), 0);
  EXPECT_LT(compare_version_names("1.2.3", "1.2.3.0"), 0);
  EXPECT_EQ(resolve_profile_app_root("/r/profiles/p").value(), "/r");
  EXPECT_EQ(resolve_profile_app_root("/r/collab/p").value(), "/r");
  // Linux names are case-sensitive.
  EXPECT_EQ(resolve_profile_app_root("/r/COLLAB/p").error(), "浏览器数据目录不在受控环境目录中");
  EXPECT_FALSE(locate_webview2_runtime());
  ::unsetenv("DOVEVID_MVP_CHROMIUM_ROOT");
  BrowserChoice chromium{BrowserEngine::Chromium, std::nullopt};
  EXPECT_EQ(resolve_browser_executable(chromium, "/r/profiles/p").error(), kChromiumKernelMissing);
  ::setenv("DOVEVID_MVP_CHROMIUM_ROOT", "", 1);
  EXPECT_EQ(resolve_browser_executable(chromium, "/r/profiles/p").error(), "MVP Chromium 开发内核路径为空");
  ::setenv("DOVEVID_MVP_CHROMIUM_ROOT", "/usr/lib/chromium", 1);
  EXPECT_EQ(resolve_browser_executable(chromium, "/r/profiles/p").error(), "MVP Chromium 开发内核载荷缺失");
  // An Edge profile never looks at the kernel settings.
  BrowserChoice edge{BrowserEngine::Edge, std::string("1.2.3")};
  EXPECT_TRUE(resolve_browser_executable(edge, "/r/elsewhere/p"));
  ::unsetenv("DOVEVID_MVP_CHROMIUM_ROOT");
}

}  // namespace
}  // namespace dovevid::browser
