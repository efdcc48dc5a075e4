/*
 * Brings a backup that was restored outside the workspace back into the checkout's `out` folder as
 * a finalised archive. The preflight proves the restored folder, the output root and any leftover
 * import state, then derives a confirmation value and an intent from what it found. The import
 * runs that preflight twice, takes the restore lock and then the archive lock, checks again, and
 * either reuses an identical archive or writes the intent, copies into a partial folder, renames
 * it and removes the intent. A stopped run is recognised by its intent, and its partial folder is
 * set aside before a new copy starts.
 */
#include "chromium_build/restore_archive_import.hpp"

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "chromium_build/archive_audit.hpp"
#include "chromium_build/archive_root.hpp"
#include "chromium_build/archive_state.hpp"
#include "chromium_build/autoninja_baseline.hpp"
#include "chromium_build/autoninja_records.hpp"
#include "chromium_build/backup_payload.hpp"
#include "chromium_build/build_plan.hpp"
#include "chromium_build/copy_stage.hpp"
#include "chromium_build/finalization_records.hpp"
#include "chromium_build/gn_args.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/held_root.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/restore.hpp"
#include "chromium_build/restore_payload.hpp"
#include "chromium_build/restore_records.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build/stage_roots.hpp"
#include "chromium_build/tree_identity.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

using platform::FileKind;

constexpr std::string_view kPreflightPolicy = "chromium-autoninja-restore-archive-import-preflight-v2-2026-08-30";
// The most archives the output root may hold. A new import needs a free slot, so it starts with at
// most 15, while reusing an archive that is already there adds nothing and is accepted at 16.
constexpr std::uint64_t kArchiveSlots = 16;

// The build and finalisation records whose presence means the output root is in use, in the order probed.
constexpr std::string_view kBuildRecords[] = {kAutoninjaIntentName, kAutoninjaIntentStaging, kAutoninjaReceiptName,
                                              kAutoninjaReceiptStaging, kAutoninjaBaselineName};
constexpr std::string_view kFinalizationRecords[] = {kFinalizationIntentName, kFinalizationIntentStaging};

fs::path output_root_of(const std::string& checkout) { return fs::path(checkout) / "out"; }

bool present_in(const fs::path& root, std::string_view name) { return record_present(root / std::string(name)); }

// The whole rest of the name must be 32 lowercase hex digits; the prefix alone, or a shorter or
// longer suffix, is not a failed tree and makes the callers reject the entry or treat the state as
// unrecognised.
bool is_import_failed_tree_name(std::string_view name) {
  return name.starts_with(kImportFailedPrefix) && is_32_lower_hex(name.substr(kImportFailedPrefix.size()));
}

bool is_restore_failed_tree_name(std::string_view name) {
  return name.starts_with(kRestoreFailedPrefix) && is_32_lower_hex(name.substr(kRestoreFailedPrefix.size()));
}

// The output root's names, each valid UTF-8, with the caller's messages.
struct ListingMessages {
  std::string_view open, entry, name;
};
// Sorted, so the callers' checks meet the entries in the same order on each run. One name that is
// not valid UTF-8 fails the whole listing rather than being left out, and a root that is missing
// or cannot be listed gives the `open` message.
Result<std::vector<std::string>> enumerate(const fs::path& root, const ListingMessages& m) {
  if (!platform::stat_no_follow(root)) return fail(std::string(m.open));
  auto names = platform::list_directory_names(root, SIZE_MAX - 1);
  if (!names) return fail(std::string(m.open));
  for (const std::string& name : *names)
    if (!is_valid_utf8(name)) return fail(std::string(m.name));
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

// Anything but a plain file under the intent's name is refused instead of removed. Only the file
// name reaches the unlink, which works inside the held root, so `intent` must be a direct child of
// `out`.
Status remove_plain_intent(const HeldRoot& out, const fs::path& intent, std::string_view unsafe, std::string_view failed) {
  if (!is_plain_file(intent)) return fail(std::string(unsafe));
  return out.unlink(intent.filename().string(), false, failed);
}

// The restored archive's finalisation receipt against the one its own trees and the fixed plan give, named as
// the archive it becomes; `state` is the restored archive's proved completion state.
bool finalization_identity_holds(const ChromiumAutoninjaFinalizationReceipt& receipt,
                                 const ChromiumAutoninjaFinalizationIntent& intent, const ArchiveCompletionState& state) {
  return finalization_receipt_eq(receipt, new_finalization_receipt(intent, state)) &&
         receipt.archive_name == intent.archive_name;
}

}  // namespace

// Fills in the policy revision and the archive identity and leaves the other fields at their
// defaults. The result is a yardstick for the payload checks, not an intent record to store. The
// restored folder, the partial copy and the committed target are all measured against it.
ChromiumAutoninjaBackupIntent backfill_payload_expectation(const ChromiumAutoninjaRestoreArchiveImportIntent& intent) {
  ChromiumAutoninjaBackupIntent e;
  e.policy_revision = std::string(kBackupExecutionPolicy);
  e.archive = intent.archive;
  return e;
}

namespace {

// The restore root's names and completion receipt; the restored folder's payload is checked by the caller.
Result<std::set<std::string>> check_restore_root_members(const fs::path& root,
                                                         const ChromiumAutoninjaRestoreArchiveImportIntent& intent) {
  const std::string& rev = intent.archive.expected_revision;
  const std::string target = restore_target_name(rev, intent.source_completion_receipt_sha256);
  const std::string receipt = restore_receipt_name(rev, intent.source_completion_receipt_sha256);
  std::set<std::string> listing = TRY(list_restore_root_entries(root));
  // The lock file, the restored folder and its completion receipt must all be there; besides them
  // only failed trees are tolerated.
  const std::set<std::string> expected{std::string(kRestoreLockName), target, receipt};
  std::uint64_t failed = 0;
  for (const std::string& name : listing) {
    if (expected.count(name)) continue;
    if (!name.starts_with(kRestoreFailedPrefix)) return fail("Chromium autoninja 回灌恢复源包含未受控条目");
    if (!is_restore_failed_tree_name(name) || !is_own_directory_entry(root / name))
      return fail("Chromium autoninja 回灌恢复失败树身份不安全");
    // Tested before the increment, so eight failed trees pass and the ninth is refused.
    if (failed >= kRestoreFailedTreeLimit) return fail("Chromium autoninja 回灌恢复失败树超过上限");
    ++failed;
  }
  // Every name that is not one of the three expected ones has been counted as a failed tree, so
  // the difference tells whether all three are there. With two failed trees the listing must hold
  // five names; four would mean that the lock, the folder or the receipt is missing.
  if (listing.size() != failed + 3) return fail("Chromium autoninja 回灌恢复源成员不完整");
  // The receipt is compared by its file digest with the one the intent was built from, so a
  // receipt rewritten under the same name is caught.
  if (TRY(hash_gn_generated_file(root / receipt, 1, kRecordFileLimit)) != intent.restore_completion_receipt_sha256)
    return fail("Chromium autoninja 回灌恢复完成收据发生漂移");
  return listing;
}

// An empty result means that the payload check found no completion receipt. That is an error here,
// because the restored folder must still carry the receipt of the backup it came from, with the
// digest the intent records.
Status check_restored_backup_receipt(const std::optional<VerifiedBackupReceipt>& verified,
                                     const ChromiumAutoninjaRestoreArchiveImportIntent& intent) {
  if (!verified) return fail("Chromium autoninja 回灌恢复源缺少备份完成收据");
  if (verified->sha256 != intent.source_completion_receipt_sha256)
    return fail("Chromium autoninja 回灌恢复源备份收据发生漂移");
  return ok();
}

}  // namespace

// Checks by path, for use before the restored folder is opened. The returned listing is the
// baseline that the import later compares the restore root with, so it must be taken while the
// restore lock is held.
Result<RestoredArchiveSource> verify_restored_archive_source(const fs::path& root,
                                                             const ChromiumAutoninjaRestoreArchiveImportIntent& intent) {
  std::set<std::string> listing = TRY(check_restore_root_members(root, intent));
  const fs::path target = root / restore_target_name(intent.archive.expected_revision,
                                                     intent.source_completion_receipt_sha256);
  TRY(check_restored_backup_receipt(TRY(verify_backup_payload(target, backfill_payload_expectation(intent), true)),
                                    intent));
  return RestoredArchiveSource{target, std::move(listing)};
}

// The same proof for a folder that is already open. The payload is read through `target_fd`, while
// the names and the receipt beside it are read through the root's path, so the two are tied
// together by the name check in between.
Result<RestoredArchiveSource> verify_restored_archive_source_at(const HeldRoot& root, int target_fd,
                                                                const ChromiumAutoninjaRestoreArchiveImportIntent& intent) {
  std::set<std::string> listing = TRY(check_restore_root_members(root.path(), intent));
  const std::string target = restore_target_name(intent.archive.expected_revision,
                                                 intent.source_completion_receipt_sha256);
  // The name must still lead to the folder the copy reads, not to one swapped in after it was opened.
  if (!root.still_names(target, target_fd)) return fail("Chromium autoninja 回灌预检要求现有、本地、普通恢复根");
  TRY(check_restored_backup_receipt(
      TRY(verify_backup_payload_at(target_fd, backfill_payload_expectation(intent), true)), intent));
  return RestoredArchiveSource{root.path() / target, std::move(listing)};
}

// Opens the folder itself, for callers that hold no descriptor. The last argument of the payload
// check is false and its result is dropped: unlike the restored folder, a copy in the output root
// need not yield a backup receipt.
Status verify_backfill_partial_tree(const fs::path& partial, const ChromiumAutoninjaRestoreArchiveImportIntent& intent) {
  // The layout is checked before the folder is opened, so a missing or misplaced member is named as such.
  TRY(check_deterministic_archive_layout(partial));
  const platform::UniqueFd fd = TRY(open_backup_payload(partial));
  TRY(verify_backup_payload_at(fd.get(), backfill_payload_expectation(intent), false));
  return ok();
}

// `partial` and `partial_fd` must stand for the same folder, since the layout is checked by path
// and the contents through the descriptor. The import also uses this for the committed target,
// because the rename changes the folder's name and not what it must contain.
Status verify_backfill_partial_tree_at(int partial_fd, const fs::path& partial,
                                       const ChromiumAutoninjaRestoreArchiveImportIntent& intent) {
  TRY(check_deterministic_archive_layout(partial));
  TRY(verify_backup_payload_at(partial_fd, backfill_payload_expectation(intent), false));
  return ok();
}

// Creates the folder in the held root, opens it, and copies and verifies through that one
// descriptor. A failure part way leaves the partial folder where it is; the intent written before
// it lets the next run recognise it and move it aside.
Status create_backfill_partial_tree(int source_fd, const fs::path& source, const HeldRoot& output_root,
                                    const ChromiumAutoninjaRestoreArchiveImportIntent& intent) {
  constexpr std::string_view kMakeFailed = "Chromium autoninja 回灌部分树创建失败";
  TRY(make_partial_tree_in(output_root, intent.partial_name, "Chromium autoninja 回灌部分树目标不安全", kMakeFailed));
  const platform::UniqueFd partial_fd = TRY(output_root.open_directory(intent.partial_name, kMakeFailed));
  const fs::path partial = output_root.path() / intent.partial_name;
  TRY(copy_archive_members_at(source_fd, source, partial_fd.get(), partial, intent.archive));
  return verify_backfill_partial_tree_at(partial_fd.get(), partial, intent);
}

Status create_backfill_partial_tree(const fs::path& source, const fs::path& partial,
                                    const ChromiumAutoninjaRestoreArchiveImportIntent& intent) {
  // This overload starts from bare paths, so it first makes sure that nothing stands at the
  // destination and that no parent is a reparse point. The other overload starts from a root that
  // is already held.
  if (record_present(partial) || !ancestors_free_of_reparse_points(partial))
    return fail("Chromium autoninja 回灌部分树目标不安全");
  const HeldRoot root = TRY(HeldRoot::open(partial.parent_path(), "Chromium autoninja 回灌部分树创建失败"));
  // Opened without following links and only as a directory, so a link or a plain file in place of
  // the source fails here, before the partial folder is created.
  auto source_fd = platform::open_without_links(source, O_RDONLY | O_DIRECTORY);
  if (!source_fd) return fail("Chromium autoninja 备份复制树路径不安全");
  return create_backfill_partial_tree(source_fd->get(), source, root, intent);
}

Result<bool> isolate_backfill_partial_tree(const fs::path& out, const fs::path& partial,
                                           const ChromiumAutoninjaRestoreArchiveImportIntent& intent) {
  // With no partial there is nothing to move, and false is returned without opening the output
  // root.
  if (!record_present(partial)) return false;
  const HeldRoot held = TRY(HeldRoot::open(out, "Chromium autoninja 回灌部分树隔离失败"));
  return isolate_backfill_partial_tree(held, partial, intent);
}

// Returns true when a partial tree was moved aside and false when there was none. All checks come
// before the move, so a refusal leaves the tree under its partial name.
Result<bool> isolate_backfill_partial_tree(const HeldRoot& held, const fs::path& partial,
                                           const ChromiumAutoninjaRestoreArchiveImportIntent& intent) {
  const fs::path& out = held.path();
  if (!record_present(partial)) return false;
  const std::string name = partial.filename().string();
  // Only the folder this intent names, directly inside the held root, may be moved. A partial with
  // another name belongs to some other import and is refused.
  if (partial.parent_path() != out || !is_valid_utf8(name) || name != intent.partial_name ||
      !is_own_directory_entry(partial))
    return fail("Chromium autoninja 回灌部分树身份不安全");
  const auto names = TRY(enumerate(out, {"Chromium autoninja 回灌根枚举失败", "Chromium autoninja 回灌根条目读取失败",
                                         "Chromium autoninja 回灌根条目名称无效"}));
  std::uint64_t failed = 0;
  for (const std::string& n : names) {
    if (!n.starts_with(kImportFailedPrefix)) continue;
    if (!is_import_failed_tree_name(n) || !is_own_directory_entry(out / n))
      return fail("Chromium autoninja 回灌失败树身份不安全");
    ++failed;
  }
  // The move adds one more failed tree, so a count equal to the limit is already too many. The
  // preflight differs on purpose of counting: there the limit itself is still a valid state,
  // because nothing is being added.
  if (failed >= kImportFailedTreeLimit) return fail("Chromium autoninja 回灌失败树已达保留上限");
  static constexpr TreeMeasureMessages kMessages{
      "Chromium autoninja 回灌部分树身份不安全",   "Chromium autoninja 回灌部分树枚举失败",
      "Chromium autoninja 回灌部分树元数据读取失败", "Chromium autoninja 回灌部分树条目计数溢出",
      "Chromium autoninja 回灌部分树包含重解析点或条目超限", "Chromium autoninja 回灌部分树容量溢出",
      "Chromium autoninja 回灌部分树容量超限"};
  // The bounds are upper limits only, since an interrupted copy may hold less than the archive. An
  // archive of 100 entries and 1,000,000 bytes allows 101 entries and 1,004,096 bytes. The
  // additions saturate, so a huge recorded size cannot wrap round to a tiny limit.
  TRY(measure_tree_within(partial, saturating_add(intent.archive.archive_entry_count, 1),
                          saturating_add(intent.archive.archive_bytes, 4096), kMessages));
  TRY(move_partial_tree_aside(held, intent.partial_name, kImportFailedPrefix, "回灌"));
  return true;
}

// Classifies what an earlier import left behind, without changing anything. Unknown names in the
// import namespace give a successful result with `import_state_recognized` false, which makes the
// preflight not ready; state that contradicts `expected` or has the wrong kind is an error.
Result<BackfillOutputRootState> inspect_backfill_output_root(const fs::path& out,
                                                             const ChromiumAutoninjaRestoreArchiveImportIntent& expected,
                                                             bool existing_target_reusable, bool capacity_ready,
                                                             bool target_slot_ready) {
  const auto names = TRY(enumerate(out, {"Chromium autoninja 回灌预检输出根枚举失败", "Chromium autoninja 回灌预检输出根条目读取失败",
                                         "Chromium autoninja 回灌预检输出根条目名称无效"}));
  std::set<std::string> collected;
  for (const std::string& n : names)
    if (n.starts_with(kImportNamespace)) collected.insert(n);
  BackfillOutputRootState s;
  bool recognized = true;
  for (const std::string& n : collected)
    if (n != kImportIntentName && n != kImportIntentStaging && n != expected.partial_name && !is_import_failed_tree_name(n))
      recognized = false;
  s.target_present = present_in(out, expected.target_name);
  // Returned before the other flags are set, so in this case only `target_present` says anything
  // about the root.
  if (!recognized) return s;
  s.active_intent_present = collected.count(std::string(kImportIntentName)) > 0;
  s.intent_partial_present = collected.count(std::string(kImportIntentStaging)) > 0;
  s.partial_tree_present = collected.count(expected.partial_name) > 0;
  // Kind, size and parents are checked before the intent is parsed below. The staging file gets
  // the same check although its contents are not read.
  for (std::string_view record : {kImportIntentName, kImportIntentStaging}) {
    const fs::path path = out / std::string(record);
    if (!record_present(path)) continue;
    auto info = platform::stat_no_follow(path);
    if (!info || info->kind != FileKind::Regular || info->is_reparse_point || info->size > kRecordFileLimit ||
        !ancestors_free_of_reparse_points(path))
      return fail("Chromium autoninja 回灌预检意图记录身份不安全");
  }
  // An intent from another source, archive or confirmation stops the preflight; it is not taken
  // over by this import.
  if (s.active_intent_present &&
      !restore_archive_import_intent_eq(TRY(read_restore_archive_import_intent(out / std::string(kImportIntentName))),
                                        expected))
    return fail("Chromium autoninja 回灌预检发现不一致的未完成意图");
  if (s.partial_tree_present) {
    // The import writes the intent before it creates the partial folder, and the rename turns that
    // folder into the target. A partial without an intent, or next to a target, is therefore not a
    // state that an interrupted run leaves.
    if (!s.active_intent_present || s.target_present)
      return fail("Chromium autoninja 回灌预检部分树缺少匹配意图或与完成目标冲突");
    if (!is_own_directory_entry(out / expected.partial_name))
      return fail("Chromium autoninja 回灌预检部分树身份不安全");
    TRY(measure_backup_tree(out / expected.partial_name, saturating_add(expected.archive.archive_entry_count, 1),
                            saturating_add(expected.archive.archive_bytes, 4096)));
    s.partial_tree_bounded = s.active_intent_revalidated = true;
  } else {
    // The preflight has already compared an existing target with the restored archive and failed
    // on a difference, so a target that is present but not reusable here is one that has appeared
    // since that check.
    if (s.target_present && !existing_target_reusable) return fail("Chromium autoninja 回灌预检已提交目标不可复用");
    s.active_intent_revalidated = s.active_intent_present;
  }
  for (const std::string& n : collected) {
    if (!n.starts_with(kImportFailedPrefix)) continue;
    auto info = platform::stat_no_follow(out / n);
    if (!info || info->kind != FileKind::Directory || info->is_reparse_point || !ancestors_free_of_reparse_points(out / n))
      return fail("Chromium autoninja 回灌预检失败树身份不安全");
    if (s.failed_tree_count == std::numeric_limits<std::uint64_t>::max())
      return fail("Chromium autoninja 回灌预检失败树计数溢出");
    // Incremented first and then compared, so a count equal to the limit is accepted and one more
    // is refused.
    if (++s.failed_tree_count > kImportFailedTreeLimit) return fail("Chromium autoninja 回灌预检失败树超过保留上限");
  }
  s.import_state_recognized = true;
  s.recoverable_state_present = s.partial_tree_present || s.active_intent_present || s.intent_partial_present;
  // A free failed-tree place is needed only when there is a partial to move. An intent alone
  // passes even with the limit reached.
  s.quarantine_capacity_ready = !s.partial_tree_present || s.failed_tree_count < kImportFailedTreeLimit;
  // With the target in place only a leftover intent remains to be cleared, so neither space nor a
  // slot matters. Without it the copy must be made again, which needs a place for the old partial,
  // an archive slot and enough free space.
  s.recovery_ready = s.recoverable_state_present &&
                     (s.target_present || (s.quarantine_capacity_ready && target_slot_ready && capacity_ready));
  return s;
}

// Returns an error when something contradicts the expected identity, and a report with `ready`
// false when the state is consistent but the import cannot start, for example because a build is
// active or space is short. Callers must therefore check `ready` as well as success.
Result<ChromiumAutoninjaRestoreArchiveImportPreflightReport> preflight_restore_archive_import(
    const std::string& workspace, const std::string& checkout, const std::string& restore_root_text,
    const std::string& rev, const std::string& pin) {
  if (!is_lower_hex_text(rev, 40)) return fail("Chromium autoninja 回灌预检提交必须是 40 位小写十六进制");
  if (!is_upper_hex_text(pin, 64)) return fail("Chromium autoninja 回灌预检恢复收据摘要必须是 64 位大写十六进制");
  if (!is_plain_absolute_root(restore_root_text)) return fail("Chromium autoninja 回灌预检要求现有、本地、普通恢复根");
  TRY(check_archive_source_ready(workspace, checkout, rev));
  if (TRY(paths_overlap(fs::path(workspace), fs::path(restore_root_text))))
    return fail("Chromium autoninja 回灌源恢复根必须位于构建工作区之外");
  const fs::path restore_root(restore_root_text), out = output_root_of(checkout);
  const auto restore_audit = TRY(audit_backup_restores(restore_root_text, rev, pin));
  const auto local_audit = TRY(audit_autoninja_archives(workspace, checkout));
  if (!local_audit.completed) return fail("Chromium autoninja 回灌预检本地归档审计未完成");
  // Both held to the end: no restore writer and no build, finalisation or prune changes either root meanwhile.
  auto restore_lock = TRY(probe_restore_lock_idle(restore_root));
  auto archive_lock = TRY(probe_autoninja_lock_idle(out));
  // The baseline for the second listing near the end; a difference between the two means that the
  // restore root changed while it was being checked.
  const std::set<std::string> first = TRY(list_restore_root_entries(restore_root));

  ChromiumAutoninjaRestoreArchiveImportPreflightReport r;
  const ArchiveIdentity& a = restore_audit.source.archive;
  r.archive = a;
  r.source_completion_receipt_sha256 = restore_audit.source.source_completion_receipt_sha256;
  r.restore_completion_receipt_sha256 = restore_audit.restore_completion_receipt_sha256;
  const fs::path restored = restore_root / restore_target_name(rev, r.source_completion_receipt_sha256);
  const fs::path receipt = restore_root / restore_receipt_name(rev, r.source_completion_receipt_sha256);
  // The audit ran before the lock was taken, so the receipt is hashed again now that the lock is
  // held.
  if (TRY(hash_gn_generated_file(receipt, 1, kRecordFileLimit)) != r.restore_completion_receipt_sha256)
    return fail("Chromium autoninja 回灌预检恢复完成收据发生漂移");
  ChromiumAutoninjaBackupIntent backup_expectation;
  backup_expectation.policy_revision = std::string(kBackupExecutionPolicy);
  backup_expectation.archive = a;
  auto verified = TRY(verify_backup_payload(restored, backup_expectation, true));
  if (!verified || verified->sha256 != r.source_completion_receipt_sha256)
    return fail("Chromium autoninja 回灌预检源完成收据发生漂移");
  const ChromiumBuildPlan plan = fixed_chromium_build_plan();
  if (!plan.valid) return fail("Chromium autoninja 回灌预检固定构建计划无效");
  // The pins come from the audited backup identity, so the restored archive has to prove the
  // digests the backup recorded rather than supply its own.
  const FinalizationPins pins{rev, a.input_tree_sha256, a.output_tree_sha256, a.build_receipt_sha256};
  const ArchiveCompletionState restored_state =
      TRY(verify_archive_completion_state(archive_completion_paths(restored), pins, plan.gn_args_sha256));
  const fs::path restored_final = restored / std::string(kFinalizationReceiptName);
  const auto restored_receipt = TRY(read_finalization_receipt(restored_final));
  const std::string target_name = autoninja_archive_name(rev, a.build_receipt_sha256);
  const ChromiumAutoninjaFinalizationIntent final_intent =
      new_finalization_intent(rev, plan.gn_args_sha256, a.input_tree_sha256, a.output_tree_sha256, a.build_receipt_sha256);
  // Three things must agree: the name derived from the revision and build receipt, the receipt
  // recomputed from the restored trees and the fixed plan, and the digest of the receipt file as
  // the backup recorded it.
  if (final_intent.archive_name != target_name || !finalization_identity_holds(restored_receipt, final_intent, restored_state) ||
      TRY(hash_gn_generated_file(restored_final, 1, kRecordFileLimit)) != a.finalization_receipt_sha256)
    return fail("Chromium autoninja 回灌预检最终收据或确定性归档身份不一致");

  // Active records are reported as flags and not as errors, so the caller still gets a full
  // report, with `ready` false.
  r.active_build_absent = std::none_of(std::begin(kBuildRecords), std::end(kBuildRecords),
                                       [&](std::string_view n) { return present_in(out, n); });
  r.active_finalization_absent = std::none_of(std::begin(kFinalizationRecords), std::end(kFinalizationRecords),
                                              [&](std::string_view n) { return present_in(out, n); });
  r.reset_tree_ready = TRY(inspect_reset_output_dir(out / "Dovevid", plan.gn_args_sha256));
  r.archive_count = TRY(list_archive_root_entries(out));
  // The count must equal the one from the audit made before the lock, or an archive was added or
  // removed in between. Exactly 16 passes here; whether a slot is needed is decided further down.
  if (r.archive_count > kArchiveSlots || r.archive_count != local_audit.archive_count)
    return fail("Chromium autoninja 回灌预检本地归档集合发生漂移");
  const fs::path target = out / target_name;
  if (!record_present(target)) {
    r.deterministic_target_absent = true;
  } else {
    // An archive already under the target name must prove itself just as the restored one did, and
    // its receipt must match in both fields and file digest. Anything else under that name is a
    // conflict and is never overwritten.
    TRY(check_deterministic_archive_layout(target));
    const ArchiveCompletionState own = TRY(verify_archive_completion_state(archive_completion_paths(target), pins,
                                                                           plan.gn_args_sha256));
    const fs::path own_final = target / std::string(kFinalizationReceiptName);
    const auto own_receipt = TRY(read_finalization_receipt(own_final));
    if (!finalization_receipt_eq(own_receipt, restored_receipt) || !finalization_identity_holds(own_receipt, final_intent, own) ||
        TRY(hash_gn_generated_file(own_final, 1, kRecordFileLimit)) != a.finalization_receipt_sha256)
      return fail("Chromium autoninja 回灌预检确定性归档目标冲突");
    r.existing_target_reusable = true;
  }
  if (TRY(list_restore_root_entries(restore_root)) != first) return fail("Chromium autoninja 回灌预检期间恢复根发生漂移");
  auto file_system = volume_file_system_name(out);
  if (!file_system) return fail("Chromium autoninja 回灌预检无法识别工作区文件系统");
  r.workspace_file_system = *file_system;
  auto source_volume = volume_root_path(restored);
  auto target_volume = volume_root_path(out);
  // An unknown volume on either side counts as not the same. The value is reported only and does
  // not affect `ready`.
  r.same_source_volume = source_volume && target_volume && *source_volume == *target_volume;
  r.workspace_free_bytes = TRY(backup_root_free_bytes(out));
  r.required_free_bytes = TRY(required_free_bytes_with_margin(a.archive_bytes));
  // Reuse copies nothing, so an existing target makes the capacity sufficient whatever the free
  // space is.
  r.capacity_ready = r.workspace_free_bytes >= r.required_free_bytes || r.existing_target_reusable;
  // Counts above 16 have been rejected already, so comparing with 16 is enough: 15 leaves a slot,
  // and 16 is acceptable only when the target is already one of them.
  r.target_slot_ready = r.archive_count != kArchiveSlots || r.existing_target_reusable;
  // Ties the approval to the workspace, the checkout, the restore root, the archive identity and
  // both receipt digests. The import compares the caller's value with a freshly computed one, so
  // an approval given for other inputs does not match.
  r.confirmation = TRY(restore_import_confirmation_value(fs::path(workspace), fs::path(checkout), restore_root, a,
                                                         r.source_completion_receipt_sha256,
                                                         r.restore_completion_receipt_sha256));
  // The expected intent is built from the report, so the archive identity, both digests and the
  // confirmation must be filled in before this call.
  r.state = TRY(inspect_backfill_output_root(out, backfill_intent_from_report(r), r.existing_target_reusable,
                                             r.capacity_ready, r.target_slot_ready));
  const BackfillOutputRootState& s = r.state;
  // Beyond the common conditions there are three ways to be ready: the target exists and is
  // reusable, an interrupted import can be recovered, or the root holds no import leftovers and
  // has both a slot and the space for a fresh copy.
  r.ready = r.active_build_absent && r.active_finalization_absent && is_accepted_build_file_system(r.workspace_file_system) &&
            r.reset_tree_ready && s.import_state_recognized &&
            (r.existing_target_reusable || s.recovery_ready ||
             (!s.recoverable_state_present && !s.target_present && r.target_slot_ready && r.capacity_ready));
  r.app_version = std::string(config::kAppVersion);
  r.generated_at = format_rfc3339(now_utc());
  return r;
}

// Takes its values from the report alone, so a repeated preflight of unchanged inputs gives an
// intent that can be compared with the one an interrupted run left on disk.
ChromiumAutoninjaRestoreArchiveImportIntent backfill_intent_from_report(
    const ChromiumAutoninjaRestoreArchiveImportPreflightReport& r) {
  return new_restore_archive_import_intent(r.archive, r.source_completion_receipt_sha256,
                                           r.restore_completion_receipt_sha256, r.confirmation);
}

// Stamps the completion time when it is called, so it belongs after the last check of a run.
ChromiumAutoninjaRestoreArchiveImportExecutionReport backfill_execution_report(
    const ChromiumAutoninjaRestoreArchiveImportIntent& intent, bool existing_intent_recovered,
    bool partial_tree_quarantined, bool existing_archive_reused, bool target_committed, std::uint64_t archive_count) {
  ChromiumAutoninjaRestoreArchiveImportExecutionReport r;
  r.app_version = std::string(config::kAppVersion);
  r.completed_at = format_rfc3339(now_utc());
  r.archive = intent.archive;
  r.source_completion_receipt_sha256 = intent.source_completion_receipt_sha256;
  r.restore_completion_receipt_sha256 = intent.restore_completion_receipt_sha256;
  r.existing_intent_recovered = existing_intent_recovered;
  r.partial_tree_quarantined = partial_tree_quarantined;
  r.existing_archive_reused = existing_archive_reused;
  r.target_committed = target_committed;
  r.archive_count = archive_count;
  return r;
}

// Ends in one of two ways: an existing target is verified and reused, or a new copy is committed
// by rename. `confirmation` must be the value a preflight of the same inputs reported.
Result<ChromiumAutoninjaRestoreArchiveImportExecutionReport> import_restored_archive(
    const std::string& workspace, const std::string& checkout, const std::string& restore_root_text,
    const std::string& rev, const std::string& pin, const std::string& confirmation) {
  {
    const auto first = TRY(preflight_restore_archive_import(workspace, checkout, restore_root_text, rev, pin));
    if (!first.ready) return fail("Chromium autoninja 回灌执行预检未就绪");
    if (first.confirmation != confirmation) return fail("Chromium autoninja 回灌确认值与当前恢复源或工作区不一致");
  }
  // The first preflight gives the plain refusals; this one must come to the same answer just
  // before the locks are taken, and the intent is built from it.
  const auto again = TRY(preflight_restore_archive_import(workspace, checkout, restore_root_text, rev, pin));
  if (!again.ready || again.confirmation != confirmation) return fail("Chromium autoninja 回灌取得双锁前授权发生漂移");
  const ChromiumAutoninjaRestoreArchiveImportIntent intent = backfill_intent_from_report(again);
  const fs::path restore_root(restore_root_text), out = output_root_of(checkout);
  // The preflight's locks ended with its return, so they are taken anew, restore first and then
  // archive as in the preflight. Whatever could have changed in the gap is checked again below.
  auto restore_lock = TRY(probe_restore_lock_idle(restore_root));
  auto archive_lock = TRY(probe_autoninja_lock_idle(out));
  TRY(check_archive_source_ready(workspace, checkout, rev));
  if (TRY(paths_overlap(fs::path(workspace), restore_root))) return fail("Chromium autoninja 回灌恢复源不得位于工作区内");
  constexpr std::string_view kNotReady = "Chromium autoninja 回灌工作区状态不再就绪";
  const ChromiumBuildPlan plan = fixed_chromium_build_plan();
  if (!plan.valid) return fail(std::string(kNotReady));
  if (!TRY(inspect_reset_output_dir(out / "Dovevid", plan.gn_args_sha256))) return fail(std::string(kNotReady));
  for (auto names : {std::span<const std::string_view>(kBuildRecords), std::span<const std::string_view>(kFinalizationRecords)})
    for (std::string_view name : names)
      if (present_in(out, name)) return fail(std::string(kNotReady));
  const RestoredArchiveSource source = TRY(verify_restored_archive_source(restore_root, intent));
  // Both roots are held from here: the copy reads the restored folder through the restore root's descriptor,
  // and every record, folder, rename and removal in the output root goes through its own, each after checking
  // that the path still names the same folder.
  constexpr std::string_view kSourceMoved = "Chromium autoninja 回灌预检要求现有、本地、普通恢复根";
  const HeldRoot held_restore = TRY(HeldRoot::open(restore_root, kSourceMoved));
  const platform::UniqueFd source_fd = TRY(held_restore.open_directory(source.target.filename().string(), kSourceMoved));
  constexpr std::string_view kOutMoved = "Chromium autoninja 回灌目标原子提交失败";
  const HeldRoot held_out = TRY(HeldRoot::open(out, kOutMoved));
  // A staging file is an intent that was never given its final name, so it does not count as an
  // unfinished run and is cleared before the real intent is looked up.
  TRY(held_out.clear_staging(kImportIntentStaging, kOutMoved));
  const fs::path intent_path = out / std::string(kImportIntentName);
  bool existing_intent = false;
  // An intent that does not match stops the run before any folder is moved or copied.
  if (record_present(intent_path)) {
    if (!restore_archive_import_intent_eq(TRY(read_restore_archive_import_intent(intent_path)), intent))
      return fail("Chromium autoninja 回灌发现不一致的未完成意图");
    existing_intent = true;
  }
  const fs::path target = out / intent.target_name, partial = out / intent.partial_name;
  // An existing or committed target is checked through the held output root, and the restored folder through
  // its held descriptor, still named by its name in the held restore root.
  constexpr std::string_view kTargetMoved = "Chromium autoninja 回灌目标提交后身份复核失败";
  // Opens the target by name on each call, so each check covers the folder the name leads to at
  // that moment.
  auto verify_target = [&]() -> Status {
    const platform::UniqueFd target_fd = TRY(held_out.open_directory(intent.target_name, kTargetMoved));
    return verify_backfill_partial_tree_at(target_fd.get(), target, intent);
  };
  auto verify_source = [&]() -> Status {
    TRY(verify_restored_archive_source_at(held_restore, source_fd.get(), intent));
    return ok();
  };
  // Compares names only; the contents of the restored folder are covered by `verify_source`.
  auto same_source = [&](std::string_view drift) -> Status {
    if (TRY(list_root_entries(ManagedRoot::Restore, held_restore)) != source.listing) return fail(std::string(drift));
    return ok();
  };

  if (record_present(target)) {
    if (record_present(partial)) return fail("Chromium autoninja 回灌同时存在完成目标与部分树");
    // The target is proved before the intent is removed, so a target that fails the check keeps
    // its intent as evidence of the unfinished run.
    TRY(verify_target());
    if (existing_intent)
      TRY(remove_plain_intent(held_out, intent_path, "Chromium autoninja 回灌完成后的意图身份不安全",
                              "Chromium autoninja 回灌完成后的意图清理失败"));
    TRY(verify_target());
    TRY(verify_source());
    TRY(same_source("Chromium autoninja 回灌复用完成前恢复源发生漂移"));
    const std::uint64_t count = TRY(list_archive_root_entries(out));
    // Reuse adds no archive, so a full root of 16 is still fine.
    if (count > kArchiveSlots) return fail("Chromium autoninja 回灌后本地归档数量超限");
    return backfill_execution_report(intent, existing_intent, false, true, false, count);
  }

  const std::uint64_t n = TRY(list_archive_root_entries(out));
  // The new archive needs a slot: 15 existing archives pass and 16 do not. The count must also be
  // the one the preflight saw, because the final check expects exactly one more.
  if (n >= kArchiveSlots || n != again.archive_count) return fail("Chromium autoninja 回灌本地归档槽位发生漂移");
  bool quarantined = false;
  if (existing_intent) {
    // The partial is moved before the intent is removed. If the run stops in between, the next one
    // finds an intent without a partial and carries on; the other order could leave a partial
    // without an intent, which is refused below.
    quarantined = TRY(isolate_backfill_partial_tree(held_out, partial, intent));
    TRY(remove_plain_intent(held_out, intent_path, "Chromium autoninja 回灌恢复意图身份不安全", "Chromium autoninja 回灌恢复意图清理失败"));
  } else if (record_present(partial)) {
    return fail("Chromium autoninja 回灌发现没有意图的部分树");
  }
  // The intent writer receives only the bare descriptor, so the check that the path still leads to
  // the held folder is made here.
  TRY(held_out.still_same(kOutMoved));
  // Written before the partial folder exists, so that a partial left by a stopped run can be
  // matched to its import.
  TRY(write_restore_archive_import_intent_at(held_out.fd(), intent));
  TRY(create_backfill_partial_tree(source_fd.get(), source.target, held_out, intent));
  // Checked after the copy and before the commit, so a source that changed while it was being read
  // does not end up behind the target name.
  TRY(verify_source());
  // The target name appears only now, with a complete and verified tree behind it. If the run
  // stops after this line, the next one finds the target together with the intent and takes the
  // reuse branch.
  TRY(held_out.rename(intent.partial_name, intent.target_name, "Chromium autoninja 回灌目标原子提交失败"));
  if (record_present(partial) || !is_plain_directory(target)) return fail(std::string(kTargetMoved));
  // Must precede the removal of the intent. An error from here on does not undo the rename: the
  // target stays in place although the import reports a failure.
  TRY(verify_target());
  TRY(remove_plain_intent(held_out, intent_path, "Chromium autoninja 回灌完成意图身份不安全", "Chromium autoninja 回灌完成意图清理失败"));
  if (record_present(intent_path)) return fail("Chromium autoninja 回灌完成意图仍然存在");
  TRY(verify_target());
  TRY(verify_source());
  TRY(same_source("Chromium autoninja 回灌完成前恢复源发生漂移"));
  const std::uint64_t after = TRY(list_archive_root_entries(out));
  // With 7 archives before, there must be exactly 8 now; any other number means that something
  // else was added or removed during the import.
  if (after != n + 1) return fail("Chromium autoninja 回灌完成后归档计数不一致");
  return backfill_execution_report(intent, existing_intent, quarantined, false, true, after);
}

namespace {

// Writes the fields both reports begin with. The time key is passed in because a preflight is
// generated while an execution is completed.
void put_head(Json& o, const std::string& app, std::string_view time_key, const std::string& time,
              std::string_view policy, const ArchiveIdentity& a, const std::string& source, const std::string& restore) {
  o["formatVersion"] = 1;
  o["appVersion"] = app;
  o[std::string(time_key)] = time;
  o["policyRevision"] = std::string(policy);
  o["supported"] = true;
  o["expectedRevision"] = a.expected_revision;
  o["inputTreeSha256"] = a.input_tree_sha256;
  o["outputTreeSha256"] = a.output_tree_sha256;
  o["buildReceiptSha256"] = a.build_receipt_sha256;
  o["finalizationReceiptSha256"] = a.finalization_receipt_sha256;
  o["sourceCompletionReceiptSha256"] = source;
  o["restoreCompletionReceiptSha256"] = restore;
}

}  // namespace

Json to_json(const ChromiumAutoninjaRestoreArchiveImportPreflightReport& r) {
  Json o = Json::object();
  put_head(o, r.app_version, "generatedAt", r.generated_at, kPreflightPolicy, r.archive,
           r.source_completion_receipt_sha256, r.restore_completion_receipt_sha256);
  // The fixed true values here stand for conditions that make the preflight return an error when
  // they do not hold, so a filled report exists only if they were met. The conditions that can
  // turn out either way are taken from the report.
  o["restoreAuditCompleted"] = true;
  o["sourceCheckoutReady"] = true;
  o["workspaceCheckoutRelationReady"] = true;
  o["restoreRootOutsideWorkspace"] = true;
  o["restoreWriterLockAcquired"] = true;
  o["archiveWriterLockAcquired"] = true;
  o["activeBuildAbsent"] = r.active_build_absent;
  o["activeFinalizationAbsent"] = r.active_finalization_absent;
  o["resetTreeReady"] = r.reset_tree_ready;
  o["archiveCount"] = r.archive_count;
  o["maximumArchiveCount"] = kArchiveSlots;
  // The count is capped before the unsigned subtraction, so a count above 16 gives 0 instead of
  // wrapping to a huge number; 14 archives leave 2.
  o["remainingArchiveCapacity"] = kArchiveSlots - std::min(r.archive_count, kArchiveSlots);
  o["archiveEntryCount"] = r.archive.archive_entry_count;
  o["archiveBytes"] = r.archive.archive_bytes;
  o["workspaceFileSystem"] = r.workspace_file_system;
  o["sameSourceVolume"] = r.same_source_volume;
  const BackfillOutputRootState& s = r.state;
  o["importStateRecognized"] = s.import_state_recognized;
  o["activeIntentPresent"] = s.active_intent_present;
  o["activeIntentRevalidated"] = s.active_intent_revalidated;
  o["intentPartialPresent"] = s.intent_partial_present;
  o["partialTreePresent"] = s.partial_tree_present;
  o["partialTreeBounded"] = s.partial_tree_bounded;
  o["targetPresent"] = s.target_present;
  o["recoverableStatePresent"] = s.recoverable_state_present;
  o["recoveryReady"] = s.recovery_ready;
  o["failedTreeCount"] = s.failed_tree_count;
  o["maximumFailedTreeCount"] = kImportFailedTreeLimit;
  o["quarantineCapacityReady"] = s.quarantine_capacity_ready;
  o["targetSlotReady"] = r.target_slot_ready;
  o["deterministicTargetAbsent"] = r.deterministic_target_absent;
  o["existingTargetReusable"] = r.existing_target_reusable;
  o["workspaceFreeBytes"] = r.workspace_free_bytes;
  o["requiredFreeBytes"] = r.required_free_bytes;
  o["capacityReady"] = r.capacity_ready;
  o["confirmation"] = r.confirmation;
  o["ready"] = r.ready;
  // No key holds the workspace, checkout or restore root path; they enter only through the derived
  // confirmation.
  o["privateInputsOmitted"] = true;
  return o;
}

Json to_json(const ChromiumAutoninjaRestoreArchiveImportExecutionReport& r) {
  Json o = Json::object();
  put_head(o, r.app_version, "completedAt", r.completed_at, kImportExecutionPolicy, r.archive,
           r.source_completion_receipt_sha256, r.restore_completion_receipt_sha256);
  o["archiveEntryCount"] = r.archive.archive_entry_count;
  o["archiveBytes"] = r.archive.archive_bytes;
  // As in the preflight, the fixed values describe checks that end the import with an error when
  // they fail, so they hold for a report the import returned.
  o["sourceRevalidated"] = true;
  o["archiveRevalidated"] = true;
  o["existingIntentRecovered"] = r.existing_intent_recovered;
  o["partialTreeQuarantined"] = r.partial_tree_quarantined;
  o["existingArchiveReused"] = r.existing_archive_reused;
  o["targetCommitted"] = r.target_committed;
  o["archiveCount"] = r.archive_count;
  o["restoreSourceRetained"] = true;
  o["completed"] = true;
  o["privateInputsOmitted"] = true;
  return o;
}

}  // namespace dovevid::chromium_build
