/*
 * Builds small target roots on disk and checks how they are listed, classified, inventoried and
 * given their receipt, and which message each refusal carries. One sample intent supplies the
 * entry names, counts and pins for most tests, so the files they write and the intent they pass
 * must come from the same object. Classification gets the listing taken just before it, while the
 * inventory and the receipt commit work from paths. The last two tests cover the confirmation
 * value, which depends on both roots and the free space, and the re-check of the source envelope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/support/test_env.hpp"
#include "base/digest.hpp"
#include "chromium_build/transfer_encryption.hpp"
#include "chromium_build/transfer_records.hpp"
#include "chromium_build_envelope/decryption_target.hpp"
#include "chromium_build_envelope/envelope_decryption_preflight.hpp"
#include "chromium_build_envelope/envelope_root.hpp"

using namespace dovevid;
using namespace dovevid::chromium_build_envelope;
namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

namespace {

// Forty characters long, which the length check on the confirmation value relies on. Header and
// confirmation both carry it.
const std::string kRevision(40, 'c');

// A valid decryption intent of a small transfer, whose transfer receipt digest is `receipt_sha256`.
DecryptionIntent sample_decryption_intent(std::string confirmation_tail = "0123456789ABCDEF") {
  // The three records have to agree with each other: the four entries below add up to 10 + 5 + 3 +
  // 2 = 20 payload bytes, and the two receipt entries repeat the header's digests of 'B' and 'C'.
  // Change one side and the other must follow.
  EnvelopeHeader h;
  h.app_version = "11.0.28";
  h.expected_revision = kRevision;
  h.input_tree_sha256 = h.output_tree_sha256 = h.build_receipt_sha256 = h.finalization_receipt_sha256 =
      std::string(64, 'A');
  h.source_completion_receipt_sha256 = std::string(64, 'B');
  h.transfer_completion_receipt_sha256 = std::string(64, 'C');
  h.manifest_sha256 = std::string(64, 'A');
  h.manifest_bytes = 400;
  h.encrypted_chunk_count = 1;
  h.payload_entry_count = 4;
  h.payload_bytes = 20;
  EnvelopeManifest m;
  m.entries = {{"backup/a", "file", 10, std::string(64, 'A')},
               {"backup/b", "file", 5, std::string(64, 'A')},
               {std::string(kBackupReceiptManifestPath), "file", 3, std::string(64, 'B')},
               {std::string(kManifestReceiptPath), "file", 2, std::string(64, 'C')}};
  m.payload_bytes = 20;
  EnvelopeCompletionReceipt r;
  r.encrypted_bytes = 999;
  r.envelope_sha256 = std::string(64, 'E');
  // Two calls with different tails give intents that differ in their confirmation, which the
  // mismatch test uses.
  auto i = derive_decryption_intent(h, m, r, std::string(64, 'D'),
                                    "DECRYPT-TRANSFERRED-AUTONINJA-BACKUP:" + kRevision + ":" + confirmation_tail);
  EXPECT_TRUE(i.has_value());
  EXPECT_TRUE(validate_decryption_intent(*i));
  return *i;
}

// A transfer completion receipt for `intent` in `path`; the intent is pinned to its digest.
void write_transfer_receipt(const fs::path& path, DecryptionIntent& intent) {
  // The digest covers the text with its final newline, exactly as written to disk. It is stored in
  // the caller's intent, so a copy taken before this call still pins the old digest and would not
  // match the file.
  auto receipt = chromium_build::new_transfer_completion_receipt(transfer_intent_for_decryption(intent, "TRANSFER"));
  const std::string text = *chromium_build::serialize_record(receipt) + "\n";
  write_file(path, text);
  intent.transfer_completion_receipt_sha256 = sha256_upper_hex(text);
}

// Creates the target folder on first use; later calls return the same path and leave its contents
// alone.
class TargetRoot : public dovevid::testing::IsolatedTest {
 protected:
  fs::path target() {
    fs::path t = root() / "target";
    fs::create_directories(t);
    return t;
  }
};

}  // namespace

TEST(DecryptionTarget, RequiredFreeBytesKeepsTheFloor) {
  // One tenth of 1073741824 is about 107 million, below the floor of 268435456, so the floor is
  // added: 1073741824 + 268435456 = 1342177280.
  EXPECT_EQ(*decryption_required_free_bytes(1073741824), 1342177280u);    // the 256 MiB floor applies
  // Here the tenth, 1073741824, is the larger margin and is added instead.
  EXPECT_EQ(*decryption_required_free_bytes(10737418240), 11811160064u);  // one tenth exceeds it
  // Only 100 more fits into 64 bits, so adding either margin would wrap; the result is an error,
  // not a small number.
  EXPECT_EQ(decryption_required_free_bytes(UINT64_MAX - 100).error(), "所需磁盘空间计算溢出");
}

TEST_F(TargetRoot, ClassificationTable) {
  const DecryptionIntent i = sample_decryption_intent();
  const std::string I(kDecryptionIntentName), S(kDecryptionIntentStaging), L(kDecryptionLockName);
  const std::string failed = std::string(kDecryptionFailedPrefix) + std::string(32, 'e');
  enum Kind { File, Dir };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Kind>> entries;
    bool capacity;
    std::optional<DecryptionTargetState> state;  // else `message`
    std::string message;
  };
  // Sets the recognised flag in every state it builds. The unrecognised case therefore uses a
  // default state, where even the lock that is present reads false.
  auto st = [](bool lock, bool intent, bool recoverable, bool ready, bool reusable, std::uint64_t failed_trees = 0) {
    return DecryptionTargetState{failed_trees, true, lock, intent, recoverable, ready, reusable};
  };
  const std::string conflict = "Chromium 转移解密预检部分树缺少匹配意图或与完成目标冲突";
  const std::string staged_alone = "Chromium 转移解密预检收据暂存缺少匹配意图";
  // Each row is a complete root. Space changes only readiness: the intent alone is recoverable
  // with or without it, but ready only with it. Leftovers need their intent: a partial tree or
  // staged receipt without one is refused, and so is a partial tree beside a target, even with the
  // intent there. A target needs a receipt, or an intent together with a staged receipt. The last
  // three rows use known names with the wrong kind of entry, which is refused by kind before the
  // combination matters.
  const std::vector<Case> cases = {
      {"empty", {}, true, st(false, false, false, false, false), ""},
      {"lock and a failed tree", {{L, File}, {failed, Dir}}, false, st(true, false, false, false, false, 1), ""},
      {"unrelated file", {{L, File}, {"notes.txt", File}}, true, DecryptionTargetState{}, ""},
      {"intent alone", {{I, File}}, true, st(false, true, true, true, false), ""},
      {"intent alone, no space", {{I, File}}, false, st(false, true, true, false, false), ""},
      {"intent staging alone", {{S, File}}, true, st(false, false, true, true, false), ""},
      {"intent and partial tree", {{I, File}, {i.partial_name, Dir}}, false, st(false, true, true, false, false), ""},
      {"partial tree without intent", {{i.partial_name, Dir}}, true, std::nullopt, conflict},
      {"partial tree beside target", {{I, File}, {i.partial_name, Dir}, {i.target_name, Dir}}, true, std::nullopt,
       conflict},
      {"staged receipt without intent", {{i.receipt_partial_name, File}}, true, std::nullopt, staged_alone},
      {"target alone", {{i.target_name, Dir}}, true, std::nullopt,
       "Chromium 转移解密预检已提交目标缺少可恢复意图或收据暂存"},
      {"target and intent, nothing staged", {{I, File}, {i.target_name, Dir}}, true, std::nullopt,
       "Chromium 转移解密预检已提交目标缺少可恢复意图或收据暂存"},
      {"receipt without target", {{i.receipt_name, File}}, true, std::nullopt,
       "Chromium 转移解密预检完成收据缺少对应目标"},
      {"receipt, target and partial", {{I, File}, {i.receipt_name, File}, {i.target_name, Dir}, {i.partial_name, Dir}},
       true, std::nullopt, conflict},
      {"receipt, target, staged, no intent",
       {{i.receipt_name, File}, {i.target_name, Dir}, {i.receipt_partial_name, File}}, true, std::nullopt,
       staged_alone},
      {"target as a file", {{i.target_name, File}}, true, std::nullopt, "Chromium 转移解密执行受控条目身份不安全"},
      {"intent as a folder", {{I, Dir}}, true, std::nullopt, "Chromium 转移解密执行受控条目身份不安全"},
      {"failed tree as a file", {{failed, File}}, true, std::nullopt, "Chromium 转移解密执行失败树身份不安全"},
  };
  // Serialised from the same intent that is passed to the classification, so a found intent counts
  // as this run's.
  const std::string intent_text = *serialize_record(i) + "\n";
  int n = 0;
  for (const auto& c : cases) {
    const fs::path t = root() / ("t" + std::to_string(n++));
    fs::create_directories(t);
    for (const auto& [name, kind] : c.entries) {
      // Only the intent file gets text that parses. The other files hold "x", since the outcomes
      // expected here follow from names and kinds.
      if (kind == Dir)
        fs::create_directories(t / name);
      else
        write_file(t / name, name == I ? intent_text : std::string("x"));
    }
    auto listing = list_decryption_target_entries(t);
    ASSERT_TRUE(listing) << c.name << ": " << listing.error();
    auto got = classify_decryption_target(t, *listing, i, c.capacity);
    // A row without a state expects a refusal. An unrecognised root is still a success, so it has
    // a state.
    if (c.state) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.state) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.message) << c.name;
    }
  }
}

TEST_F(TargetRoot, FoundIntentMustBeThisRunsAndFailedTreesAreBounded) {
  const DecryptionIntent i = sample_decryption_intent();
  const fs::path t = target();
  // This intent is valid by itself; only its confirmation tail differs. The refusal therefore
  // comes from the comparison with this run's intent.
  write_file(t / std::string(kDecryptionIntentName), *serialize_record(sample_decryption_intent("FEDCBA9876543210")) + "\n");
  EXPECT_EQ(classify_decryption_target(t, *list_decryption_target_entries(t), i, true).error(),
            "Chromium 转移解密预检发现不一致的未完成意图");
  // One that fails its own rules is refused with their message before any comparison.
  DecryptionIntent lower = i;
  // The default tail ends in 'F', so this changes nothing but the case of one digit. Serialising
  // still works; reading it back is what fails.
  lower.confirmation.back() = 'f';
  write_file(t / std::string(kDecryptionIntentName), *serialize_record(lower) + "\n");
  EXPECT_EQ(classify_decryption_target(t, *list_decryption_target_entries(t), i, true).error(),
            "Chromium 转移解密执行意图语义无效");
  fs::remove(t / std::string(kDecryptionIntentName));
  for (int k = 0; k < 8; ++k) {
    char tail[33];
    // Pads to 32 lowercase hex digits, so k = 7 gives 31 zeros and a 7; the buffer has one more
    // byte for the terminator.
    std::snprintf(tail, sizeof tail, "%032x", k);
    fs::create_directories(t / (std::string(kDecryptionFailedPrefix) + tail));
  }
  EXPECT_EQ(*inventory_decryption_target_root(t, i), 8u);
  // The ninth failed tree, one above the limit of eight that was just accepted.
  fs::create_directories(t / (std::string(kDecryptionFailedPrefix) + std::string(32, 'f')));
  EXPECT_EQ(inventory_decryption_target_root(t, i).error(), "Chromium 转移解密执行失败树超过保留");
  const fs::path u = root() / "upper";
  // The prefix alone makes this a failed tree, and its uppercase tail then makes it a bad one.
  // That is why the message differs from the one for an unknown entry below.
  fs::create_directories(u / (std::string(kDecryptionFailedPrefix) + std::string(32, 'F')));
  EXPECT_EQ(inventory_decryption_target_root(u, i).error(), "Chromium 转移解密执行失败树身份不安全");
  write_file(u / "other", "x");
  // With the bad tree gone, the stray file is the only thing left to refuse.
  fs::remove(u / (std::string(kDecryptionFailedPrefix) + std::string(32, 'F')));
  EXPECT_EQ(inventory_decryption_target_root(u, i).error(), "Chromium 转移解密执行目标根含未受控条目");
}

TEST_F(TargetRoot, ListingLimitsAndNames) {
  const fs::path t = target();
  // Names n0 to n511 fill the limit exactly; n512 is the 513th entry and tips it over.
  for (int k = 0; k < 512; ++k) write_file(t / ("n" + std::to_string(k)), "");
  EXPECT_EQ(list_decryption_target_entries(t)->size(), 512u);
  write_file(t / "n512", "");
  EXPECT_EQ(list_decryption_target_entries(t).error(), "Chromium 转移解密预检目标根条目超限或冲突");
  // Linux accepts these names but Windows does not: a device name, a trailing dot and a colon.
  // Each gets a fresh folder, so one name alone causes each refusal.
  for (const char* bad : {"CON", "trailing.", "a:b"}) {
    const fs::path b = root() / "bad";
    fs::create_directories(b);
    write_file(b / bad, "");
    EXPECT_EQ(list_decryption_target_entries(b).error(), "Chromium 转移解密预检目标根条目超限或冲突") << bad;
    fs::remove_all(b);
  }
  // The linked folder still holds 513 entries, yet the message is about the folder itself: the
  // link is refused before entries are counted.
  fs::create_directory_symlink(t, root() / "link");
  EXPECT_EQ(list_decryption_target_entries(root() / "link").error(), "Chromium 转移解密预检目标根目录不安全");
}

TEST_F(TargetRoot, TransferReceiptCheckedAndCommittedWithoutReplacing) {
  DecryptionIntent i = sample_decryption_intent();
  const fs::path t = target();
  const fs::path staging = t / i.receipt_partial_name, receipt = t / i.receipt_name;
  write_transfer_receipt(staging, i);
  auto checked = check_decrypted_transfer_receipt(staging, i);
  ASSERT_TRUE(checked) << checked.error();
  // The confirmation "TRANSFER" is read back from the receipt; the decryption intent has a
  // different one.
  EXPECT_EQ(checked->transfer_intent, transfer_intent_for_decryption(i, "TRANSFER"));
  EXPECT_EQ(checked->transfer_intent.source.restore_entry_count, i.transfer_entry_count);
  EXPECT_EQ(checked->transfer_intent.source.archive.archive_bytes, i.archive_bytes);

  // One space more: it still parses, but it is not the pinned receipt.
  const fs::path spaced = root() / "spaced.json";
  write_file(spaced, read_file(staging) + " ");
  EXPECT_EQ(check_decrypted_transfer_receipt(spaced, i).error(), "Chromium 转移解密执行的转移完成收据语义无效");
  DecryptionIntent other_counts = i;
  // The file and its pinned digest still match here. The refusal shows that the receipt's fields
  // are compared with the intent as well.
  other_counts.archive_bytes += 1;
  EXPECT_EQ(check_decrypted_transfer_receipt(staging, other_counts).error(),
            "Chromium 转移解密执行的转移完成收据语义无效");

  // Staging and receipt in different folders: refused before any rename.
  fs::create_directories(root() / "elsewhere");
  EXPECT_EQ(commit_decrypted_transfer_receipt(staging, root() / "elsewhere" / i.receipt_name, i).error(),
            "Chromium 转移解密执行完成收据提交现场不安全");
  EXPECT_TRUE(fs::exists(staging));

  auto committed = commit_decrypted_transfer_receipt(staging, receipt, i);
  ASSERT_TRUE(committed) << committed.error();
  // The commit returns the same transfer intent that the earlier check produced, and the staged
  // name is gone because it was renamed, not copied.
  EXPECT_EQ(*committed, checked->transfer_intent);
  EXPECT_FALSE(fs::exists(staging));
  const std::string kept = read_file(receipt);

  // A receipt already there is never replaced.
  write_file(staging, kept);
  // The staged bytes are valid and even equal to the committed ones, so the existing receipt name
  // is the sole reason to refuse. The staged file stays where it was.
  EXPECT_EQ(commit_decrypted_transfer_receipt(staging, receipt, i).error(),
            "Chromium 转移解密执行完成收据提交现场不安全");
  EXPECT_TRUE(fs::exists(staging));
  EXPECT_EQ(read_file(receipt), kept);
}

TEST_F(TargetRoot, ConfirmationBindsBothRootsAndTheSpace) {
  const fs::path envelope = root() / "envelope", a = root() / "a", b = root() / "b";
  fs::create_directories(envelope);
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directory_symlink(a, root() / "a-link");
  EnvelopeHeader h;
  h.expected_revision = kRevision;
  EnvelopeCompletionReceipt r;
  const std::string digest(64, 'D');
  const std::string value = *decryption_confirmation_value(envelope, a, h, r, digest, 100);
  // 37 characters of prefix with its colon, 40 of revision, another colon and a 16-character tail:
  // 37 + 40 + 1 + 16 = 94.
  EXPECT_EQ(value.size(), 94u);
  EXPECT_TRUE(value.starts_with("DECRYPT-TRANSFERRED-AUTONINJA-BACKUP:" + kRevision + ":"));
  EXPECT_EQ(*decryption_confirmation_value(envelope, a, h, r, digest, 100), value);
  // Roots are bound by their canonical key, so a "." component or a link to the same folder leaves
  // the value unchanged.
  EXPECT_EQ(*decryption_confirmation_value(envelope, root() / "." / "a", h, r, digest, 100), value);
  EXPECT_EQ(*decryption_confirmation_value(envelope, root() / "a-link", h, r, digest, 100), value);
  EXPECT_EQ(*canonical_root_key(root() / "a-link"), *canonical_root_key(a));
  // From here each call changes one input: target, envelope root, free space, then digest. Each
  // must change the value, or a confirmation could be reused for another run.
  EXPECT_NE(*decryption_confirmation_value(envelope, b, h, r, digest, 100), value);
  EXPECT_NE(*decryption_confirmation_value(b, a, h, r, digest, 100), value);
  EXPECT_NE(*decryption_confirmation_value(envelope, a, h, r, digest, 101), value);
  EXPECT_NE(*decryption_confirmation_value(envelope, a, h, r, std::string(64, 'E'), 100), value);
  EXPECT_EQ(decryption_confirmation_value(envelope, root() / "missing", h, r, digest, 100).error(),
            "Chromium 转移解密预检无法绑定目录身份");
}

TEST_F(TargetRoot, SourceEnvelopeUnchanged) {
  const fs::path envelope_root = root() / "envelope";
  fs::create_directories(envelope_root);
  write_file(envelope_root / "sealed", "ciphertext");
  AuthenticatedEnvelope a;
  a.envelope_path = envelope_root / "sealed";
  // The length of "ciphertext"; size and digest must both describe the file written above.
  a.receipt.encrypted_bytes = 10;
  a.receipt.envelope_sha256 = sha256_upper_hex("ciphertext");
  // Captured while "sealed" is the only entry, so a name added later counts as drift.
  a.envelope_root_listing = *chromium_build::list_envelope_root_entries(envelope_root);
  a.envelope_root_key = *canonical_root_key(envelope_root);
  EXPECT_TRUE(verify_source_envelope_unchanged(envelope_root, a));
  // Same length, different first letter: only the digest can reveal this.
  write_file(envelope_root / "sealed", "Ciphertext");
  EXPECT_EQ(verify_source_envelope_unchanged(envelope_root, a).error(), "Chromium 转移解密执行期间源封装发生漂移");
  // Restores the content first, so that the added empty file alone explains the second refusal.
  write_file(envelope_root / "sealed", "ciphertext");
  write_file(envelope_root / "new", "");
  EXPECT_EQ(verify_source_envelope_unchanged(envelope_root, a).error(), "Chromium 转移解密执行期间源封装发生漂移");
}
