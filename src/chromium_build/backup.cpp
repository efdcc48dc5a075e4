/*
 * Copies one finalised archive from the checkout's out folder to an external backup root, with a
 * preflight before it and an audit for later. The preflight verifies the source, examines the
 * target and returns a confirmation value; run_autoninja_backup takes that value, repeats the
 * preflight before and after taking the backup lock, and stops if the value has changed. The copy
 * grows in a partial folder announced by an intent record, and is renamed to its final name once
 * verified. After an interruption the next run uses the intent to decide what to clean up. The
 * audit verifies every stored backup again, and the functions at the end turn the three reports
 * into JSON.
 */
#include "chromium_build/backup.hpp"

#include <array>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "chromium_build/archive_audit.hpp"
#include "chromium_build/archive_root.hpp"
#include "chromium_build/archive_state.hpp"
#include "chromium_build/backup_payload.hpp"
#include "chromium_build/build_plan.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/held_root.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/report_json.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build/stage_roots.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

using platform::FileKind;

constexpr std::string_view kPreflightPolicy = "chromium-autoninja-backup-preflight-v2-2026-08-30";
constexpr std::string_view kAuditPolicy = "chromium-autoninja-backup-audit-v1-2026-08-29";
// Names that begin like this but match no known form are refused, while unrelated names in the
// root are tolerated.
constexpr std::string_view kBackupNamespace = ".dovevid-autoninja-backup";

bool plain_file_within(const fs::path& p, std::uint64_t limit) {
  auto info = platform::stat_no_follow(p);
  // The limit is inclusive. The file is examined without following a link, and its parent folders
  // must be free of reparse points too.
  return info && info->kind == FileKind::Regular && !info->is_reparse_point && info->size <= limit &&
         ancestors_free_of_reparse_points(p);
}

// The sums serve as upper limits, so one that wrapped round to a small number would refuse a valid
// tree. UINT64_MAX plus 1 stays UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::set<std::string> managed_names(const ChromiumAutoninjaBackupIntent& intent) {
  // The target and partial names belong to this one archive; the backup of another archive is not
  // among them.
  return {std::string(kBackupLockName), std::string(kBackupIntentName), std::string(kBackupIntentStaging),
          intent.target_name, intent.partial_name};
}

bool is_failed_tree_name(std::string_view name) {
  // A name with the prefix but another ending does not count as a failed tree, and the callers
  // refuse it.
  return name.starts_with(kBackupFailedPrefix) && is_32_lower_hex(name.substr(kBackupFailedPrefix.size()));
}

// Every name but the managed ones and the failed trees: what the confirmation binds of the root's state.
std::string root_state_digest(const std::set<std::string>& listing, const ChromiumAutoninjaBackupIntent& intent) {
  // These names come and go while this backup runs, is interrupted or is retried, so leaving them
  // out keeps the confirmation valid throughout. In particular, the lock file may first appear
  // between the two preflights of a run. A backup of another archive or an unrelated new file does
  // change the digest.
  std::set<std::string> excluded = managed_names(intent);
  for (const auto& name : listing)
    if (is_failed_tree_name(name)) excluded.insert(name);
  return root_listing_digest(listing, &excluded, std::nullopt);
}

Status remove_plain_intent(const HeldRoot& root, const fs::path& intent, std::string_view unsafe, std::string_view failed) {
  // The type is checked before the removal, so a folder or link under the intent's name is
  // reported and left in place.
  if (!is_plain_file(intent)) return fail(std::string(unsafe));
  return root.unlink(intent.filename().string(), false, failed);
}

}  // namespace

Result<BackupRootState> inspect_backup_root_state(const fs::path& root, const std::set<std::string>& listing,
                                                  const ChromiumAutoninjaBackupIntent& intent, bool capacity_ready) {
  // Works in two passes: the first judges the names in the listing, the second checks the entries
  // on disk. After that the combination of intent, partial tree and target decides whether a run
  // can start, recover or reuse.
  const std::set<std::string> managed = managed_names(intent);
  BackupRootState s;
  {
    bool recognised = true;
    std::uint64_t failed = 0, backups = 0;
    for (const std::string& name : listing) {
      // Skipped here, which is why the early return below has to count the target separately.
      if (managed.count(name)) continue;
      if (name.starts_with(kBackupFailedPrefix)) {
        if (is_32_lower_hex(name.substr(kBackupFailedPrefix.size())))
          ++failed;
        else
          recognised = false;
      } else if (name.starts_with(kBackupDirPrefix)) {
        // An unreadable backup name just marks the root as unrecognised in this pass; it is not an
        // error yet.
        if (parse_backup_dir_name(name))
          ++backups;
        else
          recognised = false;
      } else if (name.starts_with(kBackupNamespace)) {
        recognised = false;
      }
    }
    // An unknown managed name gives a report and not a failure: the counts are filled in and
    // backup_state_recognized is not set, so the preflight can show the state but is not ready.
    if (!recognised) {
      s.failed_tree_count = failed;
      s.target_present = listing.count(intent.target_name) > 0;
      s.target_backup_count = backups + (s.target_present ? 1 : 0);
      return s;
    }
  }
  // Reads the directory anew, so an entry that appeared after the listing was taken is checked as
  // well.
  auto names = platform::list_directory_names(root, SIZE_MAX - 1);
  if (!names) return fail("Chromium autoninja 备份预检根目录枚举失败");
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) return fail("Chromium autoninja 备份预检根目录条目名称无效");
    const fs::path path = root / name;
    if (name == kBackupLockName) {
      if (!plain_file_within(path, kLockFileLimit)) return fail("Chromium autoninja 备份预检管理文件身份不安全");
    } else if (name == kBackupIntentName || name == kBackupIntentStaging) {
      if (!plain_file_within(path, kRecordFileLimit)) return fail("Chromium autoninja 备份预检管理文件身份不安全");
    } else if (name == intent.target_name || name == intent.partial_name) {
      // Must be a folder in its own right, since its contents are later measured or verified as
      // this backup's.
      if (!is_own_directory_entry(path)) return fail("Chromium autoninja 备份预检目标树身份不安全");
      // The finished target counts as a backup; the partial tree does not.
      if (name == intent.target_name) {
        if (s.target_backup_count == UINT64_MAX) return fail("Chromium autoninja 备份预检备份计数溢出");
        ++s.target_backup_count;
      }
    } else if (name.starts_with(kBackupFailedPrefix)) {
      if (!is_32_lower_hex(name.substr(kBackupFailedPrefix.size())) || !is_own_directory_entry(path))
        return fail("Chromium autoninja 备份预检失败树身份不安全");
      // Tested before counting, so exactly kBackupFailedTreeLimit trees pass and one more fails.
      if (s.failed_tree_count >= kBackupFailedTreeLimit) return fail("Chromium autoninja 备份预检失败树超过保留上限");
      ++s.failed_tree_count;
    } else if (name.starts_with(kBackupDirPrefix)) {
      // Here a name that does not parse ends the inspection with the parser's own error.
      TRY(parse_backup_dir_name(name));
      if (!is_own_directory_entry(path)) return fail("Chromium autoninja 备份预检现有备份身份不安全");
      if (s.target_backup_count >= kBackupLimit) return fail("Chromium autoninja 备份预检备份数量超过上限");
      ++s.target_backup_count;
    } else if (name.starts_with(kBackupNamespace)) {
      return fail("Chromium autoninja 备份预检根目录包含未认领管理项");
    }
  }

  const bool intent_present = listing.count(std::string(kBackupIntentName)) > 0;
  const bool staging_present = listing.count(std::string(kBackupIntentStaging)) > 0;
  const bool partial_present = listing.count(intent.partial_name) > 0;
  s.target_present = listing.count(intent.target_name) > 0;
  // Without its intent a partial tree cannot be tied to this archive, so it is not touched.
  if (partial_present && !intent_present) return fail("Chromium autoninja 备份预检部分树缺少匹配意图或与完成目标冲突");
  // An unfinished backup of another archive blocks this one until that has been dealt with.
  if (intent_present && !(TRY(read_backup_intent(root / std::string(kBackupIntentName))) == intent))
    return fail("Chromium autoninja 备份预检发现不一致的未完成意图");
  s.quarantine_capacity_ready = true;
  const bool room = s.target_backup_count < kBackupLimit;
  if (partial_present) {
    if (s.target_present) return fail("Chromium autoninja 备份预检部分树缺少匹配意图或与完成目标冲突");
    // A run adds the completion receipt to the partial tree before renaming it, so the limits
    // allow one entry and some bytes more than the archive itself has.
    TRY(measure_backup_tree(root / intent.partial_name, saturating_add(intent.archive.archive_entry_count, 1),
                            saturating_add(intent.archive.archive_bytes, 4096)));
    s.partial_tree_present = s.partial_tree_bounded = true;
    // Recovery moves the partial tree into a failed-tree name, which needs a free place among
    // those kept.
    s.quarantine_capacity_ready = s.failed_tree_count < kBackupFailedTreeLimit;
    // The partial tree is set aside and not continued, so recovery needs the space for a full copy
    // again.
    s.recovery_ready = capacity_ready && room && s.quarantine_capacity_ready;
  } else if (s.target_present) {
    // An error means the contents do not match; an empty result means the completion receipt is
    // missing.
    if (!TRY(verify_backup_payload(root / intent.target_name, intent, true)))
      return fail("Chromium autoninja 备份预检完成目标缺少收据");
    s.existing_completed_backup_reusable = true;
    // The copy is already complete, so what is left is to clear the old intent, and neither free
    // space nor a free slot is needed.
    s.recovery_ready = intent_present || staging_present;
  } else {
    // The earlier run stopped before it made the partial folder, so there is nothing to set aside.
    s.recovery_ready = (intent_present || staging_present) && capacity_ready && room;
  }
  s.backup_state_recognized = true;
  // A differing intent has already returned an error, so one that is present here has also been
  // checked.
  s.active_intent_present = s.active_intent_revalidated = intent_present;
  s.intent_partial_present = staging_present;
  s.recoverable_state_present = intent_present || staging_present;
  s.target_slot_ready = room;
  return s;
}

Result<std::string> backup_confirmation_value(const fs::path& backup_root, const ArchiveIdentity& a,
                                              const std::string& root_state_digest) {
  const std::string identity =
      TRY(bind_directory_identity(backup_root, "Chromium autoninja 备份确认值无法绑定目标根目录"));
  // Ties the approval to the archive, the state of the root and the identity of the directory
  // itself, so another folder put at the same path gives another value. The order of the lines is
  // part of the value.
  const std::array<std::string, 8> lines{"BACKUP-AUTONINJA-ARCHIVE", a.expected_revision,  a.input_tree_sha256,
                                         a.output_tree_sha256,       a.build_receipt_sha256, a.finalization_receipt_sha256,
                                         root_state_digest,          identity};
  return confirmation_value(lines);
}

Result<ChromiumAutoninjaBackupPreflightReport> preflight_autoninja_backup(const std::string& workspace,
                                                                          const std::string& checkout,
                                                                          const std::string& backup_root_text,
                                                                          const std::string& expected_revision,
                                                                          const std::string& expected_final) {
  // The form of the inputs is checked first, before the audit reads the archives. The revision is
  // 40 lower-case hex digits, the receipt digest 64 upper-case ones.
  if (!is_lower_hex_text(expected_revision, 40)) return fail("Chromium autoninja 备份预检要求 40 位小写提交 pin");
  if (!is_upper_hex_text(expected_final, 64)) return fail("Chromium autoninja 备份预检要求规范大写最终收据 SHA-256 pin");
  if (!is_plain_absolute_root(backup_root_text)) return fail("Chromium autoninja 备份预检要求现有、本地、普通绝对目录");
  const fs::path backup_root(backup_root_text);
  const auto audit = TRY(audit_autoninja_archives(workspace, checkout));
  if (!audit.completed) return fail("Chromium autoninja 备份预检源归档审计未完成");
  const ChromiumAutoninjaArchiveAuditEntry* selected = nullptr;
  std::size_t matches = 0;
  for (const auto& e : audit.archives)
    if (e.expected_revision == expected_revision && e.finalization_receipt_sha256 == expected_final) {
      selected = &e;
      ++matches;
    }
  if (matches != 1) return fail("Chromium autoninja 备份预检无法唯一匹配提交与最终收据 pin");
  // A backup inside the workspace would be lost together with it.
  if (TRY(paths_overlap(fs::path(workspace), backup_root))) return fail("Chromium autoninja 备份根目录必须位于构建工作区之外");
  const fs::path output_root = fs::path(checkout) / "out";
  // Stays in a variable so that the result of the probe lives until the preflight returns.
  auto source_lock = TRY(probe_autoninja_lock_idle(output_root));
  // The audit ran before the probe, so a pending finalisation or another number of archives means
  // that its result no longer describes the folder.
  if (record_present(output_root / std::string(kFinalizationIntentName)) ||
      record_present(output_root / std::string(kFinalizationIntentStaging)) ||
      TRY(list_archive_root_entries(output_root)) != audit.archive_count)
    return fail("Chromium autoninja 备份预检期间归档集合发生漂移");

  ChromiumAutoninjaBackupPreflightReport r;
  r.total_archive_count = audit.archive_count;
  const fs::path archive = output_root / autoninja_archive_name(expected_revision, selected->build_receipt_sha256);
  TRY(check_deterministic_archive_layout(archive));
  const CompletionPaths paths = archive_completion_paths(archive);
  const fs::path final_receipt = archive / std::string(kFinalizationReceiptName);
  if (!is_plain_file(paths.build_receipt_file) || !is_plain_file(final_receipt))
    return fail("Chromium autoninja 备份预检发现归档收据不完整");
  // The digest came from the audit; hashing the file again shows that it is still the same
  // receipt.
  if (TRY(hash_gn_generated_file(final_receipt, 1, kRecordFileLimit)) != expected_final)
    return fail("Chromium autoninja 备份预检期间最终收据发生漂移");
  const ChromiumBuildPlan plan = fixed_chromium_build_plan();
  if (!plan.valid) return fail("Chromium autoninja 备份预检固定构建计划无效");
  // Verified from the archive's own files, then compared with the audit's entry, so that a change
  // between the two is caught.
  const auto state = TRY(verify_archive_completion_state(
      paths, {expected_revision, selected->input_tree_sha256, selected->output_tree_sha256, selected->build_receipt_sha256},
      plan.gn_args_sha256));
  if (state.input_tree.sha256 != selected->input_tree_sha256 || state.output_tree.sha256 != selected->output_tree_sha256 ||
      state.build_receipt_sha256 != selected->build_receipt_sha256 ||
      state.chrome_executable_sha256 != selected->chrome_executable_sha256 ||
      state.chrome_executable_bytes != selected->chrome_executable_bytes)
    return fail("Chromium autoninja 备份预检期间源归档发生漂移");
  auto build_size = platform::stat_follow(paths.build_receipt_file);
  if (!build_size) return fail("Chromium autoninja 备份预检无法读取编译收据容量");
  auto final_size = platform::stat_follow(final_receipt);
  if (!final_size) return fail("Chromium autoninja 备份预检无法读取最终收据容量");
  // Checked before the sum below adds the two receipt sizes.
  if (build_size->size > UINT64_MAX - final_size->size) return fail("Chromium autoninja 备份预检收据容量溢出");
  // Hashed again after the sizes were read, so the sizes belong to receipts with the expected
  // digests.
  if (TRY(hash_gn_generated_file(paths.build_receipt_file, 1, kRecordFileLimit)) != selected->build_receipt_sha256 ||
      TRY(hash_gn_generated_file(final_receipt, 1, kRecordFileLimit)) != expected_final)
    return fail("Chromium autoninja 备份预检容量冻结期间收据发生漂移");
  const auto in_size = TRY(measure_backup_tree(paths.gn_input_dir, kGnGeneratedTreeEntryLimit, kGnGeneratedTreeByteLimit));
  const auto out_size =
      TRY(measure_backup_tree(paths.built_dir, kAutoninjaOutputTreeEntryLimit, kAutoninjaOutputTreeByteLimit));
  ArchiveIdentity& a = r.archive;
  // The last two members, entry count and bytes, are placeholders until the sums below.
  a = {expected_revision, selected->input_tree_sha256, selected->output_tree_sha256, selected->build_receipt_sha256,
       expected_final, 0, 0};
  // Each tree is bounded far below 2^63, so these sums cannot wrap.
  a.archive_bytes = out_size.bytes + in_size.bytes + build_size->size + final_size->size;
  // Trees of 10 and 3 entries give 17. The audit refuses a count below 4 because this sum cannot
  // produce one.
  a.archive_entry_count = out_size.entries + in_size.entries + 4;
  // Needed this early because the target and partial names derived from the archive decide which
  // entries in the root are this backup's own.
  const ChromiumAutoninjaBackupIntent intent = new_backup_intent(a);

  // The digest and the inspection both use this listing, and the comparison near the end shows
  // whether it still holds.
  const std::set<std::string> first = TRY(list_backup_root_entries(backup_root));
  const std::string digest = root_state_digest(first, intent);
  r.required_free_bytes = TRY(required_free_bytes_with_margin(a.archive_bytes));
  r.backup_root_free_bytes = TRY(backup_root_free_bytes(backup_root));
  r.state = TRY(inspect_backup_root_state(backup_root, first, intent, r.backup_root_free_bytes >= r.required_free_bytes));
  auto file_system = volume_file_system_name(backup_root);
  if (!file_system) return fail("Chromium autoninja 备份预检无法识别目标文件系统");
  r.backup_root_file_system = *file_system;
  auto source_volume = volume_root_path(archive);
  if (!source_volume) return fail("Chromium autoninja 备份预检无法识别源卷身份");
  auto target_volume = volume_root_path(backup_root);
  if (!target_volume) return fail("Chromium autoninja 备份预检无法识别目标卷身份");
  // Reported for information; it plays no part in ready.
  r.same_source_volume = *source_volume == *target_volume;
  r.confirmation = TRY(backup_confirmation_value(backup_root, a, digest));
  // The confirmation must not be given out for a root that changed while it was being examined.
  if (TRY(list_backup_root_entries(backup_root)) != first) return fail("Chromium autoninja 备份预检期间目标根状态发生漂移");
  const BackupRootState& s = r.state;
  // A finished backup that can be reused needs no copy, so a full disk does not matter then.
  r.capacity_ready = r.backup_root_free_bytes >= r.required_free_bytes || s.existing_completed_backup_reusable;
  // Three ways lead to ready: a finished backup to reuse, an interrupted one that can be
  // recovered, or a clean start with no target, no leftovers, a free slot and enough space. All
  // three need a root whose managed names were recognised.
  r.ready = s.backup_state_recognized &&
            (s.existing_completed_backup_reusable || s.recovery_ready ||
             (!s.target_present && !s.recoverable_state_present && s.target_slot_ready &&
              r.backup_root_free_bytes >= r.required_free_bytes));
  r.app_version = std::string(config::kAppVersion);
  r.generated_at = format_rfc3339(now_utc());
  r.policy_revision = std::string(kPreflightPolicy);
  return r;
}

Result<bool> isolate_backup_partial_tree(const fs::path& root, const fs::path& partial,
                                         const ChromiumAutoninjaBackupIntent& intent) {
  // No partial tree means nothing to do, and the root is not opened for it. True is returned only
  // after a tree was moved.
  if (!record_present(partial)) return false;
  const HeldRoot held = TRY(HeldRoot::open(root, "Chromium autoninja 备份部分树隔离失败"));
  return isolate_backup_partial_tree(held, partial, intent);
}

Result<bool> isolate_backup_partial_tree(const HeldRoot& held, const fs::path& partial,
                                         const ChromiumAutoninjaBackupIntent& intent) {
  const fs::path& root = held.path();
  if (!record_present(partial)) return false;
  // The tree must lie directly in the held root under the intent's name, since the rename below
  // uses the bare name within that root.
  if (partial.parent_path() != root || partial.filename() != intent.partial_name ||
      !is_own_directory_entry(partial))
    return fail("Chromium autoninja 备份部分树身份不安全");
  // Listed through the held descriptor, so the names come from the same directory in which the
  // rename takes place.
  auto names = platform::list_directory_names_at(held.fd(), SIZE_MAX - 1);
  if (!names) return fail("Chromium autoninja 备份失败树计数失败");
  std::uint64_t failed = 0;
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) return fail("Chromium autoninja 备份根条目名称无效");
    if (!name.starts_with(kBackupFailedPrefix)) continue;
    if (!is_failed_tree_name(name) || !is_own_directory_entry(root / name))
      return fail("Chromium autoninja 备份失败树身份不安全");
    ++failed;
  }
  // One more tree is about to be added, so reaching the limit already refuses.
  if (failed >= kBackupFailedTreeLimit) return fail("Chromium autoninja 备份失败树已达保留上限");
  // The capacity walk's messages, said of the partial tree.
  if (auto walked = measure_backup_tree(partial, saturating_add(intent.archive.archive_entry_count, 1),
                                        saturating_add(intent.archive.archive_bytes, 4096));
      !walked) {
    // measure_backup_tree speaks of a backup tree in general; each known message is exchanged for
    // one about the partial tree, and an unknown one is passed on as it is.
    static constexpr std::pair<std::string_view, std::string_view> kSaid[] = {
        {"Chromium autoninja 备份树容量根目录不安全", "Chromium autoninja 备份部分树身份不安全"},
        {"Chromium autoninja 备份树容量枚举失败", "Chromium autoninja 备份部分树枚举失败"},
        {"Chromium autoninja 备份树容量元数据读取失败", "Chromium autoninja 备份部分树元数据读取失败"},
        {"Chromium autoninja 备份树容量条目计数溢出", "Chromium autoninja 备份部分树条目计数溢出"},
        {"Chromium autoninja 备份树包含重解析点或条目超限", "Chromium autoninja 备份部分树包含重解析点或条目超限"},
        {"Chromium autoninja 备份树容量溢出", "Chromium autoninja 备份部分树容量溢出"},
        {"Chromium autoninja 备份树容量超限", "Chromium autoninja 备份部分树容量超限"},
    };
    for (const auto& [walk, said] : kSaid)
      if (walked.error() == walk) return fail(std::string(said));
    return std::unexpected(walked.error());
  }
  // A UUID has 36 characters with four hyphens; without them the remaining 32 have the length
  // is_failed_tree_name asks for.
  std::string id = new_uuid_v4();
  std::erase(id, '-');
  const std::string failed_name = std::string(kBackupFailedPrefix) + id;
  if (record_present(root / failed_name) || !ancestors_free_of_reparse_points(root / failed_name))
    return fail("Chromium autoninja 备份失败树目标不安全");
  // Renamed within the same root, so the data is kept for inspection and not copied.
  TRY(held.rename(intent.partial_name, failed_name, "Chromium autoninja 备份部分树隔离失败"));
  // Checks both ends of the move: the old name is free and the new one is a plain folder.
  if (record_present(partial) || !is_plain_directory(root / failed_name))
    return fail("Chromium autoninja 备份部分树隔离后复核失败");
  return true;
}

ChromiumAutoninjaBackupIntent backup_intent_from_preflight(const ChromiumAutoninjaBackupPreflightReport& report) {
  // Built from the same archive identity as in the preflight, so both use the same target and
  // partial names.
  return new_backup_intent(report.archive);
}

Result<ChromiumAutoninjaBackupExecutionReport> run_autoninja_backup(const std::string& workspace,
                                                                    const std::string& checkout,
                                                                    const std::string& backup_root_text,
                                                                    const std::string& expected_revision,
                                                                    const std::string& expected_final,
                                                                    const std::string& confirmation) {
  {
    // Refuses a wrong confirmation before the lock is taken or anything in the root is changed.
    // The block drops this first report, so the steps below work with the second one.
    const auto first = TRY(preflight_autoninja_backup(workspace, checkout, backup_root_text, expected_revision, expected_final));
    if (!first.ready || first.confirmation != confirmation) return fail("Chromium autoninja 备份确认值或预检状态无效");
  }
  const fs::path root(backup_root_text);
  const HeldRoot held_root = TRY(HeldRoot::open(root, "Chromium autoninja 备份根目录不安全"));
  auto lock = TRY(acquire_backup_lock(root));
  // Another backup may have finished or failed while this one waited for the lock, so everything
  // is checked again now that the lock is held.
  const auto again = TRY(preflight_autoninja_backup(workspace, checkout, backup_root_text, expected_revision, expected_final));
  if (!again.ready || again.confirmation != confirmation)
    return fail("Chromium autoninja 备份等待单写锁期间授权或预检状态发生漂移");
  // A target already in place is reused and needs no space.
  if (!again.state.target_present && !again.capacity_ready) return fail("Chromium autoninja 备份目标卷容量不足");
  const ChromiumAutoninjaBackupIntent intent = backup_intent_from_preflight(again);
  const fs::path target = root / intent.target_name, partial = root / intent.partial_name;
  const fs::path intent_path = root / std::string(kBackupIntentName);
  constexpr std::string_view kRootMoved = "Chromium autoninja 备份根目录不安全";
  // An intent that was never moved to its final name says nothing reliable, so its staging file is
  // cleared.
  TRY(held_root.clear_staging(kBackupIntentStaging, kRootMoved));
  ChromiumAutoninjaBackupExecutionReport r;
  if (record_present(intent_path)) {
    // Compared again here because the steps below clean up in the name of this intent.
    if (!(TRY(read_backup_intent(intent_path)) == intent)) return fail("Chromium autoninja 备份发现不一致的未完成意图");
    r.existing_intent_recovered = true;
  }

  const fs::path output_root = fs::path(checkout) / "out";
  const fs::path source = output_root / autoninja_archive_name(expected_revision, intent.archive.build_receipt_sha256);
  // The output root is held as well: the copy reads the archive through it, and every check of the archive
  // reads the folder held.
  constexpr std::string_view kSourceMoved = "Chromium autoninja 备份期间源归档集合发生漂移";
  const HeldRoot held_output = TRY(HeldRoot::open(output_root, kSourceMoved));
  const std::string source_name = source.filename().string();
  // Opened once and kept, so the copy reads the folder that was verified even if the name is later
  // given to another.
  const platform::UniqueFd source_fd = TRY(held_output.open_directory(source_name, kSourceMoved));
  // Run before the copy, before the commit and once more at the end. It asks for an idle autoninja
  // lock, the same number of archives as in the second preflight, a name that still leads to the
  // opened folder, and contents that match the intent.
  auto verify_source = [&]() -> Status {
    auto source_lock = TRY(probe_autoninja_lock_idle(output_root));
    if (TRY(list_archive_root_entries(output_root)) != again.total_archive_count ||
        !held_output.still_names(source_name, source_fd.get()))
      return fail(std::string(kSourceMoved));
    TRY(check_deterministic_archive_layout(source));
    TRY(verify_backup_payload_at(source_fd.get(), intent, false));
    return ok();
  };
  TRY(verify_source());
  constexpr std::string_view kTargetMoved = "Chromium autoninja 备份目标提交后身份复核失败";
  auto verify_target = [&]() -> Result<std::optional<VerifiedBackupReceipt>> {
    // Opened by name at each call, because the target folder comes into being through a rename
    // while the run is under way.
    const platform::UniqueFd target_fd = TRY(held_root.open_directory(intent.target_name, kTargetMoved));
    return verify_backup_payload_at(target_fd.get(), intent, true);
  };

  r.archive = intent.archive;
  r.policy_revision = std::string(kBackupExecutionPolicy);
  r.app_version = std::string(config::kAppVersion);
  if (record_present(target)) {
    // A run renames the partial tree to the target, so one interrupted run cannot leave both.
    if (record_present(partial)) return fail("Chromium autoninja 备份同时存在完成目标与部分树");
    auto verified = TRY(verify_target());
    if (!verified) return fail("Chromium autoninja 备份完成目标缺少收据");
    // Happens after the target has been verified: the earlier run stopped between the rename and
    // the removal of its intent.
    if (r.existing_intent_recovered)
      TRY(remove_plain_intent(held_root, intent_path, "Chromium autoninja 备份完成后的意图身份不安全",
                              "Chromium autoninja 备份完成后的意图清理失败"));
    TRY(verify_source());
    r.existing_completed_backup_reused = true;
    r.completed_at = verified->receipt.completed_at;
    r.completion_receipt_sha256 = verified->sha256;
    return r;
  }
  if (r.existing_intent_recovered) {
    // The old partial tree is moved aside and the copy starts again from the beginning. The intent
    // goes after it, because while the tree is still in place the intent is what explains it.
    r.partial_tree_quarantined = TRY(isolate_backup_partial_tree(held_root, partial, intent));
    TRY(remove_plain_intent(held_root, intent_path, "Chromium autoninja 备份恢复意图身份不安全",
                            "Chromium autoninja 备份恢复意图清理失败"));
  } else if (record_present(partial)) {
    return fail("Chromium autoninja 备份发现没有意图的部分树");
  }

  TRY(held_root.still_same(kRootMoved));
  // Must come before the partial folder is made. Otherwise an interruption between the two would
  // leave a partial tree without an intent, which later runs refuse.
  TRY(write_backup_intent_at(held_root.fd(), intent));
  const platform::UniqueFd partial_fd =
      TRY(held_root.make_and_open_directory(intent.partial_name, "Chromium autoninja 备份部分树创建失败"));
  TRY(copy_archive_members_at(source_fd.get(), source, partial_fd.get(), partial, intent.archive));
  // The copy is checked without a receipt first, so that a receipt is written just for contents
  // that have been verified.
  TRY(verify_backup_payload_at(partial_fd.get(), intent, false));
  TRY(held_root.still_same(kRootMoved));
  TRY(write_backup_completion_receipt_at(partial_fd.get(), new_backup_completion_receipt(intent.archive)));
  // A second check, now with the receipt in place; an empty result means it is not there.
  if (!TRY(verify_backup_payload_at(partial_fd.get(), intent, true)))
    return fail("Chromium autoninja 备份部分树完成收据缺失");
  // If the source changed during the copy, the backup stops here and does not get its final name.
  TRY(verify_source());
  // This rename is the commit: until then the target name does not exist, and afterwards it stands
  // for a complete tree with its receipt.
  TRY(held_root.rename(intent.partial_name, intent.target_name, "Chromium autoninja 备份目标原子提交失败"));
  if (record_present(partial) || !is_plain_directory(target)) return fail(std::string(kTargetMoved));
  auto committed = TRY(verify_target());
  if (!committed) return fail("Chromium autoninja 备份部分树完成收据缺失");
  // Comes after the commit. An interruption before this point leaves target and intent side by
  // side, which the reuse path above clears up.
  TRY(remove_plain_intent(held_root, intent_path, "Chromium autoninja 备份完成意图身份不安全",
                          "Chromium autoninja 备份完成意图清理失败"));
  if (record_present(intent_path)) return fail("Chromium autoninja 备份完成意图仍然存在");
  TRY(verify_source());
  r.target_committed = true;
  r.completed_at = committed->receipt.completed_at;
  r.completion_receipt_sha256 = committed->sha256;
  return r;
}

Result<ChromiumAutoninjaBackupAuditReport> audit_external_backups(const std::string& backup_root_text) {
  if (!is_plain_absolute_root(backup_root_text)) return fail("Chromium autoninja 外部备份审计要求现有、本地、普通绝对目录");
  const fs::path root(backup_root_text);
  auto lock = TRY(probe_backup_lock_idle(root));
  // Asked at the start and again at the end, so a backup begun during the audit is noticed too.
  auto intent_pending = [&] {
    return record_present(root / std::string(kBackupIntentName)) || record_present(root / std::string(kBackupIntentStaging));
  };
  if (intent_pending()) return fail("Chromium autoninja 外部备份存在未收敛意图，拒绝生成审计报告");
  // Also serves as the reference for the comparison at the end.
  const std::set<std::string> listing = TRY(list_backup_root_entries(root));
  if (!listing.count(std::string(kBackupLockName))) return fail("Chromium autoninja 外部备份审计执行锁身份漂移");
  ChromiumAutoninjaBackupAuditReport report;
  std::vector<std::pair<std::string, BackupDirName>> backups;
  for (const std::string& name : listing) {
    const fs::path path = root / name;
    if (name == kBackupLockName) {
      if (!is_plain_file(path)) return fail("Chromium autoninja 外部备份审计执行锁类型无效");
    } else if (name.starts_with(kBackupFailedPrefix)) {
      if (!is_failed_tree_name(name) || !is_own_directory_entry(path))
        return fail("Chromium autoninja 外部备份失败树身份不安全");
      // Checked before counting, so the limit itself is still allowed.
      if (report.failed_tree_count >= kBackupFailedTreeLimit) return fail("Chromium autoninja 外部备份失败树超过审计策略上限");
      ++report.failed_tree_count;
    } else if (name.starts_with(kBackupDirPrefix)) {
      BackupDirName parsed = TRY(parse_backup_dir_name(name));
      if (!is_own_directory_entry(path)) return fail("Chromium autoninja 外部备份目录身份不安全");
      if (backups.size() >= kBackupLimit) return fail("Chromium autoninja 外部备份数量超过审计策略上限");
      backups.emplace_back(name, std::move(parsed));
    } else if (name.starts_with(kBackupNamespace)) {
      return fail("Chromium autoninja 外部备份根包含未认领管理项");
    } else {
      // Unrelated entries are counted for the report and do not fail the audit.
      ++report.ignored_root_entry_count;
    }
  }
  // A root without a finished backup is an error, not an empty report.
  if (backups.empty()) return fail("Chromium autoninja 外部备份审计未发现完成备份");
  Rfc3339Options any_separator;
  // Completion times may have a space between date and time in place of the letter T.
  any_separator.space_separator = true;
  for (const auto& [name, parsed] : backups) {
    const fs::path dir = root / name, receipt_path = dir / std::string(kBackupCompletionReceiptName);
    if (!is_plain_file(receipt_path) || !ancestors_free_of_reparse_points(receipt_path))
      return fail("Chromium autoninja 外部备份完成收据缺失或不安全");
    const auto receipt = TRY(read_backup_completion_receipt(receipt_path));
    const ArchiveIdentity& a = receipt.archive;
    // The receipt has to make sense by itself and fit its folder: the revision must equal the one
    // in the folder name, and the final receipt digest must begin with the prefix given there.
    if (receipt.format_version != 1 || receipt.policy_revision != kBackupExecutionPolicy ||
        !parse_rfc3339_instant(receipt.completed_at, any_separator) || a.expected_revision != parsed.expected_revision ||
        !is_upper_hex_text(a.input_tree_sha256, 64) || !is_upper_hex_text(a.output_tree_sha256, 64) ||
        !is_upper_hex_text(a.build_receipt_sha256, 64) || !is_upper_hex_text(a.finalization_receipt_sha256, 64) ||
        !a.finalization_receipt_sha256.starts_with(parsed.finalization_receipt_prefix) || a.archive_entry_count < 4 ||
        a.archive_bytes == 0 || !receipt.private_inputs_omitted)
      return fail("Chromium autoninja 外部备份完成收据语义无效");
    // The derived names are replaced by the folder's actual name, so the tree is verified as it
    // was found.
    ChromiumAutoninjaBackupIntent intent = new_backup_intent(a);
    intent.target_name = name;
    intent.partial_name = name + ".partial";
    auto verified = TRY(verify_backup_payload(dir, intent, true));
    if (!verified) return fail("Chromium autoninja 外部备份完成收据复核缺失");
    // The receipt was read before the tree was verified and is hashed after it; if the three views
    // differ, something changed in between.
    if (!(verified->receipt == receipt) ||
        TRY(hash_gn_generated_file(receipt_path, 1, kRecordFileLimit)) != verified->sha256)
      return fail("Chromium autoninja 外部备份审计期间内容发生漂移");
    // Compared with the room left before adding, because an unsigned sum would wrap without
    // notice: with a total of UINT64_MAX - 5, an addition of 5 still fits and 6 does not.
    if (report.total_archive_entry_count > UINT64_MAX - a.archive_entry_count)
      return fail("Chromium autoninja 外部备份审计条目总数溢出");
    if (report.total_archive_bytes > UINT64_MAX - a.archive_bytes) return fail("Chromium autoninja 外部备份审计容量总数溢出");
    report.total_archive_entry_count += a.archive_entry_count;
    report.total_archive_bytes += a.archive_bytes;
    report.backups.push_back({a, verified->sha256, receipt.completed_at, true});
  }
  // A new intent or a different listing means the report would describe a root that no longer
  // exists in that form.
  if (intent_pending() || TRY(list_backup_root_entries(root)) != listing)
    return fail("Chromium autoninja 外部备份审计提交前状态发生漂移");
  auto file_system = volume_file_system_name(root);
  if (!file_system) return fail("Chromium autoninja 外部备份审计无法识别文件系统");
  report.backup_root_file_system = *file_system;
  report.backup_count = backups.size();
  report.app_version = std::string(config::kAppVersion);
  report.generated_at = format_rfc3339(now_utc());
  report.policy_revision = std::string(kAuditPolicy);
  return report;
}

namespace {

void put_archive(Json& o, const ArchiveIdentity& a, bool with_size) {
  o["expectedRevision"] = a.expected_revision;
  o["inputTreeSha256"] = a.input_tree_sha256;
  o["outputTreeSha256"] = a.output_tree_sha256;
  o["buildReceiptSha256"] = a.build_receipt_sha256;
  o["finalizationReceiptSha256"] = a.finalization_receipt_sha256;
  // Callers that pass false add the two size members themselves, further on in their own objects.
  if (with_size) {
    o["archiveEntryCount"] = a.archive_entry_count;
    o["archiveBytes"] = a.archive_bytes;
  }
}

void put_head(Json& o, std::uint8_t format, const std::string& app, std::string_view time_key, const std::string& time,
              const std::string& policy) {
  o["formatVersion"] = format;
  o["appVersion"] = app;
  // The key differs by report: the preflight and the audit give the time of generation, a run the
  // completion time of the backup.
  o[std::string(time_key)] = time;
  o["policyRevision"] = policy;
  o["supported"] = true;
}

}  // namespace

Json to_json(const ChromiumAutoninjaBackupPreflightReport& r) {
  Json o = Json::object();
  put_head(o, r.format_version, r.app_version, "generatedAt", r.generated_at, r.policy_revision);
  put_archive(o, r.archive, false);
  const BackupRootState& s = r.state;
  o["sourceAuditCompleted"] = r.source_audit_completed;
  o["totalArchiveCount"] = r.total_archive_count;
  o["selectedArchiveCount"] = r.selected_archive_count;
  o["archiveEntryCount"] = r.archive.archive_entry_count;
  o["archiveBytes"] = r.archive.archive_bytes;
  o["backupRootValid"] = r.backup_root_valid;
  o["backupRootOutsideWorkspace"] = r.backup_root_outside_workspace;
  o["backupRootFileSystem"] = r.backup_root_file_system;
  o["sameSourceVolume"] = r.same_source_volume;
  o["targetBackupCount"] = s.target_backup_count;
  o["maximumBackupCount"] = kBackupLimit;
  // Clamped to 0, since the unsigned subtraction would wrap if the count were above the limit.
  o["remainingBackupCapacity"] = s.target_backup_count >= kBackupLimit ? 0 : kBackupLimit - s.target_backup_count;
  o["backupStateRecognized"] = s.backup_state_recognized;
  o["activeIntentPresent"] = s.active_intent_present;
  o["activeIntentRevalidated"] = s.active_intent_revalidated;
  o["intentPartialPresent"] = s.intent_partial_present;
  o["partialTreePresent"] = s.partial_tree_present;
  o["partialTreeBounded"] = s.partial_tree_bounded;
  o["targetPresent"] = s.target_present;
  o["recoverableStatePresent"] = s.recoverable_state_present;
  o["recoveryReady"] = s.recovery_ready;
  o["failedTreeCount"] = s.failed_tree_count;
  o["maximumFailedTreeCount"] = kBackupFailedTreeLimit;
  o["quarantineCapacityReady"] = s.quarantine_capacity_ready;
  o["targetSlotReady"] = s.target_slot_ready;
  // Derived from targetPresent and not stored, so the two cannot contradict each other.
  o["deterministicTargetAbsent"] = !s.target_present;
  o["existingCompletedBackupReusable"] = s.existing_completed_backup_reusable;
  o["backupRootStable"] = r.backup_root_stable;
  o["backupRootFreeBytes"] = r.backup_root_free_bytes;
  o["requiredFreeBytes"] = r.required_free_bytes;
  o["capacityReady"] = r.capacity_ready;
  o["confirmation"] = r.confirmation;
  o["ready"] = r.ready;
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

Json to_json(const ChromiumAutoninjaBackupExecutionReport& r) {
  Json o = Json::object();
  // For a reused backup this is the time in its old receipt, not the time of the present run.
  put_head(o, r.format_version, r.app_version, "completedAt", r.completed_at, r.policy_revision);
  put_archive(o, r.archive, true);
  o["sourceRevalidated"] = r.source_revalidated;
  o["backupRevalidated"] = r.backup_revalidated;
  o["existingIntentRecovered"] = r.existing_intent_recovered;
  o["partialTreeQuarantined"] = r.partial_tree_quarantined;
  o["existingCompletedBackupReused"] = r.existing_completed_backup_reused;
  o["targetCommitted"] = r.target_committed;
  o["completionReceiptSha256"] = r.completion_receipt_sha256;
  o["sourceArchiveRetained"] = r.source_archive_retained;
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

Json to_json(const ChromiumAutoninjaBackupAuditReport& r) {
  Json o = Json::object();
  put_head(o, r.format_version, r.app_version, "generatedAt", r.generated_at, r.policy_revision);
  o["backupRootValid"] = r.backup_root_valid;
  o["backupRootFileSystem"] = r.backup_root_file_system;
  o["writerLockAcquired"] = r.writer_lock_acquired;
  o["activeIntentAbsent"] = r.active_intent_absent;
  o["backupCount"] = r.backup_count;
  o["maximumBackupCount"] = r.maximum_backup_count;
  o["failedTreeCount"] = r.failed_tree_count;
  o["maximumFailedTreeCount"] = r.maximum_failed_tree_count;
  o["ignoredRootEntryCount"] = r.ignored_root_entry_count;
  o["totalArchiveEntryCount"] = r.total_archive_entry_count;
  o["totalArchiveBytes"] = r.total_archive_bytes;
  o["allBackupTreesVerified"] = r.all_backup_trees_verified;
  // Created as an array, so a report without entries gives an empty list and not null.
  Json list = Json::array();
  for (const auto& e : r.backups) {
    Json b = Json::object();
    put_archive(b, e.archive, false);
    b["completionReceiptSha256"] = e.completion_receipt_sha256;
    b["completedAt"] = e.completed_at;
    b["archiveEntryCount"] = e.archive.archive_entry_count;
    b["archiveBytes"] = e.archive.archive_bytes;
    b["completed"] = e.completed;
    list.push_back(std::move(b));
  }
  o["backups"] = std::move(list);
  o["completed"] = r.completed;
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

}  // namespace dovevid::chromium_build
