#pragma once
// The restore stage's two records in the restore root: the intent, written under the restore lock before any
// tree or receipt is made there and naming the four entries the run may create, and the completion receipt
// that marks a finished restore beside its tree. Both carry the source archive's identity, the digest of the
// backup's own completion receipt, the copy's size and the confirmation that authorised it; object or array form.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/json.hpp"
#include "chromium_build/backup_records.hpp"
#include "chromium_build/records.hpp"

namespace dovevid::chromium_build {

inline constexpr std::string_view kRestoreIntentName = ".dovevid-autoninja-restore-intent.json";
inline constexpr std::string_view kRestoreIntentStaging = ".dovevid-autoninja-restore-intent.partial";
inline constexpr std::string_view kRestoreLockName = ".dovevid-autoninja-restore.lock";
inline constexpr std::string_view kRestoreExecutionPolicy = "chromium-autoninja-backup-restore-execution-v1-2026-08-29";
inline constexpr std::string_view kRestoreConfirmationPrefix = "RESTORE-AUTONINJA-BACKUP";

// What a restored tree is a copy of and how large it is: the archive, the backup's completion receipt digest,
// the archive's entries and bytes plus that receipt file.
struct RestoreSource {
  ArchiveIdentity archive;
  std::string source_completion_receipt_sha256;
  std::uint64_t restore_entry_count = 0;
  std::uint64_t restore_bytes = 0;
  bool operator==(const RestoreSource&) const = default;
};

struct ChromiumAutoninjaBackupRestoreIntent {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  RestoreSource source;
  std::string confirmation;
  std::string target_name;
  std::string partial_name;
  std::string receipt_name;
  std::string receipt_partial_name;
  bool private_inputs_omitted = true;
  bool operator==(const ChromiumAutoninjaBackupRestoreIntent&) const = default;
};

struct ChromiumAutoninjaBackupRestoreCompletionReceipt {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  std::string completed_at;
  RestoreSource source;
  std::string confirmation;
  bool private_inputs_omitted = true;
  bool operator==(const ChromiumAutoninjaBackupRestoreCompletionReceipt&) const = default;
};

// The two copy counts' keys of a record: "restoreEntryCount"/"restoreBytes" or "transferEntryCount"/"transferBytes".
struct CopyCountKeys {
  std::string_view entries;
  std::string_view bytes;
};
inline constexpr CopyCountKeys kRestoreCountKeys{"restoreEntryCount", "restoreBytes"};
inline constexpr CopyCountKeys kTransferCountKeys{"transferEntryCount", "transferBytes"};
// The ten members expectedRevision to the two copy counts, which the restore and transfer records share.
void write_copy_source(IndentedRecordWriter& writer, const RestoreSource& source, const CopyCountKeys& keys);
RestoreSource read_copy_source(const std::vector<Json>& values, std::size_t at);
std::uint64_t record_count(const Json& value);
// Restore and transfer intents and receipts carry the same members in the same order; only the copy counts'
// keys differ, so one writer and one member reader serve both stages.
template <class Intent>
Result<std::string> serialize_copy_intent(const Intent& r, const CopyCountKeys& keys) {
  IndentedRecordWriter w;
  w.count("formatVersion", r.format_version);
  w.text("policyRevision", r.policy_revision);
  write_copy_source(w, r.source, keys);
  w.text("confirmation", r.confirmation);
  w.text("targetName", r.target_name);
  w.text("partialName", r.partial_name);
  w.text("receiptName", r.receipt_name);
  w.text("receiptPartialName", r.receipt_partial_name);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}
template <class Receipt>
Result<std::string> serialize_copy_receipt(const Receipt& r, const CopyCountKeys& keys) {
  IndentedRecordWriter w;
  w.count("formatVersion", r.format_version);
  w.text("policyRevision", r.policy_revision);
  w.text("completedAt", r.completed_at);
  write_copy_source(w, r.source, keys);
  w.text("confirmation", r.confirmation);
  w.flag("privateInputsOmitted", r.private_inputs_omitted);
  return w.finish();
}
// `values` as the strict decoder gave them for the intent's or the receipt's member list.
template <class Intent>
Intent copy_intent_from_values(const std::vector<Json>& v) {
  Intent r;
  r.format_version = static_cast<std::uint8_t>(record_count(v[0]));
  r.policy_revision = v[1].get<std::string>();
  r.source = read_copy_source(v, 2);
  r.confirmation = v[12].get<std::string>();
  r.target_name = v[13].get<std::string>();
  r.partial_name = v[14].get<std::string>();
  r.receipt_name = v[15].get<std::string>();
  r.receipt_partial_name = v[16].get<std::string>();
  r.private_inputs_omitted = v[17].get<bool>();
  return r;
}
template <class Receipt>
Receipt copy_receipt_from_values(const std::vector<Json>& v) {
  Receipt r;
  r.format_version = static_cast<std::uint8_t>(record_count(v[0]));
  r.policy_revision = v[1].get<std::string>();
  r.completed_at = v[2].get<std::string>();
  r.source = read_copy_source(v, 3);
  r.confirmation = v[13].get<std::string>();
  r.private_inputs_omitted = v[14].get<bool>();
  return r;
}
// The copy of `archive` whose backup completion receipt digests to `receipt_sha256` and holds `receipt_bytes`
// bytes; a sum that would wrap gives the caller's message.
Result<RestoreSource> copy_source(const ArchiveIdentity& archive, std::string_view receipt_sha256,
                                  std::uint64_t receipt_bytes, std::string_view count_overflow,
                                  std::string_view bytes_overflow);
// revision + "-" + the first 16 characters of the source receipt digest: the tail of a copy's names.
std::string copy_name_suffix(std::string_view expected_revision, std::string_view source_receipt_sha256);

// The source of a restore of `archive` whose backup completion receipt digests to `receipt_sha256` and holds
// `receipt_bytes` bytes; the two sums refuse to wrap.
Result<RestoreSource> restore_source(const ArchiveIdentity& archive, std::string_view receipt_sha256,
                                     std::uint64_t receipt_bytes);
// ".dovevid-autoninja-restore-" + revision + "-" + the first 16 characters of the source receipt digest.
std::string restore_target_name(std::string_view expected_revision, std::string_view source_receipt_sha256);
// ".dovevid-autoninja-restore-receipt-" + the same + ".json".
std::string restore_receipt_name(std::string_view expected_revision, std::string_view source_receipt_sha256);
ChromiumAutoninjaBackupRestoreIntent new_restore_intent(const RestoreSource& source, std::string_view confirmation);
// Everything but `completed_at` (now) copied from the intent.
ChromiumAutoninjaBackupRestoreCompletionReceipt new_restore_completion_receipt(const ChromiumAutoninjaBackupRestoreIntent& intent);

// "RESTORE-AUTONINJA-BACKUP:" revision ":" 16 hex digits over the archive, the source receipt digest and the
// real paths of both roots: another backup, or other roots, give another value.
Result<std::string> restore_confirmation_value(const std::filesystem::path& backup_root,
                                               const std::filesystem::path& restore_root, const RestoreSource& source);
// The form the command line accepts for a revision: the prefix, ":", the revision, ":", 16 upper-case hex digits.
bool is_restore_confirmation_form(std::string_view value, std::string_view expected_revision);

Result<std::string> serialize_record(const ChromiumAutoninjaBackupRestoreIntent& record);
Result<std::string> serialize_record(const ChromiumAutoninjaBackupRestoreCompletionReceipt& record);
Result<ChromiumAutoninjaBackupRestoreIntent> parse_backup_restore_intent(std::string_view bytes);
Result<ChromiumAutoninjaBackupRestoreCompletionReceipt> parse_backup_restore_completion_receipt(std::string_view bytes);

Result<ChromiumAutoninjaBackupRestoreIntent> read_backup_restore_intent(const std::filesystem::path& path);
Result<ChromiumAutoninjaBackupRestoreCompletionReceipt> read_backup_restore_completion_receipt(
    const std::filesystem::path& path);
Status write_backup_restore_intent(const std::filesystem::path& restore_root,
                                  const ChromiumAutoninjaBackupRestoreIntent& record);
// Under the intent's receipt name, staged as its receipt staging name.
Status write_backup_restore_completion_receipt(const std::filesystem::path& restore_root,
                                               const ChromiumAutoninjaBackupRestoreIntent& intent,
                                               const ChromiumAutoninjaBackupRestoreCompletionReceipt& record);
// The same into a restore root the caller holds open.
Status write_backup_restore_intent_at(int restore_root_fd, const ChromiumAutoninjaBackupRestoreIntent& record);
Status write_backup_restore_completion_receipt_at(int restore_root_fd, const ChromiumAutoninjaBackupRestoreIntent& intent,
                                                  const ChromiumAutoninjaBackupRestoreCompletionReceipt& record);

}  // namespace dovevid::chromium_build
