/*
 * Imports a transferred backup into a backup root as a standard backup, and offers a preflight
 * before it and an audit after it. The preflight derives an intent from the audited transfer,
 * classifies what the backup root holds and yields a confirmation value. The import runs that
 * preflight twice, takes the locks, recomputes the value, then records the intent, copies into a
 * partial folder, renames it to the target name and removes the intent. This order lets a later
 * run tell from the names on disk how far an interrupted one came. Root listings are compared to
 * detect drift.
 */
#include "chromium_build/transfer_import.hpp"

#include <algorithm>
#include <array>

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
#include "chromium_build/transfer.hpp"
#include "chromium_build/tree_identity.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

using T = RecordFieldType;

constexpr std::string_view kPreflightPolicy = "chromium-autoninja-backup-transfer-import-preflight-v2-2026-08-30";
constexpr std::string_view kAuditPolicy = "chromium-autoninja-backup-transfer-import-audit-v1-2026-08-29";
// A prefix of kBackupEntryPrefix, so tests for it must come last. It catches names in the managed
// namespace that no earlier branch claimed.
constexpr std::string_view kBackupStem = ".dovevid-autoninja-backup";
constexpr std::string_view kBackupEntryPrefix = ".dovevid-autoninja-backup-";

// The parser reads decoded values by position, from v[0] to v[17], so this table, serialize_record
// and parse_backup_transfer_import_intent must keep one order. Inserting a field in the middle
// shifts each later index.
constexpr RecordField kIntentFields[] = {
    {"formatVersion", T::Byte},         {"policyRevision", T::Text},
    {"expectedRevision", T::Text},      {"inputTreeSha256", T::Text},
    {"outputTreeSha256", T::Text},      {"buildReceiptSha256", T::Text},
    {"finalizationReceiptSha256", T::Text}, {"sourceCompletionReceiptSha256", T::Text},
    {"transferCompletionReceiptSha256", T::Text}, {"archiveEntryCount", T::Count},
    {"archiveBytes", T::Count},         {"transferEntryCount", T::Count},
    {"transferBytes", T::Count},        {"confirmation", T::Text},
    {"sourceName", T::Text},            {"targetName", T::Text},
    {"partialName", T::Text},           {"privateInputsOmitted", T::Flag}};

// Requires the failed-tree prefix followed by 32 lower-case hex digits and nothing else. A name
// with the prefix but another tail is treated as unrecognised, not as a failed tree.
bool is_failed_tree_name(std::string_view name) {
  return name.starts_with(kBackupFailedPrefix) && is_32_lower_hex(name.substr(kBackupFailedPrefix.size()));
}

// The names an import of this intent may itself create or leave behind. They are kept out of the
// backup listing digest, so an interrupted run's intent or partial folder does not by itself
// change that digest, and the inspection handles them apart from other backups.
std::set<std::string> managed_names(const ChromiumAutoninjaBackupTransferImportIntent& intent) {
  return {std::string(kBackupLockName), std::string(kBackupIntentName), std::string(kBackupIntentStaging),
          intent.target_name, intent.partial_name};
}

// Built from the source backup's receipt digest, not from the transfer receipt's own digest, which
// is the expected hash of this file's content.
std::string transfer_receipt_of(const ChromiumAutoninjaBackupTransferImportIntent& intent) {
  return transfer_receipt_name(intent.source.archive.expected_revision, intent.source.source_completion_receipt_sha256);
}

// Moves a leftover partial tree aside under a failed-tree name instead of deleting it. Returns
// false when there is none and true after a move. The caller must have matched the stored intent
// first, since nothing here checks that the tree belongs to this import.
Result<bool> isolate_in(const HeldRoot& held, const fs::path& partial,
                        const ChromiumAutoninjaBackupTransferImportIntent& intent) {
  const fs::path& root = held.path();
  if (!record_present(partial)) return false;
  // The path has to be exactly the intent's partial folder directly under the held root, because
  // the move below works with the root and the name, not with this path.
  if (partial.parent_path() != root || partial.filename() != intent.partial_name || !is_valid_utf8(intent.partial_name) ||
      !plain_directory_with_safe_ancestors(partial))
    return fail("Chromium autoninja 转移导入部分树身份不安全");
  // With 7 failed trees the move makes 8, the most that are kept. With 8 already there it is
  // refused, as a ninth would make later enumerations of the root fail.
  if (TRY(enumerate_transfer_import_backup_root(root, intent)).failed_tree_count >= 8)
    return fail("Chromium autoninja 转移导入失败树已达保留上限");
  // The limits are the expected copy plus one entry and 4096 bytes. Saturating sums keep a huge
  // count from wrapping round to a tiny limit. The measurement itself is not used, only its
  // failure.
  TRY(measure_backup_tree(partial, saturating_add(intent.source.restore_entry_count, 1),
                          saturating_add(intent.source.restore_bytes, 4096)));
  TRY(move_partial_tree_aside(held, intent.partial_name, kBackupFailedPrefix, "转移导入"));
  return true;
}

// The transfer intent the transfer stage used for this transfer, as far as its partial-tree routine reads it.
ChromiumAutoninjaBackupTransferIntent transfer_intent_of(const ChromiumAutoninjaBackupTransferImportIntent& intent) {
  ChromiumAutoninjaBackupTransferIntent t;
  t.policy_revision = std::string(kTransferExecutionPolicy);
  t.source = intent.source;
  // What the import calls its source is what the transfer stage called its target, hence the
  // crossed names. The confirmation is not carried over, so this value serves the copy routine and
  // is not a full record.
  t.target_name = intent.source_name;
  t.receipt_name = transfer_receipt_of(intent);
  t.receipt_partial_name = t.receipt_name + ".partial";
  // The copy's partial folder is the import's, in the backup root.
  t.partial_name = intent.partial_name;
  return t;
}

// A function-local static, so the returned reference stays valid for the whole run and the path
// check and the descriptor check share the same texts.
const CopyPayloadMessages& import_payload_messages() {
  static const CopyPayloadMessages kMessages{"Chromium autoninja 转移导入载荷源完成收据摘要不一致",
                                             "Chromium autoninja 转移导入载荷源完成收据摘要不一致",
                                             "Chromium autoninja 转移导入载荷完成收据容量读取失败",
                                             "Chromium autoninja 转移导入载荷物理规模不一致"};
  return kMessages;
}

// The payload check through a descriptor the execution holds.
Status verify_import_payload_at(int directory_fd, const ChromiumAutoninjaBackupTransferImportIntent& intent) {
  return verify_copy_payload_at(directory_fd, intent.source, import_payload_messages());
}

// The folder `name` of a held root, opened relative to it and checked as above.
Status verify_import_payload_in(const HeldRoot& root, const std::string& name,
                                const ChromiumAutoninjaBackupTransferImportIntent& intent, std::string_view unsafe) {
  // The descriptor closes when this returns. Each call opens the name afresh, so it checks
  // whatever folder the name refers to at that moment.
  const platform::UniqueFd fd = TRY(root.open_directory(name, unsafe));
  return verify_import_payload_at(fd.get(), intent);
}

// The transferred backup held open as `source_fd` copied into the import's partial folder of the held root.
Status copy_in(int source_fd, const fs::path& source, const HeldRoot& held,
               const ChromiumAutoninjaBackupTransferImportIntent& intent) {
  // The copy is checked by opening the partial folder again and verifying its content, so success
  // means that the payload passed on the target side, not merely that the copying ended without an
  // error.
  TRY(create_transfer_partial_tree(source_fd, source, held, transfer_intent_of(intent)));
  return verify_import_payload_in(held, intent.partial_name, intent, "Chromium autoninja 转移部分树创建失败");
}

// The source transfer is complete and pinned while the transfer lock is held open.
Status check_source(const fs::path& transfer_root, const std::set<std::string>& transfer_listing,
                    const ChromiumAutoninjaBackupTransferImportIntent& intent) {
  // Has to stay a named local: its lifetime covers the payload check and the receipt hash below. A
  // temporary would end with this statement.
  auto lock = TRY(probe_transfer_lock_idle(transfer_root));
  // Looks in the caller's earlier listing, while the next two checks read the disk. Together they
  // tie the snapshot to the present content.
  if (!transfer_listing.count(intent.source_name)) return fail("Chromium autoninja 转移导入预检源目录已漂移");
  TRY(verify_transfer_import_payload(transfer_root / intent.source_name, intent));
  if (TRY(hash_gn_generated_file(transfer_root / transfer_receipt_of(intent), 1, kRecordFileLimit)) !=
      intent.transfer_completion_receipt_sha256)
    return fail("Chromium autoninja 转移导入预检源转移收据摘要漂移");
  return ok();
}

// The held transfer root still lists as it did and still names the transferred backup held as `fd`: listed
// through its descriptor, so a root or a folder swapped for another, even one listing the same names, is not the
// source that was copied.
bool source_retained(const HeldRoot& root, const std::set<std::string>& listing, const std::string& name, int fd) {
  // A failed listing counts as not retained. The name is also compared with the open descriptor,
  // because equal listings alone would accept a replaced folder of the same name.
  auto now = list_root_entries(ManagedRoot::Transfer, root);
  return now && *now == listing && root.still_names(name, fd);
}

// A stage root text that passes the root rule is used; the message names which root failed.
bool usable_root(const std::string& text) { return is_plain_absolute_root(text); }

}  // namespace

// Derives the three folder names from the pins, so equal inputs give equal names in each run and
// leftovers can be found again. The source name uses the source completion digest, while the
// target name uses the finalization digest. An empty confirmation is allowed while only names and
// pins are needed, as in the preflight's first step and in the audit.
ChromiumAutoninjaBackupTransferImportIntent new_transfer_import_intent(const RestoreSource& source,
                                                                       std::string_view transfer_receipt_sha256,
                                                                       std::string_view confirmation) {
  ChromiumAutoninjaBackupTransferImportIntent i;
  i.policy_revision = std::string(kTransferImportExecutionPolicy);
  i.source = source;
  i.transfer_completion_receipt_sha256 = std::string(transfer_receipt_sha256);
  i.confirmation = std::string(confirmation);
  const ArchiveIdentity& a = source.archive;
  i.source_name = transfer_target_name(a.expected_revision, source.source_completion_receipt_sha256);
  i.target_name = backup_target_name(a.expected_revision, a.finalization_receipt_sha256);
  // Stays in the same root as the target, so the commit is a plain rename within one directory.
  i.partial_name = i.target_name + ".partial";
  return i;
}

// Writes the fields in the order of kIntentFields. A field added here also needs an entry there
// and an index in the parser.
Result<std::string> serialize_record(const ChromiumAutoninjaBackupTransferImportIntent& r) {
  const RestoreSource& s = r.source;
  const ArchiveIdentity& a = s.archive;
  IndentedRecordWriter w;
  w.count("formatVersion", r.format_version);
  w.text("policyRevision", r.policy_revision);
  w.text("expectedRevision", a.expected_revision);
  w.text("inputTreeSha256", a.input_tree_sha256);
  w.text("outputTreeSha256", a.output_tree_sha256);
  w.text("buildReceiptSha256", a.build_receipt_sha256);
  w.text("finalizationReceiptSha256", a.finalization_receipt_sha256);
  w.text("sourceCompletionReceiptSha256", s.source_completion_receipt_sha256);
  w.text("transferCompletionReceiptSha256", r.transfer_completion_receipt_sha256);
  w.count("archiveEntryCount", a.archive_entry_count);
  w.count("archiveBytes", a.archive_bytes);
  w.count("transferEntryCount", s.restore_entry_count);
  w.count("transferBytes", s.restore_bytes);
  w.text("confirmation", r.confirmation);
  w.text("sourceName", r.source_name);
  w.text("targetName", r.target_name);
  w.text("partialName", r.partial_name);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}

Result<ChromiumAutoninjaBackupTransferImportIntent> parse_backup_transfer_import_intent(std::string_view bytes) {
  auto v = TRY(decode_archive_record(bytes, kIntentFields));
  ChromiumAutoninjaBackupTransferImportIntent r;
  r.format_version = static_cast<std::uint8_t>(record_count(v[0]));
  r.policy_revision = v[1].get<std::string>();
  // Positional initialisation of ArchiveIdentity: the five texts come from consecutive fields, but
  // the two counts are v[9] and v[10], because the two receipt digests v[7] and v[8] lie between
  // them in the record.
  r.source.archive = {v[2].get<std::string>(), v[3].get<std::string>(), v[4].get<std::string>(),
                      v[5].get<std::string>(), v[6].get<std::string>(), record_count(v[9]), record_count(v[10])};
  r.source.source_completion_receipt_sha256 = v[7].get<std::string>();
  r.transfer_completion_receipt_sha256 = v[8].get<std::string>();
  r.source.restore_entry_count = record_count(v[11]);
  r.source.restore_bytes = record_count(v[12]);
  r.confirmation = v[13].get<std::string>();
  r.source_name = v[14].get<std::string>();
  r.target_name = v[15].get<std::string>();
  r.partial_name = v[16].get<std::string>();
  r.private_inputs_omitted = v[17].get<bool>();
  return r;
}

Result<ChromiumAutoninjaBackupTransferImportIntent> read_backup_transfer_import_intent(const fs::path& path) {
  return parse_backup_transfer_import_intent(TRY(read_gn_record_bytes(path)));
}

Status write_backup_transfer_import_intent(const fs::path& backup_root, const ChromiumAutoninjaBackupTransferImportIntent& r) {
  return write_parsed_gn_record(backup_root, kBackupIntentName, kBackupIntentStaging, r,
                                parse_backup_transfer_import_intent, std::equal_to<>());
}

// The import uses this form with the held root's descriptor, so the intent is written into the
// folder that was opened and checked, even if the path has since come to name another one.
Status write_backup_transfer_import_intent_at(int backup_root_fd, const ChromiumAutoninjaBackupTransferImportIntent& r) {
  return write_parsed_gn_record_at(backup_root_fd, kBackupIntentName, kBackupIntentStaging, r,
                                   parse_backup_transfer_import_intent, std::equal_to<>());
}

// The transfer listing is digested with no exclusions. The backup listing is passed with this
// intent's managed names and the failed-tree prefix, since recovering from an interrupted import
// changes exactly those entries.
TransferImportListingDigests transfer_import_listing_digests(const std::set<std::string>& transfer_listing,
                                                             const std::set<std::string>& backup_listing,
                                                             const ChromiumAutoninjaBackupTransferImportIntent& intent) {
  const std::set<std::string> excluded = managed_names(intent);
  return {root_listing_digest(transfer_listing, nullptr, std::nullopt),
          root_listing_digest(backup_listing, &excluded, kBackupFailedPrefix)};
}

// Binds the pins, the transfer counts, both listing digests and both directory identities.
// intent.confirmation is deliberately not among the lines: the preflight calls this while that
// field is still empty, and the import calls it with the field filled, and both must get the same
// value.
Result<std::string> transfer_import_confirmation_value(const fs::path& transfer_root, const fs::path& backup_root,
                                                       const ChromiumAutoninjaBackupTransferImportIntent& intent,
                                                       const TransferImportListingDigests& digests) {
  constexpr std::string_view kUnbound = "Chromium autoninja 转移导入确认值无法绑定目录身份";
  const std::string transfer = TRY(bind_directory_identity(transfer_root, kUnbound));
  const std::string backup = TRY(bind_directory_identity(backup_root, kUnbound));
  const RestoreSource& s = intent.source;
  const ArchiveIdentity& a = s.archive;
  const std::array<std::string, 14> lines{std::string(kTransferImportConfirmationPrefix),
                                          a.expected_revision,
                                          a.input_tree_sha256,
                                          a.output_tree_sha256,
                                          a.build_receipt_sha256,
                                          a.finalization_receipt_sha256,
                                          s.source_completion_receipt_sha256,
                                          intent.transfer_completion_receipt_sha256,
                                          std::to_string(s.restore_entry_count),
                                          std::to_string(s.restore_bytes),
                                          digests.transfer_root,
                                          digests.backup_root,
                                          transfer,
                                          backup};
  return confirmation_value(lines);
}

// The path form, for callers that hold no descriptor. The import itself uses the descriptor forms
// above, with the same messages.
Status verify_transfer_import_payload(const fs::path& directory, const ChromiumAutoninjaBackupTransferImportIntent& intent) {
  return verify_copy_payload(directory, intent.source, import_payload_messages());
}

// Strict count of the backup root: it reads the directory afresh and fails on the first managed
// entry with a wrong type, name or ancestry. Names outside the managed prefixes are ignored and
// not counted. The branches go from exact names to ever wider prefixes, and that order must be
// kept, or the target and partial names could be judged by a prefix rule meant for other entries.
Result<TransferImportBackupRootCount> enumerate_transfer_import_backup_root(
    const fs::path& root, const ChromiumAutoninjaBackupTransferImportIntent& intent) {
  auto names = platform::list_directory_names(root, SIZE_MAX - 1);
  if (!names) return fail("Chromium autoninja 转移导入备份根枚举失败");
  TransferImportBackupRootCount count;
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) return fail("Chromium autoninja 转移导入备份根条目名称无效");
    const fs::path path = root / name;
    // These three must be non-directories that are not reparse points, with no reparse point among
    // their ancestors. They add to no count.
    if (name == kBackupLockName || name == kBackupIntentName || name == kBackupIntentStaging) {
      auto info = platform::stat_no_follow(path);
      if (!info || info->kind == platform::FileKind::Directory || info->is_reparse_point ||
          !ancestors_free_of_reparse_points(path))
        return fail("Chromium autoninja 转移导入管理文件身份不安全");
    } else if (name == intent.target_name || name == intent.partial_name) {
      if (!plain_directory_with_safe_ancestors(path)) return fail("Chromium autoninja 转移导入目标树身份不安全");
      // The finished target counts as a backup, the partial folder does not. That is why the count
      // rises by exactly one when the import renames one into the other.
      if (name == intent.target_name) {
        if (count.backup_count == UINT64_MAX) return fail("Chromium autoninja 转移导入备份计数溢出");
        ++count.backup_count;
      }
    } else if (name.starts_with(kBackupFailedPrefix)) {
      if (!is_failed_tree_name(name) || !plain_directory_with_safe_ancestors(path))
        return fail("Chromium autoninja 转移导入失败树身份不安全");
      // Incremented before the test, so the eighth failed tree passes and the ninth fails.
      if (++count.failed_tree_count >= 9) return fail("Chromium autoninja 转移导入失败树超过保留上限");
    } else if (name.starts_with(kBackupEntryPrefix)) {
      // The parsed value is not needed. A name with the backup prefix that does not parse makes
      // the whole enumeration fail.
      TRY(parse_backup_dir_name(name));
      if (!plain_directory_with_safe_ancestors(path)) return fail("Chromium autoninja 转移导入现有备份身份不安全");
      if (count.backup_count >= kBackupLimit) return fail("Chromium autoninja 转移导入备份数量超过上限");
      ++count.backup_count;
    } else if (name.starts_with(kBackupStem)) {
      // Reached by names such as the bare stem, or the stem followed by something other than a
      // hyphen, if no branch above claimed them. An unknown managed entry stops the work instead
      // of being skipped.
      return fail("Chromium autoninja 转移导入备份根包含未认领管理项");
    }
  }
  return count;
}

// Classifies the backup root in two passes. The first looks only at the names in the caller's
// listing and ends early, without an error, when one is not recognised. The second checks the
// entries on disk, where a wrong identity or a foreign intent is an error. Then one of four cases
// applies: a partial tree, a finished target, a leftover intent only, or nothing pending.
Result<TransferImportBackupRootState> inspect_transfer_import_state(const fs::path& root,
                                                                    const std::set<std::string>& listing,
                                                                    const ChromiumAutoninjaBackupTransferImportIntent& intent,
                                                                    bool capacity_ready) {
  const std::set<std::string> managed = managed_names(intent);
  TransferImportBackupRootState s;
  bool recognised = true;
  for (const std::string& name : listing) {
    // This import's own names are skipped here, because the cases further down judge them by their
    // combination.
    if (managed.count(name)) continue;
    if (name.starts_with(kBackupFailedPrefix)) {
      if (is_failed_tree_name(name))
        ++s.failed_tree_count;
      else
        recognised = false;
    } else if (name.starts_with(kBackupEntryPrefix)) {
      if (parse_backup_dir_name(name))
        ++s.backup_count;
      else
        recognised = false;
    } else if (name.starts_with(kBackupStem)) {
      recognised = false;
    }
  }
  const bool I = listing.count(std::string(kBackupIntentName)) > 0;
  const bool S = listing.count(std::string(kBackupIntentStaging)) > 0;
  const bool P = listing.count(intent.partial_name) > 0;
  s.target_present = listing.count(intent.target_name) > 0;
  if (!recognised) {
    // The loop skipped the target as a managed name, so it is added here. These counts rest on
    // names alone, and the return leaves import_state_recognized unset, which the preflight needs
    // for ready.
    if (s.target_present) ++s.backup_count;
    return s;
  }
  // Replaces the counts gathered from names with those checked on disk.
  const TransferImportBackupRootCount count = TRY(enumerate_transfer_import_backup_root(root, intent));
  s.backup_count = count.backup_count;
  s.failed_tree_count = count.failed_tree_count;
  s.active_intent_present = I;
  s.intent_partial_present = S;
  s.partial_tree_present = P;
  for (std::string_view name : {kBackupIntentName, kBackupIntentStaging}) {
    const fs::path path = root / std::string(name);
    // Either record may be absent, which is normal. One that is present must be a plain file
    // within the size limit before it is read below.
    if (!record_present(path)) continue;
    if (!plain_file_within(path, kRecordFileLimit)) return fail("Chromium autoninja 转移导入预检意图记录身份不安全");
  }
  // An intent left by an import with other pins or another confirmation is not taken over. The
  // short-circuit keeps the read from running when the listing shows no intent.
  if (I && !transfer_intent_18_eq(TRY(read_backup_transfer_import_intent(root / std::string(kBackupIntentName))), intent))
    return fail("Chromium autoninja 转移导入预检发现不一致的未完成意图");
  s.active_intent_revalidated = I;
  // Room for one more backup. An already finished target is part of the count, but its case below
  // does not depend on this flag.
  const bool count_ready = s.backup_count < kBackupLimit;
  const bool failed_room = s.failed_tree_count < 8;
  s.target_slot_ready = count_ready;
  if (P) {
    // The import writes the intent before it creates the partial folder and renames that folder
    // into the target. A partial tree without an intent, or beside a target, therefore does not
    // come from an import that merely stopped half-way.
    if (!I || s.target_present) return fail("Chromium autoninja 转移导入预检部分树缺少匹配意图或与完成目标冲突");
    TRY(measure_backup_tree(root / intent.partial_name, saturating_add(intent.source.restore_entry_count, 1),
                            saturating_add(intent.source.restore_bytes, 4096)));
    s.partial_tree_bounded = s.recoverable_state_present = true;
    s.quarantine_capacity_ready = failed_room;
    // Recovery means moving the tree aside and copying again, so it needs a free failed-tree
    // place, a backup slot and disk space. With 8 failed trees it is not ready, however much space
    // is left.
    s.recovery_ready = failed_room && count_ready && capacity_ready;
  } else if (s.target_present) {
    TRY(verify_transfer_import_payload(root / intent.target_name, intent));
    s.existing_target_reusable = true;
    // The target is already complete and verified, so a leftover intent or staging file only needs
    // clearing. Neither a slot nor disk space is asked for.
    s.recoverable_state_present = s.recovery_ready = I || S;
    s.quarantine_capacity_ready = true;
  } else if (I || S) {
    s.recoverable_state_present = true;
    // The earlier run stopped before a partial folder existed, or after it was moved aside. There
    // is nothing to move now, but the whole copy is still to be done.
    s.recovery_ready = count_ready && capacity_ready;
    s.quarantine_capacity_ready = true;
  } else {
    s.quarantine_capacity_ready = true;
  }
  s.import_state_recognized = true;
  return s;
}

// Gathers the facts the import relies on and returns a report whose ready flag may be false.
// Errors are kept for bad input, drift and inconsistent state. The order matters: the audit
// supplies the source, the source gives the names, the names shape the backup digest, and the
// digests go into the confirmation value, which the state inspection needs for comparing a stored
// intent.
Result<ChromiumAutoninjaTransferImportPreflightReport> preflight_transfer_import(const std::string& transfer_text,
                                                                                 const std::string& backup_text,
                                                                                 const std::string& expected_revision,
                                                                                 const std::string& expected_receipt) {
  if (!is_lower_hex_text(expected_revision, 40)) return fail("Chromium autoninja 转移导入预检要求 40 位小写提交 pin");
  if (!is_upper_hex_text(expected_receipt, 64))
    return fail("Chromium autoninja 转移导入预检要求规范大写转移收据 SHA-256 pin");
  if (!usable_root(transfer_text)) return fail("Chromium autoninja 转移导入预检要求现有、本地、普通绝对转移目录");
  if (!usable_root(backup_text)) return fail("Chromium autoninja 转移导入预检要求现有、本地、普通绝对备份目录");
  const fs::path transfer_root(transfer_text), backup_root(backup_text);
  // Checked before the audit. With overlapping roots the import would write inside the tree it is
  // reading, or change the listing it compares against.
  if (TRY(paths_overlap(transfer_root, backup_root))) return fail("Chromium autoninja 转移导入目标备份根必须位于转移根之外");
  const auto transfer = TRY(audit_backup_transfers(transfer_text, expected_revision, expected_receipt));
  ChromiumAutoninjaTransferImportPreflightReport r;
  r.source = transfer.source;
  r.transfer_completion_receipt_sha256 = transfer.transfer_completion_receipt_sha256;
  ChromiumAutoninjaBackupTransferImportIntent intent = new_transfer_import_intent(r.source, r.transfer_completion_receipt_sha256, "");
  const std::set<std::string> transfer_listing = TRY(list_transfer_root_entries(transfer_root));
  const std::set<std::string> backup_listing = TRY(list_backup_root_entries(backup_root));
  const TransferImportListingDigests digests = transfer_import_listing_digests(transfer_listing, backup_listing, intent);
  r.confirmation = TRY(transfer_import_confirmation_value(transfer_root, backup_root, intent, digests));
  // A stored intent carries the confirmation it was started with, so the field has to be filled
  // before inspect_transfer_import_state compares the two.
  intent.confirmation = r.confirmation;
  TRY(check_source(transfer_root, transfer_listing, intent));
  r.backup_root_free_bytes = TRY(backup_root_free_bytes(backup_root));
  r.required_free_bytes = TRY(required_free_bytes_with_margin(r.source.restore_bytes));
  const bool capacity = r.backup_root_free_bytes >= r.required_free_bytes;
  r.state = TRY(inspect_transfer_import_state(backup_root, backup_listing, intent, capacity));
  // The full audit of the existing backups runs only when nothing is left to recover, and its
  // count must equal the one from the inspection. With leftovers present, the inspection's own
  // checks stand alone.
  if (r.state.import_state_recognized && r.state.backup_count != 0 && !r.state.recoverable_state_present) {
    const auto backups = TRY(audit_external_backups(backup_text));
    if (!backups.completed || backups.backup_count != r.state.backup_count)
      return fail("Chromium autoninja 转移导入预检目标备份审计不一致");
  }
  auto file_system = volume_file_system_name(backup_root);
  if (!file_system) return fail("Chromium autoninja 转移导入预检无法识别目标文件系统");
  r.backup_root_file_system = *file_system;
  // Taken from the transferred folder itself and not from its root, so the comparison concerns the
  // place the data is read from.
  auto source_volume = volume_root_path(transfer_root / intent.source_name);
  auto backup_volume = volume_root_path(backup_root);
  if (!source_volume || !backup_volume) return fail("Chromium autoninja 转移导入预检无法识别卷身份");
  r.same_source_volume = *source_volume == *backup_volume;
  {
    // The volume queries and a possible backup audit took time, so the payload, the receipt and
    // both listings are checked once more. The braces end the lock's lifetime before the report is
    // completed.
    auto lock = TRY(probe_transfer_lock_idle(transfer_root));
    TRY(verify_transfer_import_payload(transfer_root / intent.source_name, intent));
    const std::string digest = TRY(hash_gn_generated_file(transfer_root / transfer_receipt_of(intent), 1, kRecordFileLimit));
    if (digest != intent.transfer_completion_receipt_sha256 ||
        TRY(list_transfer_root_entries(transfer_root)) != transfer_listing ||
        TRY(list_backup_root_entries(backup_root)) != backup_listing)
      return fail("Chromium autoninja 转移导入预检期间目录状态发生漂移");
  }
  const TransferImportBackupRootState& s = r.state;
  // A reusable target needs no copy, so it counts as enough capacity. With 5 GB free and 6 GB
  // required, a fresh import is not ready, while one whose target already verifies is.
  r.capacity_ready = capacity || s.existing_target_reusable;
  // Three ways to be ready: the target can be reused, leftovers can be recovered, or the root is
  // clear of both and has a slot and enough space. Leftovers that cannot be recovered block the
  // third way as well.
  r.ready = s.import_state_recognized &&
            (s.existing_target_reusable || s.recovery_ready ||
             (!s.recoverable_state_present && !s.target_present && s.target_slot_ready && capacity));
  r.app_version = std::string(config::kAppVersion);
  r.generated_at = format_rfc3339(now_utc());
  return r;
}

ChromiumAutoninjaBackupTransferImportIntent new_transfer_import_intent(const ChromiumAutoninjaTransferImportPreflightReport& r) {
  return new_transfer_import_intent(r.source, r.transfer_completion_receipt_sha256, r.confirmation);
}

// Path-based counterpart of copy_in: the tree is copied first and then verified in full, so a
// successful return covers the content as well.
Status copy_transferred_backup(const fs::path& source, const fs::path& partial,
                               const ChromiumAutoninjaBackupTransferImportIntent& intent) {
  TRY(create_transfer_partial_tree(source, partial, transfer_intent_of(intent)));
  return verify_transfer_import_payload(partial, intent);
}

Result<bool> isolate_transfer_import_partial_tree(const fs::path& root, const fs::path& partial,
                                                  const ChromiumAutoninjaBackupTransferImportIntent& intent) {
  // Answers before the root is opened, so a call with nothing to move does not fail on the root.
  // isolate_in repeats the test once the root is held.
  if (!record_present(partial)) return false;
  const HeldRoot held = TRY(HeldRoot::open(root, "Chromium autoninja 转移导入部分树身份不安全"));
  return isolate_in(held, partial, intent);
}

// Four adjacent bool parameters, so a swapped pair compiles unnoticed. The import passes either
// reused or committed as true, never both: quarantined is false when a target is reused, and the
// count is then the one taken at the start.
ChromiumAutoninjaTransferImportExecutionReport new_transfer_import_execution_report(
    const ChromiumAutoninjaBackupTransferImportIntent& intent, bool recovered, bool quarantined, bool reused,
    bool committed, std::uint64_t target_backup_count) {
  ChromiumAutoninjaTransferImportExecutionReport r;
  r.app_version = std::string(config::kAppVersion);
  r.completed_at = format_rfc3339(now_utc());
  r.source = intent.source;
  r.transfer_completion_receipt_sha256 = intent.transfer_completion_receipt_sha256;
  r.existing_intent_recovered = recovered;
  r.partial_tree_quarantined = quarantined;
  r.existing_completed_import_reused = reused;
  r.target_committed = committed;
  r.target_backup_count = target_backup_count;
  return r;
}

// Runs the import, or finishes one that was interrupted. Nothing is rolled back on failure: what
// is on disk is left for the next run to classify. A stop during the copy leaves an intent and a
// partial tree, which the next run moves aside. A stop after the rename leaves a complete target
// and perhaps the intent, which the next run verifies and tidies up. Both locks are locals and
// last until the function returns.
Result<ChromiumAutoninjaTransferImportExecutionReport> import_transferred_backup(const std::string& transfer_text,
                                                                                const std::string& backup_text,
                                                                                const std::string& expected_revision,
                                                                                const std::string& expected_receipt,
                                                                                const std::string& confirmation) {
  const fs::path transfer_root(transfer_text), root(backup_text);
  {
    const auto first = TRY(preflight_transfer_import(transfer_text, backup_text, expected_revision, expected_receipt));
    if (!first.ready || first.confirmation != confirmation) return fail("Chromium autoninja 转移导入确认值或预检状态无效");
  }
  // The second run is the one whose report is used below, which shortens the time between the last
  // full check and the locks. The first lives in its own scope and only refuses early.
  const auto again = TRY(preflight_transfer_import(transfer_text, backup_text, expected_revision, expected_receipt));
  if (!again.ready || again.confirmation != confirmation) return fail("Chromium autoninja 转移导入取得双锁前授权发生漂移");
  const ChromiumAutoninjaBackupTransferImportIntent intent = new_transfer_import_intent(again);
  // The backup root is held from here: the partial folder, the commit, the isolation and the intent's removal go
  // through this descriptor after checking that the path still names the same folder.
  const HeldRoot held = TRY(HeldRoot::open(root, "Chromium autoninja 备份根目录不安全"));
  // Taken after the preflights. Other users of the lock may have changed the root until this
  // point, so the listings and the confirmation value are computed again below.
  auto backup_lock = TRY(acquire_backup_lock(root));
  auto transfer_lock = TRY(probe_transfer_lock_idle(transfer_root));
  // The transfer root is held too: the copy reads the transferred backup through it.
  constexpr std::string_view kSourceMoved = "Chromium autoninja 转移导入源目录在加锁后漂移";
  const HeldRoot held_transfer = TRY(HeldRoot::open(transfer_root, kSourceMoved));
  constexpr std::string_view kRootMoved = "Chromium autoninja 备份根目录不安全";
  // Done after the backup lock is acquired, so that the staging file cleared here is a leftover
  // and not one that another lock holder is still writing.
  TRY(held.clear_staging(kBackupIntentStaging, kRootMoved));
  const std::set<std::string> transfer_listing = TRY(list_root_entries(ManagedRoot::Transfer, held_transfer));
  const std::set<std::string> backup_listing = TRY(list_backup_root_entries(held));
  // The lock, intent, staging, partial and target names are excluded from the backup digest, so a
  // lock file that appeared since the preflight does not make this differ. Other changes in the
  // listings do.
  const std::string baseline = TRY(transfer_import_confirmation_value(
      transfer_root, root, intent, transfer_import_listing_digests(transfer_listing, backup_listing, intent)));
  if (baseline != confirmation || baseline != intent.confirmation)
    return fail("Chromium autoninja 转移导入取得双锁后授权基线发生漂移");
  const fs::path source = transfer_root / intent.source_name;
  if (!transfer_listing.count(intent.source_name)) return fail(std::string(kSourceMoved));
  const platform::UniqueFd source_fd = TRY(held_transfer.open_directory(intent.source_name, kSourceMoved));
  // The source, the partial copy and the committed target are checked through the held descriptors: what was
  // checked is what was copied and what was committed.
  auto verify_source = [&] { return verify_import_payload_at(source_fd.get(), intent); };
  constexpr std::string_view kTargetMoved = "Chromium autoninja 转移导入目标提交后身份复核失败";
  TRY(verify_source());
  if (TRY(hash_gn_generated_file_at(held_transfer.fd(), transfer_receipt_of(intent), 1, kRecordFileLimit)) !=
      intent.transfer_completion_receipt_sha256)
    return fail("Chromium autoninja 转移导入源完成收据在加锁后漂移");
  const fs::path intent_path = root / std::string(kBackupIntentName);
  bool existing_intent = false;
  if (record_present(intent_path)) {
    // The record must match this import before its partial tree may be moved aside or the record
    // removed. A differing one belongs to another import and is left untouched.
    if (!transfer_intent_18_eq(TRY(read_backup_transfer_import_intent(intent_path)), intent))
      return fail("Chromium autoninja 转移导入发现不一致的未完成意图");
    existing_intent = true;
  }
  // Includes the target if it already exists. On the copying path the target is absent, so this is
  // the base for the plus-one check at the end.
  const std::uint64_t before = TRY(enumerate_transfer_import_backup_root(root, intent)).backup_count;
  const fs::path target = root / intent.target_name, partial = root / intent.partial_name;
  auto remove_intent = [&](std::string_view unsafe, std::string_view failed) -> Status {
    // The path must still be a plain file. The removal itself goes through the held root by name
    // and reports the second message on failure.
    if (!is_plain_file(intent_path)) return fail(std::string(unsafe));
    return held.unlink(std::string(kBackupIntentName), false, failed);
  };

  // Reuse path: an earlier run already committed the target, so nothing is copied and a remaining
  // intent is cleared only after the target verifies. Calling the import again after success
  // therefore ends here, with committed false and reused true.
  if (record_present(target)) {
    if (record_present(partial)) return fail("Chromium autoninja 转移导入同时存在完成目标与部分树");
    TRY(verify_import_payload_in(held, intent.target_name, intent, "Chromium autoninja 转移导入目标树身份不安全"));
    if (existing_intent)
      TRY(remove_intent("Chromium autoninja 转移导入完成后的意图身份不安全", "Chromium autoninja 转移导入完成后的意图清理失败"));
    TRY(verify_source());
    if (!source_retained(held_transfer, transfer_listing, intent.source_name, source_fd.get()))
      return fail("Chromium autoninja 转移导入复用完成前源转移根漂移");
    return new_transfer_import_execution_report(intent, existing_intent, false, true, false, before);
  }

  // The new target must still fit: with kBackupLimit - 1 backups there is one slot left, with
  // kBackupLimit none. The reuse path above returns earlier because it adds no backup.
  if (before > kBackupLimit - 1 || !again.capacity_ready) return fail("Chromium autoninja 转移导入目标备份槽位或容量不足");
  bool quarantined = false;
  if (existing_intent) {
    // The partial tree is moved before the intent is removed. A stop between the two leaves an
    // intent without a tree, which the next run accepts. The other order could leave a tree
    // without an intent, which is refused.
    quarantined = TRY(isolate_in(held, partial, intent));
    TRY(remove_intent("Chromium autoninja 转移导入意图身份不安全", "Chromium autoninja 转移导入意图清理失败"));
  } else if (record_present(partial)) {
    // Without an intent nothing shows that the tree came from this import, so it is neither moved
    // nor overwritten.
    return fail("Chromium autoninja 转移导入发现没有意图的部分树");
  }
  TRY(held.still_same(kRootMoved));
  // Written before the first byte is copied, so a partial folder left by an interruption always
  // has a record that explains it.
  TRY(write_backup_transfer_import_intent_at(held.fd(), intent));
  TRY(copy_in(source_fd.get(), source, held, intent));
  // Verified again after the copy, so a source that changed while being read stops the import
  // before the commit.
  TRY(verify_source());
  // The commit point: a complete, verified folder takes the target name in one step. Until here a
  // stop leaves only the partial name, never a half-filled target.
  TRY(held.rename(intent.partial_name, intent.target_name, "Chromium autoninja 转移导入目标原子提交失败"));
  if (record_present(partial) || !is_plain_directory(target))
    return fail(std::string(kTargetMoved));
  // The target is opened anew under its final name. The intent is removed only after this
  // succeeds, so a target that fails keeps its record.
  TRY(verify_import_payload_in(held, intent.target_name, intent, kTargetMoved));
  TRY(remove_intent("Chromium autoninja 转移导入完成意图身份不安全", "Chromium autoninja 转移导入完成意图清理失败"));
  TRY(verify_import_payload_in(held, intent.target_name, intent, kTargetMoved));
  TRY(verify_source());
  if (!source_retained(held_transfer, transfer_listing, intent.source_name, source_fd.get()))
    return fail("Chromium autoninja 转移导入完成前源转移根漂移");
  const std::uint64_t after = TRY(enumerate_transfer_import_backup_root(root, intent)).backup_count;
  // With 2 backups before, exactly 3 must be there now. Another number means that the root gained
  // or lost a backup during the copy, and success is not reported although the target stays in
  // place.
  if (after != before + 1) return fail("Chromium autoninja 转移导入完成后的备份计数不一致");
  return new_transfer_import_execution_report(intent, existing_intent, quarantined, false, true, after);
}

// Confirms that a finished import and its source transfer still agree. Both roots are audited on
// their own first, then the pair is checked again between two equal listings while the lock probes
// are held. The source digest is a separate pin, so a valid transfer of a different backup is
// refused.
Result<ChromiumAutoninjaTransferImportAuditReport> audit_transfer_import(const std::string& transfer_text,
                                                                        const std::string& backup_text,
                                                                        const std::string& expected_revision,
                                                                        const std::string& expected_receipt,
                                                                        const std::string& expected_source) {
  if (!is_upper_hex_text(expected_source, 64))
    return fail("Chromium autoninja 转移导入审计要求规范大写源备份收据 SHA-256 pin");
  const auto transfer = TRY(audit_backup_transfers(transfer_text, expected_revision, expected_receipt));
  if (transfer.source.source_completion_receipt_sha256 != expected_source)
    return fail("Chromium autoninja 转移导入审计源备份收据 pin 不一致");
  const auto backups = TRY(audit_external_backups(backup_text));
  std::size_t matches = 0;
  // Both the archive identity and the source completion digest must match. No match means the
  // backup was not imported, and two mean that the target cannot be told apart, so exactly one is
  // accepted.
  for (const auto& e : backups.backups)
    if (e.archive == transfer.source.archive && e.completion_receipt_sha256 == expected_source) ++matches;
  if (matches != 1) return fail("Chromium autoninja 转移导入审计无法唯一匹配目标标准备份");
  const fs::path transfer_root(transfer_text), root(backup_text);
  if (TRY(paths_overlap(transfer_root, root))) return fail("Chromium autoninja 转移导入审计源与目标根发生重叠");
  // The confirmation stays empty because only the derived names and the pins are used here. The
  // intent is neither written nor compared with a stored one.
  const auto intent = new_transfer_import_intent(transfer.source, transfer.transfer_completion_receipt_sha256, "");
  auto backup_lock = TRY(probe_backup_lock_idle(root));
  auto transfer_lock = TRY(probe_transfer_lock_idle(transfer_root));
  // A pending intent means an import was started and not tidied up, even if its target already
  // looks complete. Running the import again clears it through the reuse path.
  if (backup_intent_pending(root))
    return fail("Chromium autoninja 转移导入审计发现未收敛导入意图");
  const std::set<std::string> transfer_listing = TRY(list_transfer_root_entries(transfer_root));
  const std::set<std::string> backup_listing = TRY(list_backup_root_entries(root));
  TRY(verify_transfer_import_payload(transfer_root / intent.source_name, intent));
  if (TRY(hash_gn_generated_file(transfer_root / transfer_receipt_of(intent), 1, kRecordFileLimit)) !=
      intent.transfer_completion_receipt_sha256)
    return fail("Chromium autoninja 转移导入审计源转移收据在双锁下漂移");
  // The target is looked up by its derived name, so the backup matched by content above must also
  // lie in the folder where an import would have put it.
  TRY(verify_transfer_import_payload(root / intent.target_name, intent));
  if (TRY(list_transfer_root_entries(transfer_root)) != transfer_listing ||
      TRY(list_backup_root_entries(root)) != backup_listing)
    return fail("Chromium autoninja 转移导入审计期间目录状态发生漂移");
  ChromiumAutoninjaTransferImportAuditReport r;
  r.app_version = std::string(config::kAppVersion);
  r.generated_at = format_rfc3339(now_utc());
  r.source = transfer.source;
  r.transfer_completion_receipt_sha256 = transfer.transfer_completion_receipt_sha256;
  r.target_backup_count = backups.backup_count;
  return r;
}

namespace {

// Shared by the three reports below, so their pin fields keep the same names and order.
void put_pins(Json& o, const RestoreSource& s, const std::string& transfer_receipt) {
  put_archive_digests(o, s.archive);
  o["sourceCompletionReceiptSha256"] = s.source_completion_receipt_sha256;
  o["transferCompletionReceiptSha256"] = transfer_receipt;
}

}  // namespace

// Fields with a literal true stand for steps that would have ended the preflight with an error.
// What may differ in a returned report is read from the state, and ready sums it up.
Json to_json(const ChromiumAutoninjaTransferImportPreflightReport& r) {
  Json o = Json::object();
  put_report_head(o, r.app_version, "generatedAt", r.generated_at, kPreflightPolicy);
  put_pins(o, r.source, r.transfer_completion_receipt_sha256);
  o["sourceTransferAuditCompleted"] = true;
  put_copy_counts(o, r.source, kTransferCountKeys);
  o["sourceTransferRevalidated"] = true;
  o["transferRootStable"] = true;
  o["backupRootValid"] = true;
  o["backupRootOutsideTransferRoot"] = true;
  o["backupRootFileSystem"] = r.backup_root_file_system;
  o["sameSourceVolume"] = r.same_source_volume;
  const TransferImportBackupRootState& s = r.state;
  o["targetBackupCount"] = s.backup_count;
  o["maximumBackupCount"] = kBackupLimit;
  // The counts are unsigned, so a plain subtraction would wrap to a huge number if the count were
  // above the limit. Such a count is reported as 0 left.
  o["remainingBackupCapacity"] = s.backup_count > kBackupLimit ? 0 : kBackupLimit - s.backup_count;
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
  // Repeats the limit written as a number in isolate_in, in the enumeration and in the state
  // inspection. All four have to change together.
  o["maximumFailedTreeCount"] = 8;
  o["quarantineCapacityReady"] = s.quarantine_capacity_ready;
  o["targetSlotReady"] = s.target_slot_ready;
  o["deterministicTargetAbsent"] = !s.target_present;
  o["existingTargetReusable"] = s.existing_target_reusable;
  o["backupRootFreeBytes"] = r.backup_root_free_bytes;
  o["requiredFreeBytes"] = r.required_free_bytes;
  // Can be true although free bytes are below required bytes, namely when the existing target is
  // reused and nothing has to be copied.
  o["capacityReady"] = r.capacity_ready;
  o["executionPerformed"] = false;
  o["confirmation"] = r.confirmation;
  o["ready"] = r.ready;
  o["privateInputsOmitted"] = true;
  return o;
}

// Covers both successful endings. The literal true fields hold for each, since reuse and commit
// both verify the target and the source before a report is made. The flags from the report tell
// which of the two took place.
Json to_json(const ChromiumAutoninjaTransferImportExecutionReport& r) {
  Json o = Json::object();
  put_report_head(o, r.app_version, "completedAt", r.completed_at, kTransferImportExecutionPolicy);
  put_pins(o, r.source, r.transfer_completion_receipt_sha256);
  put_copy_counts(o, r.source, kTransferCountKeys);
  o["sourceRevalidated"] = true;
  o["importedBackupRevalidated"] = true;
  o["existingIntentRecovered"] = r.existing_intent_recovered;
  o["partialTreeQuarantined"] = r.partial_tree_quarantined;
  o["existingCompletedImportReused"] = r.existing_completed_import_reused;
  o["targetCommitted"] = r.target_committed;
  o["targetBackupCount"] = r.target_backup_count;
  o["sourceTransferRetained"] = true;
  o["completed"] = true;
  o["privateInputsOmitted"] = true;
  return o;
}

Json to_json(const ChromiumAutoninjaTransferImportAuditReport& r) {
  Json o = Json::object();
  put_report_head(o, r.app_version, "generatedAt", r.generated_at, kAuditPolicy);
  put_pins(o, r.source, r.transfer_completion_receipt_sha256);
  put_copy_counts(o, r.source, kTransferCountKeys);
  o["sourceTransferAuditCompleted"] = true;
  o["targetBackupAuditCompleted"] = true;
  o["sourceTransferRevalidated"] = true;
  o["importedBackupRevalidated"] = true;
  o["activeImportIntentAbsent"] = true;
  // A constant, because the audit returns a report only when exactly one backup matched.
  o["completedImportCount"] = 1;
  // Counts all the backups the target audit found, not just the imported one.
  o["targetBackupCount"] = r.target_backup_count;
  o["maximumBackupCount"] = kBackupLimit;
  o["transferRootStable"] = true;
  o["backupRootStable"] = true;
  o["sourceTransferRetained"] = true;
  o["completed"] = true;
  o["privateInputsOmitted"] = true;
  return o;
}

}  // namespace dovevid::chromium_build
