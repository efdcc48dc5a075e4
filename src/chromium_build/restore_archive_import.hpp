#pragma once
// The restore-archive import: a backup that the restore stage restored into a restore root is brought back into
// the workspace's archive root (the checkout's out/) as an ordinary local archive. The preflight proves the
// restore, the restored archive and the workspace and classifies the output root into a confirmation value;
// the execution (under the restore root's lock, then the autoninja lock: intent, a partial copy of the four
// archive members, one no-replace rename, the intent removed; a killed run's partial copy is moved aside as a
// failed tree and the copy made again). The restore root is only read.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/backup_records.hpp"
#include "chromium_build/held_root.hpp"
#include "chromium_build/restore_archive_import_records.hpp"

namespace dovevid::chromium_build {

inline constexpr std::uint64_t kImportFailedTreeLimit = 8;

struct RestoredArchiveSource {
  std::filesystem::path target;   // the restored backup folder
  std::set<std::string> listing;  // the restore root's names as they were read
};
// The restore root holds exactly the lock, this restore's target and receipt and at most 8 failed trees; the
// receipt still digests to the pin and the target still proves to be the pinned backup.
Result<RestoredArchiveSource> verify_restored_archive_source(const std::filesystem::path& restore_root,
                                                             const ChromiumAutoninjaRestoreArchiveImportIntent& intent);
// The same in the restore root the execution holds: the target is the folder held open as `target_fd`, still
// named by its name in the root, and its payload is read through that descriptor.
Result<RestoredArchiveSource> verify_restored_archive_source_at(const HeldRoot& restore_root, int target_fd,
                                                                const ChromiumAutoninjaRestoreArchiveImportIntent& intent);
// The backup intent, without names, that the restored backup (and so the archive made from it) was written under.
ChromiumAutoninjaBackupIntent backfill_payload_expectation(const ChromiumAutoninjaRestoreArchiveImportIntent& intent);
// A deterministic archive holding exactly the four members with the intent's digests and size.
Status verify_backfill_partial_tree(const std::filesystem::path& partial,
                                    const ChromiumAutoninjaRestoreArchiveImportIntent& intent);
// The same for the folder held open as `partial_fd` (at `partial`): its members are read through the descriptor.
Status verify_backfill_partial_tree_at(int partial_fd, const std::filesystem::path& partial,
                                       const ChromiumAutoninjaRestoreArchiveImportIntent& intent);
// `partial` (a name not yet taken) made a verified copy of the restored backup's four archive members; the
// backup's completion receipt is not copied. A failure leaves what was made for a later run to isolate.
Status create_backfill_partial_tree(const std::filesystem::path& source, const std::filesystem::path& partial,
                                    const ChromiumAutoninjaRestoreArchiveImportIntent& intent);
// The same from a restored folder held open, into the held output root.
Status create_backfill_partial_tree(int source_fd, const std::filesystem::path& source, const HeldRoot& output_root,
                                    const ChromiumAutoninjaRestoreArchiveImportIntent& intent);
// True when a partial tree was moved aside as a failed tree, false when there was none.
Result<bool> isolate_backfill_partial_tree(const std::filesystem::path& output_root, const std::filesystem::path& partial,
                                           const ChromiumAutoninjaRestoreArchiveImportIntent& intent);
// The same in the output root the execution holds, moved aside through its descriptor.
Result<bool> isolate_backfill_partial_tree(const HeldRoot& output_root, const std::filesystem::path& partial,
                                           const ChromiumAutoninjaRestoreArchiveImportIntent& intent);

struct BackfillOutputRootState {
  std::uint64_t failed_tree_count = 0;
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
};

Result<BackfillOutputRootState> inspect_backfill_output_root(const std::filesystem::path& output_root,
                                                             const ChromiumAutoninjaRestoreArchiveImportIntent& expected,
                                                             bool existing_target_reusable, bool capacity_ready,
                                                             bool target_slot_ready);

struct ChromiumAutoninjaRestoreArchiveImportPreflightReport {
  std::string app_version;
  std::string generated_at;
  ArchiveIdentity archive;
  std::string source_completion_receipt_sha256;
  std::string restore_completion_receipt_sha256;
  bool active_build_absent = false;
  bool active_finalization_absent = false;
  bool reset_tree_ready = false;
  std::uint64_t archive_count = 0;
  std::string workspace_file_system;
  bool same_source_volume = false;
  BackfillOutputRootState state;
  bool target_slot_ready = false;
  bool deterministic_target_absent = false;
  bool existing_target_reusable = false;
  std::uint64_t workspace_free_bytes = 0;
  std::uint64_t required_free_bytes = 0;
  bool capacity_ready = false;
  std::string confirmation;
  bool ready = false;
};

Result<ChromiumAutoninjaRestoreArchiveImportPreflightReport> preflight_restore_archive_import(
    const std::string& workspace, const std::string& checkout, const std::string& restore_root,
    const std::string& expected_revision, const std::string& expected_restore_completion_receipt_sha256);

ChromiumAutoninjaRestoreArchiveImportIntent backfill_intent_from_report(
    const ChromiumAutoninjaRestoreArchiveImportPreflightReport& report);

struct ChromiumAutoninjaRestoreArchiveImportExecutionReport {
  std::string app_version;
  std::string completed_at;
  ArchiveIdentity archive;
  std::string source_completion_receipt_sha256;
  std::string restore_completion_receipt_sha256;
  bool existing_intent_recovered = false;
  bool partial_tree_quarantined = false;
  bool existing_archive_reused = false;
  bool target_committed = false;
  std::uint64_t archive_count = 0;
};

ChromiumAutoninjaRestoreArchiveImportExecutionReport backfill_execution_report(
    const ChromiumAutoninjaRestoreArchiveImportIntent& intent, bool existing_intent_recovered,
    bool partial_tree_quarantined, bool existing_archive_reused, bool target_committed, std::uint64_t archive_count);

Result<ChromiumAutoninjaRestoreArchiveImportExecutionReport> import_restored_archive(
    const std::string& workspace, const std::string& checkout, const std::string& restore_root,
    const std::string& expected_revision, const std::string& expected_restore_completion_receipt_sha256,
    const std::string& confirmation);

Json to_json(const ChromiumAutoninjaRestoreArchiveImportPreflightReport& report);
Json to_json(const ChromiumAutoninjaRestoreArchiveImportExecutionReport& report);

}  // namespace dovevid::chromium_build
