/*
 * Exercises the archive name parser on strings alone, then the count of archives on real folders
 * under a temporary root. The folder test builds up one root step by step, so each later
 * expectation depends on the entries that earlier steps created or removed.
 */
#include <gtest/gtest.h>

#include "chromium_build/archive_root.hpp"
#include "chromium_build/test_support.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;
using dovevid::testing::write_file;

const std::string kName = ".dovevid-autoninja-archive-" + std::string(40, 'a') + "-0123456789ABCDEF";

TEST(ArchiveRoot, NameForm) {
  auto parsed = parse_archive_dir_name(kName);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->expected_revision, std::string(40, 'a'));
  EXPECT_EQ(parsed->build_receipt_prefix, "0123456789ABCDEF");
  EXPECT_EQ(parse_archive_dir_name(".dovevid-autoninja-failed-x").error(), "Chromium autoninja 归档目录前缀无效");
  // Each name breaks one rule: nothing after the prefix, an upper-case revision, a lower-case
  // receipt part, an underscore for the dash, and 58 characters where 57 are required.
  for (std::string bad : std::vector<std::string>{".dovevid-autoninja-archive-", ".dovevid-autoninja-archive-" + std::string(40, 'A') + "-0123456789ABCDEF",
                          ".dovevid-autoninja-archive-" + std::string(40, 'a') + "-0123456789abcdef",
                          ".dovevid-autoninja-archive-" + std::string(40, 'a') + "_0123456789ABCDEF",
                          kName + "0"})
    EXPECT_EQ(parse_archive_dir_name(bad).error(), "Chromium autoninja 归档目录身份无效") << bad;
}

class ArchiveRootEntries : public IsolatedTest {};

TEST_F(ArchiveRootEntries, Counts) {
  EXPECT_EQ(*list_archive_root_entries(root()), 0u);
  // Four entries are made but one counts, since the other three lack the archive prefix.
  fs::create_directory(root() / kName);
  fs::create_directory(root() / "Dovevid");
  write_file(root() / ".dovevid-autoninja.lock", "");
  fs::create_directory(root() / ".dovevid-autoninja-prune-quarantine-1");
  EXPECT_EQ(*list_archive_root_entries(root()), 1u);
  const std::string second = ".dovevid-autoninja-archive-" + std::string(40, 'b') + "-0123456789ABCDEF";
  write_file(root() / second, "a file");
  EXPECT_EQ(list_archive_root_entries(root()).error(), "Chromium autoninja 归档目录身份无效");
  // The bad entry goes before the next case, which would otherwise fail for the old reason.
  fs::remove(root() / second);
  // The link leads to a valid archive folder and is still refused, because the entry itself is
  // judged.
  fs::create_directory_symlink(root() / kName, root() / second);
  EXPECT_EQ(list_archive_root_entries(root()).error(), "Chromium autoninja 归档目录身份无效");
  fs::remove(root() / second);
  fs::create_directory(root() / ".dovevid-autoninja-archive-xyz");
  EXPECT_EQ(list_archive_root_entries(root()).error(), "Chromium autoninja 归档目录身份无效");
  EXPECT_EQ(list_archive_root_entries(root() / "missing").error(), "Chromium autoninja 归档根目录枚举失败");
}

}  // namespace
}  // namespace dovevid::chromium_build
