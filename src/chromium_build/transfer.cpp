/*
 * Copies one selected backup into a transfer root in steps that a later run can pick up, and also
 * reports on such a root beforehand (preflight) and afterwards (audit). The files in the root are
 * the state shared between runs: an intent is written, the copy grows under a partial name, a
 * rename commits it, a completion receipt follows and the intent goes last.
 * inspect_transfer_root_state reads from the names present where an earlier run stopped.
 * transfer_autoninja_backup needs the confirmation value of a ready preflight and repeats that
 * preflight under the lock.
 */
#include "chromium_build/transfer.hpp"

#include <algorithm>
#include <cerrno>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "chromium_build/backup.hpp"
#include "chromium_build/backup_payload.hpp"
#include "chromium_build/copy_stage.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/held_root.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build/stage_roots.hpp"
#include "chromium_build/tree_identity.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

constexpr std::string_view kWord = "转移";
constexpr std::string_view kPreflightPolicy = "chromium-autoninja-backup-transfer-preflight-v2-2026-08-30";
constexpr std::string_view kAuditPolicy = "chromium-autoninja-backup-transfer-audit-v1-2026-08-29";
// The audit's upper bound for archive entries; the restored tree may have one more, so 1100005.
constexpr std::uint64_t kMaximumArchiveEntries = 1100004;

bool is_failed_tree_name(std::string_view name) {
  // The rest after the prefix must be exactly a 32-digit lower-case hex id; a name with the prefix
  // but 31 digits is not a failed tree.
  return name.starts_with(kTransferFailedPrefix) && is_32_lower_hex(name.substr(kTransferFailedPrefix.size()));
}

std::set<std::string> managed_names(const ChromiumAutoninjaBackupTransferIntent& intent) {
  // Three names are fixed and four come from the intent, so the files of a transfer of another
  // backup do not count as managed here.
  return {std::string(kTransferLockName), std::string(kTransferIntentName), std::string(kTransferIntentStaging),
          intent.target_name,            intent.partial_name,             intent.receipt_name,
          intent.receipt_partial_name};
}

// The messages of one walk over the transfer root's entries: the preflight's own, or the shared scan's.
struct EntryRules {
  // Both walks make the same name decisions and differ in these texts, which tell the user which
  // step refused the root.
  std::string_view enumeration, entry_read, entry_name, uncontrolled, failed_unsafe, failed_limit;
  bool check_managed_kinds;  // the preflight also judges the kind and size of each managed entry
};

constexpr EntryRules kScanRules{"Chromium autoninja 转移目标根枚举失败",   "Chromium autoninja 转移目标根条目读取失败",
                                "Chromium autoninja 转移目标根条目名称无效", "Chromium autoninja 转移目标根含未受控条目",
                                "Chromium autoninja 转移失败树身份不安全",   "Chromium autoninja 转移失败树超过保留上限",
                                false};
constexpr EntryRules kPreflightRules{"Chromium autoninja 转移预检目标根枚举失败",
                                     "Chromium autoninja 转移预检目标根条目读取失败",
                                     "Chromium autoninja 转移预检目标根条目名称无效",
                                     "Chromium autoninja 转移预检目标根含未受控条目",
                                     "Chromium autoninja 转移预检失败树身份不安全",
                                     "Chromium autoninja 转移预检失败树超过保留上限",
                                     true};

Result<std::uint64_t> walk_transfer_entries(const fs::path& root, const ChromiumAutoninjaBackupTransferIntent& intent,
                                            const EntryRules& rules) {
  auto names = platform::list_directory_names(root, SIZE_MAX - 1);
  if (!names) return fail(std::string(rules.enumeration));
  std::vector<std::string> sorted = std::move(*names);
  // Sorted so that, with several bad entries, the one reported does not depend on the order in
  // which the directory is read.
  std::sort(sorted.begin(), sorted.end());
  std::uint64_t failed = 0;
  for (const std::string& name : sorted) {
    if (!is_valid_utf8(name)) return fail(std::string(rules.entry_name));
    const fs::path path = root / name;
    if (name == kTransferLockName || name == kTransferIntentName || name == kTransferIntentStaging ||
        name == intent.receipt_name || name == intent.receipt_partial_name) {
      // The lock file has its own size limit; the other files of this branch are held to the limit
      // for records.
      const std::uint64_t limit = name == kTransferLockName ? kLockFileLimit : kRecordFileLimit;
      if (rules.check_managed_kinds && !plain_file_within(path, limit))
        return fail("Chromium autoninja 转移预检管理记录身份不安全");
    } else if (name == intent.target_name || name == intent.partial_name) {
      if (rules.check_managed_kinds && !is_own_directory_entry(path))
        return fail("Chromium autoninja 转移预检目标树身份不安全");
    } else if (!name.starts_with(kTransferFailedPrefix)) {
      return fail(std::string(rules.uncontrolled));
    } else {
      // The prefix alone is not trusted: the id must be well formed and the entry a directory of
      // its own.
      if (!is_failed_tree_name(name) || !is_own_directory_entry(path))
        return fail(std::string(rules.failed_unsafe));
      // Tested before counting, so a root with exactly the limit of failed trees passes and one
      // more fails.
      if (failed >= kTransferFailedTreeLimit) return fail(std::string(rules.failed_limit));
      ++failed;
    }
  }
  return failed;
}

// The backup folder a transfer copies: named by the revision and the finalisation receipt digest.
fs::path backup_folder_of(const fs::path& backup_root, const RestoreSource& s) {
  return backup_root / backup_target_name(s.archive.expected_revision, s.archive.finalization_receipt_sha256);
}

// Moves the leftover of a broken copy out of the way under a failed-tree name instead of deleting
// it. False means there was nothing to move, true that the partial name is free again.
Result<bool> isolate_in(const HeldRoot& held, const fs::path& partial, const ChromiumAutoninjaBackupTransferIntent& intent) {
  const fs::path& root = held.path();
  if (!record_present(partial)) return false;
  // The path must be a direct child of the held root and bear the name the intent gives, since the
  // move below goes by that name within the root and not by this path.
  if (partial.parent_path() != root || partial.filename() != intent.partial_name || !is_valid_utf8(intent.partial_name) ||
      !is_own_directory_entry(partial))
    return fail("Chromium autoninja 转移部分树身份不安全");
  // Stricter than the scan, which accepts a root at the limit: the move adds one failed tree, so a
  // root already at the limit has no place left.
  if (TRY(scan_transfer_root_entries(root, intent)) >= kTransferFailedTreeLimit)
    return fail("Chromium autoninja 转移失败树已达保留上限");
  // An incomplete copy may be smaller than the source but not larger than this allowance: one
  // entry and 4096 bytes more. Measuring comes before the move, so a tree beyond the bounds stays
  // where it is. The sums saturate, so a huge count cannot wrap to a small limit.
  TRY(measure_backup_tree(partial, saturating_add(intent.source.restore_entry_count, 1),
                          saturating_add(intent.source.restore_bytes, 4096)));
  TRY(move_partial_tree_aside(held, intent.partial_name, kTransferFailedPrefix, "转移"));
  return true;
}

Status remove_intent(const HeldRoot& held, std::string_view unsafe, std::string_view failed) {
  // The two messages separate an intent that is missing or not a plain file from one whose removal
  // failed.
  if (!is_plain_file(held.path() / std::string(kTransferIntentName))) return fail(std::string(unsafe));
  return held.unlink(std::string(kTransferIntentName), false, failed);
}

}  // namespace

Result<std::set<std::string>> list_transfer_root_entries(const fs::path& transfer_root) {
  return list_root_entries(ManagedRoot::Transfer, transfer_root);
}

Status verify_transfer_payload_source_receipt(const fs::path& directory, const ChromiumAutoninjaBackupTransferIntent& intent) {
  return verify_copy_payload_source_receipt(kWord, directory, intent.source);
}

Result<VerifiedTransferReceipt> check_transfer_completion_receipt(const fs::path& root,
                                                                  const ChromiumAutoninjaBackupTransferIntent& intent) {
  const fs::path path = root / intent.receipt_name;
  auto receipt = TRY(read_backup_transfer_completion_receipt(path));
  // Being well formed is not enough: the receipt must name the same source and the same
  // confirmation as the intent, or it belongs to some other transfer.
  if (receipt.format_version != 1 || receipt.policy_revision != kTransferExecutionPolicy ||
      !parse_rfc3339_instant(receipt.completed_at, any_rfc3339()) || !(receipt.source == intent.source) ||
      receipt.confirmation != intent.confirmation || !receipt.private_inputs_omitted)
    return fail("Chromium autoninja 转移完成收据语义无效");
  // The file is read once for its fields and once for its digest; finish and the audit later
  // compare both.
  std::string digest = TRY(hash_gn_generated_file(path, 1, kRecordFileLimit));
  return VerifiedTransferReceipt{std::move(receipt), std::move(digest)};
}

Result<std::uint64_t> scan_transfer_root_entries(const fs::path& root, const ChromiumAutoninjaBackupTransferIntent& intent) {
  return walk_transfer_entries(root, intent, kScanRules);
}

Result<bool> isolate_transfer_partial_tree(const fs::path& root, const fs::path& partial,
                                           const ChromiumAutoninjaBackupTransferIntent& intent) {
  // Asked before the root is opened, so a root without a partial tree gives false and needs no
  // descriptor.
  if (!record_present(partial)) return false;
  const HeldRoot held = TRY(HeldRoot::open(root, "Chromium autoninja 转移部分树身份不安全"));
  return isolate_in(held, partial, intent);
}

// Accepts a root only when the transfer has fully settled: target and receipt in place and
// agreeing with the intent, and no intent, staging file or partial tree left.
Result<VerifiedTransferReceipt> check_transfer_completion_state(const fs::path& root,
                                                                const ChromiumAutoninjaBackupTransferIntent& intent) {
  // Kept to compare with a second listing at the end, so that an entry added or removed during the
  // long payload check is noticed.
  const std::set<std::string> first = TRY(list_transfer_root_entries(root));
  TRY(scan_transfer_root_entries(root, intent));
  if (record_present(root / std::string(kTransferIntentName)) || record_present(root / std::string(kTransferIntentStaging)) ||
      record_present(root / intent.partial_name) || record_present(root / intent.receipt_partial_name) ||
      !is_own_directory_entry(root / intent.target_name))
    return fail("Chromium autoninja 转移完成状态未收敛");
  TRY(verify_transfer_payload_source_receipt(root / intent.target_name, intent));
  auto verified = TRY(check_transfer_completion_receipt(root, intent));
  if (TRY(list_transfer_root_entries(root)) != first) return fail("Chromium autoninja 转移完成状态复核期间发生漂移");
  return verified;
}

Status create_transfer_partial_tree(int source_fd, const fs::path& source, const HeldRoot& root,
                                    const ChromiumAutoninjaBackupTransferIntent& intent) {
  // Copies through the source descriptor and the held root; the overload below goes by paths
  // alone.
  return create_copy_partial_tree(kWord, source_fd, source, root, intent.partial_name, intent.source);
}

Status create_transfer_partial_tree(const fs::path& source, const fs::path& partial,
                                    const ChromiumAutoninjaBackupTransferIntent& intent) {
  return create_copy_partial_tree(kWord, source, partial, intent.source);
}

// Reads the state of an earlier run from which managed entries exist. A combination the sequence
// of steps cannot leave behind is an error; one it can leave behind is described in the result,
// with recovery_ready telling whether a new run may go on from it.
Result<TransferRootState> inspect_transfer_root_state(const fs::path& root, const std::set<std::string>& listing,
                                                      const ChromiumAutoninjaBackupTransferIntent& intent,
                                                      bool capacity_ready) {
  const std::set<std::string> managed = managed_names(intent);
  TransferRootState s;
  bool foreign = false;
  for (const std::string& name : listing) {
    // This count goes by names alone and is what the caller gets when foreign entries are present;
    // otherwise the checked count of the walk replaces it.
    if (is_failed_tree_name(name))
      s.failed_tree_count = saturating_add(s.failed_tree_count, 1);
    else if (!managed.count(name))
      foreign = true;
  }
  const bool I = listing.count(std::string(kTransferIntentName)) > 0;
  const bool IP = listing.count(std::string(kTransferIntentStaging)) > 0;
  const bool P = listing.count(intent.partial_name) > 0;
  const bool T = listing.count(intent.target_name) > 0;
  const bool R = listing.count(intent.receipt_name) > 0;
  const bool RP = listing.count(intent.receipt_partial_name) > 0;
  // Foreign entries are no error here. The state goes back without transfer_state_recognized being
  // set, so the preflight can still give a report, one that is not ready.
  if (foreign) {
    s.target_present = T;
    s.completion_receipt_present = R;
    s.completion_receipt_partial_present = RP;
    return s;
  }
  s.failed_tree_count = TRY(walk_transfer_entries(root, intent, kPreflightRules));
  const std::uint64_t F = s.failed_tree_count;
  // The intent is written before the partial folder is made, so a partial folder without an intent
  // cannot come from an interrupted run.
  if (P && !I) return fail("Chromium autoninja 转移预检部分树缺少匹配意图或与提交现场冲突");
  // An intent for another source or confirmation stops here, before its leftovers could be taken
  // for ours.
  if (I && !transfer_intent_18_eq(TRY(read_backup_transfer_intent(root / std::string(kTransferIntentName))), intent))
    return fail("Chromium autoninja 转移预检发现不一致的未完成意图");
  if (P) {
    // The commit renames the partial folder to the target, so the two exist together in no state
    // the sequence leaves, and the receipts come later still.
    if (T || R || RP) return fail("Chromium autoninja 转移预检部分树缺少匹配意图或与提交现场冲突");
    TRY(measure_backup_tree(root / intent.partial_name, saturating_add(intent.source.restore_entry_count, 1),
                            saturating_add(intent.source.restore_bytes, 4096)));
    s.partial_tree_present = s.partial_tree_bounded = true;
    s.recoverable_state_present = true;
    // Going on means moving the partial tree aside first, which needs a free place among the
    // failed trees, and then copying afresh, which needs the disk space.
    s.quarantine_capacity_ready = F < kTransferFailedTreeLimit;
    s.recovery_ready = capacity_ready && F < kTransferFailedTreeLimit;
  } else if (!T) {
    if (R || RP) return fail("Chromium autoninja 转移预检完成收据缺少对应目标");
    s.quarantine_capacity_ready = true;
    // The earlier run stopped before its partial folder existed, perhaps while the intent was
    // still in its staging file. Nothing needs moving aside, so space alone decides.
    if (I || IP) {
      s.recoverable_state_present = true;
      s.recovery_ready = capacity_ready;
    }
  } else if (!R) {
    // A target without a receipt is what a stop between the rename and the receipt leaves, and the
    // intent must then still be there to vouch for it.
    if (!I) return fail("Chromium autoninja 转移预检目标缺少完成收据与可恢复意图");
    s.target_present = true;
    // The copy is already in place, so neither disk space nor a place for a failed tree is asked
    // for.
    s.recoverable_state_present = s.recovery_ready = true;
    s.quarantine_capacity_ready = true;
  } else {
    // Names alone do not make a transfer reusable: the payload and the receipt are both checked
    // against the intent first.
    TRY(verify_transfer_payload_source_receipt(root / intent.target_name, intent));
    TRY(check_transfer_completion_receipt(root, intent));
    s.existing_completed_transfer_reusable = true;
    s.target_present = s.completion_receipt_present = true;
    s.quarantine_capacity_ready = true;
    // A finished transfer may still have its intent or a staging file beside it; those leftovers
    // make it recoverable as well as reusable. With none of them, both flags are false and reuse
    // alone makes it ready.
    s.recoverable_state_present = s.recovery_ready = RP || IP || I;
  }
  s.transfer_state_recognized = true;
  s.active_intent_present = s.active_intent_revalidated = I;
  s.intent_partial_present = IP;
  s.completion_receipt_partial_present = RP;
  return s;
}

ChromiumAutoninjaBackupTransferIntent expected_transfer_intent(const RestoreSource& source, std::string_view confirmation) {
  return new_transfer_intent(source, confirmation);
}

ChromiumAutoninjaBackupTransferIntent new_transfer_intent_from_preflight(
    const ChromiumAutoninjaBackupTransferPreflightReport& r) {
  return new_transfer_intent(r.source, r.confirmation);
}

Result<ChromiumAutoninjaBackupTransferPreflightReport> preflight_backup_transfer(const std::string& backup_root_text,
                                                                                 const std::string& transfer_root_text,
                                                                                 const std::string& expected_revision,
                                                                                 const std::string& expected_receipt) {
  SelectedBackupCopy selected = TRY(select_backup_copy_source(kWord, ManagedRoot::Transfer, backup_root_text,
                                                              transfer_root_text, expected_revision, expected_receipt));
  const fs::path backup_root(backup_root_text), transfer_root(transfer_root_text);
  ChromiumAutoninjaBackupTransferPreflightReport r;
  r.total_backup_count = selected.total_backup_count;
  r.source = selected.source;
  const CopyTargetVolume volume =
      TRY(inspect_copy_target_volume(kWord, selected.backup_directory, transfer_root, r.source.restore_bytes));
  r.transfer_root_free_bytes = volume.free_bytes;
  r.required_free_bytes = volume.required_bytes;
  r.transfer_root_file_system = volume.file_system;
  r.same_source_volume = volume.same_source_volume;
  // The confirmation is derived from both roots and the source, so a value obtained for one pair
  // of folders is not meant for another. The expected intent, and with it the file names looked
  // for, is built from it.
  r.confirmation = TRY(transfer_confirmation_value(backup_root, transfer_root, r.source));
  const ChromiumAutoninjaBackupTransferIntent intent = expected_transfer_intent(r.source, r.confirmation);
  r.state = TRY(inspect_transfer_root_state(transfer_root, selected.target_listing, intent, volume.capacity_sufficient));
  r.transfer_root_empty = selected.target_listing.empty();
  // Done after the inspection, so that the check covers the time in which the state was read.
  TRY(check_backup_copy_roots_stable(kWord, ManagedRoot::Transfer, selected, backup_root, transfer_root));
  const TransferRootState& s = r.state;
  // With the target present no further copy is needed, so a full volume does not count against it.
  r.capacity_ready = s.target_present || volume.capacity_sufficient;
  // Three ways to be ready: an interrupted run that can go on, a finished transfer to reuse, or a
  // fresh start with enough space. With a partial tree on a volume that is too small,
  // recovery_ready is false and the fresh case is ruled out by recoverable_state_present, so the
  // result is not ready.
  r.ready = s.transfer_state_recognized &&
            (s.recovery_ready || s.existing_completed_transfer_reusable ||
             (!s.target_present && !s.recoverable_state_present && !s.completion_receipt_present && r.capacity_ready));
  r.app_version = std::string(config::kAppVersion);
  r.generated_at = format_rfc3339(now_utc());
  return r;
}

ChromiumAutoninjaBackupTransferExecutionReport transfer_execution_report(
    const ChromiumAutoninjaBackupTransferIntent& intent, const ChromiumAutoninjaBackupTransferCompletionReceipt& receipt,
    const std::string& receipt_sha256, bool existing_intent_recovered, bool partial_tree_quarantined,
    bool existing_completed_transfer_reused, bool target_committed) {
  ChromiumAutoninjaBackupTransferExecutionReport r;
  r.app_version = std::string(config::kAppVersion);
  // Taken from the receipt, so a reused transfer reports the time it was completed and not the
  // time of this call.
  r.completed_at = receipt.completed_at;
  r.source = intent.source;
  r.existing_intent_recovered = existing_intent_recovered;
  r.partial_tree_quarantined = partial_tree_quarantined;
  r.existing_completed_transfer_reused = existing_completed_transfer_reused;
  r.target_committed = target_committed;
  r.transfer_completion_receipt_sha256 = receipt_sha256;
  return r;
}

// Carries out or finishes the transfer that the confirmation value authorises. Without a target it
// copies and commits; with one it only checks it, adds a missing receipt and clears the intent.
// Both ways end in finish, which checks everything again before a report is given.
Result<ChromiumAutoninjaBackupTransferExecutionReport> transfer_autoninja_backup(const std::string& backup_root_text,
                                                                                const std::string& transfer_root_text,
                                                                                const std::string& expected_revision,
                                                                                const std::string& expected_receipt,
                                                                                const std::string& confirmation) {
  const fs::path backup_root(backup_root_text), root(transfer_root_text);
  {
    const auto first =
        TRY(preflight_backup_transfer(backup_root_text, transfer_root_text, expected_revision, expected_receipt));
    // A wrong confirmation or a root that is not ready ends the call before the lock is taken.
    if (first.confirmation != confirmation || !first.ready)
      return fail("Chromium autoninja 转移确认值与当前备份或目标不一致");
    TRY(scan_transfer_root_entries(root, new_transfer_intent_from_preflight(first)));
  }
  // The root is held from here: the partial folder, the commit, the isolation and the intent's removal go
  // through this descriptor after checking that the path still names the same folder.
  const HeldRoot held = TRY(HeldRoot::open(root, "Chromium autoninja 转移目标根目录不安全"));
  auto transfer_lock = TRY(acquire_transfer_lock(root));
  // Repeated under the lock, because another writer may have changed the root while this call
  // waited. The intent and each later decision rest on this second result, not on the first.
  const auto again = TRY(preflight_backup_transfer(backup_root_text, transfer_root_text, expected_revision, expected_receipt));
  if (again.confirmation != confirmation || !again.ready)
    return fail("Chromium autoninja 转移等待单写锁期间授权发生漂移");
  const ChromiumAutoninjaBackupTransferIntent Y = new_transfer_intent_from_preflight(again);
  TRY(scan_transfer_root_entries(root, Y));

  constexpr std::string_view kRootMoved = "Chromium autoninja 转移目标根目录不安全";
  // Staging files are half-written records that were never put in place, so they are dropped and
  // not read. This waits for the lock, since until then they could belong to a running writer.
  TRY(held.clear_staging(kTransferIntentStaging, kRootMoved));
  TRY(held.clear_staging(Y.receipt_partial_name, kRootMoved));
  const fs::path intent_path = root / std::string(kTransferIntentName);
  bool existing_intent = false;
  if (record_present(intent_path)) {
    // Compared before anything is moved or removed, so that the leftovers of a different transfer
    // stay as they are.
    if (!transfer_intent_18_eq(TRY(read_backup_transfer_intent(intent_path)), Y))
      return fail("Chromium autoninja 转移发现不一致的未完成意图");
    existing_intent = true;
  }
  auto backup_lock = TRY(probe_backup_lock_idle(backup_root));
  // The backup root is held too: the copy reads the backup folder through it.
  constexpr std::string_view kSourceMoved = "Chromium autoninja 转移源备份状态发生漂移";
  const HeldRoot held_backup = TRY(HeldRoot::open(backup_root, kSourceMoved));
  // The reference for the end of the run: finish lists the backup root again and accepts no
  // difference.
  const std::set<std::string> source_listing = TRY(list_backup_root_entries(held_backup));
  // A pending intent means a backup there is unfinished, so its folder may still change and is not
  // copied.
  if (backup_intent_pending(backup_root)) return fail(std::string(kSourceMoved));
  const fs::path source = backup_folder_of(backup_root, Y.source);
  const std::string source_name = source.filename().string();
  if (!is_valid_utf8(source_name)) return fail("Chromium autoninja 转移源备份名称无效");
  if (!source_listing.count(source_name)) return fail(std::string(kSourceMoved));
  const platform::UniqueFd source_fd = TRY(held_backup.open_directory(source_name, kSourceMoved));
  // The source, the partial copy and the committed target are checked through the held descriptors: what was
  // checked is what was copied and what was committed.
  auto verify_source = [&] { return verify_copy_payload_source_receipt_at(kWord, source_fd.get(), Y.source); };
  auto verify_target = [&] {
    return verify_copy_payload_in(kWord, held, Y.target_name, Y.source, "Chromium autoninja 转移目标提交后身份复核失败");
  };
  // The source is checked three times on the copying path: here, right after the copy and in
  // finish. A change during the copy is thus caught before the commit.
  TRY(verify_source());

  // The shared end of both paths. The receipt found now must match the one checked just before, in
  // its fields and in its digest.
  auto finish = [&](const VerifiedTransferReceipt& written, bool quarantined, bool reused,
                    bool committed) -> Result<ChromiumAutoninjaBackupTransferExecutionReport> {
    auto state = TRY(check_transfer_completion_state(root, Y));
    if (!completion_receipt_15_eq(state.receipt, written.receipt) || state.sha256 != written.sha256)
      return fail("Chromium autoninja 转移完成状态复核不一致");
    TRY(verify_source());
    // Listed through the held descriptor: a root swapped for another folder, even one listing the same names,
    // is not the source that was copied.
    auto listed = list_backup_root_entries(held_backup);
    // A listing that fails counts as drift too. still_names ties the name to the descriptor that
    // was copied from, which a comparison of names alone could not do.
    if (!listed || *listed != source_listing || !held_backup.still_names(source_name, source_fd.get()))
      return fail("Chromium autoninja 转移完成前源备份根发生漂移");
    return transfer_execution_report(Y, state.receipt, state.sha256, existing_intent, quarantined, reused, committed);
  };
  const fs::path target = root / Y.target_name, partial = root / Y.partial_name;

  // No target yet: a fresh transfer, or one that stopped before the commit.
  if (!record_present(target)) {
    if (record_present(root / Y.receipt_name)) return fail("Chromium autoninja 转移完成收据缺少对应目标");
    if (!again.capacity_ready) return fail("Chromium autoninja 转移目标卷容量不足");
    bool quarantined = false;
    if (existing_intent) {
      // The partial tree is moved aside before its intent is removed. In the other order, a stop
      // in between would leave a partial tree without an intent, which later runs refuse; in this
      // order it leaves an intent alone, which they can recover from.
      quarantined = TRY(isolate_in(held, partial, Y));
      TRY(remove_intent(held, "Chromium autoninja 转移意图身份不安全", "Chromium autoninja 转移意图清理失败"));
    } else if (record_present(partial)) {
      return fail("Chromium autoninja 转移发现没有意图的部分树");
    }
    TRY(held.still_same(kRootMoved));
    // The intent must be on disk before the partial folder appears, since it is what lets a later
    // run recognise that folder.
    TRY(write_backup_transfer_intent_at(held.fd(), Y));
    TRY(create_transfer_partial_tree(source_fd.get(), source, held, Y));
    TRY(verify_source());
    // The commit is a rename within the held root, so the target name does not appear until the
    // copy is complete and the source has been checked once more.
    TRY(held.rename(Y.partial_name, Y.target_name, "Chromium autoninja 转移目标原子提交失败"));
    // The path view must agree with the rename: the partial name gone and a plain directory under
    // the target name.
    if (record_present(partial) || !is_plain_directory(target))
      return fail("Chromium autoninja 转移目标提交后身份复核失败");
    TRY(verify_target());
    TRY(held.still_same(kRootMoved));
    // Written after the commit, so a receipt does not vouch for a target that is not there. A stop
    // before this line leaves target and intent, which the branch below completes.
    TRY(write_backup_transfer_completion_receipt_at(held.fd(), Y, new_transfer_completion_receipt(Y)));
    const auto written = TRY(check_transfer_completion_receipt(root, Y));
    // The intent goes last: without it and without a receipt, the committed target would be
    // refused by later runs.
    TRY(remove_intent(held, "Chromium autoninja 转移完成意图身份不安全", "Chromium autoninja 转移完成意图清理失败"));
    if (record_present(intent_path)) return fail("Chromium autoninja 转移完成意图仍然存在");
    return finish(written, quarantined, false, true);
  }

  // From here the target exists, so nothing is copied; the work is to confirm it and finish what
  // is missing.
  if (record_present(partial)) return fail("Chromium autoninja 转移同时存在完成目标与部分树");
  if (!is_own_directory_entry(target)) return fail("Chromium autoninja 转移已有目标身份不安全");
  TRY(verify_copy_payload_in(kWord, held, Y.target_name, Y.source, "Chromium autoninja 转移已有目标身份不安全"));
  // Remembered before a receipt is written below: it decides between reporting a reused transfer
  // and one that was only now completed.
  const bool reused = record_present(root / Y.receipt_name);
  if (!reused) {
    if (!existing_intent) return fail("Chromium autoninja 转移目标缺少可恢复意图与完成收据");
    TRY(held.still_same(kRootMoved));
    TRY(write_backup_transfer_completion_receipt_at(held.fd(), Y, new_transfer_completion_receipt(Y)));
  }
  const auto written = TRY(check_transfer_completion_receipt(root, Y));
  // Also needed when the receipt was already there, as an earlier run may have stopped between
  // writing it and removing the intent.
  if (existing_intent)
    TRY(remove_intent(held, "Chromium autoninja 转移完成后的意图身份不安全", "Chromium autoninja 转移完成后的意图清理失败"));
  // committed is false because the rename was not done by this call.
  return finish(written, false, reused, false);
}

// Checks a finished transfer root from its own contents, without the backup root. The caller
// supplies the revision and the receipt's digest, and the receipt found is trusted no further than
// these two and the payload bear out.
Result<ChromiumAutoninjaBackupTransferAuditReport> audit_backup_transfers(const std::string& root_text,
                                                                          const std::string& expected_revision,
                                                                          const std::string& expected_digest) {
  if (!is_plain_absolute_root(root_text)) return fail("Chromium autoninja 转移审计要求现有、本地、普通绝对目录");
  // The case matters: the revision is 40 lower-case digits and the digest 64 upper-case ones, so
  // the same digest in lower case is refused.
  if (!is_lower_hex_text(expected_revision, 40)) return fail("Chromium autoninja 转移审计提交必须是 40 位小写十六进制");
  if (!is_upper_hex_text(expected_digest, 64))
    return fail("Chromium autoninja 转移审计完成收据摘要必须是 64 位大写十六进制");
  const fs::path root(root_text);
  auto lock = TRY(probe_transfer_lock_idle(root));
  if (record_present(root / std::string(kTransferIntentName)) || record_present(root / std::string(kTransferIntentStaging)))
    return fail("Chromium autoninja 转移审计发现未收敛意图");
  const std::set<std::string> listing = TRY(list_transfer_root_entries(root));
  // A root in which transfers have run holds the lock file, and its absence from the listing is
  // treated as a changed root.
  if (!listing.count(std::string(kTransferLockName))) return fail("Chromium autoninja 转移审计执行锁身份漂移");
  const CopyAuditListing judged = TRY(judge_copy_audit_listing(kWord, "transfer", root, listing));
  // The first receipt and, below, the first target are used without a look at the size of either
  // list, so the judged listing must hold one of each.
  const fs::path receipt_path = root / judged.receipts[0];
  // The digest is compared before the receipt is parsed, so fields are read from a file whose
  // bytes have matched the expected ones.
  if (TRY(hash_gn_generated_file(receipt_path, 1, kRecordFileLimit)) != expected_digest)
    return fail("Chromium autoninja 转移审计完成收据摘要不一致");
  const auto receipt = TRY(read_backup_transfer_completion_receipt(receipt_path));
  const RestoreSource& s = receipt.source;
  const ArchiveIdentity& a = s.archive;
  auto digest = [](const std::string& v) { return is_upper_hex_text(v, 64); };
  // The counts must agree with each other as well as lie in range: the smallest accepted archive
  // has 4 entries and so needs a restore count of 5. The restored bytes must exceed the archive's,
  // so equal sizes are refused.
  if (receipt.format_version != 1 || receipt.policy_revision != kTransferExecutionPolicy ||
      !parse_rfc3339_instant(receipt.completed_at, any_rfc3339()) || a.expected_revision != expected_revision ||
      !digest(a.input_tree_sha256) || !digest(a.output_tree_sha256) || !digest(a.build_receipt_sha256) ||
      !digest(a.finalization_receipt_sha256) || !digest(s.source_completion_receipt_sha256) ||
      a.archive_entry_count < 4 || a.archive_entry_count > kMaximumArchiveEntries || a.archive_bytes == 0 ||
      s.restore_entry_count > kMaximumArchiveEntries + 1 || s.restore_entry_count != a.archive_entry_count + 1 ||
      !is_copy_confirmation_form(receipt.confirmation, kTransferConfirmationPrefix, a.expected_revision) ||
      s.restore_bytes <= a.archive_bytes || !receipt.private_inputs_omitted)
    return fail("Chromium autoninja 转移审计完成收据语义无效");
  // Both names are worked out again from the receipt's revision and source digest, so a receipt
  // put beside another transfer's folder is noticed.
  if (transfer_target_name(a.expected_revision, s.source_completion_receipt_sha256) != judged.targets[0] ||
      transfer_receipt_name(a.expected_revision, s.source_completion_receipt_sha256) != judged.receipts[0])
    return fail("Chromium autoninja 转移审计目录或收据身份不一致");
  // A settled root has no intent file left, so the intent is rebuilt from the receipt and the
  // check made for a running transfer can be used here too.
  const ChromiumAutoninjaBackupTransferIntent intent = new_transfer_intent(s, receipt.confirmation);
  const auto state = TRY(check_transfer_completion_state(root, intent));
  // That check read the receipt again; a file replaced since the first reading differs in its
  // fields or its digest.
  if (!completion_receipt_15_eq(state.receipt, receipt) || state.sha256 != expected_digest)
    return fail("Chromium autoninja 转移审计期间状态发生漂移");
  // Compared with the listing from the start, which covers the whole audit and not just the
  // completion check.
  if (TRY(list_transfer_root_entries(root)) != listing) return fail("Chromium autoninja 转移审计期间状态发生漂移");
  auto file_system = volume_file_system_name(root);
  if (!file_system) return fail("Chromium autoninja 转移审计无法识别文件系统");
  ChromiumAutoninjaBackupTransferAuditReport report;
  report.failed_tree_count = judged.failed_tree_count;
  report.transfer_root_file_system = *file_system;
  report.source = s;
  report.transfer_completion_receipt_sha256 = state.sha256;
  report.app_version = std::string(config::kAppVersion);
  report.generated_at = format_rfc3339(now_utc());
  return report;
}

// The fixed true values are results, not defaults: a preflight that fails one of those checks
// returns an error, and no report exists to be written. What may vary in a successful preflight
// comes from the report and its state.
Json to_json(const ChromiumAutoninjaBackupTransferPreflightReport& r) {
  Json o = Json::object();
  put_report_head(o, r.app_version, "generatedAt", r.generated_at, kPreflightPolicy);
  put_archive_digests(o, r.source.archive);
  o["sourceCompletionReceiptSha256"] = r.source.source_completion_receipt_sha256;
  o["sourceAuditCompleted"] = true;
  o["totalBackupCount"] = r.total_backup_count;
  o["selectedBackupCount"] = 1;
  put_copy_counts(o, r.source, kTransferCountKeys);
  o["selectedBackupRevalidated"] = true;
  o["backupRootStable"] = true;
  o["transferRootValid"] = true;
  o["transferRootOutsideBackupRoot"] = true;
  o["transferRootFileSystem"] = r.transfer_root_file_system;
  o["sameSourceVolume"] = r.same_source_volume;
  o["transferRootEmpty"] = r.transfer_root_empty;
  const TransferRootState& s = r.state;
  o["transferStateRecognized"] = s.transfer_state_recognized;
  o["activeIntentPresent"] = s.active_intent_present;
  o["activeIntentRevalidated"] = s.active_intent_revalidated;
  o["intentPartialPresent"] = s.intent_partial_present;
  o["partialTreePresent"] = s.partial_tree_present;
  o["partialTreeBounded"] = s.partial_tree_bounded;
  o["targetPresent"] = s.target_present;
  o["completionReceiptPresent"] = s.completion_receipt_present;
  o["completionReceiptPartialPresent"] = s.completion_receipt_partial_present;
  o["recoverableStatePresent"] = s.recoverable_state_present;
  o["recoveryReady"] = s.recovery_ready;
  o["failedTreeCount"] = s.failed_tree_count;
  o["maximumFailedTreeCount"] = kTransferFailedTreeLimit;
  o["quarantineCapacityReady"] = s.quarantine_capacity_ready;
  // Derived from targetPresent, so the two cannot contradict each other.
  o["deterministicTargetAbsent"] = !s.target_present;
  o["existingCompletedTransferReusable"] = s.existing_completed_transfer_reusable;
  o["transferRootStable"] = true;
  o["transferRootFreeBytes"] = r.transfer_root_free_bytes;
  o["requiredFreeBytes"] = r.required_free_bytes;
  o["capacityReady"] = r.capacity_ready;
  // Sets this report apart from that of a transfer, as a preflight copies nothing and leaves the
  // root as it was.
  o["executionPerformed"] = false;
  o["confirmation"] = r.confirmation;
  o["ready"] = r.ready;
  o["privateInputsOmitted"] = true;
  return o;
}

Json to_json(const ChromiumAutoninjaBackupTransferExecutionReport& r) {
  Json o = Json::object();
  put_report_head(o, r.app_version, "completedAt", r.completed_at, kTransferExecutionPolicy);
  put_archive_digests(o, r.source.archive);
  o["sourceCompletionReceiptSha256"] = r.source.source_completion_receipt_sha256;
  put_copy_counts(o, r.source, kTransferCountKeys);
  // Both true by the time a report exists, since finish checks the source and the target again on
  // the copying and on the reuse path.
  o["sourceRevalidated"] = true;
  o["transferredTargetRevalidated"] = true;
  o["existingIntentRecovered"] = r.existing_intent_recovered;
  o["partialTreeQuarantined"] = r.partial_tree_quarantined;
  o["existingCompletedTransferReused"] = r.existing_completed_transfer_reused;
  o["targetCommitted"] = r.target_committed;
  o["transferCompletionReceiptSha256"] = r.transfer_completion_receipt_sha256;
  o["sourceBackupRetained"] = true;
  o["privateInputsOmitted"] = true;
  return o;
}

// An audit that returns a report has passed its checks, so the verdict fields are fixed; the
// failed-tree count, the file system and the receipt's values are what differ from root to root.
Json to_json(const ChromiumAutoninjaBackupTransferAuditReport& r) {
  Json o = Json::object();
  put_report_head(o, r.app_version, "generatedAt", r.generated_at, kAuditPolicy);
  put_archive_digests(o, r.source.archive);
  o["sourceCompletionReceiptSha256"] = r.source.source_completion_receipt_sha256;
  o["transferCompletionReceiptSha256"] = r.transfer_completion_receipt_sha256;
  put_copy_counts(o, r.source, kTransferCountKeys);
  o["transferRootValid"] = true;
  o["transferRootFileSystem"] = r.transfer_root_file_system;
  o["writerLockAcquired"] = true;
  o["activeIntentAbsent"] = true;
  o["completedTransferCount"] = 1;
  o["failedTreeCount"] = r.failed_tree_count;
  o["maximumFailedTreeCount"] = kTransferFailedTreeLimit;
  o["transferredTargetRevalidated"] = true;
  o["transferRootStable"] = true;
  o["completed"] = true;
  o["privateInputsOmitted"] = true;
  return o;
}

}  // namespace dovevid::chromium_build
