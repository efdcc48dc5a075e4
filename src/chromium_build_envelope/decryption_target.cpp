/*
 * Judges what stands in the target root of a decryption and commits the completion receipt that
 * ends one. For a preflight, the root is listed, and the names, the intent and the receipts found
 * there are sorted into nothing yet, resumable, waiting for its receipt, or complete. For the
 * commit, the staged receipt is checked, renamed without replacing anything and checked again
 * under its final name. Both sides measure receipts against the same DecryptionIntent, which
 * supplies the expected names, digests and counts. What they share is the state on disk, so the
 * order of target first and receipt last is what the cases build on.
 */
#include "chromium_build_envelope/decryption_target.hpp"

#include <algorithm>
#include <cerrno>

#include "base/text.hpp"
#include "base/time.hpp"
#include "chromium_build/copy_stage.hpp"
#include "chromium_build/held_root.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/stage_roots.hpp"
#include "chromium_build/transfer.hpp"
#include "chromium_build/transfer_encryption.hpp"
#include "chromium_build/tree_identity.hpp"
#include "chromium_build_envelope/envelope_decryption_preflight.hpp"
#include "chromium_build_envelope/envelope_manifest.hpp"
#include "chromium_build_envelope/envelope_root.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build_envelope {

namespace fs = std::filesystem;
using chromium_build::ChromiumAutoninjaBackupTransferIntent;

namespace {

// Given to the directory listing and applied again to the set built from it: 512 names pass, the
// 513th fails.
constexpr std::size_t kTargetListingLimit = 512;

// A failed look must not pass for absence. The callers compare with Absent alone, so an Unknown,
// such as a permission error, counts as present when the target is classified and stops a commit.
enum class Presence { Absent, Present, Unknown };

// Absent only when the look says so (ENOENT, ENOTDIR); any other failure is something that may stand there.
Presence presence_of(const fs::path& path) {
  auto info = platform::stat_no_follow(path);
  if (info) return Presence::Present;
  return info.error() == ENOENT || info.error() == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

bool is_failed_tree_name(std::string_view name) {
  return name.starts_with(kDecryptionFailedPrefix) &&
         chromium_build::is_32_lower_hex(name.substr(kDecryptionFailedPrefix.size()));
}

// Three of the names are the same for every decryption and four come from the intent, so the tree
// or receipt of another transfer is not controlled here. Only target_name and partial_name stand
// for directories.
std::set<std::string> controlled_names(const DecryptionIntent& intent) {
  return {std::string(kDecryptionLockName), std::string(kDecryptionIntentName), std::string(kDecryptionIntentStaging),
          intent.target_name,              intent.partial_name,                 intent.receipt_name,
          intent.receipt_partial_name};
}

// The receipt staged and checked as T1, renamed onto the absent receipt name through the held root, then
// checked again.
Result<ChromiumAutoninjaBackupTransferIntent> commit_checked(const chromium_build::HeldRoot& root,
                                                            const std::string& staging, const std::string& receipt,
                                                            const DecryptionIntent& intent,
                                                            const ChromiumAutoninjaBackupTransferIntent& t1) {
  constexpr std::string_view kUnsafe = "Chromium 转移解密执行完成收据提交现场不安全";
  const fs::path staging_path = root.path() / staging, receipt_path = root.path() / receipt;
  // Both looks go through the held descriptor, the same one the rename uses, so they concern the
  // directory in which the rename takes place.
  auto receipt_look = platform::stat_at_no_follow(root.fd(), receipt);
  auto staged = platform::stat_at_no_follow(root.fd(), staging);
  // The receipt look has to fail, and fail with absence; an existing receipt or any other error
  // stops the commit. A slash in either name could lead out of the held directory, so both must be
  // single components. The staged entry must exist and be neither a directory nor a reparse point.
  if (staging.empty() || receipt.empty() || staging.find('/') != std::string::npos ||
      receipt.find('/') != std::string::npos || receipt_look ||
      (receipt_look.error() != ENOENT && receipt_look.error() != ENOTDIR) || !staged ||
      staged->kind == platform::FileKind::Directory || staged->is_reparse_point ||
      !chromium_build::ancestors_free_of_reparse_points(staging_path) ||
      !chromium_build::ancestors_free_of_reparse_points(receipt_path) || !root.still_here())
    return fail(std::string(kUnsafe));
  // The absence seen above may be out of date by now. A rename that does not replace fails if a
  // receipt has appeared in between, instead of overwriting it. The directory is synced so that
  // the new name outlasts a crash.
  if (!platform::rename_at_no_replace(root.fd(), staging, root.fd(), receipt) || !platform::sync_fd(root.fd()))
    return fail("Chromium 转移解密执行完成收据无覆盖原子提交失败");
  if (!chromium_build::is_plain_file(receipt_path) || !chromium_build::ancestors_free_of_reparse_points(receipt_path))
    return fail("Chromium 转移解密执行完成收据提交后身份不安全");
  // The receipt is read again from its final place and compared with t1, which came from the
  // staged file, so that what was committed is what was checked.
  const auto t2 = TRY(check_decrypted_transfer_receipt(receipt_path, intent)).transfer_intent;
  if (!chromium_build::transfer_intent_18_eq(t1, t2)) return fail("Chromium 转移解密执行完成收据提交后语义不一致");
  if (presence_of(staging_path) != Presence::Absent) return fail("Chromium 转移解密执行完成收据暂存仍然存在");
  return t2;
}

}  // namespace

// One unusable name fails the whole listing; there is no partial result. An empty root gives an
// empty set.
Result<std::set<std::string>> list_decryption_target_entries(const fs::path& root) {
  if (!chromium_build::is_plain_directory(root) || !chromium_build::ancestors_free_of_reparse_points(root))
    return fail("Chromium 转移解密预检目标根目录不安全");
  const auto held = TRY(chromium_build::HeldRoot::open(root, "Chromium 转移解密预检目标根枚举失败"));
  auto names = platform::list_directory_names_at(held.fd(), kTargetListingLimit);
  if (!names) return fail("Chromium 转移解密预检目标根枚举失败");
  std::set<std::string> out;
  for (const auto& name : *names) {
    if (!is_valid_utf8(name)) return fail("Chromium 转移解密预检目标根条目名称无效");
    // The length limit counts bytes, not characters, so a name in a multi-byte script reaches 1024
    // with fewer letters. A name seen twice fails as well.
    if (name.size() > 1024 || !is_portable_path_component(name) || out.count(name) || out.size() >= kTargetListingLimit)
      return fail("Chromium 转移解密预检目标根条目超限或冲突");
    out.insert(name);
  }
  return out;
}

// Looks at the entries themselves where list_decryption_target_entries looks at their names.
// Returns the number of failed trees kept in the root, 0 if there are none, and fails on the first
// entry that does not fit.
Result<std::uint64_t> inventory_decryption_target_root(const fs::path& root, const DecryptionIntent& intent) {
  const std::set<std::string> controlled = controlled_names(intent);
  const auto held = TRY(chromium_build::HeldRoot::open(root, "Chromium 转移解密执行目标根枚举失败"));
  auto listed = platform::list_directory_fd(held.fd());
  if (!listed) return fail("Chromium 转移解密执行目标根枚举失败");
  // In byte order, so that the same root always fails with the same message.
  std::vector<std::string> names = std::move(*listed);
  std::sort(names.begin(), names.end());
  std::uint64_t failed = 0;
  for (const auto& name : names) {
    if (!is_valid_utf8(name)) return fail("Chromium 转移解密执行目标根条目名称无效");
    auto info = platform::stat_at_no_follow(held.fd(), name);
    if (controlled.count(name)) {
      const bool tree = name == intent.target_name || name == intent.partial_name;
      // The comparison works both ways. A directory under the receipt name gives true against
      // false and fails, and so does a file under the target name. An entry that vanished after
      // the listing has no info and fails too.
      if (!info || info->is_reparse_point || (info->kind == platform::FileKind::Directory) != tree ||
          !chromium_build::ancestors_free_of_reparse_points(root / name))
        return fail("Chromium 转移解密执行受控条目身份不安全");
      continue;
    }
    // A name without the prefix is foreign. A name with the prefix but a wrong suffix, or one that
    // is not a plain directory, gets the message about failed trees below.
    if (!name.starts_with(kDecryptionFailedPrefix)) return fail("Chromium 转移解密执行目标根含未受控条目");
    if (!is_failed_tree_name(name) || !info || info->kind != platform::FileKind::Directory || info->is_reparse_point ||
        !chromium_build::ancestors_free_of_reparse_points(root / name))
      return fail("Chromium 转移解密执行失败树身份不安全");
    // Counts before it compares, so a root with exactly kDecryptionFailedTreeLimit failed trees
    // passes and one more fails.
    if (++failed > kDecryptionFailedTreeLimit) return fail("Chromium 转移解密执行失败树超过保留");
  }
  return failed;
}

// Puts a decryption intent into the form of a transfer intent, so that the checks written for
// transfers can be run on a decrypted tree. The confirmation is passed in because the decryption's
// own intent is not its source; it comes from the receipt.
ChromiumAutoninjaBackupTransferIntent transfer_intent_for_decryption(const DecryptionIntent& i,
                                                                     std::string_view confirmation) {
  ChromiumAutoninjaBackupTransferIntent t;
  t.format_version = 1;
  t.policy_revision = std::string(chromium_build::kTransferExecutionPolicy);
  t.source.archive.expected_revision = i.expected_revision;
  t.source.archive.input_tree_sha256 = i.input_tree_sha256;
  t.source.archive.output_tree_sha256 = i.output_tree_sha256;
  t.source.archive.build_receipt_sha256 = i.build_receipt_sha256;
  t.source.archive.finalization_receipt_sha256 = i.finalization_receipt_sha256;
  t.source.archive.archive_entry_count = i.archive_entry_count;
  t.source.archive.archive_bytes = i.archive_bytes;
  t.source.source_completion_receipt_sha256 = i.source_completion_receipt_sha256;
  // What one type calls transfer counts the other calls restore counts.
  // check_decrypted_transfer_receipt compares the same pairs, so the two mappings must change
  // together.
  t.source.restore_entry_count = i.transfer_entry_count;
  t.source.restore_bytes = i.transfer_bytes;
  t.confirmation = std::string(confirmation);
  t.target_name = i.target_name;
  t.partial_name = i.partial_name;
  t.receipt_name = i.receipt_name;
  t.receipt_partial_name = i.receipt_partial_name;
  t.private_inputs_omitted = true;
  return t;
}

// Ties a receipt file to the intent by the digest of the file and by its fields. The intent it
// returns is rebuilt from i, with only the confirmation taken from the receipt.
Result<DecryptedTransferReceipt> check_decrypted_transfer_receipt(const fs::path& path, const DecryptionIntent& i) {
  auto receipt = TRY(chromium_build::read_backup_transfer_completion_receipt(path));
  const std::string digest = TRY(chromium_build::hash_gn_generated_file(path, 1, chromium_build::kRecordFileLimit));
  const auto& s = receipt.source;
  const auto& a = s.archive;
  // The digest alone would accept an intent that names the right receipt but describes another
  // backup. Comparing the fields as well rules that out.
  if (digest != i.transfer_completion_receipt_sha256 || receipt.format_version != 1 ||
      receipt.policy_revision != chromium_build::kTransferExecutionPolicy ||
      !parse_rfc3339_instant(receipt.completed_at, chromium_build::any_rfc3339()) ||
      a.expected_revision != i.expected_revision || a.input_tree_sha256 != i.input_tree_sha256 ||
      a.output_tree_sha256 != i.output_tree_sha256 || a.build_receipt_sha256 != i.build_receipt_sha256 ||
      a.finalization_receipt_sha256 != i.finalization_receipt_sha256 ||
      s.source_completion_receipt_sha256 != i.source_completion_receipt_sha256 ||
      a.archive_entry_count != i.archive_entry_count || a.archive_bytes != i.archive_bytes ||
      s.restore_entry_count != i.transfer_entry_count || s.restore_bytes != i.transfer_bytes ||
      !receipt.private_inputs_omitted)
    return fail("Chromium 转移解密执行的转移完成收据语义无效");
  auto intent = transfer_intent_for_decryption(i, receipt.confirmation);
  return DecryptedTransferReceipt{std::move(receipt), std::move(intent)};
}

// For a caller that holds no root: the parent folder is opened here and stays held until the
// commit is over.
Result<ChromiumAutoninjaBackupTransferIntent> commit_decrypted_transfer_receipt(const fs::path& staging_path,
                                                                              const fs::path& receipt_path,
                                                                              const DecryptionIntent& intent) {
  const auto t1 = TRY(check_decrypted_transfer_receipt(staging_path, intent)).transfer_intent;
  constexpr std::string_view kUnsafe = "Chromium 转移解密执行完成收据提交现场不安全";
  // One descriptor serves both ends of the rename, so the two paths need the same parent. Parents
  // are compared as spelled: /r and /r/. are refused although they name one folder.
  if (staging_path.parent_path() != receipt_path.parent_path() || staging_path.filename().empty() ||
      receipt_path.filename().empty())
    return fail(std::string(kUnsafe));
  const auto held = TRY(chromium_build::HeldRoot::open(staging_path.parent_path(), kUnsafe));
  return commit_checked(held, staging_path.filename().string(), receipt_path.filename().string(), intent, t1);
}

// For a caller that already holds the root. The rename then goes through that descriptor and not
// through one opened anew by path.
Result<ChromiumAutoninjaBackupTransferIntent> commit_decrypted_transfer_receipt(const chromium_build::HeldRoot& root,
                                                                              const std::string& staging_name,
                                                                              const std::string& receipt_name,
                                                                              const DecryptionIntent& intent) {
  const auto t1 = TRY(check_decrypted_transfer_receipt(root.path() / staging_name, intent)).transfer_intent;
  return commit_checked(root, staging_name, receipt_name, intent, t1);
}

// Compares the source with what was recorded when the envelope was authenticated, leaving the full
// read of the envelope file to the end. The listing must match exactly, so a file added beside an
// unchanged envelope is drift too.
Status verify_source_envelope_unchanged(const fs::path& envelope_root, const AuthenticatedEnvelope& envelope) {
  constexpr std::string_view kDrift = "Chromium 转移解密执行期间源封装发生漂移";
  if (TRY(chromium_build::list_envelope_root_entries(envelope_root)) != envelope.envelope_root_listing)
    return fail(std::string(kDrift));
  if (TRY(canonical_root_key(envelope_root)) != envelope.envelope_root_key) return fail(std::string(kDrift));
  const auto now = TRY(hash_stable_source_file(envelope.envelope_path, envelope.receipt.encrypted_bytes));
  if (now.bytes != envelope.receipt.encrypted_bytes || now.sha256 != envelope.receipt.envelope_sha256)
    return fail(std::string(kDrift));
  return ok();
}

// Contradictory combinations are errors, and the rest fill a state for the caller to report. The
// listing is a snapshot taken earlier, whereas presence is looked up afresh below. capacity_ready
// matters only where the tree has yet to be written.
Result<DecryptionTargetState> classify_decryption_target(const fs::path& root, const std::set<std::string>& listing,
                                                         const DecryptionIntent& intent, bool capacity_ready) {
  const std::set<std::string> controlled = controlled_names(intent);
  // A foreign name is not an error here: the caller gets a state without target_state_recognized
  // being set. The return comes before the inventory, which would fail on the same name.
  for (const auto& name : listing)
    if (!controlled.count(name) && !is_failed_tree_name(name)) return DecryptionTargetState{};

  DecryptionTargetState s;
  // Lists the root once more, so a foreign entry that appeared after the snapshot is still
  // noticed, this time as an error.
  s.failed_tree_count = TRY(inventory_decryption_target_root(root, intent));
  auto present = [&](std::string_view name) { return presence_of(root / std::string(name)) != Presence::Absent; };
  const bool lock = present(kDecryptionLockName);
  const bool i = present(kDecryptionIntentName);
  // An intent left by a run with other inputs is refused. From here on, i means an unfinished
  // intent equal to the one passed in, and the cases below rely on that.
  if (i) {
    const auto found = TRY(read_decryption_intent(root / std::string(kDecryptionIntentName)));
    TRY(validate_decryption_intent(found));
    if (decryption_intent_ne(found, intent)) return fail("Chromium 转移解密预检发现不一致的未完成意图");
  }
  const bool staging = present(kDecryptionIntentStaging);
  const bool t = present(intent.target_name);
  const bool p = present(intent.partial_name);
  const bool r = present(intent.receipt_name);
  const bool q = present(intent.receipt_partial_name);
  const fs::path target = root / intent.target_name;
  constexpr std::string_view kPartialConflict = "Chromium 转移解密预检部分树缺少匹配意图或与完成目标冲突";
  constexpr std::string_view kStagedWithoutIntent = "Chromium 转移解密预检收据暂存缺少匹配意图";

  if (!r) {
    // A partial tree is accepted only together with its intent and only while there is no finished
    // target.
    if (p && (!i || t)) return fail(std::string(kPartialConflict));
    if (q && !i) return fail(std::string(kStagedWithoutIntent));
    if (!t) {
      // A lock or failed trees alone leave nothing to recover. Otherwise the tree still has to be
      // written, so readiness depends on space: with an intent and a partial tree but
      // capacity_ready false, the state is recoverable but not ready.
      if (p || staging || i || q) {
        s.recoverable_state_present = true;
        s.recovery_ready = capacity_ready;
      }
    } else {
      // The run stopped between the target and its receipt. Only the receipt's rename is left,
      // which needs the intent and the staged receipt but no room for another tree, so recovery is
      // ready whatever capacity_ready says.
      if (!i || !q) return fail("Chromium 转移解密预检已提交目标缺少可恢复意图或收据暂存");
      const auto staged = TRY(check_decrypted_transfer_receipt(root / intent.receipt_partial_name, intent));
      TRY(chromium_build::verify_transfer_payload_source_receipt(target, staged.transfer_intent));
      s.recoverable_state_present = true;
      s.recovery_ready = true;
    }
  } else {
    // The receipt is committed after the target, so a receipt without its tree cannot come from an
    // interrupted run.
    if (!t) return fail("Chromium 转移解密预检完成收据缺少对应目标");
    if (p) return fail(std::string(kPartialConflict));
    if (q && !i) return fail(std::string(kStagedWithoutIntent));
    const auto committed = TRY(check_decrypted_transfer_receipt(root / intent.receipt_name, intent));
    TRY(chromium_build::verify_transfer_payload_source_receipt(target, committed.transfer_intent));
    s.existing_completed_transfer_reusable = true;
    if (!q) {
      // The transfer is complete. An intent or its staging file left behind means that some
      // clearing up remains; with neither, there is nothing to recover.
      s.recoverable_state_present = s.recovery_ready = i || staging;
    } else {
      const auto staged = TRY(check_decrypted_transfer_receipt(root / intent.receipt_partial_name, intent));
      // Both intents are rebuilt from the same decryption intent, so the confirmation is the one
      // field in which they could differ.
      if (!chromium_build::transfer_intent_18_eq(staged.transfer_intent, committed.transfer_intent))
        return fail("Chromium 转移解密预检完成收据与暂存收据不一致");
      s.recoverable_state_present = true;
      s.recovery_ready = true;
    }
  }
  // Reached by each combination not refused above, an empty root included. The lock is only
  // reported and decides none of the cases.
  s.target_state_recognized = true;
  s.existing_lock_present = lock;
  s.active_intent_present = i;
  return s;
}

}  // namespace dovevid::chromium_build_envelope
