/*
 * Tests the restore from its records up to the execution, the audit and the import of a restored
 * archive. The fixtures build on each other: one makes a backup folder by hand, the next lays out
 * restore roots from letter codes, and two more start from there to run the real restore or to use
 * a finished one. Each derived `SetUp` calls its base first because it needs the paths and the
 * intent made there. Error texts are compared literally, so a reworded message fails here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <set>

#include "base/digest.hpp"
#include "chromium_build/held_root.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/restore.hpp"
#include "chromium_build/restore_archive_import.hpp"
#include "chromium_build/restore_payload.hpp"
#include "chromium_build/restore_records.hpp"
#include "chromium_build/stage_roots.hpp"
#include "chromium_build/tree_identity.hpp"
#include "chromium_build/test_support.hpp"

namespace dovevid::chromium_build {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;

// At 40 characters it fixes the layout of a confirmation: 24 for the prefix, a colon, 40 for the
// revision and a colon put the digest at offset 66.
const std::string kRev(40, 'a');

RestoreSource source() {
  ArchiveIdentity a{kRev, std::string(64, 'B'), std::string(64, 'C'), std::string(64, 'D'), std::string(64, 'E'), 17, 1000};
  // The first 16 characters of the digest differ from the rest, so a name that took the wrong part
  // of it would show. The archive's 17 entries and 1000 bytes with a receipt of 321 bytes give 18
  // and 1321.
  return *restore_source(a, "0123456789ABCDEF" + std::string(48, 'F'), 321);
}

TEST(RestoreRecords, NamesSumsAndRoundTrips) {
  const RestoreSource s = source();
  EXPECT_EQ(s.restore_entry_count, 18u);
  EXPECT_EQ(s.restore_bytes, 1321u);
  ArchiveIdentity full = s.archive;
  // The largest count cannot take the one entry added for the receipt file. The byte sum is
  // harmless here, so the message can only come from the count.
  full.archive_entry_count = UINT64_MAX;
  EXPECT_EQ(restore_source(full, "x", 1).error(), "Chromium autoninja 备份恢复预检条目计数溢出");
  // The count is put back first; otherwise its check, which runs earlier, would hide the byte
  // check.
  full = s.archive;
  full.archive_bytes = UINT64_MAX - 5;
  EXPECT_EQ(restore_source(full, "x", 6).error(), "Chromium autoninja 备份恢复预检容量溢出");
  // Five more bytes reach the maximum exactly, which is still allowed; the six above are one too
  // many.
  EXPECT_TRUE(restore_source(full, "x", 5));

  const std::string confirmation = "RESTORE-AUTONINJA-BACKUP:" + kRev + ":00112233445566AA";
  const auto intent = new_restore_intent(s, confirmation);
  EXPECT_EQ(intent.target_name, ".dovevid-autoninja-restore-" + kRev + "-0123456789ABCDEF");
  EXPECT_EQ(intent.partial_name, intent.target_name + ".partial");
  EXPECT_EQ(intent.receipt_name, ".dovevid-autoninja-restore-receipt-" + kRev + "-0123456789ABCDEF.json");
  EXPECT_EQ(intent.receipt_partial_name, intent.receipt_name + ".partial");
  // The text is kept because the mixed-up and damaged records further down are made from it.
  const std::string text = *serialize_record(intent);
  EXPECT_EQ(*parse_backup_restore_intent(text), intent);
  const auto receipt = new_restore_completion_receipt(intent);
  EXPECT_EQ(receipt.source, s);
  EXPECT_EQ(receipt.confirmation, confirmation);
  const std::string receipt_text = *serialize_record(receipt);
  EXPECT_EQ(*parse_backup_restore_completion_receipt(receipt_text), receipt);
  // Keys in record order, sourceCompletionReceiptSha256 between the digests and the counts.
  EXPECT_LT(receipt_text.find("\"finalizationReceiptSha256\""), receipt_text.find("\"sourceCompletionReceiptSha256\""));
  EXPECT_LT(receipt_text.find("\"sourceCompletionReceiptSha256\""), receipt_text.find("\"archiveEntryCount\""));
  EXPECT_LT(receipt_text.find("\"restoreBytes\""), receipt_text.find("\"confirmation\""));

  // The array form has no keys, so its 18 values must stand in the order of the intent's field
  // list: version and policy, the ten source values, the confirmation, four names and the flag.
  const std::string array = "[1, \"chromium-autoninja-backup-restore-execution-v1-2026-08-29\", \"" + kRev + "\", \"" +
                            std::string(64, 'B') + "\", \"" + std::string(64, 'C') + "\", \"" + std::string(64, 'D') +
                            "\", \"" + std::string(64, 'E') + "\", \"0123456789ABCDEF" + std::string(48, 'F') +
                            "\", 17, 1000, 18, 1321, \"" + confirmation + "\", \"" + intent.target_name + "\", \"" +
                            intent.partial_name + "\", \"" + intent.receipt_name + "\", \"" +
                            intent.receipt_partial_name + "\", true]";
  EXPECT_EQ(*parse_backup_restore_intent(array), intent);
  // Three ways to miss the strict member list: the last value left out, one value too many, and in
  // the object form a `completedAt` key that belongs to the receipt and not to the intent.
  for (const std::string& bad : {array.substr(0, array.rfind(", true]")) + "]", array.substr(0, array.size() - 1) + ", true]",
                                 text.substr(0, text.find("\"targetName\"")) + "\"completedAt\": \"x\",\n" +
                                     text.substr(text.find("\"targetName\""))})
    EXPECT_EQ(parse_backup_restore_intent(bad).error(), "Chromium GN 记录 JSON 无效") << bad;
  // Neither record reads as the other, nor as the backup's records.
  EXPECT_FALSE(parse_backup_restore_intent(receipt_text));
  // The intent has names that a receipt does not list, and it lacks `completedAt`, so the strict
  // list refuses it.
  EXPECT_FALSE(parse_backup_restore_completion_receipt(text));
  EXPECT_FALSE(parse_backup_intent(text));
}

TEST(RestoreRecords, ConfirmationForm) {
  const std::string ok = "RESTORE-AUTONINJA-BACKUP:" + kRev + ":0123456789ABCDEF";
  EXPECT_TRUE(is_restore_confirmation_form(ok, kRev));
  // Each value breaks one rule: another revision, lower-case hex, 15 digits, 17 digits, another
  // prefix, and a newline after an otherwise good value.
  for (const std::string& bad : {"RESTORE-AUTONINJA-BACKUP:" + std::string(40, 'b') + ":0123456789ABCDEF",
                                 "RESTORE-AUTONINJA-BACKUP:" + kRev + ":0123456789abcdef",
                                 "RESTORE-AUTONINJA-BACKUP:" + kRev + ":0123456789ABCDE",
                                 "RESTORE-AUTONINJA-BACKUP:" + kRev + ":0123456789ABCDEF0",
                                 "BACKUP-AUTONINJA-ARCHIVE:" + kRev + ":0123456789ABCDEF", ok + "\n"})
    EXPECT_FALSE(is_restore_confirmation_form(bad, kRev)) << bad;
}

class RestoreRecordFiles : public IsolatedTest {};

TEST_F(RestoreRecordFiles, ConfirmationBindsSourceAndBothRoots) {
  fs::create_directories(root() / "b");
  fs::create_directories(root() / "r");
  fs::create_directories(root() / "r2");
  // The link leads to the same folder as `r`, to show that the value depends on the resolved
  // folder and not on the spelling of the path.
  fs::create_symlink(root() / "r", root() / "r-link");
  const RestoreSource s = source();
  const std::string value = *restore_confirmation_value(root() / "b", root() / "r", s);
  EXPECT_TRUE(is_restore_confirmation_form(value, kRev));
  // The hashed text is written out by hand, one item a line with a newline after the last as well,
  // so a change of order or separator in the real code shows up.
  const std::string text = "RESTORE-AUTONINJA-BACKUP\n" + kRev + "\n" + std::string(64, 'B') + "\n" + std::string(64, 'C') +
                           "\n" + std::string(64, 'D') + "\n" + std::string(64, 'E') + "\n" +
                           s.source_completion_receipt_sha256 + "\n" + fs::canonical(root() / "b").native() + "\n" +
                           fs::canonical(root() / "r").native() + "\n";
  // Offset 66 is just after the second colon; the 16 characters from there are the start of the
  // upper-case SHA-256.
  EXPECT_EQ(value.substr(66), sha256_upper_hex(text).substr(0, 16));
  EXPECT_EQ(*restore_confirmation_value(root() / "b", root() / "r-link", s), value);  // one folder, one value
  EXPECT_NE(*restore_confirmation_value(root() / "b", root() / "r2", s), value);
  // The same two folders in swapped roles must not share a confirmation.
  EXPECT_NE(*restore_confirmation_value(root() / "r", root() / "b", s), value);
  RestoreSource other = s;
  // Position 20 lies beyond the 16 characters used in names. Both sources would get the same
  // target and receipt names, and only the confirmation tells them apart.
  other.source_completion_receipt_sha256[20] = '0';
  EXPECT_NE(*restore_confirmation_value(root() / "b", root() / "r", other), value);
  EXPECT_EQ(restore_confirmation_value(root() / "b", root() / "missing", s).error(),
            "Chromium autoninja 恢复确认值无法绑定目录身份");
}

TEST_F(RestoreRecordFiles, WritersCommitOnceUnderTheIntentsNames) {
  const auto intent = new_restore_intent(source(), "RESTORE-AUTONINJA-BACKUP:" + kRev + ":0123456789ABCDEF");
  ASSERT_TRUE(write_backup_restore_intent(root(), intent));
  EXPECT_EQ(*read_backup_restore_intent(root() / std::string(kRestoreIntentName)), intent);
  // The record is identical, and it is refused all the same: the existing name decides, not the
  // content.
  EXPECT_EQ(write_backup_restore_intent(root(), intent).error(), "Chromium GN 记录目标已存在，拒绝覆盖");
  const auto receipt = new_restore_completion_receipt(intent);
  ASSERT_TRUE(write_backup_restore_completion_receipt(root(), intent, receipt));
  EXPECT_EQ(*read_backup_restore_completion_receipt(root() / intent.receipt_name), receipt);
  // Neither staging file may outlive a successful write, because a later run takes such a file as
  // a sign of an interrupted one.
  EXPECT_FALSE(fs::exists(root() / intent.receipt_partial_name));
  EXPECT_FALSE(fs::exists(root() / std::string(kRestoreIntentStaging)));
}

}  // namespace
}  // namespace dovevid::chromium_build

namespace dovevid::chromium_build {
namespace {

using dovevid::testing::write_file;

// Binary mode keeps the bytes exactly as stored, which the digests need. A file that cannot be
// opened gives an empty string and no error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A finished backup folder made by hand: two small trees, two receipts and a completion receipt, with the
// identity measured from it.
class RestorePayload : public IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    backup = root() / "b" / "backup";
    write_file(backup / "gn-input/toolchain.txt", "is_debug = false\n");
    write_file(backup / "gn-input/obj/a.txt", "ninja");
    write_file(backup / "built/chrome.exe", std::string(5000, 'x'));
    write_file(backup / "built/sub/a.pak", "pak");
    write_file(backup / "autoninja-receipt.json", "{\"a\": 1}\n");
    write_file(backup / "finalization-receipt.json", "{\"f\": 1}\n");
    // The tree digests stay empty and the counts zero until the trees on disk are measured below;
    // the two receipts can be hashed at once.
    ArchiveIdentity a{kRev, "", "", sha256_upper_hex(read_all(backup / "autoninja-receipt.json")),
                      sha256_upper_hex(read_all(backup / "finalization-receipt.json")), 0, 0};
    a.input_tree_sha256 =
        measure_tree_stable(backup / "gn-input", kGnGeneratedTreeEntryLimit, kGnGeneratedTreeByteLimit, kGnGeneratedTreeLabel)->sha256;
    a.output_tree_sha256 = measure_tree_stable(backup / "built", kAutoninjaOutputTreeEntryLimit,
                                               kAutoninjaOutputTreeByteLimit, kAutoninjaOutputTreeLabel)->sha256;
    // The four members are the two tree folders and the two receipts, so 10 in all. The backup's
    // completion receipt is not counted; `restore_source` adds it, which makes 11 for the restore.
    a.archive_entry_count = 4 + 3 + 3;  // members, and two files and a folder in each tree
    // File sizes in the order written above, 5043 in all. They are spelt out by hand so that the
    // expected size does not come from the code under test.
    a.archive_bytes = 17 + 5 + 5000 + 3 + 9 + 9;
    // The completion receipt contains the finished identity, so it can only be written now. Its
    // own digest and size then go into the intent.
    ASSERT_TRUE(write_backup_completion_receipt(backup, new_backup_completion_receipt(a)));
    const std::string receipt = read_all(backup / std::string(kBackupCompletionReceiptName));
    intent = new_restore_intent(*restore_source(a, sha256_upper_hex(receipt), receipt.size()),
                                "RESTORE-AUTONINJA-BACKUP:" + kRev + ":0123456789ABCDEF");
    fs::create_directories(root() / "r");
    // Only the path is worked out; the folder must not exist yet, since creating a partial tree
    // refuses a name already taken.
    partial = root() / "r" / intent.partial_name;
  }
  fs::path backup, partial;
  ChromiumAutoninjaBackupRestoreIntent intent;
};

TEST_F(RestorePayload, PartialTreeIsAVerifiedCopyOfTheBackup) {
  ASSERT_TRUE(verify_restore_payload_source_receipt(backup, intent));
  ASSERT_TRUE(create_restore_partial_tree(backup, partial, intent));
  // An exit code of 0 from `diff -r` means the same names and the same contents on both sides,
  // completion receipt included.
  EXPECT_EQ(std::system(("diff -r '" + backup.native() + "' '" + partial.native() + "'").c_str()), 0);
  EXPECT_TRUE(verify_restore_payload_source_receipt(partial, intent));
  // The partial tree is the sole entry, so the copy left no helper files beside it.
  EXPECT_EQ(*list_restore_root_entries(root() / "r"), std::set<std::string>{intent.partial_name});
}

TEST_F(RestorePayload, TakenNamesAndWrongPinsAreRefused) {
  write_file(partial, "");
  EXPECT_EQ(create_restore_partial_tree(backup, partial, intent).error(), "Chromium autoninja 恢复部分树目标不安全");
  fs::remove(partial);
  // The link points nowhere, so a check that follows links would call the name free. The refusal
  // shows that the link itself counts as taken.
  fs::create_symlink(root() / "gone", partial);
  EXPECT_EQ(create_restore_partial_tree(backup, partial, intent).error(), "Chromium autoninja 恢复部分树目标不安全");
  // A missing parent is a failure to create and has its own message, apart from that of a taken
  // name.
  EXPECT_EQ(create_restore_partial_tree(backup, root() / "missing" / "p", intent).error(),
            "Chromium autoninja 恢复部分树创建失败");

  auto sized = intent;
  // The files stay as they are and the stated size goes up by one, so the receipt still matches
  // and only the measurement can fail. The entry count gets the same treatment next, from a fresh
  // copy of the intent.
  ++sized.source.restore_bytes;
  EXPECT_EQ(verify_restore_payload_source_receipt(backup, sized).error(), "Chromium autoninja 恢复载荷物理规模不一致");
  sized = intent;
  ++sized.source.restore_entry_count;
  EXPECT_EQ(verify_restore_payload_source_receipt(backup, sized).error(), "Chromium autoninja 恢复载荷物理规模不一致");
  // Another valid completion receipt of the same archive: its fields pass, its digest does not.
  fs::remove(backup / std::string(kBackupCompletionReceiptName));
  auto other = new_backup_completion_receipt(intent.source.archive);
  // A fixed time in the past makes sure the new receipt's bytes differ from the first one's, even
  // when both are written within the same second.
  other.completed_at = "2001-01-01T00:00:00+00:00";
  ASSERT_TRUE(write_backup_completion_receipt(backup, other));
  EXPECT_EQ(verify_restore_payload_source_receipt(backup, intent).error(), "Chromium autoninja 恢复载荷源完成收据摘要不一致");
}

// What earlier runs can leave in a restore root, made by hand beside a real copy of the backup. A layout is
// spelt by letters: L lock, I intent, S intent staging file, P partial tree, T target, R receipt, Q receipt
// staging file, F a foreign file.
class RestoreRootStates : public RestorePayload {
 protected:
  fs::path r() { return root() / "r"; }
  // The root is emptied first, so one test can go through many layouts without leftovers. The
  // order of the letters has no effect; the steps run in the order below.
  void lay_out(std::string_view l) {
    fs::remove_all(r());
    fs::create_directories(r());
    auto has = [&](char c) { return l.find(c) != std::string_view::npos; };
    if (has('L')) write_file(r() / std::string(kRestoreLockName), "");
    if (has('I')) {
      ASSERT_TRUE(write_backup_restore_intent(r(), intent));
    }
    if (has('S')) write_file(r() / std::string(kRestoreIntentStaging), "{");
    // A single file that the backup does not have stands for a copy cut off midway.
    if (has('P')) write_file(partial / "built/half", "x");
    if (has('T')) {
      // The function for partial trees is given the final name here, which yields a complete,
      // verified target without running the restore.
      ASSERT_TRUE(create_restore_partial_tree(backup, r() / intent.target_name, intent));
    }
    if (has('R')) {
      // This receipt belongs to the fixture's intent even when no intent file was laid out, as in
      // "LTR".
      ASSERT_TRUE(write_backup_restore_completion_receipt(r(), intent, new_restore_completion_receipt(intent)));
    }
    if (has('Q')) write_file(r() / intent.receipt_partial_name, "{");
    if (has('F')) write_file(r() / "notes.txt", "");
  }
  Result<RestoreRootState> inspect(bool capacity) {
    // The root is listed anew on each call, so changes made between two calls are seen.
    return inspect_restore_root_state(r(), *list_restore_root_entries(r()), intent, capacity);
  }
};

TEST_F(RestoreRootStates, EachLayoutIsClassifiedOrRefused) {
  // The first five flags are compared with the state directly. The last two are the expected
  // outcome of the readiness rule in the loop, with and without room for a copy.
  struct Row {
    const char* layout;
    bool recognised, recoverable, partial_tree, target, reusable, ready_with_room, ready_without_room;
  };
  // Without room, a run can go ahead only if the tree is already there: "LIT" just needs its
  // receipt, while "LI" still has to copy. "LS" is recoverable although no intent was committed. A
  // foreign file is no error at this level, but it clears every flag, even beside a finished
  // restore as in "LTRF".
  const Row rows[] = {
      {"", true, false, false, false, false, true, false},
      {"L", true, false, false, false, false, true, false},
      {"LI", true, true, false, false, false, true, false},
      {"LS", true, true, false, false, false, true, false},
      {"LIPQ", true, true, true, false, false, true, false},
      {"LIT", true, true, false, true, false, true, true},
      {"LITR", true, true, false, true, true, true, true},
      {"LTR", true, false, false, true, true, true, true},
      {"LTRF", false, false, false, false, false, false, false},
      {"F", false, false, false, false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout);
    lay_out(row.layout);
    // Room for a copy is passed in as a plain flag, so no disk has to be filled; the other flags
    // must come out the same both ways.
    for (bool room : {true, false}) {
      auto s = inspect(room);
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->restore_state_recognized, row.recognised);
      EXPECT_EQ(s->recoverable_state_present, row.recoverable);
      EXPECT_EQ(s->partial_tree_present, row.partial_tree);
      EXPECT_EQ(s->target_present, row.target);
      EXPECT_EQ(s->existing_completed_restore_reusable, row.reusable);
      // The preflight's rule for `ready`.
      const bool ready = s->existing_completed_restore_reusable || s->recovery_ready ||
                         (s->restore_state_recognized && !s->recoverable_state_present && !s->target_present && room);
      EXPECT_EQ(ready, room ? row.ready_with_room : row.ready_without_room) << room;
    }
  }
  // A partial tree with the failed-tree store full cannot be recovered.
  lay_out("LIP");
  // 31 letters and one digit make eight different names of 32 lower-case hex characters, the form
  // a failed tree's name must have.
  for (int i = 0; i < 8; ++i)
    fs::create_directory(r() / (std::string(kRestoreFailedPrefix) + std::string(31, 'a') + char('0' + i)));
  EXPECT_FALSE(inspect(true)->recovery_ready);
  EXPECT_EQ(inspect(true)->failed_tree_count, 8u);

  // Unlike the foreign file above, these combinations are errors. Each holds a piece without its
  // partner: a receipt without its target, a partial tree or receipt staging file without an
  // intent, a target with neither intent nor receipt, or a partial tree beside a target.
  const std::pair<const char*, const char*> refused[] = {
      {"LR", "Chromium autoninja 恢复预检完成收据缺少对应目标"},
      {"LP", "Chromium autoninja 恢复预检部分树缺少匹配意图或与完成目标冲突"},
      {"LIPT", "Chromium autoninja 恢复预检部分树缺少匹配意图或与完成目标冲突"},
      {"LQ", "Chromium autoninja 恢复预检收据暂存缺少匹配意图"},
      {"LT", "Chromium autoninja 恢复预检目标缺少可恢复意图与完成收据"},
  };
  for (const auto& [layout, message] : refused) {
    SCOPED_TRACE(layout);
    lay_out(layout);
    auto s = inspect(true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), message);
  }
  // An intent for another confirmation is not this restore's.
  lay_out("L");
  auto other = intent;
  // All the names stay the same, as they do not depend on the confirmation. Only the content of
  // the record shows that it belongs to another restore.
  other.confirmation = "RESTORE-AUTONINJA-BACKUP:" + kRev + ":FFFFFFFFFFFFFFFF";
  ASSERT_TRUE(write_backup_restore_intent(r(), other));
  EXPECT_EQ(inspect(true).error(), "Chromium autoninja 恢复预检发现不一致的未完成意图");
}

TEST_F(RestoreRootStates, EntryRulesAndCompletionState) {
  lay_out("L");
  // The value returned is the number of failed trees kept in the root.
  EXPECT_EQ(*validate_restore_root_entries(r(), intent), 0u);
  for (int i = 0; i < 8; ++i) fs::create_directory(r() / (std::string(kRestoreFailedPrefix) + std::string(31, 'a') + char('0' + i)));
  EXPECT_EQ(*validate_restore_root_entries(r(), intent), 8u);
  const fs::path ninth = r() / (std::string(kRestoreFailedPrefix) + std::string(32, 'b'));
  fs::create_directory(ninth);
  EXPECT_EQ(validate_restore_root_entries(r(), intent).error(), "Chromium autoninja 恢复失败树超过保留上限");
  fs::remove(ninth);
  // The suffix must be 32 lower-case hex characters; these are upper case, one short and one too
  // long. Eight good trees are still in place, so the message also shows that a bad name is
  // reported as such and not as a ninth tree.
  for (const std::string& bad : {std::string(32, 'B'), std::string(31, 'b'), std::string(33, 'b')}) {
    const fs::path p = r() / (std::string(kRestoreFailedPrefix) + bad);
    fs::create_directory(p);
    EXPECT_EQ(validate_restore_root_entries(r(), intent).error(), "Chromium autoninja 恢复失败树身份不安全") << bad;
    fs::remove(p);
  }
  // The empty lock file laid out before was accepted; one of 65 bytes is no longer taken for a
  // lock.
  write_file(r() / std::string(kRestoreLockName), std::string(65, 'x'));
  EXPECT_EQ(validate_restore_root_entries(r(), intent).error(), "Chromium autoninja 恢复执行锁身份不安全");

  lay_out("LTR");
  auto settled = check_restore_completion_state(r(), intent);
  ASSERT_TRUE(settled) << settled.error();
  // The digest returned is that of the receipt file's bytes, the same value an audit is later
  // pinned to.
  EXPECT_EQ(settled->sha256, *hash_gn_generated_file(r() / intent.receipt_name, 1, 4096));
  // Target and receipt are still good, but a leftover staging file means the state has not
  // settled.
  write_file(r() / intent.receipt_partial_name, "{");
  EXPECT_EQ(check_restore_completion_state(r(), intent).error(), "Chromium autoninja 恢复完成状态未收敛");
  fs::remove(r() / intent.receipt_partial_name);
  auto other = intent;
  other.confirmation = "RESTORE-AUTONINJA-BACKUP:" + kRev + ":FFFFFFFFFFFFFFFF";
  // The receipt on disk carries the original confirmation, so it cannot vouch for a restore under
  // another one.
  EXPECT_EQ(verify_restore_completion_receipt(r(), other).error(), "Chromium autoninja 恢复完成收据语义无效");
}

// A backup root holding the hand-made backup under its real name, and a restore root beside it: the
// execution's restart table, each state laid out by hand as an interrupted run leaves it.
class RestoreExecution : public RestoreRootStates {
 protected:
  void SetUp() override {
    RestoreRootStates::SetUp();
    B = root() / "B";
    fs::create_directories(B);
    write_file(B / ".dovevid-autoninja-backup.lock", "");
    // Only the folder's name changes. The digests and sizes measured earlier describe its contents
    // and still hold.
    fs::rename(backup, B / backup_target_name(kRev, intent.source.archive.finalization_receipt_sha256));
    backup = B / backup_target_name(kRev, intent.source.archive.finalization_receipt_sha256);
    pin = intent.source.source_completion_receipt_sha256;
    auto p = preflight_backup_restore(B.native(), r().native(), kRev, pin);
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(p->ready);
    // The intent made earlier has an invented confirmation. This one is bound to the real paths of
    // both roots, and it stays valid when `lay_out` deletes and recreates the restore root, since
    // the path remains the same.
    intent = restore_intent_from_report(*p);
  }
  Result<ChromiumAutoninjaBackupRestoreExecutionReport> run() {
    return restore_autoninja_backup(B.native(), r().native(), kRev, pin, intent.confirmation);
  }
  fs::path B;
  std::string pin;
};

TEST_F(RestoreExecution, RestartTable) {
  // `recovered` expects an earlier intent to be picked up, `quarantined` a partial tree to be
  // moved aside, `reused` an existing receipt to be accepted, and `committed` that this run itself
  // put the target in place.
  struct Row {
    const char* layout;
    bool recovered, quarantined, reused, committed;
  };
  // "LIT" is recovered but not committed: the target already stood there and only the receipt was
  // missing. "LITR" is both recovered and reused, as just the intent was left to clear. "LTR"
  // finds nothing to do.
  const Row rows[] = {
      {"", false, false, false, true},      {"L", false, false, false, true},   {"LI", true, false, false, true},
      {"LIP", true, true, false, true},     {"LISPQ", true, true, false, true}, {"LIT", true, false, false, false},
      {"LITQ", true, false, false, false},  {"LITR", true, false, true, false}, {"LTR", false, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout);
    lay_out(row.layout);
    auto done = run();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->existing_intent_recovered, row.recovered);
    EXPECT_EQ(done->partial_tree_quarantined, row.quarantined);
    EXPECT_EQ(done->existing_completed_restore_reused, row.reused);
    EXPECT_EQ(done->target_committed, row.committed);
    // Settled: the lock, the target, its receipt, and a failed tree for a quarantined partial.
    auto settled = check_restore_completion_state(r(), intent);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(done->restore_completion_receipt_sha256, settled->sha256);
    // Three entries mean that the intent and the staging files are gone; the fourth is the partial
    // tree, kept under a failed-tree name.
    EXPECT_EQ(list_restore_root_entries(r())->size(), row.quarantined ? 4u : 3u);
    // A restore copies, so the backup folder must still be there afterwards.
    EXPECT_TRUE(fs::is_directory(backup));
  }

  // What the preflight already refuses, the execution refuses with the same message, changing nothing.
  const std::pair<const char*, const char*> refused[] = {
      {"LP", "Chromium autoninja 恢复预检部分树缺少匹配意图或与完成目标冲突"},
      {"LT", "Chromium autoninja 恢复预检目标缺少可恢复意图与完成收据"},
      {"LR", "Chromium autoninja 恢复预检完成收据缺少对应目标"},
      {"LIPT", "Chromium autoninja 恢复预检部分树缺少匹配意图或与完成目标冲突"},
      {"LF", "Chromium autoninja 恢复目标根含未受控条目"},
  };
  for (const auto& [layout, message] : refused) {
    SCOPED_TRACE(layout);
    lay_out(layout);
    // The names are taken before the run and compared after it, which would show a stray intent or
    // staging file left by a refusal.
    const auto before = *list_restore_root_entries(r());
    auto done = run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), message);
    EXPECT_EQ(*list_restore_root_entries(r()), before);
  }

  // With 8 failed trees kept, a partial tree cannot be moved aside.
  lay_out("LIP");
  for (int i = 0; i < 8; ++i)
    fs::create_directory(r() / (std::string(kRestoreFailedPrefix) + std::string(31, 'a') + char('0' + i)));
  const auto before = *list_restore_root_entries(r());
  // The partial tree has to move aside before a new copy can start, and a ninth failed tree is not
  // allowed. The run therefore stops and leaves even the intent where it was.
  EXPECT_EQ(run().error(), "Chromium autoninja 恢复失败树已达保留上限");
  EXPECT_EQ(*list_restore_root_entries(r()), before);

  // Another confirmation, or a backup changed since: refused before the lock file is made.
  lay_out("");
  // The value has the right form and the right revision but the wrong digest, so the refusal comes
  // from comparing it with the value worked out for these two roots.
  EXPECT_EQ(restore_autoninja_backup(B.native(), r().native(), kRev, pin,
                                     "RESTORE-AUTONINJA-BACKUP:" + kRev + ":0000000000000000")
                .error(),
            "Chromium autoninja 恢复确认值与当前备份或目标不一致");
  // An empty root shows that not even the lock file was made before the refusal.
  EXPECT_TRUE(fs::is_empty(r()));
  // This file stays in the backup root and blocks every later run, so the case has to come last.
  write_file(B / ".dovevid-autoninja-backup-intent.partial", "{");
  EXPECT_EQ(run().error(), "Chromium autoninja 外部备份存在未收敛意图，拒绝生成审计报告");
  EXPECT_TRUE(fs::is_empty(r()));
}

TEST_F(RestoreExecution, AuditNameTable) {
  lay_out("");
  // The root is filled by a real run, so the audit is tried on what the restore itself produces.
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  const std::string digest = done->restore_completion_receipt_sha256;
  // Each call reads the root afresh against the same pinned digest, so a planted entry alone
  // decides between success and refusal.
  auto audit = [&] { return audit_backup_restores(r().native(), kRev, digest); };
  ASSERT_TRUE(audit()) << audit().error();
  EXPECT_EQ(audit()->failed_tree_count, 0u);
  const std::string failed = std::string(kRestoreFailedPrefix);
  struct Planted {
    std::string name;
    bool folder;
    const char* message;
  };
  // One entry is planted at a time. Failed trees need 32 lower-case hex characters and must be
  // folders, hence the well-named file in the fourth row. A name that starts like a managed one
  // but fits no known kind gets another message than a foreign name such as "notes".
  const Planted planted[] = {
      {failed + std::string(31, 'a'), true, "Chromium autoninja 恢复审计失败树身份不安全"},
      {failed + std::string(33, 'a'), true, "Chromium autoninja 恢复审计失败树身份不安全"},
      {failed + std::string(32, 'A'), true, "Chromium autoninja 恢复审计失败树身份不安全"},
      {failed + std::string(32, 'a'), false, "Chromium autoninja 恢复审计失败树身份不安全"},
      {intent.partial_name, true, "Chromium autoninja 恢复审计要求唯一完成目标和唯一完成收据"},
      {intent.receipt_partial_name, false, "Chromium autoninja 恢复审计目标身份不安全"},
      {".dovevid-autoninja-restore", false, "Chromium autoninja 恢复审计根包含未认领管理项"},
      {".dovevid-autoninja-restore.x", false, "Chromium autoninja 恢复审计根包含未认领管理项"},
      {std::string(kRestoreIntentName), false, "Chromium autoninja 恢复审计发现未收敛意图"},
      {"notes", true, "Chromium autoninja 恢复审计根包含未受控条目"},
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    if (p.folder)
      fs::create_directory(r() / p.name);
    else
      write_file(r() / p.name, "{}");
    EXPECT_EQ(audit().error(), p.message);
    // A plain remove is enough, as the planted folders are empty, and it leaves the next row a
    // root the audit accepts.
    fs::remove(r() / p.name);
  }
  for (int i = 0; i < 8; ++i) fs::create_directory(r() / (failed + std::string(31, 'a') + char('0' + i)));
  // Eight failed trees are still accepted and counted; the ninth, created next, goes over the
  // limit.
  EXPECT_EQ(audit()->failed_tree_count, 8u);
  fs::create_directory(r() / (failed + std::string(32, 'b')));
  EXPECT_EQ(audit().error(), "Chromium autoninja 恢复审计失败树超过策略上限");

  // A receipt with 15 hex digits after the confirmation's second colon, pinned by its own digest.
  lay_out("LT");
  auto receipt = new_restore_completion_receipt(intent);
  receipt.confirmation.pop_back();
  ASSERT_TRUE(write_backup_restore_completion_receipt(r(), intent, receipt));
  // Hashing the receipt after it was written makes the digest check pass, which leaves the
  // shortened confirmation as the reason for the refusal.
  const std::string short_digest = *hash_gn_generated_file(r() / intent.receipt_name, 1, 4096);
  EXPECT_EQ(audit_backup_restores(r().native(), kRev, short_digest).error(), "Chromium autoninja 恢复审计完成收据语义无效");
}

// A finished restore root made by hand from the backup above, and the import intent of its archive.
class RestoredArchive : public RestoreRootStates {
 protected:
  void SetUp() override {
    RestoreRootStates::SetUp();
    lay_out("LTR");
    import = new_restore_archive_import_intent(intent.source.archive, intent.source.source_completion_receipt_sha256,
                                               *hash_gn_generated_file(r() / intent.receipt_name, 1, 4096),
                                               "IMPORT-RESTORED-AUTONINJA-ARCHIVE:" + kRev + ":0123456789ABCDEF");
    fs::create_directories(out());
  }
  fs::path out() { return root() / "w" / "src" / "out"; }
  ChromiumAutoninjaRestoreArchiveImportIntent import;
};

TEST_F(RestoredArchive, IntentRecordAndConfirmation) {
  // The target is named after the build receipt's digest and the partial tree after the restore
  // completion receipt's, so two restores of one archive share the target name but not the partial
  // name.
  EXPECT_EQ(import.target_name, ".dovevid-autoninja-archive-" + kRev + "-" + import.archive.build_receipt_sha256.substr(0, 16));
  EXPECT_EQ(import.partial_name,
            ".dovevid-autoninja-restore-archive-import-partial-" + kRev + "-" + import.restore_completion_receipt_sha256.substr(0, 16));
  const std::string text = *serialize_record(import);
  std::size_t at = 0;
  for (const char* key : {"formatVersion", "policyRevision", "expectedRevision", "inputTreeSha256", "outputTreeSha256",
                          "buildReceiptSha256", "finalizationReceiptSha256", "sourceCompletionReceiptSha256",
                          "restoreCompletionReceiptSha256", "archiveEntryCount", "archiveBytes", "confirmation",
                          "targetName", "partialName", "privateInputsOmitted"}) {
    // Each search starts after the previous match, so the loop passes only if the keys stand in
    // this order. The newline and two spaces in front limit it to keys at the top level.
    const std::size_t next = text.find("\n  \"" + std::string(key) + "\": ", at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next + 1;
  }
  ASSERT_TRUE(write_restore_archive_import_intent(out(), import));
  EXPECT_TRUE(restore_archive_import_intent_eq(*read_restore_archive_import_intent(out() / std::string(kImportIntentName)), import));
  EXPECT_EQ(write_restore_archive_import_intent(out(), import).error(), "Chromium GN 记录目标已存在，拒绝覆盖");
  std::string other = text;
  // 13 is the length of "partialName" with its quotes. The changed key is unknown and the expected
  // one is now missing.
  other.replace(other.find("\"partialName\""), 13, "\"partialNames\"");
  EXPECT_EQ(parse_restore_archive_import_intent(other).error(), "Chromium GN 记录 JSON 无效");

  const fs::path w = root() / "w", src = w / "src";
  auto value = [&](const fs::path& a, const fs::path& b, const fs::path& c) {
    return restore_import_confirmation_value(a, b, c, import.archive, import.source_completion_receipt_sha256,
                                             import.restore_completion_receipt_sha256);
  };
  const std::string v = *value(w, src, r());
  EXPECT_TRUE(v.starts_with("IMPORT-RESTORED-AUTONINJA-ARCHIVE:" + kRev + ":"));
  // A trailing slash, "/./" or a double slash still names the same folder and must give the same
  // value.
  EXPECT_EQ(*value(w.native() + "/", src.native() + "/./", r().native() + "//"), v);
  // `r` exists already, so this needs a file system that tells upper case from lower case.
  fs::create_directory(root() / "R");
  EXPECT_NE(*value(w, src, root() / "R"), v);
  EXPECT_EQ(value(w, src, root() / "gone").error(), "Chromium autoninja 回灌确认值无法绑定目录身份");
}

TEST_F(RestoredArchive, RestoreSourceTable) {
  auto verified = verify_restored_archive_source(r(), import);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->target, r() / intent.target_name);
  // The three entries are the lock, the target and its receipt.
  EXPECT_EQ(verified->listing.size(), 3u);
  const std::string failed = std::string(kRestoreFailedPrefix);
  struct Row {
    std::string name;
    bool folder;
    const char* message;
  };
  // A source for an import must be fully settled: leftovers that a restore could still recover
  // from are refused here just like foreign files. For failed trees both the form of the name and
  // being a folder count.
  const Row rows[] = {
      {intent.receipt_partial_name, false, "Chromium autoninja 回灌恢复源包含未受控条目"},
      {std::string(kRestoreIntentName), false, "Chromium autoninja 回灌恢复源包含未受控条目"},
      {intent.partial_name, true, "Chromium autoninja 回灌恢复源包含未受控条目"},
      {failed + std::string(32, 'A'), true, "Chromium autoninja 回灌恢复失败树身份不安全"},
      {failed + std::string(32, 'a'), false, "Chromium autoninja 回灌恢复失败树身份不安全"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.folder)
      fs::create_directory(r() / row.name);
    else
      write_file(r() / row.name, "{}");
    EXPECT_EQ(verify_restored_archive_source(r(), import).error(), row.message);
    fs::remove(r() / row.name);
  }
  for (int i = 0; i < 8; ++i) fs::create_directory(r() / (failed + std::string(31, 'a') + char('0' + i)));
  // The three settled entries plus eight failed trees make 11; failed trees are tolerated up to
  // that number.
  EXPECT_EQ(verify_restored_archive_source(r(), import)->listing.size(), 11u);
  fs::create_directory(r() / (failed + std::string(32, 'b')));
  EXPECT_EQ(verify_restored_archive_source(r(), import).error(), "Chromium autoninja 回灌恢复失败树超过上限");
  // Without the lock file the source counts as incomplete, although target and receipt are both
  // good.
  lay_out("TR");
  EXPECT_EQ(verify_restored_archive_source(r(), import).error(), "Chromium autoninja 回灌恢复源成员不完整");
  lay_out("LTR");
  const fs::path receipt = r() / intent.receipt_name;
  // A space after the closing brace leaves the JSON's meaning as it was but changes the bytes, so
  // the pinned digest no longer fits.
  write_file(receipt, read_all(receipt) + " ");
  EXPECT_EQ(verify_restored_archive_source(r(), import).error(), "Chromium autoninja 回灌恢复完成收据发生漂移");
}

TEST_F(RestoredArchive, HeldRestoreSourceIsTheFolderHeld) {
  auto held = HeldRoot::open(r(), "held");
  ASSERT_TRUE(held) << held.error();
  auto fd = held->open_directory(intent.target_name, "held");
  ASSERT_TRUE(fd) << fd.error();
  auto verified = verify_restored_archive_source_at(*held, fd->get(), import);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->target, r() / intent.target_name);
  // An identical copy put in place under the name passes a check by path, but it is not the folder the copy
  // reads through its descriptor.
  const fs::path target = r() / intent.target_name, aside = root() / "aside";
  // The open descriptor follows the folder to its new name, so from here on it and the path mean
  // two different folders.
  fs::rename(target, aside);
  fs::copy(aside, target, fs::copy_options::recursive);
  EXPECT_TRUE(verify_restored_archive_source(r(), import));
  EXPECT_EQ(verify_restored_archive_source_at(*held, fd->get(), import).error(),
            "Chromium autoninja 回灌预检要求现有、本地、普通恢复根");
}

TEST_F(RestoredArchive, PartialTreeCopyAndIsolation) {
  const fs::path partial_tree = out() / import.partial_name;
  const fs::path source = r() / intent.target_name;
  // With no partial tree there is nothing to move aside: the call succeeds and returns false.
  EXPECT_FALSE(*isolate_backfill_partial_tree(out(), partial_tree, import));
  ASSERT_TRUE(create_backfill_partial_tree(source, partial_tree, import));
  // Unlike a restore, the import leaves the backup's completion receipt out of its copy.
  EXPECT_FALSE(fs::exists(partial_tree / std::string(kBackupCompletionReceiptName)));
  EXPECT_EQ(create_backfill_partial_tree(source, partial_tree, import).error(), "Chromium autoninja 回灌部分树目标不安全");
  // One extra staging file is enough to make the tree fail verification; once it is removed, the
  // same tree passes again.
  write_file(partial_tree / "finalization-receipt.partial", "{");
  EXPECT_FALSE(verify_backfill_partial_tree(partial_tree, import));
  fs::remove(partial_tree / "finalization-receipt.partial");
  EXPECT_TRUE(verify_backfill_partial_tree(partial_tree, import));

  auto renamed = import;
  // The path on disk no longer matches the name in the intent, so the tree is not accepted as this
  // import's and is not moved.
  renamed.partial_name += "x";
  EXPECT_EQ(isolate_backfill_partial_tree(out(), partial_tree, renamed).error(), "Chromium autoninja 回灌部分树身份不安全");
  // A link inside the tree blocks the move too, even though it points to a file in the same
  // folder.
  fs::create_symlink("chrome.exe", partial_tree / "built" / "link");
  EXPECT_EQ(isolate_backfill_partial_tree(out(), partial_tree, import).error(),
            "Chromium autoninja 回灌部分树包含重解析点或条目超限");
  fs::remove(partial_tree / "built" / "link");
  const std::string failed = std::string(kImportFailedPrefix);
  // Seven failed trees leave one free place. The first isolation takes it, and the second finds
  // eight and is refused.
  for (int i = 0; i < 7; ++i) fs::create_directory(out() / (failed + std::string(31, 'c') + char('0' + i)));
  EXPECT_TRUE(*isolate_backfill_partial_tree(out(), partial_tree, import));
  EXPECT_FALSE(fs::exists(partial_tree));
  ASSERT_TRUE(create_backfill_partial_tree(source, partial_tree, import));
  EXPECT_EQ(isolate_backfill_partial_tree(out(), partial_tree, import).error(), "Chromium autoninja 回灌失败树已达保留上限");
  // After the refusal the partial tree is still under its own name; nothing was deleted to make
  // room.
  EXPECT_TRUE(fs::exists(partial_tree));
}


// A folder swapped in between the checks and the copy (after the intent's commit): the target root replaced by a
// link to a decoy or by a new folder under the same name, the source backup folder replaced by a link to a
// tampered copy. The run stops, nothing lands in the decoy, and the copy reads only the folder that was checked.
TEST_F(RestoreExecution, SwappedFoldersDoNotRedirectTheCopy) {
  const fs::path moved = root() / "r.moved", decoy = root() / "decoy";
  auto after_intent = [&](std::function<void()> swap) {
    // The swap must happen once only, while the hook could be called again for a later record. The
    // flag is shared, so copies of the `std::function` see the same value.
    auto fired = std::make_shared<bool>(false);
    g_after_record_commit = [fired, swap] {
      if (*fired) return;
      *fired = true;
      swap();
    };
  };
  // The first round puts a link to the decoy in place of the root, the second a real empty folder,
  // which a check for links alone would let through.
  for (bool as_link : {true, false}) {
    SCOPED_TRACE(as_link);
    lay_out("L");
    fs::create_directories(decoy);
    after_intent([&] {
      fs::rename(r(), moved);
      if (as_link)
        fs::create_directory_symlink(decoy, r());
      else
        fs::create_directory(r());
    });
    EXPECT_FALSE(run());
    // The hook refers to local variables of this test and is global, so it must be cleared before
    // they go out of scope or another run starts.
    g_after_record_commit = nullptr;
    EXPECT_TRUE(fs::is_empty(decoy));
    if (!as_link) EXPECT_TRUE(fs::is_empty(r()));
    // The intent had been committed before the swap and stays in the folder that was moved, but no
    // partial tree is left there.
    EXPECT_FALSE(fs::exists(moved / intent.partial_name));
    EXPECT_TRUE(fs::exists(moved / std::string(kRestoreIntentName)));
    // If the root is now a link, this removes the link and not the decoy behind it. The real
    // folder can then go back to its place.
    fs::remove_all(r());
    fs::rename(moved, r());
    fs::remove_all(decoy);
  }

  lay_out("L");
  const fs::path tampered = root() / "tampered";
  fs::copy(backup, tampered, fs::copy_options::recursive);
  // The planted file tells the tampered copy from the real backup, so its absence from the target
  // shows which folder was read.
  write_file(tampered / "gn-input" / "planted", "x");
  after_intent([&] {
    fs::rename(backup, root() / "backup.moved");
    fs::create_directory_symlink(tampered, backup);
  });
  EXPECT_FALSE(run());
  g_after_record_commit = nullptr;
  // The copy and every check of it read the backup folder that was held: the target is a copy of that folder,
  // and the run refused only because the backup root no longer is the folder it held.
  EXPECT_TRUE(fs::exists(r() / intent.target_name / "gn-input" / "toolchain.txt"));
  EXPECT_FALSE(fs::exists(r() / intent.target_name / "gn-input" / "planted"));
  // The path is a link at this point, so only the link is deleted.
  fs::remove(backup);
  fs::rename(root() / "backup.moved", backup);
  // The next run, the folder back in place, reuses the restore.
  auto done = run();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->existing_completed_restore_reused);
}

// A root listed through the descriptor a stage holds: once the path names another folder the listing refuses
// instead of listing that folder, while the descriptor still reads the folder it holds; by path, a link in
// place of the root is refused.
TEST_F(RestoreRecordFiles, HeldRootIsListedThroughItsDescriptor) {
  const fs::path r = root() / "r", moved = root() / "r.moved";
  fs::create_directories(r / "a");
  auto held = HeldRoot::open(r, "unsafe");
  ASSERT_TRUE(held);
  EXPECT_EQ(*list_root_entries(ManagedRoot::Restore, *held), std::set<std::string>{"a"});
  // The held descriptor stays with the renamed folder; the new `r` made next is a different folder
  // under the old path.
  fs::rename(r, moved);
  fs::create_directories(r / "b");
  EXPECT_EQ(list_root_entries(ManagedRoot::Restore, *held).error(), "Chromium autoninja 恢复目标根目录不安全");
  // Reading through the descriptor still gives the old content, so the refusal above came from
  // comparing path and folder and not from a lost handle.
  EXPECT_EQ(*platform::list_directory_names_at(held->fd(), 8), std::vector<std::string>{"a"});
  EXPECT_EQ(*list_root_entries(ManagedRoot::Restore, r), std::set<std::string>{"b"});
  fs::remove_all(r);
  fs::create_directory_symlink(moved, r);
  EXPECT_EQ(list_root_entries(ManagedRoot::Restore, r).error(), "Chromium autoninja 恢复目标根目录不安全");
  // The same link is refused for a backup root as well, with the message of that kind of root.
  EXPECT_EQ(list_root_entries(ManagedRoot::Backup, r).error(), "Chromium autoninja 外部备份审计根目录不安全");
}

}  // namespace
}  // namespace dovevid::chromium_build
