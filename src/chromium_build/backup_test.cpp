/*
 * Tests for the backup stage: its two JSON records, the parser of backup folder names, the
 * capacity walk and the tree and receipt copies. The record and name tests work on strings alone,
 * starting from one made-up archive identity. The tree tests build small real folders under the
 * fixture's root. Refusals are mostly checked by their exact message, so a changed wording fails
 * here even when the refusal itself still works.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "chromium_build/backup_payload.hpp"
#include "chromium_build/backup_records.hpp"
#include "chromium_build/test_support.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;
using dovevid::testing::write_file;

// The fields are filled by position, so this order must follow ArchiveIdentity. Each digest has
// its own letter, so two swapped digests make a comparison fail. The last one starts with sixteen
// distinct characters because the folder name is cut from exactly that part.
ArchiveIdentity identity() {
  return {std::string(40, 'a'), std::string(64, 'B'), std::string(64, 'C'), std::string(64, 'D'),
          "0123456789ABCDEF" + std::string(48, 'E'), 17, 1000};
}

TEST(BackupRecords, NamesRoundTripsAndArrayForm) {
  const auto intent = new_backup_intent(identity());
  EXPECT_EQ(intent.target_name, ".dovevid-autoninja-backup-" + std::string(40, 'a') + "-0123456789ABCDEF");
  EXPECT_EQ(intent.partial_name, intent.target_name + ".partial");
  const std::string text = *serialize_record(intent);
  // One trailing newline is accepted here, while the list of bad inputs below refuses a newline
  // followed by more text.
  EXPECT_EQ(*parse_backup_intent(text + "\n"), intent);
  // The completion time is set on creation and takes part in the comparison, so the round trip
  // also proves that the time survives as written.
  const auto receipt = new_backup_completion_receipt(identity());
  EXPECT_EQ(*parse_backup_completion_receipt(*serialize_record(receipt)), receipt);

  // The array form is flat: the seven archive values stand directly between the policy and the
  // target name, twelve elements in all, with no nested array for the archive.
  const std::string array = "[1, \"chromium-autoninja-backup-execution-v1-2026-08-29\", \"" + std::string(40, 'a') +
                            "\", \"" + std::string(64, 'B') + "\", \"" + std::string(64, 'C') + "\", \"" +
                            std::string(64, 'D') + "\", \"0123456789ABCDEF" + std::string(48, 'E') + "\", 17, 1000, \"" +
                            intent.target_name + "\", \"" + intent.partial_name + "\", true]";
  EXPECT_EQ(*parse_backup_intent(array), intent);
  // In order: the last element missing, one element too many, a trailing comma, a byte order mark
  // in front, text after the end, and an unknown key inside the object form. All six must give the
  // same message.
  for (const std::string& bad : {array.substr(0, array.rfind(", true]")) + "]", array.substr(0, array.size() - 1) + ", true]",
                                 array.substr(0, array.size() - 1) + ",]", std::string("\xEF\xBB\xBF") + array,
                                 array + "\nx", text.substr(0, text.find("\"partialName\"")) + "\"confirmation\": \"x\",\n" +
                                                     text.substr(text.find("\"partialName\""))})
    EXPECT_EQ(parse_backup_intent(bad).error(), "Chromium GN 记录 JSON 无效") << bad;
  // The other record's keys are refused: a receipt never reads as an intent.
  EXPECT_FALSE(parse_backup_intent(*serialize_record(receipt)));
}

TEST(BackupPayload, DirectoryNames) {
  const std::string rev(40, 'a');
  auto parsed = parse_backup_dir_name(".dovevid-autoninja-backup-" + rev + "-0123456789ABCDEF");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->finalization_receipt_prefix, "0123456789ABCDEF");
  // This text is shorter than the prefix itself, so it must give the prefix message; the names
  // below carry the full prefix and fail on what follows it.
  EXPECT_EQ(parse_backup_dir_name(".dovevid-autoninja-backu").error(), "Chromium autoninja 外部备份目录前缀无效");
  // An upper-case revision, a lower-case digest part, a missing dash between the two, and the
  // partial suffix. The last case keeps an unfinished folder from being read as a finished backup.
  for (const std::string& bad : {".dovevid-autoninja-backup-" + std::string(40, 'A') + "-0123456789ABCDEF",
                                 ".dovevid-autoninja-backup-" + rev + "-0123456789abcdef",
                                 ".dovevid-autoninja-backup-" + rev + "0123456789ABCDEF",
                                 ".dovevid-autoninja-backup-" + rev + "-0123456789ABCDEF.partial"})
    EXPECT_EQ(parse_backup_dir_name(bad).error(), "Chromium autoninja 外部备份目录身份无效") << bad;
}

class BackupTree : public IsolatedTest {};

TEST_F(BackupTree, CapacityWalkLimits) {
  const fs::path t = root() / "t";
  fs::create_directories(t / "a" / "b");
  write_file(t / "a" / "x", "12345");
  write_file(t / "y", "12345");
  // Four entries: a, a/b, a/x, y; ten bytes.
  auto size = measure_backup_tree(t, 4, 10);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->entries, 4u);
  EXPECT_EQ(size->bytes, 10u);
  // Each limit is now lowered by one in turn: four entries against three, then ten bytes against
  // nine. The exact fit above passes, so both limits are inclusive.
  EXPECT_EQ(measure_backup_tree(t, 3, 10).error(), "Chromium autoninja 备份树包含重解析点或条目超限");
  EXPECT_EQ(measure_backup_tree(t, 4, 9).error(), "Chromium autoninja 备份树容量超限");
  // The limits are far above the tree's real size from here on, so only the kind of the entry can
  // cause the refusal. The link sits two levels down, which shows that the walk checks nested
  // folders too.
  fs::create_symlink("y", t / "a" / "b" / "link");
  EXPECT_EQ(measure_backup_tree(t, 100, 100).error(), "Chromium autoninja 备份树包含重解析点或条目超限");
  // The link must go before the FIFO is made, otherwise the next refusal could still come from the
  // link.
  fs::remove(t / "a" / "b" / "link");
  ::mkfifo((t / "fifo").c_str(), 0600);
  EXPECT_EQ(measure_backup_tree(t, 100, 100).error(), "Chromium autoninja 备份树包含重解析点或条目超限");
}

TEST_F(BackupTree, CopyRefusesAnExistingDestinationAndCopiesReceiptsAgainstTheirPin) {
  const fs::path src = root() / "src";
  fs::create_directories(src / "obj");
  write_file(src / "obj" / "a", "abc");
  write_file(src / "obj" / "b", "de");
  // An empty folder is already enough for the refusal: the copy has to create its destination
  // itself.
  fs::create_directory(root() / "dst");
  EXPECT_EQ(copy_backup_tree(src, root() / "dst", true).error(), "Chromium autoninja 备份复制树路径不安全");
  auto copied = copy_backup_tree(src, root() / "copy", true);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(dovevid::testing::read_file(root() / "copy" / "obj" / "a"), "abc");

  write_file(root() / "r.json", "{}\n");
  const std::string digest = "0D6BC2E5F2EC5F2F5F1B0B3F7E5A8E3B4D0A6E9A4C8F6B0A2D2E1C0B9A8F7E6D";
  // The source does not hash to the given pin, so the copy must fail and, as checked next, leave
  // no file under the destination name.
  EXPECT_EQ(copy_backup_receipt(root() / "r.json", root() / "r2.json", digest).error(),
            "Chromium autoninja 备份源收据与 pin 不一致");
  EXPECT_FALSE(fs::exists(root() / "r2.json"));
}

}  // namespace
}  // namespace dovevid::chromium_build
