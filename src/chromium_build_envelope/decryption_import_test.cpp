/*
 * Tests the option reader and the confirmation value of the combined decrypt-and-import, without
 * running a decryption or an import. The reader is driven by a table of argument lists whose exact
 * error texts also fix the order of its checks. The confirmation is compared with a text assembled
 * by hand, then with variants that each change one input. A sample identity shared by the
 * confirmation and listing tests supplies digests that differ from field to field, and the folders
 * to be bound are created under a temporary home.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "../../tests/support/test_env.hpp"
#include "base/digest.hpp"
#include "chromium_build_envelope/decryption_import.hpp"
#include "chromium_build_envelope/decryption_import_cli.hpp"

using namespace dovevid;
using namespace dovevid::chromium_build_envelope;
namespace fs = std::filesystem;

namespace {

// Case matters to the reader: a revision is 40 lower-case hex digits and a receipt pin 64
// upper-case ones, so both constants are valid as they stand.
const std::string kRev(40, 'a');
const std::string kPin(64, 'A');

// Each digest repeats a character of its own, B to F and then 1 to 3, so two fields exchanged in
// the hashed text would change the result. The counts differ for the same reason: 7 and 1000 for
// the archive, 8 and 1300 for the restore.
DecryptionImportIdentity sample_identity() {
  DecryptionImportIdentity id;
  id.source_app_version = "11.0.28";
  id.source.archive = {kRev, std::string(64, 'B'), std::string(64, 'C'), std::string(64, 'D'), std::string(64, 'E'), 7,
                       1000};
  id.source.source_completion_receipt_sha256 = std::string(64, 'F');
  id.source.restore_entry_count = 8;
  id.source.restore_bytes = 1300;
  id.transfer_completion_receipt_sha256 = std::string(64, '1');
  id.envelope_completion_receipt_sha256 = std::string(64, '2');
  id.manifest_sha256 = std::string(64, '3');
  id.decryption_confirmation = "DECRYPT-TRANSFERRED-AUTONINJA-BACKUP:" + kRev + ":0123456789ABCDEF";
  return id;
}

}  // namespace

// The table checks acceptance and error texts; the single read after it checks that each value
// lands in the right field.
TEST(DecryptionImportOptions, ReaderTable) {
  // The accepted shape is the prefix, the revision given in --expected-revision, and 16 upper-case
  // hex digits. The digits here are made up and still pass, because the reader checks the form and
  // leaves the value to the preflight comparison.
  const std::string confirmation = "DECRYPT-AND-IMPORT-TRANSFERRED-AUTONINJA-BACKUP:" + kRev + ":0123456789ABCDEF";
  // Holds the options that all three modes need. The password flag is left out on purpose, so that
  // a row can add it, double it or do without it.
  const std::vector<std::string> roots{"--envelope-root", "/e", "--transfer-root", "/t", "--backup-root", "/b",
                                       "--expected-revision", kRev,
                                       "--expected-transfer-completion-receipt-sha256", kPin,
                                       "--expected-envelope-completion-receipt-sha256", kPin};
  // Both lists are taken by value, so roots stays whole for the next row. The order of the
  // arguments is kept, which lets one row put the flags before the roots.
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  using M = DecryptionImportMode;
  // The name goes into every assertion message, since one loop serves all rows and a bare failure
  // would not tell which row it was.
  struct Case {
    const char* name;
    M mode;
    std::vector<std::string> arguments;
    std::string message;  // empty: read
  };
  // Rows with several defects fix the precedence. Options foreign to the mode, repeats and
  // malformed values are reported while the list is read, so an upper-case revision is named
  // although the password flag is missing too. After reading come the password flag, the revision,
  // the confirmation, the three roots, the transfer pin and the envelope pin, in that order. The
  // form of a confirmation is judged in this second part, as it depends on the revision, which may
  // stand later in the list.
  const std::vector<Case> cases = {
      {"preflight", M::Preflight, with(roots, {"--password-stdin", "--require-ready"}), ""},
      {"preflight, flags first", M::Preflight, with({"--require-ready", "--password-stdin"}, roots), ""},
      {"audit", M::Audit, with(roots, {"--password-stdin", "--output", "-"}), ""},
      {"execution", M::Execution, with(roots, {"--password-stdin", "--confirmation", confirmation}), ""},
      {"require-ready twice", M::Preflight, with(roots, {"--require-ready", "--require-ready"}),
       "参数 --require-ready 不能重复"},
      {"password flag twice", M::Audit, with(roots, {"--password-stdin", "--password-stdin"}),
       "参数 --password-stdin 不能重复"},
      {"require-ready in execution", M::Execution, {"--require-ready"},
       "当前 Chromium 转移解密导入命令不接受 --require-ready"},
      {"require-ready in audit, before a bad value", M::Audit, {"--require-ready", "--backup-root"},
       "当前 Chromium 转移解密导入命令不接受 --require-ready"},
      {"confirmation once in audit", M::Audit, {"--confirmation", confirmation},
       "参数 --confirmation 不能重复或不适用于当前命令"},
      {"confirmation once in preflight", M::Preflight, {"--confirmation", confirmation},
       "参数 --confirmation 不能重复或不适用于当前命令"},
      {"confirmation twice", M::Execution, {"--confirmation", confirmation, "--confirmation", confirmation},
       "参数 --confirmation 不能重复或不适用于当前命令"},
      {"root twice", M::Preflight, {"--backup-root", "/b", "--backup-root", "/b"},
       "参数 --backup-root 不能重复或不适用于当前命令"},
      {"unknown last", M::Preflight, {"--restore-root"}, "参数 --restore-root 缺少值"},
      {"unknown with value", M::Preflight, {"--restore-root", "/r"}, "不支持的参数：--restore-root"},
      {"root followed by option", M::Preflight, {"--backup-root", "--transfer-root", "/t"},
       "参数 --backup-root 的值不能为空"},
      {"empty value", M::Preflight, {"--backup-root", ""}, "参数 --backup-root 的值不能为空"},
      {"single dash is a value", M::Audit, with(roots, {"--password-stdin", "--output", "-"}), ""},
      {"upper revision", M::Audit, {"--expected-revision", std::string(40, 'A')},
       "参数 --expected-revision 必须是 40 位小写十六进制 Git revision"},
      {"41 revision", M::Audit, {"--expected-revision", std::string(41, 'a')},
       "参数 --expected-revision 必须是 40 位小写十六进制 Git revision"},
      {"lower envelope pin", M::Audit, {"--expected-envelope-completion-receipt-sha256", std::string(64, 'a')},
       "参数 --expected-envelope-completion-receipt-sha256 必须是 64 位大写十六进制"},
      {"63 transfer pin", M::Audit, {"--expected-transfer-completion-receipt-sha256", std::string(63, 'A')},
       "参数 --expected-transfer-completion-receipt-sha256 必须是 64 位大写十六进制"},
      {"no password flag first", M::Preflight, {}, "Chromium autoninja 转移解密导入必须显式指定 --password-stdin"},
      {"no password flag, roots given", M::Execution, roots,
       "Chromium autoninja 转移解密导入必须显式指定 --password-stdin"},
      {"no revision", M::Execution, {"--password-stdin"}, "Chromium autoninja 转移解密导入必须显式指定 --expected-revision"},
      {"no confirmation", M::Execution, {"--password-stdin", "--expected-revision", kRev},
       "Chromium autoninja 转移解密导入执行必须显式指定 --confirmation"},
      {"decryption prefix", M::Execution,
       {"--password-stdin", "--expected-revision", kRev, "--confirmation",
        "DECRYPT-TRANSFERRED-AUTONINJA-BACKUP:" + kRev + ":0123456789ABCDEF"},
       "参数 --confirmation 必须与转移解密导入预检返回的确认值格式一致"},
      {"confirmation of 17", M::Execution,
       {"--password-stdin", "--expected-revision", kRev, "--confirmation", confirmation + "0"},
       "参数 --confirmation 必须与转移解密导入预检返回的确认值格式一致"},
      {"confirmation of another revision", M::Execution,
       {"--password-stdin", "--expected-revision", std::string(40, 'b'), "--confirmation", confirmation},
       "参数 --confirmation 必须与转移解密导入预检返回的确认值格式一致"},
      {"confirmation lower", M::Execution,
       {"--password-stdin", "--expected-revision", kRev, "--confirmation",
        confirmation.substr(0, confirmation.size() - 1) + "f"},
       "参数 --confirmation 必须与转移解密导入预检返回的确认值格式一致"},
      {"preflight without confirmation reaches the roots", M::Preflight, {"--password-stdin", "--expected-revision", kRev},
       "Chromium autoninja 转移解密导入必须显式指定 --envelope-root"},
      {"roots in order", M::Audit,
       {"--password-stdin", "--expected-revision", kRev, "--envelope-root", "/e", "--backup-root", "/b"},
       "Chromium autoninja 转移解密导入必须显式指定 --transfer-root"},
      {"backup root", M::Audit,
       {"--password-stdin", "--expected-revision", kRev, "--envelope-root", "/e", "--transfer-root", "/t"},
       "Chromium autoninja 转移解密导入必须显式指定 --backup-root"},
      {"transfer pin before envelope pin", M::Audit,
       {"--password-stdin", "--expected-revision", kRev, "--envelope-root", "/e", "--transfer-root", "/t",
        "--backup-root", "/b"},
       "Chromium autoninja 转移解密导入必须显式指定 --expected-transfer-completion-receipt-sha256"},
      {"envelope pin", M::Audit,
       {"--password-stdin", "--expected-revision", kRev, "--envelope-root", "/e", "--transfer-root", "/t",
        "--backup-root", "/b", "--expected-transfer-completion-receipt-sha256", kPin},
       "Chromium autoninja 转移解密导入必须显式指定 --expected-envelope-completion-receipt-sha256"},
  };
  for (const auto& c : cases) {
    // The reader receives the whole argument vector, so two elements stand for the program and the
    // switch. Without them the first two options of a row would be skipped.
    std::vector<std::string> arguments{"dovevid", "--switch"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    auto r = parse_cli_chromium_autoninja_backup_transfer_decryption_import(arguments, c.mode);
    if (c.message.empty()) {
      // The error is read only when parsing failed, because a good result holds none.
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      // ASSERT rather than EXPECT: the next line needs a failed result to read the error from, so
      // the test must stop if parsing succeeded.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.message) << c.name;
    }
  }
  auto read = parse_cli_chromium_autoninja_backup_transfer_decryption_import(
      with(std::vector<std::string>{"dovevid", "--switch"}, with(roots, {"--password-stdin", "--confirmation", confirmation})),
      M::Execution);
  // Stops here on failure, as the lines below look into the result. The last two checks show what
  // options left out turn into: no output path, and require_ready false.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->envelope_root, "/e");
  EXPECT_EQ(read->transfer_root, "/t");
  EXPECT_EQ(read->backup_root, "/b");
  EXPECT_EQ(read->confirmation, confirmation);
  EXPECT_FALSE(read->output);
  EXPECT_FALSE(read->require_ready);
}

// Guards the exact text behind the confirmation. If a line of it moved, vanished or changed its
// form, values already handed out by a preflight would no longer be accepted.
TEST(DecryptionImportConfirmation, BindsTheThreeRootsAndEveryLine) {
  dovevid::testing::TempHome home;
  const fs::path e = home.root() / "Envelope", t = home.root() / "transfer", b = home.root() / "backups";
  // The folders must exist before the value is computed, since it binds real paths; the loop at
  // the end shows the failure for a missing one.
  for (const auto& p : {e, t, b}) fs::create_directories(p);
  const DecryptionImportIdentity id = sample_identity();
  const std::string listing(64, '9');
  const std::string value = *decryption_import_confirmation_value(e, t, b, id, listing);

  // The value against its text written out line by line: prefix, pins, counts, digests, the roots' real paths.
  const auto real = [](const fs::path& p) { return fs::canonical(p).string(); };
  const auto& a = id.source.archive;
  // The counts are spelled as literals to pin their form: plain decimal, one to a line, archive
  // entries and bytes before restore entries and bytes. Every line ends in a newline, the last one
  // included.
  const std::string text = std::string(kDecryptionImportConfirmationPrefix) + "\n" + a.expected_revision + "\n" +
                           a.input_tree_sha256 + "\n" + a.output_tree_sha256 + "\n" + a.build_receipt_sha256 + "\n" +
                           a.finalization_receipt_sha256 + "\n" + id.source.source_completion_receipt_sha256 + "\n" +
                           id.transfer_completion_receipt_sha256 + "\n" + id.envelope_completion_receipt_sha256 + "\n" +
                           "7\n1000\n8\n1300\n" + id.manifest_sha256 + "\n" + id.decryption_confirmation + "\n" +
                           listing + "\n" + real(e) + "\n" + real(t) + "\n" + real(b) + "\n";
  // Only the first 16 of the digest's 64 hex digits go into the value, after the prefix and the
  // revision.
  EXPECT_EQ(value, "DECRYPT-AND-IMPORT-TRANSFERRED-AUTONINJA-BACKUP:" + kRev + ":" + sha256_upper_hex(text).substr(0, 16));

  // Other spellings of the same folders give the same value; another folder or any changed line another.
  EXPECT_EQ(*decryption_import_confirmation_value(e.native() + "/", t.native() + "/./", b.native() + "//", id, listing),
            value);
  // Cutting off the 16 digits leaves prefix, revision and the last colon. The variants below must
  // keep this part, as none of them touches the revision.
  const std::string prefix = value.substr(0, value.size() - 16);
  std::vector<std::string> others;
  // Envelope and transfer are exchanged here. The same three folders are named, so a different
  // value shows that the role of each root is bound and not just the set of paths.
  others.push_back(*decryption_import_confirmation_value(t, e, b, id, listing));
  others.push_back(*decryption_import_confirmation_value(e, t, b, id, std::string(64, '8')));
  // Works on a fresh copy each time, so a variant differs from id in one field and a field missing
  // from the hashed text shows up as an equal value.
  auto changed = [&](auto&& mutate) {
    DecryptionImportIdentity other = id;
    mutate(other);
    others.push_back(*decryption_import_confirmation_value(e, t, b, other, listing));
  };
  // None of the places overwritten with '0' holds a '0' in the sample: the digests repeat B, E, F,
  // 1, 2 or 3 and the decryption confirmation ends in F. Every assignment is therefore a real
  // change.
  changed([](auto& o) { o.source.archive.input_tree_sha256[63] = '0'; });
  changed([](auto& o) { o.source.archive.finalization_receipt_sha256[0] = '0'; });
  changed([](auto& o) { o.source.source_completion_receipt_sha256[5] = '0'; });
  changed([](auto& o) { o.transfer_completion_receipt_sha256[5] = '0'; });
  changed([](auto& o) { o.envelope_completion_receipt_sha256[5] = '0'; });
  changed([](auto& o) { ++o.source.archive.archive_entry_count; });
  changed([](auto& o) { ++o.source.archive.archive_bytes; });
  changed([](auto& o) { ++o.source.restore_entry_count; });
  changed([](auto& o) { ++o.source.restore_bytes; });
  changed([](auto& o) { o.manifest_sha256[5] = '0'; });
  changed([](auto& o) { o.decryption_confirmation.back() = '0'; });
  for (const auto& other : others) {
    EXPECT_NE(other, value);
    EXPECT_TRUE(other.starts_with(prefix)) << other;
  }
  // The application version that wrote the envelope is reported, not bound.
  DecryptionImportIdentity newer = id;
  newer.source_app_version = "11.0.29";
  EXPECT_EQ(*decryption_import_confirmation_value(e, t, b, newer, listing), value);

  // One root is missing in each round while the other two exist. The message is the same for all
  // three and does not tell which root failed.
  for (const auto& [envelope, transfer, backup] :
       {std::tuple{home.root() / "missing", t, b}, std::tuple{e, home.root() / "missing", b},
        std::tuple{e, t, home.root() / "missing"}}) {
    auto r = decryption_import_confirmation_value(envelope, transfer, backup, id, listing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Chromium 转移解密导入确认值无法绑定目录身份");
  }
}

// The digest of the backup root's listing goes into the confirmation. If the import's own files
// counted in it, a run resumed after an interrupted import would see another listing and its
// confirmation would no longer hold.
TEST(DecryptionImportConfirmation, BackupListingLeavesOutTheImportsOwnNames) {
  const DecryptionImportIdentity id = sample_identity();
  const auto intent = expected_import_intent(id);
  // The 16 characters at the end come from different receipts: the source name takes them from the
  // source completion receipt, the F digest, and the target name from the finalization receipt,
  // the E digest.
  EXPECT_EQ(intent.source_name, ".dovevid-autoninja-transfer-" + kRev + "-" + std::string(16, 'F'));
  EXPECT_EQ(intent.target_name, ".dovevid-autoninja-backup-" + kRev + "-" + std::string(16, 'E'));
  EXPECT_EQ(intent.partial_name, intent.target_name + ".partial");
  // The identity carries the decryption confirmation only, and that value must not slip into the
  // import intent.
  EXPECT_TRUE(intent.confirmation.empty());
  // A backup name of another revision stays in the listing throughout, so the comparisons do not
  // start from an empty set.
  const std::set<std::string> base{".dovevid-autoninja-backup-" + std::string(40, 'b') + "-" + std::string(16, 'C')};
  const std::string digest = decryption_import_backup_listing_digest(base, id);
  // These are the lock, the intent and its staging name, the target, its partial tree and a failed
  // tree. The short ending 0123 shows that a failed tree is left out here without a full 32-digit
  // suffix.
  for (const std::string& own :
       {std::string(".dovevid-autoninja-backup.lock"), std::string(".dovevid-autoninja-backup-intent.json"),
        std::string(".dovevid-autoninja-backup-intent.partial"), intent.target_name, intent.partial_name,
        std::string(".dovevid-autoninja-backup-failed-0123")}) {
    auto listing = base;
    listing.insert(own);
    EXPECT_EQ(decryption_import_backup_listing_digest(listing, id), digest) << own;
  }
  // Near misses must count as foreign: the target name with one more character, and the bare stem
  // that the import's names share. A match on the stem alone would hide such entries from the
  // confirmation.
  for (const std::string& foreign : {std::string("photos"), intent.target_name + "x", std::string(".dovevid-autoninja-backup")}) {
    auto listing = base;
    listing.insert(foreign);
    EXPECT_NE(decryption_import_backup_listing_digest(listing, id), digest) << foreign;
  }
}
