#pragma once
// The transfer of one verified external backup into a transfer root outside the backup root, from which it is
// carried elsewhere, imported into another backup root or sealed: the preflight that selects the backup by its
// revision and completion receipt pins and classifies the transfer root into a confirmation value, the
// execution (under the transfer lock, then the backup lock: intent, a partial copy, one no-replace rename, the
// completion receipt, the intent removed; a killed run's partial copy is moved aside as a failed tree and the
// copy made again), the checks every stage that reads a finished transfer runs, and the audit.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/transfer_records.hpp"

namespace dovevid::chromium_build {

// At most 512 names, each valid UTF-8 of 1 to 1024 bytes without control characters, in byte order.
Result<std::set<std::string>> list_transfer_root_entries(const std::filesystem::path& transfer_root);

// The tree holds the backup's payload and its own completion receipt, with the pinned digest and the size the
// intent's transfer counts state.
Status verify_transfer_payload_source_receipt(const std::filesystem::path& directory,
                                              const ChromiumAutoninjaBackupTransferIntent& intent);

struct VerifiedTransferReceipt {
  ChromiumAutoninjaBackupTransferCompletionReceipt receipt;
  std::string sha256;
};
// The receipt under the intent's receipt name, its meaning checked against the intent, and its file digest.
Result<VerifiedTransferReceipt> check_transfer_completion_receipt(const std::filesystem::path& transfer_root,
                                                                  const ChromiumAutoninjaBackupTransferIntent& intent);
// Only the transfer's own names and at most 8 failed trees; the number of failed trees.
Result<std::uint64_t> scan_transfer_root_entries(const std::filesystem::path& transfer_root,
                                                 const ChromiumAutoninjaBackupTransferIntent& intent);
// True when the partial tree was moved aside as a new failed tree, false when there was none.
Result<bool> isolate_transfer_partial_tree(const std::filesystem::path& transfer_root,
                                           const std::filesystem::path& partial,
                                           const ChromiumAutoninjaBackupTransferIntent& intent);
// A finished and settled transfer: no intent, staging file or partial left, the target verified, its receipt
// checked, the root's names unchanged between two listings. Only reads (it takes no lock, so a stage that holds
// the transfer lock may call it).
Result<VerifiedTransferReceipt> check_transfer_completion_state(const std::filesystem::path& transfer_root,
                                                                const ChromiumAutoninjaBackupTransferIntent& intent);

// The partial folder (the intent's partial name, directly in the transfer root) made and filled with a verified
// copy of the backup folder `source`. A failure leaves what was made for a later run to isolate.
Status create_transfer_partial_tree(const std::filesystem::path& source, const std::filesystem::path& partial,
                                    const ChromiumAutoninjaBackupTransferIntent& intent);
class HeldRoot;
// The same from a backup folder held open into the held transfer root.
Status create_transfer_partial_tree(int source_fd, const std::filesystem::path& source, const HeldRoot& root,
                                    const ChromiumAutoninjaBackupTransferIntent& intent);

struct TransferRootState {
  std::uint64_t failed_tree_count = 0;
  bool transfer_state_recognized = false;
  bool active_intent_present = false;
  bool active_intent_revalidated = false;
  bool intent_partial_present = false;
  bool partial_tree_present = false;
  bool partial_tree_bounded = false;
  bool target_present = false;
  bool completion_receipt_present = false;
  bool completion_receipt_partial_present = false;
  bool recoverable_state_present = false;
  bool recovery_ready = false;
  bool quarantine_capacity_ready = false;
  bool existing_completed_transfer_reusable = false;
};

Result<TransferRootState> inspect_transfer_root_state(const std::filesystem::path& transfer_root,
                                                      const std::set<std::string>& listing,
                                                      const ChromiumAutoninjaBackupTransferIntent& intent,
                                                      bool capacity_ready);

struct ChromiumAutoninjaBackupTransferPreflightReport {
  std::string app_version;
  std::string generated_at;
  RestoreSource source;
  std::uint64_t total_backup_count = 0;
  std::string transfer_root_file_system;
  bool same_source_volume = false;
  bool transfer_root_empty = false;
  TransferRootState state;
  std::uint64_t transfer_root_free_bytes = 0;
  std::uint64_t required_free_bytes = 0;
  bool capacity_ready = false;
  std::string confirmation;
  bool ready = false;
};

Result<ChromiumAutoninjaBackupTransferPreflightReport> preflight_backup_transfer(
    const std::string& backup_root, const std::string& transfer_root, const std::string& expected_revision,
    const std::string& expected_completion_receipt_sha256);

ChromiumAutoninjaBackupTransferIntent expected_transfer_intent(const RestoreSource& source, std::string_view confirmation);
ChromiumAutoninjaBackupTransferIntent new_transfer_intent_from_preflight(
    const ChromiumAutoninjaBackupTransferPreflightReport& report);

struct ChromiumAutoninjaBackupTransferExecutionReport {
  std::string app_version;
  std::string completed_at;
  RestoreSource source;
  bool existing_intent_recovered = false;
  bool partial_tree_quarantined = false;
  bool existing_completed_transfer_reused = false;
  bool target_committed = false;
  std::string transfer_completion_receipt_sha256;
};

Result<ChromiumAutoninjaBackupTransferExecutionReport> transfer_autoninja_backup(
    const std::string& backup_root, const std::string& transfer_root, const std::string& expected_revision,
    const std::string& expected_completion_receipt_sha256, const std::string& confirmation);

ChromiumAutoninjaBackupTransferExecutionReport transfer_execution_report(
    const ChromiumAutoninjaBackupTransferIntent& intent, const ChromiumAutoninjaBackupTransferCompletionReceipt& receipt,
    const std::string& receipt_sha256, bool existing_intent_recovered, bool partial_tree_quarantined,
    bool existing_completed_transfer_reused, bool target_committed);

struct ChromiumAutoninjaBackupTransferAuditReport {
  std::string app_version;
  std::string generated_at;
  RestoreSource source;
  std::string transfer_completion_receipt_sha256;
  std::string transfer_root_file_system;
  std::uint64_t failed_tree_count = 0;
};

Result<ChromiumAutoninjaBackupTransferAuditReport> audit_backup_transfers(
    const std::string& transfer_root, const std::string& expected_revision,
    const std::string& expected_transfer_completion_receipt_sha256);

Json to_json(const ChromiumAutoninjaBackupTransferPreflightReport& report);
Json to_json(const ChromiumAutoninjaBackupTransferExecutionReport& report);
Json to_json(const ChromiumAutoninjaBackupTransferAuditReport& report);

}  // namespace dovevid::chromium_build
