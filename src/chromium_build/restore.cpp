/*
 * Copies one verified backup into a restore root, reports beforehand whether that can be done, and
 * audits the result afterwards. Progress is kept on disk: an intent, then a partial tree, then the
 * renamed target, then a completion receipt, after which the intent is removed. Each step is
 * placed so that an interrupted run leaves a state the next one recognizes. Preflight reads that
 * state and derives the confirmation the caller must hand back; the restore repeats the preflight
 * under the lock and acts through held descriptors. Restore and audit both finish with
 * check_restore_completion_state, so they share one idea of what a completed restore is.
 */
#include "chromium_build/restore.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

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
#include "chromium_build/restore_payload.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build/stage_roots.hpp"
#include "chromium_build/tree_identity.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

using platform::FileKind;

// These two policies appear only in the preflight and audit reports. Stored receipts are checked
// against kRestoreExecutionPolicy, so changing a value here does not invalidate restores already
// on disk.
constexpr std::string_view kPreflightPolicy = "chromium-autoninja-backup-restore-preflight-v2-2026-08-30";
constexpr std::string_view kAuditPolicy = "chromium-autoninja-backup-restore-audit-v1-2026-08-29";

constexpr StageLockSpec kRestoreLock{kRestoreLockName, true, "Chromium autoninja 恢复目标根目录不安全",
                                     "Chromium autoninja 恢复执行锁路径不安全", "Chromium autoninja 恢复已被另一个进程占用",
                                     "Chromium autoninja 恢复执行锁身份复核失败", "Chromium autoninja 恢复执行锁身份复核失败"};

// The prefix test has to come first: substr throws when its start lies beyond the end of the name,
// which a shorter name would cause.
bool is_failed_tree_name(std::string_view name) {
  return name.starts_with(kRestoreFailedPrefix) && is_32_lower_hex(name.substr(kRestoreFailedPrefix.size()));
}

// Revisions are lower-case hex and digests upper-case. The audit refuses the other case because
// both are compared as text and go into file names.
bool lower_hex_revision(std::string_view v) { return is_lower_hex_text(v, 40); }
bool upper_digest(std::string_view v) { return is_upper_hex_text(v, 64); }

// The check goes by path, but the removal goes through the held root and takes only the last part
// of the name. `intent` must therefore lie directly in that root.
Status remove_plain_intent(const HeldRoot& root, const fs::path& intent, std::string_view unsafe, std::string_view failed) {
  if (!is_plain_file(intent)) return fail(std::string(unsafe));
  return root.unlink(intent.filename().string(), false, failed);
}

// The backup folder a restore copies: named by the revision and the finalisation receipt digest.
fs::path backup_folder_of(const fs::path& backup_root, const RestoreSource& s) {
  // Backup folders carry the finalization receipt digest, while restore targets and receipts are
  // named with the source completion receipt digest. The two must not be swapped.
  return backup_root / backup_target_name(s.archive.expected_revision, s.archive.finalization_receipt_sha256);
}

}  // namespace

// Accepts a root only if each entry is one this restore knows, and returns the number of failed
// trees. The names come from the intent, so files of a restore from another backup count as
// uncontrolled and stop the run before it changes anything.
Result<std::uint64_t> validate_restore_root_entries(const fs::path& root, const ChromiumAutoninjaBackupRestoreIntent& intent) {
  auto names = platform::list_directory_names(root, SIZE_MAX - 1);
  if (!names) return fail("Chromium autoninja 恢复目标根枚举失败");
  std::vector<std::string> sorted = std::move(*names);
  // Directory order is arbitrary. Sorting makes the first reported fault the same on each run.
  std::sort(sorted.begin(), sorted.end());
  std::uint64_t failed = 0;
  for (const std::string& name : sorted) {
    if (!is_valid_utf8(name)) return fail("Chromium autoninja 恢复目标根条目名称无效");
    const fs::path path = root / name;
    if (name == kRestoreLockName) {
      // The name came from the listing just taken, so an entry that has vanished since then is a
      // fault too.
      if (!plain_file_within(path, kLockFileLimit) || !path_exists(path))
        return fail("Chromium autoninja 恢复执行锁身份不安全");
    } else if (name == kRestoreIntentName || name == kRestoreIntentStaging || name == intent.receipt_name ||
               name == intent.receipt_partial_name) {
      if (!plain_file_within(path, kRecordFileLimit) || !path_exists(path))
        return fail("Chromium autoninja 恢复记录身份不安全");
    } else if (name == intent.target_name || name == intent.partial_name) {
      if (!is_own_directory_entry(path)) return fail("Chromium autoninja 恢复树身份不安全");
    } else if (name.starts_with(kRestoreFailedPrefix)) {
      // A name with the failed prefix but a malformed suffix gets its own message instead of
      // falling through to the uncontrolled entries.
      if (!is_failed_tree_name(name) || !is_own_directory_entry(path))
        return fail("Chromium autoninja 恢复失败树身份不安全");
      // Tested before counting, so a root with exactly the limit passes and one more fails. The
      // returned count never exceeds the limit, which quarantine_restore_partial_tree relies on.
      if (failed >= kRestoreFailedTreeLimit) return fail("Chromium autoninja 恢复失败树超过保留上限");
      ++failed;
    } else {
      return fail("Chromium autoninja 恢复目标根含未受控条目");
    }
  }
  return failed;
}

// Reads the receipt, matches it to the intent and returns it with the digest of its file. Source
// and confirmation must equal the intent's, which ties the receipt to this backup and this
// authorization.
Result<VerifiedRestoreReceipt> verify_restore_completion_receipt(const fs::path& root,
                                                                 const ChromiumAutoninjaBackupRestoreIntent& intent) {
  const fs::path path = root / intent.receipt_name;
  auto receipt = TRY(read_backup_restore_completion_receipt(path));
  // The completion time only has to parse, as the intent offers nothing to compare it with.
  if (receipt.format_version != 1 || receipt.policy_revision != kRestoreExecutionPolicy ||
      !parse_rfc3339_instant(receipt.completed_at, any_rfc3339()) || !(receipt.source == intent.source) ||
      receipt.confirmation != intent.confirmation || !receipt.private_inputs_omitted)
    return fail("Chromium autoninja 恢复完成收据语义无效");
  // The digest comes from another read of the file, so callers compare both the receipt and the
  // digest when they need to know that nothing changed.
  std::string digest = TRY(hash_gn_generated_file(path, 1, kRecordFileLimit));
  return VerifiedRestoreReceipt{std::move(receipt), std::move(digest)};
}

// Confirms that a restore is finished: the target and its receipt are valid and no intent, partial
// tree or staging file is left. Failed trees from earlier runs may stay. It cannot succeed while
// the intent still exists, so the restore removes the intent before calling it.
Result<VerifiedRestoreReceipt> check_restore_completion_state(const fs::path& root,
                                                              const ChromiumAutoninjaBackupRestoreIntent& intent) {
  const std::set<std::string> first = TRY(list_restore_root_entries(root));
  TRY(validate_restore_root_entries(root, intent));
  if (record_present(root / std::string(kRestoreIntentName)) || record_present(root / std::string(kRestoreIntentStaging)) ||
      record_present(root / intent.partial_name) || record_present(root / intent.receipt_partial_name) ||
      !is_own_directory_entry(root / intent.target_name))
    return fail("Chromium autoninja 恢复完成状态未收敛");
  TRY(verify_restore_payload_source_receipt(root / intent.target_name, intent));
  auto verified = TRY(verify_restore_completion_receipt(root, intent));
  // The second listing catches names that came or went during the checks. It says nothing about
  // contents, which the two verify calls cover.
  if (TRY(list_restore_root_entries(root)) != first) return fail("Chromium autoninja 恢复完成状态复核期间发生漂移");
  return verified;
}

// Works out from the names present how far an earlier run got, and whether a new one could
// continue. Combinations that the restore's order of steps cannot leave behind are failures.
// `listing` must be a listing of `root` taken beforehand.
Result<RestoreRootState> inspect_restore_root_state(const fs::path& root, const std::set<std::string>& listing,
                                                    const ChromiumAutoninjaBackupRestoreIntent& intent,
                                                    bool capacity_ready) {
  const std::set<std::string> controlled{std::string(kRestoreLockName),    std::string(kRestoreIntentName),
                                         std::string(kRestoreIntentStaging), intent.target_name,
                                         intent.partial_name,               intent.receipt_name,
                                         intent.receipt_partial_name};
  RestoreRootState s;
  // A foreign entry is not a failure here: the state goes back before restore_state_recognized is
  // set, and the preflight can still deliver a report that is not ready. The check has to come
  // before validate_restore_root_entries, which would fail on the same entry.
  for (const std::string& name : listing)
    if (!controlled.count(name) && !is_failed_tree_name(name)) return s;
  s.failed_tree_count = TRY(validate_restore_root_entries(root, intent));
  // One flag for each controlled name: L lock, J intent, S intent staging, P partial tree, T
  // target, R receipt, Q receipt staging.
  const bool L = listing.count(std::string(kRestoreLockName)) > 0;
  const bool J = listing.count(std::string(kRestoreIntentName)) > 0;
  const bool S = listing.count(std::string(kRestoreIntentStaging)) > 0;
  const bool P = listing.count(intent.partial_name) > 0;
  const bool T = listing.count(intent.target_name) > 0;
  const bool R = listing.count(intent.receipt_name) > 0;
  const bool Q = listing.count(intent.receipt_partial_name) > 0;
  if (J && !(TRY(read_backup_restore_intent(root / std::string(kRestoreIntentName))) == intent))
    return fail("Chromium autoninja 恢复预检发现不一致的未完成意图");
  // An intent that differs from the expected one has already returned, so from here on V means
  // present and matching.
  const bool V = J;
  if (R && !T) return fail("Chromium autoninja 恢复预检完成收据缺少对应目标");
  // A partial tree is written only after its intent and disappears when it is renamed to the
  // target. Without an intent, or next to a target, it did not come from an interrupted run of
  // this restore.
  if (P && (!V || T)) return fail("Chromium autoninja 恢复预检部分树缺少匹配意图或与完成目标冲突");
  if (Q && !V) return fail("Chromium autoninja 恢复预检收据暂存缺少匹配意图");
  if (P) {
    // The bounds leave room for one entry and 4096 bytes more than the restore should hold. The
    // saturating sums keep very large counts from wrapping round to a tiny bound.
    TRY(measure_backup_tree(root / intent.partial_name, saturating_add(intent.source.restore_entry_count, 1),
                            saturating_add(intent.source.restore_bytes, 4096)));
    s.partial_tree_present = s.recoverable_state_present = true;
    // Continuing means setting the partial tree aside and copying again, so it needs both disk
    // space and a free place among the failed trees. At the limit the state is recoverable but not
    // ready.
    s.recovery_ready = capacity_ready && s.failed_tree_count < kRestoreFailedTreeLimit;
  } else if (T) {
    TRY(verify_restore_payload_source_receipt(root / intent.target_name, intent));
    s.target_present = true;
    if (R) {
      TRY(verify_restore_completion_receipt(root, intent));
      s.existing_completed_restore_reusable = true;
      // The finished restore can be reused as it stands. An intent or intent staging file still
      // beside it means the last cleanup was interrupted, and that counts as recoverable.
      s.recoverable_state_present = s.recovery_ready = V || S;
    } else {
      if (!V) return fail("Chromium autoninja 恢复预检目标缺少可恢复意图与完成收据");
      // The target was committed but its receipt was not. Only the receipt has to be written, so
      // free space plays no part.
      s.recoverable_state_present = s.recovery_ready = true;
    }
  } else if (V || S) {
    // An intent or its staging file with no tree means that no copied data is in place. The next
    // run copies from the start and needs the full space.
    s.recoverable_state_present = true;
    s.recovery_ready = capacity_ready;
  }
  s.restore_state_recognized = true;
  s.existing_lock_present = L;
  s.active_intent_present = s.active_intent_revalidated = V;
  s.intent_partial_present = S;
  s.completion_receipt_present = R;
  return s;
}

// Gathers what a restore would meet and derives the confirmation for it, without taking the
// restore lock itself. restore_autoninja_backup calls it once before and once after locking, so
// the two results can be compared.
Result<ChromiumAutoninjaBackupRestorePreflightReport> preflight_backup_restore(const std::string& backup_root_text,
                                                                               const std::string& restore_root_text,
                                                                               const std::string& expected_revision,
                                                                               const std::string& expected_receipt) {
  SelectedBackupCopy selected = TRY(select_backup_copy_source("恢复", ManagedRoot::Restore, backup_root_text,
                                                              restore_root_text, expected_revision, expected_receipt));
  const fs::path backup_root(backup_root_text), restore_root(restore_root_text);
  const fs::path& dir = selected.backup_directory;
  const std::set<std::string>& restore_listing = selected.target_listing;

  ChromiumAutoninjaBackupRestorePreflightReport r;
  r.total_backup_count = selected.total_backup_count;
  r.source = selected.source;
  {
    // Links are not followed, so anything under the target name counts as present. Only ENOENT
    // proves absence; after another error, such as denied access, neither answer would be true and
    // the preflight fails.
    auto target = platform::stat_no_follow(restore_root / restore_target_name(expected_revision, expected_receipt));
    if (target)
      r.deterministic_target_absent = false;
    else if (target.error() == ENOENT)
      r.deterministic_target_absent = true;
    else
      return fail("Chromium autoninja 备份恢复预检无法确认确定性目标状态");
  }
  const CopyTargetVolume volume = TRY(inspect_copy_target_volume("恢复", dir, restore_root, r.source.restore_bytes));
  r.restore_root_free_bytes = volume.free_bytes;
  r.required_free_bytes = volume.required_bytes;
  r.capacity_ready = volume.capacity_sufficient;
  r.restore_root_file_system = volume.file_system;
  r.same_source_volume = volume.same_source_volume;
  r.confirmation = TRY(restore_confirmation_value(backup_root, restore_root, r.source));
  // Built from the source and the confirmation alone. A later run over the same input can rebuild
  // it and compare it with the intent on disk.
  const ChromiumAutoninjaBackupRestoreIntent intent = new_restore_intent(r.source, r.confirmation);
  r.state = TRY(inspect_restore_root_state(restore_root, restore_listing, intent, r.capacity_ready));
  // A lock file alone still counts as empty, since an earlier attempt may have left nothing else.
  r.restore_root_empty = restore_listing.empty() ||
                         (restore_listing.size() == 1 && restore_listing.count(std::string(kRestoreLockName)));
  // Checking the source and measuring the volume take time. The roots are compared again before
  // `ready` is decided, so the report does not mix two states.
  TRY(check_backup_copy_roots_stable("恢复", ManagedRoot::Restore, selected, backup_root, restore_root));
  const RestoreRootState& s = r.state;
  // There are three ways to be ready: a finished restore to reuse, an interrupted one that can
  // continue, or a fresh start with enough space. A root holding just the lock file takes the
  // third way; a root with a foreign entry takes none, because its state was not recognized.
  r.ready = s.existing_completed_restore_reusable || s.recovery_ready ||
            (s.restore_state_recognized && !s.recoverable_state_present && !s.target_present && r.capacity_ready);
  r.app_version = std::string(config::kAppVersion);
  r.generated_at = format_rfc3339(now_utc());
  return r;
}

ChromiumAutoninjaBackupRestoreIntent restore_intent_from_report(const ChromiumAutoninjaBackupRestorePreflightReport& r) {
  return new_restore_intent(r.source, r.confirmation);
}

// Opens the root only when there is a partial tree to move. The result is false if there was none
// and true once it has been set aside.
Result<bool> quarantine_restore_partial_tree(const fs::path& root, const fs::path& partial,
                                             const ChromiumAutoninjaBackupRestoreIntent& intent) {
  if (!record_present(partial)) return false;
  const HeldRoot held = TRY(HeldRoot::open(root, "Chromium autoninja 恢复部分树隔离失败"));
  return quarantine_restore_partial_tree(held, partial, intent);
}

Result<bool> quarantine_restore_partial_tree(const HeldRoot& held, const fs::path& partial,
                                             const ChromiumAutoninjaBackupRestoreIntent& intent) {
  const fs::path& root = held.path();
  if (!record_present(partial)) return false;
  // The move below uses intent.partial_name and not `partial`. Requiring both to name the same
  // direct child of the root makes sure that the tree checked is the tree moved.
  if (partial.parent_path() != root || partial.filename() != intent.partial_name ||
      !is_own_directory_entry(partial))
    return fail("Chromium autoninja 恢复部分树身份不安全");
  // The count cannot be above the limit here, so this catches exactly the full case, where one
  // more failed tree would make the next validation fail.
  if (TRY(validate_restore_root_entries(root, intent)) >= kRestoreFailedTreeLimit)
    return fail("Chromium autoninja 恢复失败树已达保留上限");
  // Measured before the move: a tree larger than this restore could have written stays where it is
  // and stops the run.
  TRY(measure_backup_tree(partial, saturating_add(intent.source.restore_entry_count, 1),
                          saturating_add(intent.source.restore_bytes, 4096)));
  TRY(move_partial_tree_aside(held, intent.partial_name, kRestoreFailedPrefix, "恢复"));
  return true;
}

ChromiumAutoninjaBackupRestoreExecutionReport restore_execution_report(
    const ChromiumAutoninjaBackupRestoreIntent& intent, const ChromiumAutoninjaBackupRestoreCompletionReceipt& receipt,
    const std::string& receipt_sha256, bool existing_intent_recovered, bool partial_tree_quarantined,
    bool existing_completed_restore_reused, bool target_committed) {
  ChromiumAutoninjaBackupRestoreExecutionReport r;
  r.app_version = std::string(config::kAppVersion);
  // The time comes from the receipt, so a reused restore reports when it was first completed and
  // not when it was asked for again.
  r.completed_at = receipt.completed_at;
  r.source = intent.source;
  r.existing_intent_recovered = existing_intent_recovered;
  r.partial_tree_quarantined = partial_tree_quarantined;
  r.existing_completed_restore_reused = existing_completed_restore_reused;
  r.target_committed = target_committed;
  r.restore_completion_receipt_sha256 = receipt_sha256;
  return r;
}

// Performs the restore or finishes an interrupted one. With no target it copies, renames and
// writes the receipt; with a target it verifies that and adds the receipt if needed. A failure
// leaves the current step on disk for the next run, which recognizes it by its intent.
Result<ChromiumAutoninjaBackupRestoreExecutionReport> restore_autoninja_backup(const std::string& backup_root_text,
                                                                              const std::string& restore_root_text,
                                                                              const std::string& expected_revision,
                                                                              const std::string& expected_receipt,
                                                                              const std::string& confirmation) {
  const fs::path backup_root(backup_root_text), root(restore_root_text);
  {
    // A wrong confirmation or a foreign entry ends the run here, before the lock is taken.
    const auto first = TRY(preflight_backup_restore(backup_root_text, restore_root_text, expected_revision, expected_receipt));
    if (first.confirmation != confirmation) return fail("Chromium autoninja 恢复确认值与当前备份或目标不一致");
    TRY(validate_restore_root_entries(root, restore_intent_from_report(first)));
  }
  if (!plain_directory_with_safe_ancestors(root)) return fail("Chromium autoninja 恢复目标根目录不安全");
  // The root is held from here: the commit and the isolation go through this descriptor after checking that
  // the path still names the same folder.
  const HeldRoot held_root = TRY(HeldRoot::open(root, "Chromium autoninja 恢复目标根目录不安全"));
  auto restore_lock = TRY(acquire_stage_lock(kRestoreLock, root));
  // Another run may have changed the root or the backup while this one waited for the lock. Only
  // this second preflight counts from here on, and the same confirmation must come out of it.
  const auto again = TRY(preflight_backup_restore(backup_root_text, restore_root_text, expected_revision, expected_receipt));
  if (again.confirmation != confirmation) return fail("Chromium autoninja 恢复等待单写锁期间授权发生漂移");
  const ChromiumAutoninjaBackupRestoreIntent intent = restore_intent_from_report(again);
  TRY(validate_restore_root_entries(root, intent));

  constexpr std::string_view kRootMoved = "Chromium autoninja 恢复目标根目录不安全";
  // Staging files may be removed only under the restore lock; without it they could belong to a
  // writer that is still at work.
  TRY(held_root.clear_staging(kRestoreIntentStaging, kRootMoved));
  TRY(held_root.clear_staging(intent.receipt_partial_name, kRootMoved));
  const fs::path intent_path = root / std::string(kRestoreIntentName);
  bool existing_intent = false;
  if (record_present(intent_path)) {
    if (!(TRY(read_backup_restore_intent(intent_path)) == intent))
      return fail("Chromium autoninja 恢复发现不一致的未完成意图");
    existing_intent = true;
  }
  // Refuses while a backup is being written, since its root could change during the copy.
  auto backup_lock = TRY(probe_backup_lock_idle(backup_root));
  // The backup root is held too: the copy reads the backup folder through it.
  const HeldRoot held_backup = TRY(HeldRoot::open(backup_root, "Chromium autoninja 恢复源备份状态发生漂移"));
  // This listing is the baseline that `settle` compares with at the end, so a change in the backup
  // root at any point of the restore is noticed.
  const std::set<std::string> source_listing = TRY(list_backup_root_entries(held_backup));
  // An intent in the backup root means that a backup there is unfinished, even if no process holds
  // its lock.
  if (record_present(backup_root / std::string(kBackupIntentName)) ||
      record_present(backup_root / std::string(kBackupIntentStaging)))
    return fail("Chromium autoninja 恢复源备份状态发生漂移");
  const fs::path source = backup_folder_of(backup_root, intent.source);
  const std::string source_name = source.filename().string();
  if (!is_valid_utf8(source_name)) return fail("Chromium autoninja 恢复源备份名称无效");
  if (!source_listing.count(source_name)) return fail("Chromium autoninja 恢复源备份状态发生漂移");
  const platform::UniqueFd source_fd =
      TRY(held_backup.open_directory(source_name, "Chromium autoninja 恢复源备份状态发生漂移"));
  // The source, the partial copy and the committed target are checked through the held descriptors: what was
  // checked is what was copied and what was committed.
  auto verify_source = [&] { return verify_copy_payload_source_receipt_at("恢复", source_fd.get(), intent.source); };
  TRY(verify_source());
  // The last gate before success is reported. The completed state must be the receipt and digest
  // just written, and the source must still verify, under the same name and in an unchanged backup
  // root.
  auto settle = [&](const VerifiedRestoreReceipt& written) -> Status {
    auto state = TRY(check_restore_completion_state(root, intent));
    if (!(state.receipt == written.receipt) || state.sha256 != written.sha256)
      return fail("Chromium autoninja 恢复完成状态复核不一致");
    TRY(verify_source());
    if (TRY(list_backup_root_entries(held_backup)) != source_listing ||
        !held_backup.still_names(source_name, source_fd.get()))
      return fail("Chromium autoninja 恢复完成前源备份根发生漂移");
    return ok();
  };
  const fs::path target = root / intent.target_name, partial = root / intent.partial_name;

  if (!record_present(target)) {
    // The receipt is written only after the target is in place, so a receipt alone means that the
    // target was removed or renamed later.
    if (record_present(root / intent.receipt_name)) return fail("Chromium autoninja 恢复完成收据缺少对应目标");
    // Space matters only on this path; an existing target needs no further copy.
    if (!again.capacity_ready) return fail("Chromium autoninja 恢复目标卷容量不足");
    bool quarantined = false;
    if (existing_intent) {
      // The partial tree goes aside before its intent is removed. In the other order, an
      // interruption between the two would leave a partial tree without an intent, which the next
      // run refuses.
      quarantined = TRY(quarantine_restore_partial_tree(held_root, partial, intent));
      TRY(remove_plain_intent(held_root, intent_path, "Chromium autoninja 恢复意图身份不安全",
                              "Chromium autoninja 恢复意图清理失败"));
    } else if (record_present(partial)) {
      return fail("Chromium autoninja 恢复发现没有意图的部分树");
    }
    TRY(held_root.still_same(kRootMoved));
    // The intent is on disk before the first copied entry. A partial tree can then be matched to
    // its restore after an interruption.
    TRY(write_backup_restore_intent_at(held_root.fd(), intent));
    TRY(create_restore_partial_tree(source_fd.get(), source, held_root, intent));
    // Checked again after the copy and before the commit, so a source that changed while it was
    // being read does not become a target.
    TRY(verify_source());
    // The tree gets its final name in one rename, so the target name never shows a half-copied
    // tree.
    TRY(held_root.rename(intent.partial_name, intent.target_name, "Chromium autoninja 恢复目标原子提交失败"));
    if (record_present(partial) || !is_plain_directory(target))
      return fail("Chromium autoninja 恢复目标提交后身份复核失败");
    // Verifies the tree under its new name through the held root, so the receipt below speaks of
    // what was committed and not of what was copied earlier.
    TRY(verify_copy_payload_in("恢复", held_root, intent.target_name, intent.source,
                               "Chromium autoninja 恢复目标提交后身份复核失败"));
    TRY(held_root.still_same(kRootMoved));
    // The receipt comes before the intent is removed. An interruption in between leaves both,
    // which the next run completes; the other order could leave a target with neither, which is
    // refused.
    TRY(write_backup_restore_completion_receipt_at(held_root.fd(), intent, new_restore_completion_receipt(intent)));
    // Reads the receipt back from disk. Its digest goes into the report and is what `settle`
    // compares with.
    const auto written = TRY(verify_restore_completion_receipt(root, intent));
    TRY(remove_plain_intent(held_root, intent_path, "Chromium autoninja 恢复完成意图身份不安全",
                            "Chromium autoninja 恢复完成意图清理失败"));
    if (record_present(intent_path)) return fail("Chromium autoninja 恢复完成意图仍然存在");
    TRY(settle(written));
    return restore_execution_report(intent, written.receipt, written.sha256, existing_intent, quarantined, false, true);
  }

  // The commit renames the partial tree, so one restore cannot leave both. Neither is touched.
  if (record_present(partial)) return fail("Chromium autoninja 恢复同时存在完成目标与部分树");
  if (!is_own_directory_entry(target)) return fail("Chromium autoninja 恢复已有目标身份不安全");
  TRY(verify_copy_payload_in("恢复", held_root, intent.target_name, intent.source,
                             "Chromium autoninja 恢复已有目标身份不安全"));
  // Remembered before a receipt may be written below, because afterwards a reused restore and a
  // completed one would look the same.
  const bool reused = record_present(root / intent.receipt_name);
  if (!reused) {
    // The intent is the only evidence that this target came from an interrupted restore, so a
    // receipt is not made up without it.
    if (!existing_intent) return fail("Chromium autoninja 恢复目标缺少可恢复意图与完成收据");
    TRY(held_root.still_same(kRootMoved));
    TRY(write_backup_restore_completion_receipt_at(held_root.fd(), intent, new_restore_completion_receipt(intent)));
  }
  const auto written = TRY(verify_restore_completion_receipt(root, intent));
  if (existing_intent)
    TRY(remove_plain_intent(held_root, intent_path, "Chromium autoninja 恢复完成后的意图身份不安全",
                            "Chromium autoninja 恢复完成后的意图清理失败"));
  TRY(settle(written));
  // Nothing was quarantined or committed on this path. For a run stopped just after the rename,
  // the report says intent recovered, not reused and not committed.
  return restore_execution_report(intent, written.receipt, written.sha256, existing_intent, false, reused, false);
}

// Judges a finished restore from its own root alone, without the backup. The caller's revision and
// receipt digest are the fixed points: the receipt must match them, and the names and the target
// must match the receipt.
Result<ChromiumAutoninjaBackupRestoreAuditReport> audit_backup_restores(const std::string& root_text,
                                                                        const std::string& expected_revision,
                                                                        const std::string& expected_digest) {
  if (!is_plain_absolute_root(root_text)) return fail("Chromium autoninja 恢复审计要求现有、本地、普通绝对目录");
  if (!lower_hex_revision(expected_revision)) return fail("Chromium autoninja 恢复审计提交必须是 40 位小写十六进制");
  if (!upper_digest(expected_digest)) return fail("Chromium autoninja 恢复审计完成收据摘要必须是 64 位大写十六进制");
  const fs::path root(root_text);
  auto lock = TRY(probe_restore_lock_idle(root));
  if (record_present(root / std::string(kRestoreIntentName)) || record_present(root / std::string(kRestoreIntentStaging)))
    return fail("Chromium autoninja 恢复审计发现未收敛意图");
  const std::set<std::string> listing = TRY(list_restore_root_entries(root));
  // The probe has just used the lock file, so its absence from the listing means that the root
  // changed in between.
  if (!listing.count(std::string(kRestoreLockName))) return fail("Chromium autoninja 恢复审计执行锁身份漂移");
  ChromiumAutoninjaBackupRestoreAuditReport report;
  const CopyAuditListing judged = TRY(judge_copy_audit_listing("恢复", "restore", root, listing));
  report.failed_tree_count = judged.failed_tree_count;
  const std::vector<std::string>& targets = judged.targets;
  const std::vector<std::string>& receipts = judged.receipts;
  // The first entry of each list is used without a size test, here and for the target name below,
  // so judge_copy_audit_listing has to fail when either list is empty.
  const fs::path receipt_path = root / receipts[0];
  // The digest is compared before the receipt is parsed, so its content is used only if it is the
  // file the caller asked about.
  if (TRY(hash_gn_generated_file(receipt_path, 1, kRecordFileLimit)) != expected_digest)
    return fail("Chromium autoninja 恢复审计完成收据摘要不一致");
  const auto receipt = TRY(read_backup_restore_completion_receipt(receipt_path));
  const RestoreSource& s = receipt.source;
  const ArchiveIdentity& a = s.archive;
  const bool confirmation_form =
      is_copy_confirmation_form(receipt.confirmation, kRestoreConfirmationPrefix, a.expected_revision);
  // No independent intent is available to compare with, so the receipt has to be consistent in
  // itself. The restored tree holds one entry more than the archive and more bytes: 4 archive
  // entries, the fewest accepted, require 5 restored ones.
  if (receipt.format_version != 1 || receipt.policy_revision != kRestoreExecutionPolicy ||
      !parse_rfc3339_instant(receipt.completed_at, any_rfc3339()) || a.expected_revision != expected_revision ||
      !upper_digest(a.input_tree_sha256) || !upper_digest(a.output_tree_sha256) || !upper_digest(a.build_receipt_sha256) ||
      !upper_digest(a.finalization_receipt_sha256) || !upper_digest(s.source_completion_receipt_sha256) ||
      a.archive_entry_count < 4 || a.archive_bytes == 0 ||
      s.restore_entry_count != saturating_add(a.archive_entry_count, 1) || !confirmation_form ||
      s.restore_bytes <= a.archive_bytes || !receipt.private_inputs_omitted)
    return fail("Chromium autoninja 恢复审计完成收据语义无效");
  // Both names are derived again from the receipt, so a valid receipt next to a target of another
  // backup is refused.
  if (restore_target_name(a.expected_revision, s.source_completion_receipt_sha256) != targets[0] ||
      restore_receipt_name(a.expected_revision, s.source_completion_receipt_sha256) != receipts[0])
    return fail("Chromium autoninja 恢复审计目录或收据身份不一致");
  // Rebuilding the intent from the receipt lets the audit use the same completion check as the
  // restore.
  const ChromiumAutoninjaBackupRestoreIntent intent = new_restore_intent(s, receipt.confirmation);
  const auto state = TRY(check_restore_completion_state(root, intent));
  // The completion check read the receipt again. Both its content and its digest must still be
  // those judged above.
  if (!(state.receipt == receipt) || state.sha256 != expected_digest)
    return fail("Chromium autoninja 恢复审计期间状态发生漂移");
  // Compares with the listing from the start of the audit, which covers a longer span than the
  // comparison inside the completion check.
  if (TRY(list_restore_root_entries(root)) != listing) return fail("Chromium autoninja 恢复审计期间状态发生漂移");
  auto file_system = volume_file_system_name(root);
  if (!file_system) return fail("Chromium autoninja 恢复审计无法识别文件系统");
  report.restore_root_file_system = *file_system;
  report.source = s;
  report.restore_completion_receipt_sha256 = state.sha256;
  report.app_version = std::string(config::kAppVersion);
  report.generated_at = format_rfc3339(now_utc());
  return report;
}

// The literal true values need no field in the report: each such check returns an error when it
// fails, so a report exists only if they held. What can differ between successful preflights is
// taken from `r`.
Json to_json(const ChromiumAutoninjaBackupRestorePreflightReport& r) {
  Json o = Json::object();
  put_report_head(o, r.app_version, "generatedAt", r.generated_at, kPreflightPolicy);
  put_archive_digests(o, r.source.archive);
  // The execution and audit reports write this same digest under sourceCompletionReceiptSha256, so
  // a reader of all three has to know both keys.
  o["completionReceiptSha256"] = r.source.source_completion_receipt_sha256;
  o["sourceAuditCompleted"] = true;
  o["totalBackupCount"] = r.total_backup_count;
  o["selectedBackupCount"] = 1;
  put_copy_counts(o, r.source, kRestoreCountKeys);
  o["selectedBackupRevalidated"] = true;
  o["backupRootStable"] = true;
  o["restoreRootValid"] = true;
  o["restoreRootOutsideBackupRoot"] = true;
  o["restoreRootFileSystem"] = r.restore_root_file_system;
  o["sameSourceVolume"] = r.same_source_volume;
  o["restoreRootEmpty"] = r.restore_root_empty;
  const RestoreRootState& s = r.state;
  o["restoreStateRecognized"] = s.restore_state_recognized;
  o["existingLockPresent"] = s.existing_lock_present;
  o["activeIntentPresent"] = s.active_intent_present;
  o["activeIntentRevalidated"] = s.active_intent_revalidated;
  o["intentPartialPresent"] = s.intent_partial_present;
  o["partialTreePresent"] = s.partial_tree_present;
  o["targetPresent"] = s.target_present;
  o["completionReceiptPresent"] = s.completion_receipt_present;
  o["recoverableStatePresent"] = s.recoverable_state_present;
  o["recoveryReady"] = s.recovery_ready;
  o["existingCompletedRestoreReusable"] = s.existing_completed_restore_reusable;
  o["failedTreeCount"] = s.failed_tree_count;
  // The limit stands next to the count so that a reader can tell how many failed trees still fit.
  o["maximumFailedTreeCount"] = kRestoreFailedTreeLimit;
  o["deterministicTargetAbsent"] = r.deterministic_target_absent;
  o["restoreRootFreeBytes"] = r.restore_root_free_bytes;
  o["requiredFreeBytes"] = r.required_free_bytes;
  o["capacityReady"] = r.capacity_ready;
  o["confirmation"] = r.confirmation;
  o["ready"] = r.ready;
  o["privateInputsOmitted"] = true;
  return o;
}

// The policy written here is the one the receipts carry, unlike the other two reports, which have
// their own.
Json to_json(const ChromiumAutoninjaBackupRestoreExecutionReport& r) {
  Json o = Json::object();
  put_report_head(o, r.app_version, "completedAt", r.completed_at, kRestoreExecutionPolicy);
  put_archive_digests(o, r.source.archive);
  o["sourceCompletionReceiptSha256"] = r.source.source_completion_receipt_sha256;
  put_copy_counts(o, r.source, kRestoreCountKeys);
  o["sourceRevalidated"] = true;
  o["restoredTargetRevalidated"] = true;
  o["existingIntentRecovered"] = r.existing_intent_recovered;
  o["partialTreeQuarantined"] = r.partial_tree_quarantined;
  o["existingCompletedRestoreReused"] = r.existing_completed_restore_reused;
  o["targetCommitted"] = r.target_committed;
  o["restoreCompletionReceiptSha256"] = r.restore_completion_receipt_sha256;
  // The restore reads through held_backup and neither renames nor removes anything there,
  // whichever path it took.
  o["sourceBackupRetained"] = true;
  o["privateInputsOmitted"] = true;
  return o;
}

Json to_json(const ChromiumAutoninjaBackupRestoreAuditReport& r) {
  Json o = Json::object();
  put_report_head(o, r.app_version, "generatedAt", r.generated_at, kAuditPolicy);
  put_archive_digests(o, r.source.archive);
  o["sourceCompletionReceiptSha256"] = r.source.source_completion_receipt_sha256;
  o["restoreCompletionReceiptSha256"] = r.restore_completion_receipt_sha256;
  put_copy_counts(o, r.source, kRestoreCountKeys);
  o["restoreRootValid"] = true;
  o["restoreRootFileSystem"] = r.restore_root_file_system;
  o["writerLockAcquired"] = true;
  o["activeIntentAbsent"] = true;
  // Constant, because the audit works on a single target and its receipt; a root with several is
  // not summed up here.
  o["completedRestoreCount"] = 1;
  o["failedTreeCount"] = r.failed_tree_count;
  o["maximumFailedTreeCount"] = kRestoreFailedTreeLimit;
  o["restoredTargetRevalidated"] = true;
  o["restoreRootStable"] = true;
  o["completed"] = true;
  o["privateInputsOmitted"] = true;
  return o;
}

}  // namespace dovevid::chromium_build
