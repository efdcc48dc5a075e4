#pragma once
// The backup of one local archive to an external backup root: the preflight that freezes the archive and
// classifies the root into a confirmation value, the execution (under the root's lock: intent, a .partial copy
// verified twice, its completion receipt, one no-replace rename, the intent removed; a killed run's partial
// copy is isolated as a failed tree and the copy made again), and the audit of a whole backup root.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/backup_records.hpp"
#include "chromium_build/held_root.hpp"

namespace dovevid::chromium_build {

inline constexpr std::uint64_t kBackupLimit = 64;
inline constexpr std::uint64_t kBackupFailedTreeLimit = 8;
inline constexpr std::string_view kBackupLockName = ".dovevid-autoninja-backup.lock";
inline constexpr std::string_view kBackupFailedPrefix = ".dovevid-autoninja-backup-failed-";

struct BackupRootState {
  std::uint64_t failed_tree_count = 0;
  std::uint64_t target_backup_count = 0;
  bool backup_state_recognized = false;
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
  bool existing_completed_backup_reusable = false;
};

Result<BackupRootState> inspect_backup_root_state(const std::filesystem::path& backup_root,
                                                  const std::set<std::string>& listing,
                                                  const ChromiumAutoninjaBackupIntent& intent, bool capacity_ready);

Result<std::string> backup_confirmation_value(const std::filesystem::path& backup_root, const ArchiveIdentity& archive,
                                              const std::string& root_state_digest);

struct ChromiumAutoninjaBackupPreflightReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = true;
  ArchiveIdentity archive;  // expectedRevision, the four digests, and the frozen size
  bool source_audit_completed = true;
  std::uint64_t total_archive_count = 0;
  std::uint64_t selected_archive_count = 1;
  bool backup_root_valid = true;
  bool backup_root_outside_workspace = true;
  std::string backup_root_file_system;
  bool same_source_volume = false;
  BackupRootState state;
  bool backup_root_stable = true;
  std::uint64_t backup_root_free_bytes = 0;
  std::uint64_t required_free_bytes = 0;
  bool capacity_ready = false;
  std::string confirmation;
  bool ready = false;
  bool private_inputs_omitted = true;
};

Result<ChromiumAutoninjaBackupPreflightReport> preflight_autoninja_backup(const std::string& workspace,
                                                                          const std::string& checkout,
                                                                          const std::string& backup_root,
                                                                          const std::string& expected_revision,
                                                                          const std::string& expected_finalization_receipt_sha256);

struct ChromiumAutoninjaBackupExecutionReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string completed_at;
  std::string policy_revision;
  bool supported = true;
  ArchiveIdentity archive;
  bool source_revalidated = true;
  bool backup_revalidated = true;
  bool existing_intent_recovered = false;
  bool partial_tree_quarantined = false;
  bool existing_completed_backup_reused = false;
  bool target_committed = false;
  std::string completion_receipt_sha256;
  bool source_archive_retained = true;
  bool private_inputs_omitted = true;
};

// The intent a backup execution writes for the archive its preflight froze.
ChromiumAutoninjaBackupIntent backup_intent_from_preflight(const ChromiumAutoninjaBackupPreflightReport& report);

Result<ChromiumAutoninjaBackupExecutionReport> run_autoninja_backup(const std::string& workspace,
                                                                    const std::string& checkout,
                                                                    const std::string& backup_root,
                                                                    const std::string& expected_revision,
                                                                    const std::string& expected_finalization_receipt_sha256,
                                                                    const std::string& confirmation);

// True when a partial tree was moved aside as a failed tree.
Result<bool> isolate_backup_partial_tree(const std::filesystem::path& backup_root, const std::filesystem::path& partial,
                                         const ChromiumAutoninjaBackupIntent& intent);
// The same in the root the execution holds: the failed trees are counted and the partial moved aside through
// its descriptor, never through a fresh open of the path.
Result<bool> isolate_backup_partial_tree(const HeldRoot& backup_root, const std::filesystem::path& partial,
                                         const ChromiumAutoninjaBackupIntent& intent);

struct ChromiumAutoninjaBackupAuditEntry {
  ArchiveIdentity archive;
  std::string completion_receipt_sha256;
  std::string completed_at;
  bool completed = true;
};

struct ChromiumAutoninjaBackupAuditReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = true;
  bool backup_root_valid = true;
  std::string backup_root_file_system;
  bool writer_lock_acquired = true;
  bool active_intent_absent = true;
  std::uint64_t backup_count = 0;
  std::uint64_t maximum_backup_count = kBackupLimit;
  std::uint64_t failed_tree_count = 0;
  std::uint64_t maximum_failed_tree_count = kBackupFailedTreeLimit;
  std::uint64_t ignored_root_entry_count = 0;
  std::uint64_t total_archive_entry_count = 0;
  std::uint64_t total_archive_bytes = 0;
  bool all_backup_trees_verified = true;
  std::vector<ChromiumAutoninjaBackupAuditEntry> backups;
  bool completed = true;
  bool private_inputs_omitted = true;
};

Result<ChromiumAutoninjaBackupAuditReport> audit_external_backups(const std::string& backup_root);

Json to_json(const ChromiumAutoninjaBackupPreflightReport& report);
Json to_json(const ChromiumAutoninjaBackupExecutionReport& report);
Json to_json(const ChromiumAutoninjaBackupAuditReport& report);

}  // namespace dovevid::chromium_build
