#pragma once
// The restore of one verified external backup into a restore root outside the backup root: the preflight that
// selects the backup by its revision and completion receipt digest and classifies the restore root into a
// confirmation value, the execution (under the restore lock, then the backup lock: intent, a partial copy, one
// no-replace rename, the completion receipt, the intent removed; a killed run's partial copy is moved aside as
// a failed tree and the copy made again), and the audit of a finished restore root.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/held_root.hpp"
#include "chromium_build/restore_records.hpp"

namespace dovevid::chromium_build {

inline constexpr std::uint64_t kRestoreFailedTreeLimit = 8;
inline constexpr std::string_view kRestoreFailedPrefix = ".dovevid-autoninja-restore-failed-";

// The number of failed trees when every entry of the restore root is one the restore stage owns, each of the
// kind and size it must have.
Result<std::uint64_t> validate_restore_root_entries(const std::filesystem::path& restore_root,
                                                    const ChromiumAutoninjaBackupRestoreIntent& intent);

struct VerifiedRestoreReceipt {
  ChromiumAutoninjaBackupRestoreCompletionReceipt receipt;
  std::string sha256;
};
// The receipt under the intent's receipt name, its meaning checked against the intent, and its file digest.
Result<VerifiedRestoreReceipt> verify_restore_completion_receipt(const std::filesystem::path& restore_root,
                                                                 const ChromiumAutoninjaBackupRestoreIntent& intent);
// A finished and settled restore: no intent, staging file or partial left, the target verified, its receipt
// checked, the root unchanged between two listings.
Result<VerifiedRestoreReceipt> check_restore_completion_state(const std::filesystem::path& restore_root,
                                                              const ChromiumAutoninjaBackupRestoreIntent& intent);

struct RestoreRootState {
  std::uint64_t failed_tree_count = 0;
  bool restore_state_recognized = false;
  bool existing_lock_present = false;
  bool active_intent_present = false;
  bool active_intent_revalidated = false;
  bool intent_partial_present = false;
  bool partial_tree_present = false;
  bool target_present = false;
  bool completion_receipt_present = false;
  bool recoverable_state_present = false;
  bool recovery_ready = false;
  bool existing_completed_restore_reusable = false;
};

Result<RestoreRootState> inspect_restore_root_state(const std::filesystem::path& restore_root,
                                                    const std::set<std::string>& listing,
                                                    const ChromiumAutoninjaBackupRestoreIntent& intent,
                                                    bool capacity_ready);

struct ChromiumAutoninjaBackupRestorePreflightReport {
  std::string app_version;
  std::string generated_at;
  RestoreSource source;
  std::uint64_t total_backup_count = 0;
  std::string restore_root_file_system;
  bool same_source_volume = false;
  bool restore_root_empty = false;
  RestoreRootState state;
  bool deterministic_target_absent = false;
  std::uint64_t restore_root_free_bytes = 0;
  std::uint64_t required_free_bytes = 0;
  bool capacity_ready = false;
  std::string confirmation;
  bool ready = false;
};

Result<ChromiumAutoninjaBackupRestorePreflightReport> preflight_backup_restore(
    const std::string& backup_root, const std::string& restore_root, const std::string& expected_revision,
    const std::string& expected_completion_receipt_sha256);

ChromiumAutoninjaBackupRestoreIntent restore_intent_from_report(const ChromiumAutoninjaBackupRestorePreflightReport& report);

struct ChromiumAutoninjaBackupRestoreExecutionReport {
  std::string app_version;
  std::string completed_at;
  RestoreSource source;
  bool existing_intent_recovered = false;
  bool partial_tree_quarantined = false;
  bool existing_completed_restore_reused = false;
  bool target_committed = false;
  std::string restore_completion_receipt_sha256;
};

Result<ChromiumAutoninjaBackupRestoreExecutionReport> restore_autoninja_backup(
    const std::string& backup_root, const std::string& restore_root, const std::string& expected_revision,
    const std::string& expected_completion_receipt_sha256, const std::string& confirmation);

// True when a partial tree was moved aside as a failed tree, false when there was none.
Result<bool> quarantine_restore_partial_tree(const std::filesystem::path& restore_root,
                                             const std::filesystem::path& partial,
                                             const ChromiumAutoninjaBackupRestoreIntent& intent);
// The same in the restore root the execution holds, moved aside through its descriptor.
Result<bool> quarantine_restore_partial_tree(const HeldRoot& restore_root, const std::filesystem::path& partial,
                                             const ChromiumAutoninjaBackupRestoreIntent& intent);

ChromiumAutoninjaBackupRestoreExecutionReport restore_execution_report(
    const ChromiumAutoninjaBackupRestoreIntent& intent, const ChromiumAutoninjaBackupRestoreCompletionReceipt& receipt,
    const std::string& receipt_sha256, bool existing_intent_recovered, bool partial_tree_quarantined,
    bool existing_completed_restore_reused, bool target_committed);

struct ChromiumAutoninjaBackupRestoreAuditReport {
  std::string app_version;
  std::string generated_at;
  RestoreSource source;
  std::string restore_completion_receipt_sha256;
  std::string restore_root_file_system;
  std::uint64_t failed_tree_count = 0;
};

Result<ChromiumAutoninjaBackupRestoreAuditReport> audit_backup_restores(
    const std::string& restore_root, const std::string& expected_revision,
    const std::string& expected_restore_completion_receipt_sha256);

Json to_json(const ChromiumAutoninjaBackupRestorePreflightReport& report);
Json to_json(const ChromiumAutoninjaBackupRestoreExecutionReport& report);
Json to_json(const ChromiumAutoninjaBackupRestoreAuditReport& report);

}  // namespace dovevid::chromium_build
