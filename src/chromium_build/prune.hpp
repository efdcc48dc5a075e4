/*
 * Carries one archive prune through three entry points that share the archive identity, the
 * expected revision and the digest of the backup's completion receipt. preflight_archive_prune
 * fills a report whose confirmation string the caller hands to prune_backed_up_archive along with
 * the same five inputs. That call returns evidence in memory, and once saved, its path and digest
 * become inputs of audit_archive_prune. Failures travel in Result or Status, so a report is only
 * seen when its operation got through.
 */
#pragma once
// The prune of a local archive whose external backup is verified: the preflight (a fresh prune, or the
// state an interrupted one left) that returns the confirmation value; the execution under the backup and
// autoninja locks (intent, one no-replace rename into a quarantine folder, the safe deletion, the intent
// removed), which a repeated run with the same arguments finishes; and the audit of its saved evidence.
#include <cstdint>
#include <set>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/backup.hpp"
#include "chromium_build/prune_records.hpp"

namespace dovevid::chromium_build {

// Mixes two kinds of flag. Those that start true, such as supported, the audit flags and the two
// lock flags, state something as soon as the struct exists, so a report may only be handed out
// once they hold or have been overwritten. Those that start false have to be set on purpose.
struct ChromiumAutoninjaArchivePrunePreflightReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  bool supported = true;
  ArchiveIdentity archive;
  std::string backup_completion_receipt_sha256;
  bool local_archive_audit_completed = true;
  bool external_backup_audit_completed = true;
  std::uint64_t local_archive_count = 0;
  // Starts at 1, like selected_backup_count, because one prune deals with one archive and its one
  // backup.
  std::uint64_t selected_archive_count = 1;
  std::uint64_t remaining_archive_count = 0;
  std::uint64_t external_backup_count = 0;
  std::uint64_t selected_backup_count = 1;
  bool external_backup_exact_match = false;
  bool source_checkout_ready = true;
  bool reset_tree_ready = false;
  bool backup_lock_acquired = true;
  bool archive_lock_acquired = true;
  bool active_backup_intent_absent = false;
  bool active_finalization_absent = false;
  bool active_import_absent = false;
  bool backup_root_outside_workspace = true;
  bool backup_root_stable = false;
  bool archive_root_stable = false;
  bool prune_state_recognized = true;
  bool active_prune_intent_present = false;
  bool active_prune_intent_revalidated = false;
  bool prune_intent_partial_present = false;
  bool target_archive_present = true;
  bool quarantine_tree_present = false;
  bool quarantine_tree_bounded = false;
  bool archive_already_deleted = false;
  bool recoverable_state_present = false;
  bool recovery_ready = false;
  std::uint64_t current_archive_count = 0;
  bool execution_performed = false;
  // Passed back by the operator as --confirmation. The command line checks its form against a
  // fixed prefix and the expected revision before the prune is called.
  std::string confirmation;
  // False does not make the preflight an error: the report is still published, and the exit
  // outcome changes only when the caller asked for readiness.
  bool ready = false;
  // No field declared here holds the workspace, checkout or backup root path. Adding one would
  // make this flag untrue.
  bool private_inputs_omitted = true;
};

// Has no ready flag: an audit that does not pass has to come back as an error instead of a report.
// The execution report's own version and completion time are kept beside app_version and
// generated_at, since the audit can run later and from another build.
struct ChromiumAutoninjaArchivePruneAuditReport {
  std::uint8_t format_version = 1;
  std::string app_version;
  std::string generated_at;
  std::string policy_revision;
  ArchiveIdentity archive;
  std::string backup_completion_receipt_sha256;
  std::string execution_report_sha256;
  std::string execution_report_app_version;
  std::string execution_report_completed_at;
  // Stored together with the expected count, so a reader of the report can compare the two
  // numbers.
  std::uint64_t remaining_archive_count = 0;
  std::uint64_t expected_remaining_archive_count = 0;
};

// The checks the preflight, the execution and the audit share.
Status validate_archive_prune_intent(const ChromiumAutoninjaArchivePruneIntent& intent, const std::string& workspace,
                                     const std::string& checkout, const std::string& backup_root,
                                     const std::string& expected_revision, const std::string& expected_backup_sha256,
                                     const std::string& confirmation);
// Returns a plain value and takes nothing but the prune intent, so it has no way to report a bad
// one; the intent has to be validated beforehand.
ChromiumAutoninjaBackupIntent prune_expected_backup_intent(const ChromiumAutoninjaArchivePruneIntent& intent);
// The backup root's listing, once no backup is being written and the intent's backup is whole and pinned.
Result<std::set<std::string>> revalidate_prune_external_backup(const std::string& backup_root,
                                                              const ChromiumAutoninjaArchivePruneIntent& intent);
Status check_prune_workspace_quiescent(const std::string& workspace, const std::string& checkout,
                                       const std::string& expected_revision);
// The backups of an audit that match the archive and the backup's receipt digest.
std::uint64_t count_archives_matching_pins(const ChromiumAutoninjaBackupAuditReport& audit, const ArchiveIdentity& archive,
                                           const std::string& backup_completion_receipt_sha256);
// Cannot refuse a report either, as it returns no Result. Readiness is for the caller to settle
// first.
ChromiumAutoninjaArchivePruneIntent new_archive_prune_intent(const ChromiumAutoninjaArchivePrunePreflightReport& report);

Result<ChromiumAutoninjaArchivePrunePreflightReport> preflight_archive_prune(const std::string& workspace,
                                                                              const std::string& checkout,
                                                                              const std::string& backup_root,
                                                                              const std::string& expected_revision,
                                                                              const std::string& expected_backup_sha256);
// Hands the evidence back without a path to save it to; writing it out is the caller's task.
Result<ChromiumAutoninjaArchivePruneExecutionEvidence> prune_backed_up_archive(const std::string& workspace,
                                                                                const std::string& checkout,
                                                                                const std::string& backup_root,
                                                                                const std::string& expected_revision,
                                                                                const std::string& expected_backup_sha256,
                                                                                const std::string& confirmation);
// The expected digest comes from the caller and not from the report file, so the file is not its
// own witness.
Result<ChromiumAutoninjaArchivePruneAuditReport> audit_archive_prune(const std::string& workspace,
                                                                      const std::string& checkout,
                                                                      const std::string& backup_root,
                                                                      const std::string& execution_report,
                                                                      const std::string& expected_revision,
                                                                      const std::string& expected_backup_sha256,
                                                                      const std::string& expected_report_sha256);

Json to_json(const ChromiumAutoninjaArchivePrunePreflightReport& report);
Json to_json(const ChromiumAutoninjaArchivePruneAuditReport& report);

}  // namespace dovevid::chromium_build
