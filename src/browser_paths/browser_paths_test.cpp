/*
 * Runs the path preparation against real folders and symbolic links below the test root. Folders
 * that fit must come back unchanged and malformed paths must be refused. A long data folder is
 * taken through creation, reuse, a rename and a redirected link; these steps share what is on
 * disk, so their order matters. A long temporary folder must come back as a short link to the same
 * place.
 */
#include "browser_paths/browser_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "browser/labeled_digests.hpp"
#include "support/test_env.hpp"

namespace dovevid::browser_paths {
namespace {

class BrowserPaths : public testing::IsolatedTest {};

TEST_F(BrowserPaths, AShortFolderIsGivenAsItIs) {
  const auto data = root() / "data" / "profiles" / "p";
  std::filesystem::create_directories(data);
  auto paths = prepare_short_browser_paths(data);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->path, std::filesystem::canonical(data));
  EXPECT_FALSE(paths->handles.empty());
  // is_plain_absolute_path turns these down before a folder is opened, so none of them has to
  // exist.
  for (const char* bad : {"relative/p", "/a/../b", "/a/./b", "/a//b"})
    EXPECT_EQ(prepare_short_browser_paths(bad).error(), kUnverifiable) << bad;
}

TEST_F(BrowserPaths, ALongFolderGetsAVerifiedAlias) {
  // A 230-byte profile folder, as Chromium itself runs with.
  auto data = root() / "data" / "profiles";
  while (data.native().size() < 230) data /= std::string(20, 'x');
  std::filesystem::create_directories(data);
  const auto canonical = std::filesystem::canonical(data);
  auto paths = prepare_short_browser_paths(data);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_NE(paths->path, canonical);
  // read_symlink returns the link's own text, which must be the canonical path and not merely lead
  // to it.
  EXPECT_EQ(std::filesystem::read_symlink(paths->path), canonical);
  EXPECT_EQ(paths->path.parent_path().filename(), "VoduPaths-v1");
  const std::string digest = browser::data_directory_digest(canonical);
  EXPECT_TRUE(is_short_browser_path_for(paths->path, digest));
  // The alias is intact here, but its name carries digits of another folder's digest.
  EXPECT_FALSE(is_short_browser_path_for(paths->path, browser::data_directory_digest("/elsewhere")));
  EXPECT_EQ(testing::read_file(paths->path.parent_path() / "owner-v1"), "VODU_BROWSER_PATHS_V1\n");
  // The same folder again reuses the alias.
  auto again = prepare_short_browser_paths(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, paths->path);
  // A renamed folder is noticed: the alias now leads nowhere it may.
  const auto moved = canonical.parent_path() / "moved";
  // The link's text does not change with the rename, so its target no longer exists.
  std::filesystem::rename(canonical, moved);
  EXPECT_FALSE(is_short_browser_path_for(paths->path, digest));
  // An alias pointed elsewhere is refused, not repaired.
  std::filesystem::rename(moved, canonical);
  std::filesystem::remove(paths->path);
  // The data folder is back in place by now, so the refusals below come from the replaced link.
  std::filesystem::create_directory_symlink(root(), paths->path);
  EXPECT_EQ(prepare_short_browser_paths(data).error(), kUnverifiable);
  EXPECT_FALSE(is_short_browser_path_for(paths->path, digest));
}

TEST_F(BrowserPaths, ALongTemporaryFolderReachesTheBrowserThroughTheRuntimeFolder) {
  auto tmp = root() / "data" / "profiles";
  while (tmp.native().size() + kChromiumSocketSuffixBytes <= kUnixSocketPathLimit) tmp /= "longer-folder";
  // The loop ends at 63 bytes or more, since 62 + 45 = 107 still fits.
  tmp /= ".vodu-runtime-tmp";
  std::filesystem::create_directories(tmp);
  auto paths = prepare_browser_temp_directory(tmp);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_LE(paths->path.native().size() + kChromiumSocketSuffixBytes, kUnixSocketPathLimit);
  EXPECT_TRUE(paths->path.filename().string().starts_with("t-"));
  EXPECT_EQ(std::filesystem::canonical(paths->path), std::filesystem::canonical(tmp));
  auto shortish = root() / "t";
  std::filesystem::create_directories(shortish);
  auto same = prepare_browser_temp_directory(shortish);
  // The length of root() depends on the environment, so the unchanged path is asserted only where
  // it fits.
  if (shortish.native().size() + kChromiumSocketSuffixBytes <= kUnixSocketPathLimit) {
    ASSERT_TRUE(same);
    EXPECT_EQ(same->path, std::filesystem::canonical(shortish));
  }
}

}  // namespace
}  // namespace dovevid::browser_paths
