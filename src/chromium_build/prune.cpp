/*
 * Deletes one archive folder from the checkout's out directory, provided that a completed copy of
 * it sits in an external backup root. An execution runs the preflight twice, takes the backup and
 * output locks, writes an intent record, renames the archive to a quarantine name, deletes that
 * tree and removes the intent last. The intent on disk is the state the runs share: a later run
 * that finds one carries on from wherever the earlier run stopped. The preflight yields the
 * confirmation value which the caller must hand back to the execution. The audit takes an
 * execution report pinned by its SHA-256 and checks it against the backup and the output root as
 * they are now.
 */
#include "chromium_build/prune.hpp"

#include <fcntl.h>

#include <optional>
#include <vector>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "chromium_build/archive_audit.hpp"
#include "chromium_build/archive_root.hpp"
#include "chromium_build/archive_state.hpp"
#include "chromium_build/autoninja_baseline.hpp"
#include "chromium_build/autoninja_records.hpp"
#include "chromium_build/backup_payload.hpp"
#include "chromium_build/build_plan.hpp"
#include "chromium_build/finalization_records.hpp"
#include "chromium_build/gn_args.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/prune_delete.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/restore_archive_import_records.hpp"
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

// Goes into the preflight report only. Intents and execution evidence carry kPruneExecutionPolicy,
// and that is the one the validation compares.
constexpr std::string_view kPreflightPolicy = "chromium-autoninja-archive-prune-preflight-v2-2026-08-30";
constexpr std::string_view kAuditPolicy = "chromium-autoninja-archive-prune-audit-v2-2026-08-30";
// The audit refuses any name in the output root that starts with this, so a leftover is reported
// even when its full name is not one the code knows.
constexpr std::string_view kPruneNamespace = ".dovevid-autoninja-prune";
// Shared by several causes in check_prune_workspace_quiescent: an invalid build plan, a reset
// folder that does not pass, or a record of another stage. The text alone does not tell which.
constexpr std::string_view kBusy = "Chromium autoninja 清理工作区存在活动构建、归档或回灌状态";

fs::path output_root_of(const std::string& checkout) { return fs::path(checkout) / "out"; }
fs::path reset_dir_of(const std::string& checkout) { return fs::path(checkout) / "out" / "Dovevid"; }

bool present_in(const fs::path& root, std::string_view name) { return record_present(root / std::string(name)); }

// The staging name counts too, so a backup that has not yet committed its intent is already
// treated as active.
bool backup_intent_present(const fs::path& backup_root) {
  return present_in(backup_root, kBackupIntentName) || present_in(backup_root, kBackupIntentStaging);
}

// Saturating add. The test comes before the sum because an unsigned sum would wrap silently: with
// a = UINT64_MAX - 1 and b = 2 the limit is UINT64_MAX - 2, so a is over it. The flag is set and
// never cleared here, which lets nested sums share one flag that is tested once at the end.
std::uint64_t sum_or_max(std::uint64_t a, std::uint64_t b, bool& wrapped) {
  if (a > UINT64_MAX - b) {
    wrapped = true;
    return UINT64_MAX;
  }
  return a + b;
}

// The intent file and its staging file as a run finds them. A staging file that is a plain file but does not
// read as an intent is what a writer killed before its commit leaves: nothing moved under it, so it is no
// prune under way (the execution clears it before it writes its own intent).
struct FoundIntents {
  // The record a run goes by: the committed file if there is one, else a staging file that reads.
  // Empty when neither exists, and also when all there is is a torn staging file.
  std::optional<ChromiumAutoninjaArchivePruneIntent> in_force;
  // These two say which of the records could be read as an intent, not whether something lies at
  // the path. A torn staging file leaves staging false.
  bool file = false;
  bool staging = false;
};

// The caller passes its own message for two records that both read but differ. Equal ones are
// accepted, since a run can stop after the staging file got its final name and before the staging
// name was removed.
Result<FoundIntents> read_prune_intents(const fs::path& out, std::string_view unequal) {
  FoundIntents found;
  std::optional<ChromiumAutoninjaArchivePruneIntent> file, staging;
  // The committed file gets no leniency: if it is there and does not read, the call fails. Only
  // the staging file may be torn.
  if (present_in(out, kPruneIntentFileName)) file = TRY(read_archive_prune_intent(out / std::string(kPruneIntentFileName)));
  const fs::path staging_path = out / std::string(kPruneIntentStagingName);
  if (record_present(staging_path)) {
    // A failed read is passed on only when the path holds something other than a plain file; a
    // plain file that does not read is dropped and counts as no intent.
    auto read = read_archive_prune_intent(staging_path);
    if (read)
      staging = std::move(*read);
    else if (!is_plain_file(staging_path))
      return std::unexpected(read.error());
  }
  if (file && staging && !(*file == *staging)) return fail(std::string(unequal));
  found.file = file.has_value();
  found.staging = staging.has_value();
  found.in_force = file ? file : staging;
  return found;
}

// Names of the output root as they are now, with the caller's messages for a failed listing.
struct ListingMessages {
  std::string_view open, entry, name;
};
// Fails as a whole on the first name that is not valid UTF-8, so callers can match prefixes and
// compare names without testing the encoding again. A root that cannot be examined and a listing
// that fails share one message.
Result<std::vector<std::string>> enumerate(const fs::path& root, const ListingMessages& m) {
  if (!platform::stat_no_follow(root)) return fail(std::string(m.open));
  auto names = platform::list_directory_names(root, SIZE_MAX - 1);
  if (!names) return fail(std::string(m.open));
  for (const std::string& name : *names)
    if (!is_valid_utf8(name)) return fail(std::string(m.name));
  return std::move(*names);
}

// The output root opened once: the quarantine rename and the deletion go through this descriptor, and before
// each the path must still name the same folder.
class HeldOutputRoot {
 public:
  // The identity is read from the open descriptor and not from the path, so it belongs to the
  // folder that was really opened, whatever the path names a moment later.
  static Result<HeldOutputRoot> open(const fs::path& root) {
    auto fd = platform::open_directory_no_follow(root);
    if (!fd) return fail("Chromium autoninja 输出根目录不安全");
    auto info = platform::stat_fd(fd->get());
    if (!info) return fail("Chromium autoninja 输出根目录不安全");
    return HeldOutputRoot(root, std::move(*fd), *info);
  }
  // False when the path is gone, names another folder or has become a reparse point. It holds for
  // the moment of the call only, which is why it is repeated just before the rename and before the
  // deletion.
  bool still_same() const {
    auto now = platform::stat_no_follow(path_);
    return now && now->same_file(info_) && !now->is_reparse_point;
  }
  // Borrowed: the descriptor stays owned by this object and is closed with it.
  int fd() const { return fd_.get(); }

 private:
  HeldOutputRoot(fs::path path, platform::UniqueFd fd, platform::FileInfo info)
      : path_(std::move(path)), fd_(std::move(fd)), info_(info) {}
  fs::path path_;
  platform::UniqueFd fd_;
  platform::FileInfo info_;
};

// Looks for C0 controls, DEL and the C1 controls, which UTF-8 writes as C2 80 to C2 9F. U+0085 is
// C2 85 and is found; the no-break space C2 A0 is not. The second byte counts only after C2,
// because the same values occur inside other characters: 清 is E6 B8 85 and must pass.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and would pass
    // for controls below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

}  // namespace

// Compares an intent with the caller's arguments, then recomputes the confirmation and both folder
// names and compares those as well. A caller that has no confirmation from outside passes the
// intent's own; that comparison is then trivially true and the recomputed value does the work.
Status validate_archive_prune_intent(const ChromiumAutoninjaArchivePruneIntent& i, const std::string& workspace,
                                     const std::string& checkout, const std::string& backup_root,
                                     const std::string& expected_revision, const std::string& expected_backup_sha256,
                                     const std::string& confirmation) {
  const ArchiveIdentity& a = i.archive;
  // The counts must describe the removal of exactly one archive: 3 before needs 2 remaining, and 1
  // before needs 0. The lower bound of 4 entries is the least the preflight's sum can give, as it
  // adds 4 to the entries of the two measured trees.
  if (i.format_version != 1 || i.policy_revision != kPruneExecutionPolicy || !i.private_inputs_omitted ||
      a.expected_revision != expected_revision || i.backup_completion_receipt_sha256 != expected_backup_sha256 ||
      i.confirmation != confirmation || !is_lower_hex_text(a.expected_revision, 40) ||
      !is_upper_hex_text(a.input_tree_sha256, 64) || !is_upper_hex_text(a.output_tree_sha256, 64) ||
      !is_upper_hex_text(a.build_receipt_sha256, 64) || !is_upper_hex_text(a.finalization_receipt_sha256, 64) ||
      !is_upper_hex_text(i.backup_completion_receipt_sha256, 64) || a.archive_entry_count < 4 || a.archive_bytes == 0 ||
      i.archive_count_before < 1 || i.archive_count_before > kPruneArchiveCountLimit ||
      i.archive_count_before != i.remaining_archive_count + 1)
    return fail("Chromium autoninja 清理意图语义或显式授权不一致");
  // Derived from the three paths, the archive identity and the backup receipt hash, so the value
  // is tied to these roots as well as to the hashes.
  const std::string value = TRY(prune_confirmation_value(fs::path(workspace), fs::path(checkout), fs::path(backup_root), a,
                                                         i.backup_completion_receipt_sha256));
  // The execution later renames and deletes by these two names. Since they must equal what the
  // naming functions give, an intent with some other folder name in it is refused before anything
  // is touched.
  if (i.target_name != autoninja_archive_name(a.expected_revision, a.build_receipt_sha256) ||
      i.quarantine_name != prune_quarantine_name(a.expected_revision, i.confirmation) || i.confirmation != value)
    return fail("Chromium autoninja 清理意图目录身份或确认值无效");
  return ok();
}

// Only a yardstick and never written here: it describes what a backup of this archive has to look
// like. verify_backup_payload takes it for the external copy and for the local archive alike.
ChromiumAutoninjaBackupIntent prune_expected_backup_intent(const ChromiumAutoninjaArchivePruneIntent& intent) {
  return new_backup_intent(intent.archive);
}

// Checks the external copy in full and returns the names in the backup root. Callers keep the
// first result and compare a later one with it, which also reveals changes to entries other than
// the one being relied on.
Result<std::set<std::string>> revalidate_prune_external_backup(const std::string& backup_root_text,
                                                              const ChromiumAutoninjaArchivePruneIntent& intent) {
  const fs::path root(backup_root_text);
  if (backup_intent_present(root)) return fail("Chromium autoninja 清理期间外部备份存在活动写入意图");
  std::set<std::string> listing = TRY(list_backup_root_entries(root));
  const ChromiumAutoninjaBackupIntent expected = prune_expected_backup_intent(intent);
  if (!listing.count(expected.target_name)) return fail("Chromium autoninja 清理期间外部完成备份已缺失");
  // With true the result is needed for its completion receipt, and an empty result is refused
  // below. The calls for the local archive pass false and ignore the result.
  auto verified = TRY(verify_backup_payload(root / expected.target_name, expected, true));
  // The receipt must be the very one the caller pinned, and the archive it describes must equal
  // the intent's. Either alone would not tie the copy to the tree about to be deleted.
  if (!verified || verified->sha256 != intent.backup_completion_receipt_sha256 || !(verified->receipt.archive == intent.archive))
    return fail("Chromium autoninja 清理期间外部完成备份与意图不一致");
  return listing;
}

// Callers run this while they hold both lock objects. The prune's own intent is deliberately not
// among the names tested, because the execution also calls this when its intent is still on disk.
Status check_prune_workspace_quiescent(const std::string& workspace, const std::string& checkout,
                                       const std::string& expected_revision) {
  TRY(check_archive_source_ready(workspace, checkout, expected_revision));
  const ChromiumBuildPlan plan = fixed_chromium_build_plan();
  if (!plan.valid) return fail(std::string(kBusy));
  // False means the folder could be read but is not the reset output for the fixed plan's GN
  // arguments. A failure to inspect it goes up with its own error.
  if (!TRY(inspect_reset_output_dir(reset_dir_of(checkout), plan.gn_args_sha256))) return fail(std::string(kBusy));
  const fs::path out = output_root_of(checkout);
  // Staging names are listed beside the final ones, so a stage that was stopped before its commit
  // also blocks the prune.
  for (std::string_view name : {kAutoninjaIntentName, kAutoninjaIntentStaging, kAutoninjaReceiptName,
                                kAutoninjaReceiptStaging, kAutoninjaBaselineName, kFinalizationIntentName,
                                kFinalizationIntentStaging, kImportIntentName, kImportIntentStaging})
    if (present_in(out, name)) return fail(std::string(kBusy));
  // Partial import trees are known by a prefix only, so they cannot be looked up by name and the
  // whole root has to be listed.
  const auto names = TRY(enumerate(out, {"Chromium autoninja 清理输出根枚举失败", "Chromium autoninja 清理输出根条目读取失败",
                                         "Chromium autoninja 清理输出根条目名称无效"}));
  for (const std::string& name : names)
    if (name.starts_with(kImportPartialPrefix)) return fail("Chromium autoninja 清理工作区存在未收敛回灌部分树");
  return ok();
}

// Compares the whole archive identity and the receipt hash. Both callers insist on exactly 1: with
// 0 the backup is gone, and with 2 it is unclear which one the pin means.
std::uint64_t count_archives_matching_pins(const ChromiumAutoninjaBackupAuditReport& audit, const ArchiveIdentity& archive,
                                           const std::string& backup_sha256) {
  std::uint64_t n = 0;
  for (const auto& b : audit.backups)
    if (b.archive == archive && b.completion_receipt_sha256 == backup_sha256) ++n;
  return n;
}

// Expects the report of a ready preflight. The format version and the private-inputs flag stay at
// the defaults of the type; the validation that the execution runs afterwards demands 1 and true.
// Both names are computed by the same functions the validation uses.
ChromiumAutoninjaArchivePruneIntent new_archive_prune_intent(const ChromiumAutoninjaArchivePrunePreflightReport& p) {
  ChromiumAutoninjaArchivePruneIntent i;
  i.policy_revision = std::string(kPruneExecutionPolicy);
  i.archive = p.archive;
  i.backup_completion_receipt_sha256 = p.backup_completion_receipt_sha256;
  i.archive_count_before = p.local_archive_count;
  i.remaining_archive_count = p.remaining_archive_count;
  i.confirmation = p.confirmation;
  i.target_name = autoninja_archive_name(p.archive.expected_revision, p.archive.build_receipt_sha256);
  i.quarantine_name = prune_quarantine_name(p.archive.expected_revision, p.confirmation);
  return i;
}

// Takes one of two ways. With an intent in force it judges the state a stopped run left; without
// one it selects and measures the archive afresh. Contradictions come back as errors, while
// conditions that may pass, such as an active import on the fresh way, only set flags that keep
// ready false. It writes no intent and moves or deletes no archive.
Result<ChromiumAutoninjaArchivePrunePreflightReport> preflight_archive_prune(const std::string& workspace,
                                                                              const std::string& checkout,
                                                                              const std::string& backup_root_text,
                                                                              const std::string& rev,
                                                                              const std::string& pin) {
  if (!is_lower_hex_text(rev, 40)) return fail("Chromium autoninja 清理预检提交必须是 40 位小写十六进制");
  if (!is_upper_hex_text(pin, 64)) return fail("Chromium autoninja 清理预检备份完成收据摘要必须是 64 位大写十六进制");
  if (!is_plain_absolute_root(backup_root_text)) return fail("Chromium autoninja 清理预检要求现有、本地、普通外部备份根");
  TRY(check_archive_source_ready(workspace, checkout, rev));
  // Overlap counts as an error: a backup inside the workspace would not be a copy apart from the
  // tree being pruned.
  if (TRY(paths_overlap(fs::path(workspace), fs::path(backup_root_text))))
    return fail("Chromium autoninja 清理预检要求外部备份根位于工作区之外");
  const fs::path backup_root(backup_root_text), out = output_root_of(checkout);
  const auto backups = TRY(audit_external_backups(backup_root_text));
  if (!backups.completed) return fail("Chromium autoninja 清理预检外部备份审计未完成");
  // Points into backups, which therefore has to stay alive and unchanged until the function
  // returns.
  const ChromiumAutoninjaBackupAuditEntry* backup = nullptr;
  std::size_t backup_matches = 0;
  for (const auto& b : backups.backups)
    if (b.archive.expected_revision == rev && b.completion_receipt_sha256 == pin) {
      backup = &b;
      ++backup_matches;
    }
  // Revision and receipt hash together must pick one backup. No match and a double match are
  // refused alike.
  if (backup_matches != 1) return fail("Chromium autoninja 清理预检无法唯一匹配外部备份完成收据");
  // Taken before the intents are read and before any lock. The recovery way compares a later
  // listing with it, and the quarantine names come from this same snapshot.
  const std::set<std::string> first_out = TRY(list_output_root_entries(out));
  const FoundIntents found = TRY(read_prune_intents(out, "Chromium autoninja 清理预检提交意图与暂存意图不一致"));
  const std::vector<std::string> quarantines = list_prune_quarantine_names(first_out);

  ChromiumAutoninjaArchivePrunePreflightReport r;
  r.app_version = std::string(config::kAppVersion);
  r.policy_revision = std::string(kPreflightPolicy);
  r.external_backup_count = backups.backup_count;

  // Recovery: the intent decides which archive is meant, and the disk decides how far the earlier
  // run got.
  if (found.in_force) {
    const ChromiumAutoninjaArchivePruneIntent& i = *found.in_force;
    // No confirmation has been given at this point, so the intent's own is passed. It still has to
    // equal the value recomputed from the arguments.
    TRY(validate_archive_prune_intent(i, workspace, checkout, backup_root_text, rev, pin, i.confirmation));
    if (!(i.archive == backup->archive) || i.backup_completion_receipt_sha256 != backup->completion_receipt_sha256)
      return fail("Chromium autoninja 清理预检恢复意图与外部完成备份不一致");
    // One intent accounts for at most one quarantine tree, the one it names. Any other tree has no
    // record that explains it.
    if (quarantines.size() > 1 || (quarantines.size() == 1 && quarantines[0] != i.quarantine_name))
      return fail("Chromium autoninja 清理预检发现未认领或重复的隔离树");
    // Read before the locks are taken and compared at the end, so a change made while waiting for
    // or taking them shows up as well.
    const std::set<std::string> first_backup = TRY(list_backup_root_entries(backup_root));
    // The backup lock comes before the output lock here, on the fresh way, in the execution and in
    // the audit; keep that order. The results need names, since a temporary would be destroyed at
    // the end of its statement.
    auto backup_lock = TRY(probe_backup_lock_idle(backup_root));
    auto archive_lock = TRY(probe_autoninja_lock_idle(out));
    TRY(check_prune_workspace_quiescent(workspace, checkout, rev));
    constexpr std::string_view kDrift = "Chromium autoninja 清理预检恢复意图在加锁前后发生漂移";
    // The first read happened without the locks, so another run may have finished or replaced the
    // intent since. Only an equal record read again here lets the recovery go on.
    const FoundIntents again = TRY(read_prune_intents(out, kDrift));
    if (!again.in_force || !(*again.in_force == i)) return fail(std::string(kDrift));
    TRY(revalidate_prune_external_backup(backup_root_text, i));
    r.target_archive_present = present_in(out, i.target_name);
    r.quarantine_tree_present = present_in(out, i.quarantine_name);
    // The rename turns the one into the other, so a single prune cannot leave both.
    if (r.target_archive_present && r.quarantine_tree_present)
      return fail("Chromium autoninja 清理预检同时发现目标归档与隔离树");
    // The quarantine tree does not count as an archive. With three archives the count is 3 until
    // the rename, then 2, and still 2 once the tree is deleted, so each state has one count that
    // fits.
    r.current_archive_count = TRY(list_archive_root_entries(out));
    if (r.target_archive_present) {
      if (r.current_archive_count != i.archive_count_before) return fail("Chromium autoninja 清理预检恢复前归档数量发生漂移");
      const fs::path archive = out / i.target_name;
      TRY(verify_backup_payload(archive, prune_expected_backup_intent(i), false));
      // The two numbers act as upper bounds, and a smaller tree passes the call. An archive that
      // has not been moved must be whole, hence the exact comparison that follows.
      const auto size = TRY(check_cleanup_quarantine_tree(archive, i.archive.archive_entry_count, i.archive.archive_bytes));
      if (size.entries != i.archive.archive_entry_count || size.bytes != i.archive.archive_bytes)
        return fail("Chromium autoninja 清理预检目标归档物理规模发生漂移");
    } else {
      if (r.current_archive_count != i.remaining_archive_count)
        return fail("Chromium autoninja 清理预检隔离或删除现场的归档数量发生漂移");
      if (r.quarantine_tree_present) {
        // Only the bounds are tested here: the deletion may have begun, so the tree can hold less
        // than the intent records but never more.
        TRY(check_cleanup_quarantine_tree(out / i.quarantine_name, i.archive.archive_entry_count, i.archive.archive_bytes));
        r.quarantine_tree_bounded = true;
      }
    }
    r.backup_root_stable = TRY(list_backup_root_entries(backup_root)) == first_backup;
    r.archive_root_stable = TRY(list_output_root_entries(out)) == first_out;
    r.active_backup_intent_absent = !backup_intent_present(backup_root);
    r.archive = i.archive;
    r.backup_completion_receipt_sha256 = i.backup_completion_receipt_sha256;
    // The full local audit is not run on this way. While the target is still in place its payload
    // was verified above; after the rename there is no archive left to check under its own name.
    r.local_archive_audit_completed = r.target_archive_present;
    // The count from before the prune, as the intent recorded it. After the rename
    // current_archive_count is one lower.
    r.local_archive_count = i.archive_count_before;
    r.remaining_archive_count = i.remaining_archive_count;
    // These can be set outright because the calls above would have returned otherwise: the backup
    // revalidation vouches for the match, and the quiescence check for the reset tree,
    // finalization and import.
    r.external_backup_exact_match = r.reset_tree_ready = true;
    r.active_finalization_absent = r.active_import_absent = true;
    // Both follow the committed file. When only a readable staging file exists they stay false and
    // the partial flag below is set instead.
    r.active_prune_intent_present = r.active_prune_intent_revalidated = found.file;
    r.prune_intent_partial_present = found.staging;
    // Neither tree is left, so the earlier run was stopped between the deletion and the removal of
    // its intent. What remains for the next run is the final checks and that removal.
    r.archive_already_deleted = !r.target_archive_present && !r.quarantine_tree_present;
    r.recoverable_state_present = true;
    r.recovery_ready = r.backup_root_stable && r.archive_root_stable && r.active_backup_intent_absent;
    r.confirmation = i.confirmation;
    r.ready = r.recovery_ready;
    r.generated_at = format_rfc3339(now_utc());
    return r;
  }

  // The intent is written before the rename, so a quarantine tree without one cannot be assigned
  // to any archive.
  if (!quarantines.empty()) return fail("Chromium autoninja 清理预检发现没有事务意图的隔离树");
  const auto local = TRY(audit_autoninja_archives(workspace, checkout));
  if (local.archive_count == 0 || !local.completed) return fail("Chromium autoninja 清理预检本地归档审计未完成或没有归档");
  // Points into local.archives and needs that report unchanged until the end.
  const ChromiumAutoninjaArchiveAuditEntry* selected = nullptr;
  std::size_t archive_matches = 0;
  const ArchiveIdentity& b = backup->archive;
  // The hashes choose the archive. Entry count and bytes are compared later, after the trees have
  // been measured.
  for (const auto& e : local.archives)
    if (e.expected_revision == b.expected_revision && e.input_tree_sha256 == b.input_tree_sha256 &&
        e.output_tree_sha256 == b.output_tree_sha256 && e.build_receipt_sha256 == b.build_receipt_sha256 &&
        e.finalization_receipt_sha256 == b.finalization_receipt_sha256) {
      selected = &e;
      ++archive_matches;
    }
  if (archive_matches != 1) return fail("Chromium autoninja 清理预检无法唯一匹配本地归档与外部备份");
  auto backup_lock = TRY(probe_backup_lock_idle(backup_root));
  auto archive_lock = TRY(probe_autoninja_lock_idle(out));
  const std::set<std::string> first_backup = TRY(list_backup_root_entries(backup_root));
  // The audit ran before the locks were taken; an archive added or removed in between changes the
  // count.
  if (TRY(list_archive_root_entries(out)) != local.archive_count)
    return fail("Chromium autoninja 清理预检期间本地归档集合发生漂移");
  // From here on activity of other stages is reported in flags and not as an error, so the caller
  // gets a full report that shows what is in the way.
  r.active_backup_intent_absent = !backup_intent_present(backup_root);
  r.active_finalization_absent = !present_in(out, kFinalizationIntentName) && !present_in(out, kFinalizationIntentStaging);
  r.active_import_absent = !present_in(out, kImportIntentName) && !present_in(out, kImportIntentStaging);
  for (const std::string& name : TRY(enumerate(out, {"Chromium autoninja 清理预检输出根枚举失败",
                                                     "Chromium autoninja 清理预检输出根条目读取失败",
                                                     "Chromium autoninja 清理预检输出根条目名称无效"})))
    if (name.starts_with(kImportPartialPrefix)) r.active_import_absent = false;

  const fs::path archive = out / autoninja_archive_name(rev, selected->build_receipt_sha256);
  TRY(check_deterministic_archive_layout(archive));
  const fs::path build_receipt = archive / "autoninja-receipt.json", final_receipt = archive / std::string(kFinalizationReceiptName);
  if (!is_plain_file(build_receipt) || !is_plain_file(final_receipt))
    return fail("Chromium autoninja 清理预检本地归档收据不完整");
  // Measured again from the disk, since the backup's figures are what these have to be compared
  // with.
  const auto in_size = TRY(measure_backup_tree(archive / "gn-input", kGnGeneratedTreeEntryLimit, kGnGeneratedTreeByteLimit));
  const auto out_size =
      TRY(measure_backup_tree(archive / "built", kAutoninjaOutputTreeEntryLimit, kAutoninjaOutputTreeByteLimit));
  auto build_size = platform::stat_no_follow(build_receipt);
  if (!build_size) return fail("Chromium autoninja 清理预检无法读取编译收据容量");
  auto final_size = platform::stat_no_follow(final_receipt);
  if (!final_size) return fail("Chromium autoninja 清理预检无法读取最终收据容量");
  // One flag serves all the sums below. It is tested after each group so that the message can say
  // which quantity overflowed.
  bool wrapped = false;
  const std::uint64_t receipts = sum_or_max(build_size->size, final_size->size, wrapped);
  if (wrapped) return fail("Chromium autoninja 清理预检收据容量溢出");
  // Two trees of 120 and 30 entries give 154. The added 4 is part of the figure the intent, the
  // backup and the later size checks all compare, so it cannot change in one place only.
  const std::uint64_t entries = sum_or_max(sum_or_max(in_size.entries, out_size.entries, wrapped), 4, wrapped);
  if (wrapped) return fail("Chromium autoninja 清理预检归档条目计数溢出");
  const std::uint64_t bytes = sum_or_max(sum_or_max(in_size.bytes, out_size.bytes, wrapped), receipts, wrapped);
  if (wrapped) return fail("Chromium autoninja 清理预检归档容量溢出");
  // Filled by position: revision, input, output, build and finalization hash, then entries and
  // bytes. The text fields have no names here, so swapping two of them would still compile.
  r.archive = {rev, selected->input_tree_sha256, selected->output_tree_sha256, selected->build_receipt_sha256,
               selected->finalization_receipt_sha256, entries, bytes};
  r.backup_completion_receipt_sha256 = backup->completion_receipt_sha256;
  // Tells a changed receipt, which gives false, from one that cannot be hashed, which gives an
  // error. It runs twice, before and after the slower checks, so a receipt replaced in between
  // clears archive_root_stable.
  auto receipts_match = [&]() -> Result<bool> {
    if (TRY(hash_gn_generated_file(build_receipt, 1, kRecordFileLimit)) != selected->build_receipt_sha256) return false;
    return TRY(hash_gn_generated_file(final_receipt, 1, kRecordFileLimit)) == selected->finalization_receipt_sha256;
  };
  // Entries and bytes must be equal, not merely within limits: a local tree with one file more
  // than the backup must not be deleted on the strength of that backup.
  r.external_backup_exact_match = TRY(receipts_match()) && entries == b.archive_entry_count && bytes == b.archive_bytes;
  const ChromiumBuildPlan plan = fixed_chromium_build_plan();
  if (!plan.valid) return fail("Chromium autoninja 清理预检固定构建计划无效");
  r.reset_tree_ready = TRY(inspect_reset_output_dir(reset_dir_of(checkout), plan.gn_args_sha256));
  r.backup_root_stable = TRY(list_backup_root_entries(backup_root)) == first_backup;
  r.archive_root_stable = TRY(list_archive_root_entries(out)) == local.archive_count && TRY(receipts_match());
  // Uses the identity as measured here, not the backup's. The execution accepts this exact value
  // only, so consent given for one state does not carry over to another.
  r.confirmation = TRY(prune_confirmation_value(fs::path(workspace), fs::path(checkout), backup_root, r.archive, pin));
  r.local_archive_count = r.current_archive_count = local.archive_count;
  // Cannot go below zero, as an audit that finds no archive was refused above.
  r.remaining_archive_count = local.archive_count - 1;
  // A false value is not an error. The report still goes back with its flags, and the execution
  // refuses to start on it.
  r.ready = r.active_import_absent && r.backup_root_stable && r.reset_tree_ready && r.external_backup_exact_match &&
            r.active_backup_intent_absent && r.active_finalization_absent && r.archive_root_stable;
  r.generated_at = format_rfc3339(now_utc());
  return r;
}

// Each step leaves a state the recovery can tell apart: intent with target, intent with quarantine
// tree, intent alone. That rests on the order: intent before rename, rename before deletion, and
// the intent removed last. An error after the intent is written leaves the record in place for a
// rerun with the same arguments.
Result<ChromiumAutoninjaArchivePruneExecutionEvidence> prune_backed_up_archive(const std::string& workspace,
                                                                                const std::string& checkout,
                                                                                const std::string& backup_root_text,
                                                                                const std::string& rev,
                                                                                const std::string& pin,
                                                                                const std::string& confirmation) {
  if (!checkout_is_workspace_src(fs::path(workspace), fs::path(checkout)) || !is_lower_hex_text(rev, 40) ||
      !is_upper_hex_text(pin, 64))
    return fail("Chromium autoninja 清理执行参数身份无效");
  if (!is_plain_absolute_root(backup_root_text) || TRY(paths_overlap(fs::path(workspace), fs::path(backup_root_text))))
    return fail("Chromium autoninja 清理执行要求工作区之外的现有本地普通备份根");
  const fs::path backup_root(backup_root_text), out = output_root_of(checkout);
  // The preflight takes both locks itself and its lock objects end with it. That is why this
  // function takes its own locks only after the second preflight.
  const auto first = TRY(preflight_archive_prune(workspace, checkout, backup_root_text, rev, pin));
  // For a stopped run the expected confirmation is the one in its intent, so the caller repeats
  // the value of the first attempt.
  if (!first.ready || first.confirmation != confirmation)
    return fail("Chromium autoninja 清理确认值与当前归档、备份或恢复现场不一致");
  const FoundIntents found = TRY(read_prune_intents(out, "Chromium autoninja 清理提交意图与暂存意图不一致"));
  const bool adopted = found.in_force.has_value();
  // An intent found on disk is taken over as it is. Building a new one would lose the archive
  // count from before the rename.
  const ChromiumAutoninjaArchivePruneIntent intent = adopted ? *found.in_force : new_archive_prune_intent(first);
  if (adopted) TRY(validate_archive_prune_intent(intent, workspace, checkout, backup_root_text, rev, pin, confirmation));
  // Repeats everything after the intent has been settled, so a change since the first preflight
  // ends the run while nothing has been written.
  const auto second = TRY(preflight_archive_prune(workspace, checkout, backup_root_text, rev, pin));
  if (!second.ready || second.confirmation != confirmation)
    return fail("Chromium autoninja 清理取得双锁前授权或恢复现场发生漂移");
  // For a new intent this is the first validation; for an adopted one it repeats the check after
  // the second preflight.
  TRY(validate_archive_prune_intent(intent, workspace, checkout, backup_root_text, rev, pin, confirmation));
  {
    const auto backups = TRY(audit_external_backups(backup_root_text));
    if (!backups.completed || count_archives_matching_pins(backups, intent.archive, intent.backup_completion_receipt_sha256) != 1)
      return fail("Chromium autoninja 清理执行无法唯一重验外部完成备份");
  }
  // Stays open to the end of the function. Rename, sync and deletion all act on this folder even
  // if the path is pointed elsewhere later.
  const HeldOutputRoot held = TRY(HeldOutputRoot::open(out));
  auto backup_lock = TRY(probe_backup_lock_idle(backup_root));
  auto archive_lock = TRY(probe_autoninja_lock_idle(out));
  TRY(check_prune_workspace_quiescent(workspace, checkout, rev));
  // The state of the backup root under both locks. It is compared again after the deletion, before
  // the intent may go.
  const std::set<std::string> reference = TRY(revalidate_prune_external_backup(backup_root_text, intent));

  bool quarantine_seen = false;
  for (const std::string& name : TRY(enumerate(out, {"Chromium autoninja 清理输出根枚举失败",
                                                     "Chromium autoninja 清理输出根条目读取失败",
                                                     "Chromium autoninja 清理输出根条目名称无效"}))) {
    if (!name.starts_with(kPruneQuarantineNamePrefix)) continue;
    // Listed afresh under the locks, since the preflight's listing is older. A tree under another
    // quarantine name belongs to no intent known here.
    if (name != intent.quarantine_name) return fail("Chromium autoninja 清理发现未认领的隔离树");
    quarantine_seen = true;
  }
  const fs::path intent_path = out / std::string(kPruneIntentFileName);
  const fs::path staging_path = out / std::string(kPruneIntentStagingName);
  if (!adopted) {
    constexpr std::string_view kUnauthorised = "Chromium autoninja 清理发现无授权的事务现场";
    // The locks are held now, so a committed intent or a quarantine tree that was not there before
    // means another run got in first.
    if (record_present(intent_path) || quarantine_seen) return fail(std::string(kUnauthorised));
    // A torn staging file of a killed writer goes by the staging clean-up rules; one that now reads is another
    // run's.
    if (record_present(staging_path)) {
      if (read_archive_prune_intent(staging_path)) return fail(std::string(kUnauthorised));
      TRY(clear_stale_record_staging(out, kPruneIntentStagingName));
    }
    // Must be on disk before the rename. Stopped the other way round, the run would leave a
    // quarantine tree without an intent, which the preflight refuses to touch.
    TRY(write_archive_prune_intent(out, intent));
  } else {
    if (!found.file) {
      // The earlier run stopped before its commit. The staging file is opened without following
      // links and that same open file gets the final name; the folder is then synced so the new
      // name outlasts a crash.
      auto staged = platform::open_without_links(staging_path, O_RDONLY);
      if (!staged || !platform::link_open_file(staged->get(), intent_path) || !platform::sync_fd(held.fd()))
        return fail("Chromium autoninja 清理暂存意图恢复提交失败");
    }
    // Removed only now that the final name exists, so at every moment at least one of the two
    // names holds the intent.
    if (record_present(staging_path)) {
      if (!is_plain_file(staging_path)) return fail("Chromium autoninja 清理暂存意图身份不安全");
      if (!remove_record_file(staging_path)) return fail("Chromium autoninja 清理暂存意图收敛失败");
    }
    // The record that later runs will find must equal the one this run acts on, whichever of the
    // two names it was first read from.
    auto reread = read_archive_prune_intent(intent_path);
    if (!reread || !(*reread == intent)) return fail("Chromium autoninja 清理恢复后的意图发生漂移");
  }

  const ArchiveIdentity& a = intent.archive;
  // Read again under the locks. Target present means the whole job is still to do; quarantine
  // present means deletion is left; with neither, only the count is checked before the closing
  // steps.
  const bool target_present = present_in(out, intent.target_name);
  bool quarantine_present = present_in(out, intent.quarantine_name);
  // True only if a quarantine tree was there at the start, not when this run made the tree itself.
  bool resumed = false;
  if (target_present && quarantine_present) return fail("Chromium autoninja 清理同时存在目标归档和隔离树");
  if (target_present) {
    if (TRY(list_archive_root_entries(out)) != intent.archive_count_before)
      return fail("Chromium autoninja 清理前本地归档数量发生漂移");
    const fs::path archive = out / intent.target_name;
    // Last look at the content while the archive still has its own name. After the rename only the
    // size is checked.
    TRY(verify_backup_payload(archive, prune_expected_backup_intent(intent), false));
    const auto size = TRY(check_cleanup_quarantine_tree(archive, a.archive_entry_count, a.archive_bytes));
    if (size.entries != a.archive_entry_count || size.bytes != a.archive_bytes)
      return fail("Chromium autoninja 清理前本地归档物理规模发生漂移");
    // Verified once more right before the rename, as the checks of the local tree may have taken
    // long.
    TRY(revalidate_prune_external_backup(backup_root_text, intent));
    // Both names lie in the held folder, so the archive has either the old name or the new one and
    // nothing between. An existing quarantine name makes the rename fail and is not replaced. The
    // sync makes the rename durable before any file is deleted.
    if (!held.still_same() ||
        !platform::rename_at_no_replace(held.fd(), intent.target_name, held.fd(), intent.quarantine_name) ||
        !platform::sync_fd(held.fd()))
      return fail("Chromium autoninja 清理归档原子隔离失败");
    // The rename went through the descriptor; this asks whether the path shows the same result.
    if (present_in(out, intent.target_name) || !is_plain_directory(out / intent.quarantine_name))
      return fail("Chromium autoninja 清理归档隔离后身份复核失败");
    if (TRY(list_archive_root_entries(out)) != intent.remaining_archive_count)
      return fail("Chromium autoninja 清理归档隔离后数量不一致");
    quarantine_present = true;
  } else if (quarantine_present) {
    resumed = adopted;
  } else if (TRY(list_archive_root_entries(out)) != intent.remaining_archive_count) {
    return fail("Chromium autoninja 清理删除完成现场的归档数量不一致");
  }

  if (quarantine_present) {
    const fs::path quarantine = out / intent.quarantine_name;
    // The filename comparison shows that the name is a single path component: for a name like
    // "a/b" the filename would be "b" and the run would stop.
    if (!held.still_same() || quarantine.filename() != intent.quarantine_name)
      return fail("Chromium autoninja 清理隔离树身份无效");
    const auto size = TRY(check_cleanup_quarantine_tree(quarantine, a.archive_entry_count, a.archive_bytes));
    // A tree found from an earlier run may be smaller: its deletion may have been cut short.
    if (!adopted && (size.entries != a.archive_entry_count || size.bytes != a.archive_bytes))
      return fail("Chromium autoninja 清理隔离树规模与事务意图不一致");
    // The last check of the external copy before the step that cannot be undone.
    TRY(revalidate_prune_external_backup(backup_root_text, intent));
    // Looks at the entry itself without following it, so a link that has taken the tree's place is
    // seen as a link and not as the folder behind it.
    auto first_look = platform::stat_no_follow(quarantine);
    if (!first_look) return fail("Chromium autoninja 清理隔离树元数据读取失败");
    if (first_look->kind != FileKind::Directory || first_look->is_reparse_point || !is_plain_directory(quarantine) ||
        !ancestors_free_of_reparse_points(quarantine) || !held.still_same())
      return fail("Chromium autoninja 清理隔离树根不安全");
    // Works from the held descriptor and one name, not from a full path. If it is cut short, the
    // intent is still there and the next run deletes the rest.
    TRY(delete_tree_safely_at(held.fd(), intent.quarantine_name));
  }

  // These checks come before the intent is removed, so if one fails the record stays and a rerun
  // can take up the work.
  if (present_in(out, intent.quarantine_name) || present_in(out, intent.target_name))
    return fail("Chromium autoninja 清理完成后目标或隔离树仍然存在");
  if (TRY(list_archive_root_entries(out)) != intent.remaining_archive_count)
    return fail("Chromium autoninja 清理完成后归档数量不一致");
  TRY(check_prune_workspace_quiescent(workspace, checkout, rev));
  // Equality of the whole listing, so a backup added or removed during the prune also counts as
  // drift, even if the one relied on is intact.
  if (TRY(revalidate_prune_external_backup(backup_root_text, intent)) != reference)
    return fail("Chromium autoninja 清理期间外部备份根发生漂移");
  // Removing the intent is what closes the prune; without it a rerun would treat the job as a new
  // one and look for the archive in the local audit.
  if (!is_plain_file(intent_path)) return fail("Chromium autoninja 清理完成意图身份不安全");
  if (!remove_record_file(intent_path)) return fail("Chromium autoninja 清理完成意图清理失败");
  if (record_present(intent_path) || record_present(staging_path))
    return fail("Chromium autoninja 清理完成后事务意图仍然存在");
  TRY(revalidate_prune_external_backup(backup_root_text, intent));
  // A recovered staging file or a resumed deletion can only be reported together with an adopted
  // intent. The audit rejects evidence that breaks this.
  return new_archive_prune_execution_evidence(intent, adopted, found.staging, resumed);
}

// Rebuilds from the report the intent that the execution must have had and holds it against the
// backup and the output root. Everything is read at least once after the locks are taken, and the
// report, the backup listing and the root listing are read a second time to catch changes during
// the audit.
Result<ChromiumAutoninjaArchivePruneAuditReport> audit_archive_prune(const std::string& workspace,
                                                                      const std::string& checkout,
                                                                      const std::string& backup_root_text,
                                                                      const std::string& report_text,
                                                                      const std::string& rev,
                                                                      const std::string& pin,
                                                                      const std::string& report_pin) {
  if (!checkout_is_workspace_src(fs::path(workspace), fs::path(checkout)) || !is_lower_hex_text(rev, 40) ||
      !is_upper_hex_text(pin, 64) || !is_upper_hex_text(report_pin, 64))
    return fail("Chromium autoninja 清理审计参数身份无效");
  constexpr std::string_view kBackupRoot = "Chromium autoninja 清理审计要求工作区之外的现有本地普通备份根";
  if (!is_plain_absolute_root(backup_root_text)) return fail(std::string(kBackupRoot));
  if (TRY(paths_overlap(fs::path(workspace), fs::path(backup_root_text)))) return fail(std::string(kBackupRoot));
  // From here on only the trimmed text is used; surrounding white space would otherwise become
  // part of the path.
  const std::string report_trimmed = trim_unicode_whitespace(report_text);
  const fs::path report(report_trimmed);
  if (report_trimmed.empty() || report_trimmed.size() > 512 || !is_valid_utf8(report_trimmed) || has_control(report_trimmed) ||
      !report.is_absolute() || !is_local_disk_path(report) || !is_plain_file(report) ||
      !ancestors_free_of_reparse_points(report))
    return fail("Chromium autoninja 清理审计要求现有本地普通执行报告");
  const fs::path out = output_root_of(checkout), backup_root(backup_root_text);
  // Resolved first, so that a path with ".." or through a link is compared by where it really
  // lies.
  auto real_report = platform::real_path(report);
  if (!real_report) return fail("Chromium autoninja 清理审计无法规范化执行报告");
  auto real_out = platform::real_path(out);
  if (!real_out) return fail("Chromium autoninja 清理审计无法规范化归档根");
  auto real_backup = platform::real_path(backup_root);
  if (!real_backup) return fail("Chromium autoninja 清理审计无法规范化备份根");
  if (TRY(paths_overlap(*real_report, *real_out)) || TRY(paths_overlap(*real_report, *real_backup)))
    return fail("Chromium autoninja 清理执行报告必须位于归档根和备份根之外");
  constexpr std::string_view kUnpinned = "Chromium autoninja 清理执行报告与显式 SHA-256 pin 不一致";
  // The hash comes before the parse, so fields are read only from a file that matched the pin. The
  // file is opened anew for parsing, and the second hash near the end covers the time in between.
  if (TRY(hash_gn_generated_file(report, 1, kRecordFileLimit)) != report_pin) return fail(std::string(kUnpinned));
  const auto e = TRY(read_archive_prune_execution_evidence(report));
  Rfc3339Options any_separator;
  any_separator.space_separator = true;
  const ArchiveIdentity& a = e.archive;
  // A report of an unfinished or contradictory run is refused as a whole. The bound on the
  // remaining count, one below the limit, lets the addition below stay within the limit that the
  // intent validation sets.
  if (e.format_version != 1 || !is_accepted_prune_evidence_app_version(e.app_version) ||
      !parse_rfc3339_instant(e.completed_at, any_separator) || e.policy_revision != kPruneExecutionPolicy || !e.supported ||
      a.expected_revision != rev || !is_upper_hex_text(a.input_tree_sha256, 64) ||
      !is_upper_hex_text(a.output_tree_sha256, 64) || !is_upper_hex_text(a.build_receipt_sha256, 64) ||
      !is_upper_hex_text(a.finalization_receipt_sha256, 64) || e.backup_completion_receipt_sha256 != pin ||
      a.archive_entry_count < 4 || a.archive_bytes < 1 || !e.source_checkout_revalidated ||
      !e.external_backup_revalidated || ((e.partial_intent_recovered || e.quarantine_deletion_resumed) && !e.existing_intent_recovered) ||
      !e.archive_quarantined || !e.archive_deleted || e.remaining_archive_count > kPruneArchiveCountLimit - 1 ||
      !e.external_backup_retained || !e.completed || !e.private_inputs_omitted)
    return fail("Chromium autoninja 清理执行报告语义无效或未完成");
  // Never written to disk. It exists so that the checks made for a real intent can be used on the
  // report's figures.
  ChromiumAutoninjaArchivePruneIntent i;
  i.policy_revision = std::string(kPruneExecutionPolicy);
  i.archive = a;
  i.backup_completion_receipt_sha256 = e.backup_completion_receipt_sha256;
  // The report holds only the count afterwards; one archive was removed, so 2 remaining means 3
  // before.
  i.archive_count_before = e.remaining_archive_count + 1;
  i.remaining_archive_count = e.remaining_archive_count;
  // Computed from the arguments and the report's archive, since the quarantine name depends on it.
  i.confirmation = TRY(prune_confirmation_value(fs::path(workspace), fs::path(checkout), backup_root, a, pin));
  i.target_name = autoninja_archive_name(a.expected_revision, a.build_receipt_sha256);
  i.quarantine_name = prune_quarantine_name(a.expected_revision, i.confirmation);
  TRY(validate_archive_prune_intent(i, workspace, checkout, backup_root_text, rev, pin, i.confirmation));
  {
    const auto backups = TRY(audit_external_backups(backup_root_text));
    if (!backups.completed || count_archives_matching_pins(backups, a, pin) != 1)
      return fail("Chromium autoninja 清理审计无法唯一重验外部完成备份");
  }
  auto backup_lock = TRY(probe_backup_lock_idle(backup_root));
  auto archive_lock = TRY(probe_autoninja_lock_idle(out));
  // First snapshot of the backup root; the later one must equal it.
  const std::set<std::string> n1 = TRY(revalidate_prune_external_backup(backup_root_text, i));
  TRY(check_prune_workspace_quiescent(workspace, checkout, rev));
  // First snapshot of the output root. As a set it ignores the order of the listing, which may
  // differ between two reads.
  std::set<std::string> s1;
  {
    const auto names = TRY(enumerate(out, {"Chromium autoninja 清理审计归档根枚举失败", "Chromium autoninja 清理审计归档根条目读取失败",
                                           "Chromium autoninja 清理审计归档根条目名称无效"}));
    // A failed insert means a duplicate name. The size is tested after the insert, so 512 names
    // pass and the 513th fails. The name length limit is in bytes.
    for (const std::string& name : names)
      if (name.empty() || name.size() > 1024 || has_control(name) || !s1.insert(name).second || s1.size() > 512)
        return fail("Chromium autoninja 清理审计归档根条目超限或冲突");
  }
  // A completed prune has removed both, so either one means a run is under way or was stopped
  // after the report was written.
  if (present_in(out, kPruneIntentFileName) || present_in(out, kPruneIntentStagingName))
    return fail("Chromium autoninja 清理审计发现未收敛事务意图");
  for (const std::string& name : s1)
    if (name.starts_with(kPruneNamespace) && name != kPruneIntentFileName && name != kPruneIntentStagingName)
      return fail("Chromium autoninja 清理审计发现未认领清理现场");
  if (present_in(out, i.target_name)) return fail("Chromium autoninja 清理审计发现目标归档仍然存在");
  // Counted now, not taken from the report. A report therefore stops passing once another archive
  // has been added or pruned since.
  const std::uint64_t remaining = TRY(list_archive_root_entries(out));
  if (remaining != e.remaining_archive_count) return fail("Chromium autoninja 清理审计剩余归档数量与执行报告不一致");
  const ChromiumBuildPlan plan = fixed_chromium_build_plan();
  if (!plan.valid || !TRY(inspect_reset_output_dir(reset_dir_of(checkout), plan.gn_args_sha256)))
    return fail("Chromium autoninja 清理审计规范重置树无效");
  constexpr std::string_view kDrift = "Chromium autoninja 清理审计期间执行报告或外部备份发生漂移";
  if (TRY(hash_gn_generated_file(report, 1, kRecordFileLimit)) != report_pin) return fail(std::string(kDrift));
  if (TRY(revalidate_prune_external_backup(backup_root_text, i)) != n1) return fail(std::string(kDrift));
  TRY(check_prune_workspace_quiescent(workspace, checkout, rev));
  // Listed again after all other checks; any name that came or went since the first snapshot makes
  // the result refer to two different states.
  const auto again = TRY(enumerate(out, {"Chromium autoninja 清理审计归档根复核失败", "Chromium autoninja 清理审计归档根复核条目失败",
                                         "Chromium autoninja 清理审计归档根复核名称无效"}));
  if (std::set<std::string>(again.begin(), again.end()) != s1) return fail("Chromium autoninja 清理审计期间归档根发生漂移");

  // Reached only when every check has passed, so the report has no flags for failure. A failed
  // audit gives an error and no report.
  ChromiumAutoninjaArchivePruneAuditReport r;
  r.app_version = std::string(config::kAppVersion);
  r.generated_at = format_rfc3339(now_utc());
  r.policy_revision = std::string(kAuditPolicy);
  r.archive = a;
  r.backup_completion_receipt_sha256 = e.backup_completion_receipt_sha256;
  r.execution_report_sha256 = report_pin;
  r.execution_report_app_version = e.app_version;
  r.execution_report_completed_at = e.completed_at;
  r.remaining_archive_count = remaining;
  r.expected_remaining_archive_count = e.remaining_archive_count;
  return r;
}

namespace {

// Shared by both reports so that the keys for the pinned values stay the same in each. The entry
// count and bytes are not included; the preflight writes those itself.
void put_pins(Json& o, const ArchiveIdentity& a, const std::string& backup_sha256) {
  o["expectedRevision"] = a.expected_revision;
  o["inputTreeSha256"] = a.input_tree_sha256;
  o["outputTreeSha256"] = a.output_tree_sha256;
  o["buildReceiptSha256"] = a.build_receipt_sha256;
  o["finalizationReceiptSha256"] = a.finalization_receipt_sha256;
  o["backupCompletionReceiptSha256"] = backup_sha256;
}

}  // namespace

// Some values, such as the lock, source checkout and selected-count fields, are not assigned in
// preflight_archive_prune and come out with the defaults of the report type. Changing such a
// default changes this output.
Json to_json(const ChromiumAutoninjaArchivePrunePreflightReport& r) {
  Json o = Json::object();
  o["formatVersion"] = r.format_version;
  o["appVersion"] = r.app_version;
  o["generatedAt"] = r.generated_at;
  o["policyRevision"] = r.policy_revision;
  o["supported"] = r.supported;
  put_pins(o, r.archive, r.backup_completion_receipt_sha256);
  o["localArchiveAuditCompleted"] = r.local_archive_audit_completed;
  o["externalBackupAuditCompleted"] = r.external_backup_audit_completed;
  o["localArchiveCount"] = r.local_archive_count;
  o["selectedArchiveCount"] = r.selected_archive_count;
  o["remainingArchiveCount"] = r.remaining_archive_count;
  o["externalBackupCount"] = r.external_backup_count;
  o["selectedBackupCount"] = r.selected_backup_count;
  o["archiveEntryCount"] = r.archive.archive_entry_count;
  o["archiveBytes"] = r.archive.archive_bytes;
  o["externalBackupExactMatch"] = r.external_backup_exact_match;
  o["sourceCheckoutReady"] = r.source_checkout_ready;
  o["resetTreeReady"] = r.reset_tree_ready;
  o["backupLockAcquired"] = r.backup_lock_acquired;
  o["archiveLockAcquired"] = r.archive_lock_acquired;
  o["activeBackupIntentAbsent"] = r.active_backup_intent_absent;
  o["activeFinalizationAbsent"] = r.active_finalization_absent;
  o["activeImportAbsent"] = r.active_import_absent;
  o["backupRootOutsideWorkspace"] = r.backup_root_outside_workspace;
  o["backupRootStable"] = r.backup_root_stable;
  o["archiveRootStable"] = r.archive_root_stable;
  o["pruneStateRecognized"] = r.prune_state_recognized;
  o["activePruneIntentPresent"] = r.active_prune_intent_present;
  o["activePruneIntentRevalidated"] = r.active_prune_intent_revalidated;
  o["pruneIntentPartialPresent"] = r.prune_intent_partial_present;
  o["targetArchivePresent"] = r.target_archive_present;
  o["quarantineTreePresent"] = r.quarantine_tree_present;
  o["quarantineTreeBounded"] = r.quarantine_tree_bounded;
  o["archiveAlreadyDeleted"] = r.archive_already_deleted;
  o["recoverableStatePresent"] = r.recoverable_state_present;
  o["recoveryReady"] = r.recovery_ready;
  o["currentArchiveCount"] = r.current_archive_count;
  o["executionPerformed"] = r.execution_performed;
  o["confirmation"] = r.confirmation;
  o["ready"] = r.ready;
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

// The literal true values hold because the audit returns a report only after the matching checks
// have passed. If one of those checks is ever turned into a warning, its key here must take a real
// field.
Json to_json(const ChromiumAutoninjaArchivePruneAuditReport& r) {
  Json o = Json::object();
  o["formatVersion"] = r.format_version;
  o["appVersion"] = r.app_version;
  o["generatedAt"] = r.generated_at;
  o["policyRevision"] = r.policy_revision;
  o["supported"] = true;
  put_pins(o, r.archive, r.backup_completion_receipt_sha256);
  o["executionReportSha256"] = r.execution_report_sha256;
  o["executionReportVerified"] = true;
  o["executionReportAppVersion"] = r.execution_report_app_version;
  o["executionReportVersionCompatible"] = true;
  o["executionReportCompletedAt"] = r.execution_report_completed_at;
  // Backed by the quiescence check, the two lock objects and the search of the output root for
  // intents, leftovers and the target.
  for (const char* key : {"sourceCheckoutReady", "resetTreeReady", "archiveLockAcquired", "backupLockAcquired",
                          "activePruneIntentAbsent", "activePrunePartialAbsent", "activeQuarantineAbsent",
                          "targetArchiveAbsent"})
    o[key] = true;
  o["remainingArchiveCount"] = r.remaining_archive_count;
  o["expectedRemainingArchiveCount"] = r.expected_remaining_archive_count;
  // Backed by the second snapshots of both roots and by the demand that the execution report
  // itself says completed and retained.
  for (const char* key : {"archiveRootStable", "externalBackupRootStable", "externalBackupRevalidated",
                          "externalBackupRetained", "completed", "privateInputsOmitted"})
    o[key] = true;
  return o;
}

}  // namespace dovevid::chromium_build
