/*
 * Builds, names, serialises and reads back the restore intent and the completion receipt. A
 * `RestoreSource` is made first from the archive and the backup receipt, the intent derives its
 * four names from it, and the receipt copies source and confirmation from the intent. Reading runs
 * from file bytes through the strict field lists below to members picked by position, so field
 * lists, writers and positional readers must change together.
 */
#include "chromium_build/restore_records.hpp"

#include <array>
#include <limits>

#include "base/encoding.hpp"
#include "base/time.hpp"
#include "chromium_build/copy_stage.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/stage_roots.hpp"

namespace dovevid::chromium_build {

namespace {

using T = RecordFieldType;

// The order is a contract with `copy_intent_from_values`, which reads by index: 0 and 1 are
// version and policy, 2 to 11 the copy source, 12 the confirmation, 13 to 16 the names, 17 the
// flag. A field moved here without the reader would put a value in the wrong member.
constexpr RecordField kIntentFields[] = {
    {"formatVersion", T::Byte},         {"policyRevision", T::Text},
    {"expectedRevision", T::Text},      {"inputTreeSha256", T::Text},
    {"outputTreeSha256", T::Text},      {"buildReceiptSha256", T::Text},
    {"finalizationReceiptSha256", T::Text}, {"sourceCompletionReceiptSha256", T::Text},
    {"archiveEntryCount", T::Count},    {"archiveBytes", T::Count},
    {"restoreEntryCount", T::Count},    {"restoreBytes", T::Count},
    {"confirmation", T::Text},          {"targetName", T::Text},
    {"partialName", T::Text},           {"receiptName", T::Text},
    {"receiptPartialName", T::Text},    {"privateInputsOmitted", T::Flag}};
// `completedAt` at index 2 moves the source block to 3 to 12, against 2 to 11 in the intent;
// confirmation and flag follow at 13 and 14.
constexpr RecordField kReceiptFields[] = {
    {"formatVersion", T::Byte},         {"policyRevision", T::Text},
    {"completedAt", T::Text},           {"expectedRevision", T::Text},
    {"inputTreeSha256", T::Text},       {"outputTreeSha256", T::Text},
    {"buildReceiptSha256", T::Text},    {"finalizationReceiptSha256", T::Text},
    {"sourceCompletionReceiptSha256", T::Text}, {"archiveEntryCount", T::Count},
    {"archiveBytes", T::Count},         {"restoreEntryCount", T::Count},
    {"restoreBytes", T::Count},         {"confirmation", T::Text},
    {"privateInputsOmitted", T::Flag}};

}  // namespace

std::uint64_t record_count(const Json& v) {
  // A JSON integer may be held as signed or unsigned, so both are read. A negative one would wrap
  // to a huge count, so callers must pass values already known not to be negative.
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

// The receipt digest goes between the archive's digests and its counts, at offset 5 of the block,
// where `read_copy_source` looks for it.
void write_copy_source(IndentedRecordWriter& w, const RestoreSource& s, const CopyCountKeys& keys) {
  w.text("expectedRevision", s.archive.expected_revision);
  w.text("inputTreeSha256", s.archive.input_tree_sha256);
  w.text("outputTreeSha256", s.archive.output_tree_sha256);
  w.text("buildReceiptSha256", s.archive.build_receipt_sha256);
  w.text("finalizationReceiptSha256", s.archive.finalization_receipt_sha256);
  w.text("sourceCompletionReceiptSha256", s.source_completion_receipt_sha256);
  w.count("archiveEntryCount", s.archive.archive_entry_count);
  w.count("archiveBytes", s.archive.archive_bytes);
  w.count(keys.entries, s.restore_entry_count);
  w.count(keys.bytes, s.restore_bytes);
}

// `at` is the index of `expectedRevision`: 2 for an intent, 3 for a receipt. The values from `at`
// to `at + 9` must exist, as nothing here checks the bounds.
RestoreSource read_copy_source(const std::vector<Json>& v, std::size_t at) {
  RestoreSource s;
  // The archive's members are not contiguous: `at + 5` holds the source receipt digest, so the
  // list jumps from `at + 4` to the counts at `at + 6`.
  s.archive = {v[at].get<std::string>(),     v[at + 1].get<std::string>(), v[at + 2].get<std::string>(),
               v[at + 3].get<std::string>(), v[at + 4].get<std::string>(), record_count(v[at + 6]),
               record_count(v[at + 7])};
  s.source_completion_receipt_sha256 = v[at + 5].get<std::string>();
  s.restore_entry_count = record_count(v[at + 8]);
  s.restore_bytes = record_count(v[at + 9]);
  return s;
}

Result<RestoreSource> copy_source(const ArchiveIdentity& archive, std::string_view receipt_sha256,
                                  std::uint64_t receipt_bytes, std::string_view count_overflow,
                                  std::string_view bytes_overflow) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // One entry is added below for the receipt file, so only the largest count can wrap.
  if (archive.archive_entry_count == kMax) return fail(std::string(count_overflow));
  // Subtracting on the right keeps the test itself from wrapping. With `archive_bytes` 5 below the
  // maximum, a receipt of 5 bytes passes and one of 6 fails.
  if (archive.archive_bytes > kMax - receipt_bytes) return fail(std::string(bytes_overflow));
  return RestoreSource{archive, std::string(receipt_sha256), archive.archive_entry_count + 1,
                       archive.archive_bytes + receipt_bytes};
}

std::string copy_name_suffix(std::string_view revision, std::string_view receipt_sha256) {
  // A digest shorter than 16 characters is used whole; its length is not checked here.
  return std::string(revision) + "-" + std::string(receipt_sha256.substr(0, 16));
}

Result<RestoreSource> restore_source(const ArchiveIdentity& archive, std::string_view receipt_sha256,
                                     std::uint64_t receipt_bytes) {
  return copy_source(archive, receipt_sha256, receipt_bytes, "Chromium autoninja 备份恢复预检条目计数溢出",
                     "Chromium autoninja 备份恢复预检容量溢出");
}

std::string restore_target_name(std::string_view revision, std::string_view receipt_sha256) {
  return ".dovevid-autoninja-restore-" + copy_name_suffix(revision, receipt_sha256);
}
std::string restore_receipt_name(std::string_view revision, std::string_view receipt_sha256) {
  return ".dovevid-autoninja-restore-receipt-" + copy_name_suffix(revision, receipt_sha256) + ".json";
}

// The names depend on the revision and the source receipt digest alone, so a later run for the
// same backup arrives at the same names and can find what an earlier one left. The confirmation is
// not part of them: two intents can share all four names and still differ.
ChromiumAutoninjaBackupRestoreIntent new_restore_intent(const RestoreSource& source, std::string_view confirmation) {
  ChromiumAutoninjaBackupRestoreIntent i;
  i.policy_revision = std::string(kRestoreExecutionPolicy);
  i.source = source;
  i.confirmation = std::string(confirmation);
  const std::string& revision = source.archive.expected_revision;
  i.target_name = restore_target_name(revision, source.source_completion_receipt_sha256);
  i.partial_name = i.target_name + ".partial";
  i.receipt_name = restore_receipt_name(revision, source.source_completion_receipt_sha256);
  i.receipt_partial_name = i.receipt_name + ".partial";
  return i;
}

ChromiumAutoninjaBackupRestoreCompletionReceipt new_restore_completion_receipt(const ChromiumAutoninjaBackupRestoreIntent& intent) {
  ChromiumAutoninjaBackupRestoreCompletionReceipt r;
  r.policy_revision = std::string(kRestoreExecutionPolicy);
  // The clock makes two receipts of one intent differ, so a receipt's digest has to be taken from
  // the written file and cannot be worked out from the intent.
  r.completed_at = format_rfc3339(now_utc());
  r.source = intent.source;
  r.confirmation = intent.confirmation;
  return r;
}

Result<std::string> restore_confirmation_value(const std::filesystem::path& backup_root,
                                               const std::filesystem::path& restore_root, const RestoreSource& s) {
  constexpr std::string_view kUnbound = "Chromium autoninja 恢复确认值无法绑定目录身份";
  const std::string backup = TRY(bind_directory_identity(backup_root, kUnbound));
  const std::string restore = TRY(bind_directory_identity(restore_root, kUnbound));
  const ArchiveIdentity& a = s.archive;
  // The digest covers these nine lines in this order, each ended by a newline. Reordering them, or
  // swapping the two roots, gives another value, and confirmations handed out earlier would no
  // longer match.
  const std::array<std::string, 9> lines{std::string(kRestoreConfirmationPrefix), a.expected_revision,
                                         a.input_tree_sha256,  a.output_tree_sha256,
                                         a.build_receipt_sha256, a.finalization_receipt_sha256,
                                         s.source_completion_receipt_sha256, backup, restore};
  return confirmation_value(lines);
}

bool is_restore_confirmation_form(std::string_view value, std::string_view revision) {
  return is_copy_confirmation_form(value, kRestoreConfirmationPrefix, revision);
}

Result<std::string> serialize_record(const ChromiumAutoninjaBackupRestoreIntent& r) {
  return serialize_copy_intent(r, kRestoreCountKeys);
}

Result<std::string> serialize_record(const ChromiumAutoninjaBackupRestoreCompletionReceipt& r) {
  return serialize_copy_receipt(r, kRestoreCountKeys);
}

Result<ChromiumAutoninjaBackupRestoreIntent> parse_backup_restore_intent(std::string_view bytes) {
  auto v = TRY(decode_archive_record(bytes, kIntentFields));
  return copy_intent_from_values<ChromiumAutoninjaBackupRestoreIntent>(v);
}

Result<ChromiumAutoninjaBackupRestoreCompletionReceipt> parse_backup_restore_completion_receipt(std::string_view bytes) {
  auto v = TRY(decode_archive_record(bytes, kReceiptFields));
  return copy_receipt_from_values<ChromiumAutoninjaBackupRestoreCompletionReceipt>(v);
}

Result<ChromiumAutoninjaBackupRestoreIntent> read_backup_restore_intent(const std::filesystem::path& path) {
  return parse_backup_restore_intent(TRY(read_gn_record_bytes(path)));
}
Result<ChromiumAutoninjaBackupRestoreCompletionReceipt> read_backup_restore_completion_receipt(
    const std::filesystem::path& path) {
  return parse_backup_restore_completion_receipt(TRY(read_gn_record_bytes(path)));
}

// The record is staged under one name and ends up under another; after a success the staging file
// is gone. An existing record is never replaced: a second write fails even with the same content.
Status write_backup_restore_intent(const std::filesystem::path& restore_root,
                                  const ChromiumAutoninjaBackupRestoreIntent& r) {
  return write_parsed_gn_record(restore_root, kRestoreIntentName, kRestoreIntentStaging, r,
                                parse_backup_restore_intent, std::equal_to<>());
}
Status write_backup_restore_intent_at(int restore_root_fd, const ChromiumAutoninjaBackupRestoreIntent& r) {
  return write_parsed_gn_record_at(restore_root_fd, kRestoreIntentName, kRestoreIntentStaging, r,
                                   parse_backup_restore_intent, std::equal_to<>());
}
// The receipt has no name members of its own, so the intent must be the one it was made from;
// otherwise it would be filed under another restore's names.
Status write_backup_restore_completion_receipt_at(int restore_root_fd, const ChromiumAutoninjaBackupRestoreIntent& intent,
                                                  const ChromiumAutoninjaBackupRestoreCompletionReceipt& r) {
  return write_parsed_gn_record_at(restore_root_fd, intent.receipt_name, intent.receipt_partial_name, r,
                                   parse_backup_restore_completion_receipt, std::equal_to<>());
}
Status write_backup_restore_completion_receipt(const std::filesystem::path& restore_root,
                                               const ChromiumAutoninjaBackupRestoreIntent& intent,
                                               const ChromiumAutoninjaBackupRestoreCompletionReceipt& r) {
  return write_parsed_gn_record(restore_root, intent.receipt_name, intent.receipt_partial_name, r,
                                parse_backup_restore_completion_receipt, std::equal_to<>());
}

}  // namespace dovevid::chromium_build
