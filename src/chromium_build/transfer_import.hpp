#pragma once
// The import of a finished transfer into a backup root, where it becomes a backup of the same form and name as
// one the backup stage writes: the intent it keeps in the backup root's single intent slot, the preflight that
// classifies the backup root into a confirmation value bound to both roots' listings, the execution under the
// backup lock and the transfer lock (intent, a partial copy, one no-replace rename, the intent removed; a killed
// run's partial copy is moved aside as a failed tree), and the audit of a finished import.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/transfer_records.hpp"

namespace dovevid::chromium_build {

inline constexpr std::string_view kTransferImportExecutionPolicy =
    "chromium-autoninja-backup-transfer-import-execution-v1-2026-08-29";
inline constexpr std::string_view kTransferImportConfirmationPrefix = "IMPORT-TRANSFERRED-AUTONINJA-BACKUP";

// Written as ".dovevid-autoninja-backup-intent.json", the backup stage's intent name: a backup root has one
// intent slot, and each stage's reader refuses the other's record.
struct ChromiumAutoninjaBackupTransferImportIntent {
  std::uint8_t format_version = 1;
  std::string policy_revision;
  RestoreSource source;  // the transfer counts in restore_entry_count and restore_bytes
  std::string transfer_completion_receipt_sha256;
  std::string confirmation;
  std::string source_name;
  std::string target_name;
  std::string partial_name;
  bool private_inputs_omitted = true;
  bool operator==(const ChromiumAutoninjaBackupTransferImportIntent&) const = default;
};
inline bool transfer_intent_18_eq(const ChromiumAutoninjaBackupTransferImportIntent& a,
                                  const ChromiumAutoninjaBackupTransferImportIntent& b) {
  return a == b;
}

ChromiumAutoninjaBackupTransferImportIntent new_transfer_import_intent(const RestoreSource& source,
                                                                       std::string_view transfer_receipt_sha256,
                                                                       std::string_view confirmation);
Result<std::string> serialize_record(const ChromiumAutoninjaBackupTransferImportIntent& record);
Result<ChromiumAutoninjaBackupTransferImportIntent> parse_backup_transfer_import_intent(std::string_view bytes);
Result<ChromiumAutoninjaBackupTransferImportIntent> read_backup_transfer_import_intent(const std::filesystem::path& path);
Status write_backup_transfer_import_intent(const std::filesystem::path& backup_root,
                                           const ChromiumAutoninjaBackupTransferImportIntent& record);
// The same relative to a backup root the caller holds.
Status write_backup_transfer_import_intent_at(int backup_root_fd, const ChromiumAutoninjaBackupTransferImportIntent& record);

// Both roots' listing digests: the transfer root's over every name, the backup root's without the import's
// own five names and the failed trees.
struct TransferImportListingDigests {
  std::string transfer_root;
  std::string backup_root;
};
TransferImportListingDigests transfer_import_listing_digests(const std::set<std::string>& transfer_listing,
                                                             const std::set<std::string>& backup_listing,
                                                             const ChromiumAutoninjaBackupTransferImportIntent& intent);
// "IMPORT-TRANSFERRED-AUTONINJA-BACKUP:" revision ":" 16 hex digits over the intent's pins and transfer counts,
// both listing digests and the real paths of the transfer root and the backup root.
Result<std::string> transfer_import_confirmation_value(const std::filesystem::path& transfer_root,
                                                       const std::filesystem::path& backup_root,
                                                       const ChromiumAutoninjaBackupTransferImportIntent& intent,
                                                       const TransferImportListingDigests& digests);

// The directory holds exactly the transferred backup, its own completion receipt with the pinned digest, and the
// transfer's size.
Status verify_transfer_import_payload(const std::filesystem::path& directory,
                                      const ChromiumAutoninjaBackupTransferImportIntent& intent);

struct TransferImportBackupRootCount {
  std::uint64_t backup_count = 0;  // the target included
  std::uint64_t failed_tree_count = 0;
};
Result<TransferImportBackupRootCount> enumerate_transfer_import_backup_root(
    const std::filesystem::path& backup_root, const ChromiumAutoninjaBackupTransferImportIntent& intent);

struct TransferImportBackupRootState {
  std::uint64_t failed_tree_count = 0;
  std::uint64_t backup_count = 0;
  bool import_state_recognized = false;
  bool active_intent_present = false;
  bool active_intent_revalidated = false;
  bool intent_partial_present = false;
  bool partial_tree_present = false;
  bool partial_tree_bounded = false;
  bool target_present = false;
  bool recoverable_state_present = false;
  bool recovery_ready = false;
  bool quarantine_capacity_ready = false;
  bool target_slot_ready = false;
  bool existing_target_reusable = false;
};
Result<TransferImportBackupRootState> inspect_transfer_import_state(
    const std::filesystem::path& backup_root, const std::set<std::string>& listing,
    const ChromiumAutoninjaBackupTransferImportIntent& intent, bool capacity_ready);

struct ChromiumAutoninjaTransferImportPreflightReport {
  std::string app_version;
  std::string generated_at;
  RestoreSource source;
  std::string transfer_completion_receipt_sha256;
  std::string backup_root_file_system;
  bool same_source_volume = false;
  TransferImportBackupRootState state;
  std::uint64_t backup_root_free_bytes = 0;
  std::uint64_t required_free_bytes = 0;
  bool capacity_ready = false;
  std::string confirmation;
  bool ready = false;
};
Result<ChromiumAutoninjaTransferImportPreflightReport> preflight_transfer_import(
    const std::string& transfer_root, const std::string& backup_root, const std::string& expected_revision,
    const std::string& expected_transfer_completion_receipt_sha256);
ChromiumAutoninjaBackupTransferImportIntent new_transfer_import_intent(
    const ChromiumAutoninjaTransferImportPreflightReport& report);

// The transferred backup copied into the new folder `partial` through the transfer's partial-tree routine.
Status copy_transferred_backup(const std::filesystem::path& source, const std::filesystem::path& partial,
                               const ChromiumAutoninjaBackupTransferImportIntent& intent);
// True when the partial tree was moved aside as a new failed tree, false when there was none.
Result<bool> isolate_transfer_import_partial_tree(const std::filesystem::path& backup_root,
                                                  const std::filesystem::path& partial,
                                                  const ChromiumAutoninjaBackupTransferImportIntent& intent);

struct ChromiumAutoninjaTransferImportExecutionReport {
  std::string app_version;
  std::string completed_at;
  RestoreSource source;
  std::string transfer_completion_receipt_sha256;
  bool existing_intent_recovered = false;
  bool partial_tree_quarantined = false;
  bool existing_completed_import_reused = false;
  bool target_committed = false;
  std::uint64_t target_backup_count = 0;
};
Result<ChromiumAutoninjaTransferImportExecutionReport> import_transferred_backup(
    const std::string& transfer_root, const std::string& backup_root, const std::string& expected_revision,
    const std::string& expected_transfer_completion_receipt_sha256, const std::string& confirmation);
ChromiumAutoninjaTransferImportExecutionReport new_transfer_import_execution_report(
    const ChromiumAutoninjaBackupTransferImportIntent& intent, bool existing_intent_recovered,
    bool partial_tree_quarantined, bool existing_completed_import_reused, bool target_committed,
    std::uint64_t target_backup_count);

struct ChromiumAutoninjaTransferImportAuditReport {
  std::string app_version;
  std::string generated_at;
  RestoreSource source;
  std::string transfer_completion_receipt_sha256;
  std::uint64_t target_backup_count = 0;
};
Result<ChromiumAutoninjaTransferImportAuditReport> audit_transfer_import(
    const std::string& transfer_root, const std::string& backup_root, const std::string& expected_revision,
    const std::string& expected_transfer_completion_receipt_sha256,
    const std::string& expected_source_completion_receipt_sha256);

Json to_json(const ChromiumAutoninjaTransferImportPreflightReport& report);
Json to_json(const ChromiumAutoninjaTransferImportExecutionReport& report);
Json to_json(const ChromiumAutoninjaTransferImportAuditReport& report);

}  // namespace dovevid::chromium_build
