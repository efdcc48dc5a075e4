#include "browser/executable.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "config/browser_config.hpp"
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
  // Before the kernel store is installed there is no kernel at all.
  EXPECT_EQ(resolve_browser_executable(chromium, "/r/profiles/p").error(), kChromiumKernelMissing);
  EXPECT_EQ(resolve_browser_executable(chromium, "/r/other/p").error(), "浏览器数据目录不在受控环境目录中");
  // An Edge profile never looks at the kernel settings.
  BrowserChoice edge{BrowserEngine::Edge, std::string("1.2.3")};
  EXPECT_TRUE(resolve_browser_executable(edge, "/r/elsewhere/p"));
}

// The Edge role is named by what it runs: on a machine with Debian's Chromium, that Chromium and its version.
TEST(ExecutableRules, TheEdgeRoleIsNamedByWhatItRuns) {
  EXPECT_EQ(edge_role_display_name({"/opt/microsoft/msedge/msedge", std::string("130.0.2849.80"), BrowserEngine::Edge}),
            "Microsoft Edge");
  EXPECT_EQ(edge_role_display_name({"/usr/lib/chromium/chromium", std::string("156.0.8078.159"), BrowserEngine::Edge}),
            "系统 Chromium 156.0.8078.159");
  EXPECT_EQ(edge_role_display_name({"/usr/lib/chromium/chromium", std::nullopt, BrowserEngine::Edge}), "系统 Chromium");
  ::unsetenv("DOVEVID_EDGE_EXECUTABLE");
  auto found = locate_edge_executable();
  if (found && found->executable == "/usr/lib/chromium/chromium") {
    ASSERT_TRUE(found->version);
    EXPECT_EQ(edge_role_display_name(*found), "系统 Chromium " + *found->version);
  }
}

// The store's operations as the launch reaches them: a pinned profile its pin, an unpinned one the active kernel
// of the application root above its data folder.
TEST(ExecutableRules, ChromiumProfilesReachTheKernelStore) {
  static std::string seen;
  install_chromium_kernel_store(ChromiumKernelStore{
      [](const std::filesystem::path& root, std::string_view label) -> Result<BrowserExecutable> {
        seen = "pinned " + root.string() + " " + std::string(label);
        return BrowserExecutable{root / "versions" / std::string(label) / "chrome", std::string(label),
                                 BrowserEngine::Chromium};
      },
      [](const std::filesystem::path& root) -> Result<BrowserExecutable> {
        seen = "active " + root.string();
        return fail("Dovevid Chromium 内核校验失败：活动内核文件树 SHA-256 不匹配");
      },
      nullptr, nullptr});
  auto pinned = resolve_browser_executable({BrowserEngine::Chromium, std::string("1.2.3.4")}, "/r/collab/p");
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(seen, "pinned /r 1.2.3.4");
  EXPECT_EQ(pinned->executable, "/r/versions/1.2.3.4/chrome");
  // The development variable means nothing to a build that pins no development kernel.
  ::setenv("DOVEVID_MVP_CHROMIUM_ROOT", "", 1);
  auto active = resolve_browser_executable({BrowserEngine::Chromium, std::nullopt}, "/r/profiles/p");
  if (config::kDevelopmentKernelPinned) {
    EXPECT_EQ(active.error(), "MVP Chromium 开发内核路径为空");
  } else {
    EXPECT_EQ(seen, "active /r");
    EXPECT_EQ(active.error(), "Dovevid Chromium 内核校验失败：活动内核文件树 SHA-256 不匹配");
  }
  ::unsetenv("DOVEVID_MVP_CHROMIUM_ROOT");
  // A development kernel never passes a build without pinned values.
  if (!config::kDevelopmentKernelPinned)
    EXPECT_EQ(verify_development_kernel("/usr/lib/chromium").error(), "MVP Chromium 开发内核载荷缺失");
  seen.clear();
  EXPECT_TRUE(resolve_browser_executable({BrowserEngine::Edge, std::string("1.2.3.4")}, "/r/profiles/p"));
  EXPECT_EQ(seen, "");
  install_chromium_kernel_store(ChromiumKernelStore{
      [](const std::filesystem::path&, std::string_view) -> Result<BrowserExecutable> {
        return fail(std::string(kChromiumKernelMissing));
      },
      [](const std::filesystem::path&) -> Result<BrowserExecutable> { return fail(std::string(kChromiumKernelMissing)); },
      nullptr, nullptr});
}

}  // namespace
}  // namespace dovevid::browser
