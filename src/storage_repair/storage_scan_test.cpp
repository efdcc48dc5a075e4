/*
 * Runs the storage comparison against real folders, files and links laid out below the fixture's
 * root, with the workspace at <root>/w. Cases that need configured profiles write profiles.json
 * through store(), add entries under the profiles folder and then scan. Table checks go through
 * rows(), which folds a scan into a map; cases about order, counts or refusals read the scan or
 * the preview directly. The last two cases call the directory checks and the tree digest without a
 * scan. Chinese messages are part of what is checked, so a change of wording fails here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"
#include "storage_repair/storage_scan.hpp"
#include "support/test_env.hpp"

namespace dovevid::storage_repair {
namespace {
namespace fs = std::filesystem;
using profiles::test::sample_profile;

class StorageScan : public dovevid::testing::IsolatedTest {
 protected:
  fs::path workspace() {
    fs::path dir = root() / "w";
    fs::create_directories(dir);
    return dir;
  }
  // Asking for the path creates the folder. A case that needs the root absent, or replaced by a
  // link, has to spell workspace() / "profiles" itself or not call this first.
  fs::path profiles_dir() {
    fs::path dir = workspace() / "profiles";
    fs::create_directories(dir);
    return dir;
  }
  void store(const std::vector<std::string>& ids) {
    std::vector<profiles::BrowserProfile> list;
    for (const auto& id : ids) list.push_back(sample_profile(id, "环境 " + id));
    // ASSERT_TRUE leaves store() alone, not the calling test, so after a failed write the test
    // body still runs on.
    ASSERT_TRUE(profiles::write_profile_store(workspace(), list).has_value());
  }
  // kind:id -> repairable/blocker, for the table checks.
  std::map<std::string, std::string> rows() {
    auto scan = scan_profile_storage(workspace());
    EXPECT_TRUE(scan.has_value()) << scan.error();
    // Rows with the same kind and id would collapse into one entry, so the unsafe count taken from
    // this map also depends on distinct ids.
    std::map<std::string, std::string> out;
    // EXPECT_TRUE above does not stop the helper; without this return a failed scan would be
    // dereferenced below.
    if (!scan) return out;
    for (const auto& r : scan->rows)
      out[r.kind + ":" + r.id] = r.repairable ? "repairable" : r.blocker.value_or("?");
    return out;
  }
};


}  // namespace

TEST_F(StorageScan, NoRootEveryProfileMissingNoStoreEveryFolderOrphan) {
  // store() makes <root>/w and its profiles.json but no profiles folder, so the scan has to
  // succeed without a root and call both profiles missing.
  store({"alpha", "beta"});
  auto missing = rows();
  EXPECT_EQ(missing, (std::map<std::string, std::string>{{"missing-directory:alpha", "repairable"},
                                                          {"missing-directory:beta", "repairable"}}));
  // Without the file the scan must go on as if no profile were configured, which turns gamma into
  // an orphan.
  fs::remove(workspace() / "profiles.json");
  fs::create_directories(profiles_dir() / "gamma" / "Default");
  auto orphan = rows();
  EXPECT_EQ(orphan, (std::map<std::string, std::string>{{"orphan-directory:gamma", "repairable"}}));
}

TEST_F(StorageScan, EntriesThatCannotBeProfileFoldersAreUnsafeAndTheirProfileMissing) {
  store({"linked", "filed", "owned"});
  fs::create_directories(profiles_dir() / "owned");
  fs::create_directories(profiles_dir() / "elsewhere");
  // The link bears a profile's name and points to a real folder, yet does not count as that
  // profile's folder: it yields an unsafe row as well as a missing one, while its target is an
  // orphan in its own right.
  fs::create_directory_symlink(profiles_dir() / "elsewhere", profiles_dir() / "linked");
  dovevid::testing::write_file(profiles_dir() / "filed", "x");
  fs::create_directories(profiles_dir() / "owned.trash-move");
  // Plain letters throughout, so only the length of 65 can make this name unfit.
  fs::create_directories(profiles_dir() / std::string(65, 'a'));
  fs::create_directories(profiles_dir() / "环境");
  auto got = rows();
  const std::string bad = "名称、类型或链接属性不符合自动修复条件";
  EXPECT_EQ(got.at("missing-directory:linked"), "repairable");
  EXPECT_EQ(got.at("missing-directory:filed"), "repairable");
  EXPECT_FALSE(got.contains("missing-directory:owned"));
  EXPECT_EQ(got.at("orphan-directory:elsewhere"), "repairable");
  std::size_t unsafe = 0;
  for (const auto& [key, value] : got)
    if (key.starts_with("unsafe-entry:unsafe-")) {
      ++unsafe;
      EXPECT_EQ(value, bad) << key;
    }
  EXPECT_EQ(unsafe, 5u);  // the link, the file, the dotted, the long and the non-ASCII name
}

TEST_F(StorageScan, CaseTwinsAreLeftToAPersonAndBlockTheMissingProfile) {
  // A profile and a folder differing only in case: the folder is a twin, the profile has no folder of its own.
  store({"Alpha", "beta"});
  // Alpha owns only a folder spelled exactly so; this one makes a twin row and also blocks the
  // repair of the missing Alpha.
  fs::create_directories(profiles_dir() / "alpha");
  // Two folders differing only in case, with no profile: both are twins, neither an orphan.
  fs::create_directories(profiles_dir() / "GAMMA");
  // Needs a case-sensitive file system; elsewhere this call would find GAMMA and create no second
  // folder.
  fs::create_directories(profiles_dir() / "gamma");
  fs::create_directories(profiles_dir() / "beta");
  auto scan = scan_profile_storage(workspace());
  ASSERT_TRUE(scan.has_value()) << scan.error();
  std::size_t twins = 0;
  for (const auto& r : scan->rows) {
    EXPECT_NE(r.kind, kKindOrphan) << r.id;
    if (r.kind == kKindUnsafe) {
      ++twins;
      EXPECT_EQ(r.blocker, std::string(kCaseTwinBlocker));
    }
    if (r.kind == kKindMissing) {
      EXPECT_EQ(r.id, "Alpha");
      EXPECT_FALSE(r.repairable);
      EXPECT_EQ(r.blocker, std::string(kCaseTwinBlocker));
    }
  }
  // The twins are alpha, GAMMA and gamma. The fourth row is the missing Alpha; beta has its exact
  // folder and adds none.
  EXPECT_EQ(twins, 3u);
  EXPECT_EQ(scan->rows.size(), 4u);
}

TEST_F(StorageScan, LinkDeepInAnOrphanBlocksItAndChromiumsLeftoversDoNot) {
  fs::create_directories(profiles_dir() / "deep" / "a" / "b");
  // Placed three levels down, so the block appears only if the walk reaches the bottom of the
  // tree.
  fs::create_symlink("/etc/hostname", profiles_dir() / "deep" / "a" / "b" / "link");
  fs::create_directories(profiles_dir() / "ran" / "Default");
  // These three are links too, but carry the names Chromium uses for its single-instance lock, so
  // the digest skips them instead of refusing the folder.
  fs::create_symlink("host-1234", profiles_dir() / "ran" / "SingletonLock");
  fs::create_symlink("/tmp/x/SingletonSocket", profiles_dir() / "ran" / "SingletonSocket");
  fs::create_symlink("12345", profiles_dir() / "ran" / "SingletonCookie");
  auto got = rows();
  EXPECT_EQ(got.at("orphan-directory:deep"), "目录树包含链接或重解析点，已拒绝自动处理");
  EXPECT_EQ(got.at("orphan-directory:ran"), "repairable");
}

TEST_F(StorageScan, RootEntryLimit) {
  const fs::path dir = profiles_dir();
  // Files f0.x to f9999.x each give one unsafe row, which is why the row count equals the entry
  // count.
  for (int i = 0; i < 10000; ++i) dovevid::testing::write_file(dir / ("f" + std::to_string(i) + ".x"), "");
  auto full = scan_profile_storage(workspace());
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->rows.size(), 10000u);
  // The limit is inclusive: 10000 entries pass, and the 10001st refuses the whole scan rather than
  // cutting the list short.
  dovevid::testing::write_file(dir / "one-more.x", "");
  auto over = scan_profile_storage(workspace());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "环境目录根超过 10000 个条目，已拒绝扫描");
}

TEST_F(StorageScan, RowsSortedByKindThenIdAndCounted) {
  store({"zeta", "alpha"});
  fs::create_directories(profiles_dir() / "orph");
  dovevid::testing::write_file(profiles_dir() / "a file", "");
  auto scan = scan_profile_storage(workspace());
  ASSERT_TRUE(scan.has_value());
  auto preview = build_storage_repair_preview(*scan, "2026-01-01T00:00:00Z");
  std::vector<std::string> order;
  // Seven characters cut an unsafe id down to its fixed prefix; shorter ids such as alpha stay
  // whole.
  for (const auto& r : preview.rows) order.push_back(r.kind + ":" + r.id.substr(0, 7));
  EXPECT_EQ(order, (std::vector<std::string>{"missing-directory:alpha", "missing-directory:zeta",
                                             "orphan-directory:orph", "unsafe-entry:unsafe-"}));
  EXPECT_EQ(preview.configured, 2u);
  EXPECT_EQ(preview.missingDirectories, 2u);
  EXPECT_EQ(preview.orphanDirectories, 1u);
  EXPECT_EQ(preview.unsafeEntries, 1u);
  // Two missing plus one orphan; the unsafe entry is left out.
  EXPECT_EQ(preview.repairable, 3u);
  EXPECT_EQ(to_json(preview.rows[2]).dump(),
            R"({"id":"orph","kind":"orphan-directory","label":"孤儿目录 orph","action":"adopt-or-quarantine","repairable":true,"blocker":null})");
}

TEST_F(StorageScan, RootThatIsNotAPlainDirectoryIsRefused) {
  fs::create_directories(root() / "real");
  // The target is a proper directory, so a check that followed the link would wrongly accept the
  // root.
  fs::create_directory_symlink(root() / "real", workspace() / "profiles");
  auto scan = scan_profile_storage(workspace());
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error(), "环境目录根不是普通目录，已拒绝扫描");
}

TEST_F(StorageScan, LabelledDirectoryChecks) {
  const fs::path made = root() / "made";
  ASSERT_TRUE(ensure_labelled_directory(made, "隔离目录").has_value());
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(require_labelled_plain_directory(made, "隔离目录").has_value());
  fs::create_directory_symlink(made, root() / "link");
  EXPECT_EQ(require_labelled_plain_directory(root() / "link", "隔离目录").error(), "隔离目录不是普通目录，已拒绝处理");
  EXPECT_EQ(ensure_labelled_directory(root() / "link", "隔离目录").error(), "隔离目录不是普通目录，已拒绝处理");
  EXPECT_TRUE(require_labelled_plain_directory(root() / "absent", "隔离目录").error().starts_with("无法读取隔离目录："));
  // Only the last folder of a path may be created. Its parent "no" does not exist, so creation
  // fails.
  EXPECT_TRUE(ensure_labelled_directory(root() / "no" / "parent", "隔离目录").error().starts_with("无法创建隔离目录："));
}

TEST_F(StorageScan, TreeBudgetIsSharedAndBounded) {
  fs::create_directories(profiles_dir() / "one" / "a");
  // The budget counts entries used, not entries left. Folder "one" holds the single entry a, so
  // 199999 rises to 200000, which is still allowed; the next digest would need 200001 and is
  // refused.
  std::uint64_t budget = kTreeEntryLimit - 1;
  EXPECT_TRUE(storage_repair_tree_digest(profiles_dir() / "one", budget).has_value());
  EXPECT_EQ(budget, kTreeEntryLimit);
  EXPECT_EQ(storage_repair_tree_digest(profiles_dir() / "one", budget).error(), "目录条目超过 200000 个，已拒绝自动处理");
  // One more entry would wrap the counter to zero and pass the limit check, so overflow has its
  // own error.
  budget = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(storage_repair_tree_digest(profiles_dir() / "one", budget).error(), "目录条目计数溢出");
}

}  // namespace dovevid::storage_repair
