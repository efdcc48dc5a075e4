#pragma once
// Decrypting an envelope into a transfer root and importing the decrypted transfer into a backup root as one
// authorised chain. Both halves are the existing stages (the envelope decryption and the transfer import), each
// crash-safe on its own; this layer only checks the two together, binds them under one confirmation value and
// sequences them, re-checking that value between the stages. It writes no file of its own.
//
// It lives beside the envelope stages rather than in the build pipeline's module because it drives the
// decryption, which itself depends on that module.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/restore_records.hpp"
#include "chromium_build/transfer_import.hpp"

namespace dovevid::chromium_build_envelope {

inline constexpr std::string_view kDecryptionImportConfirmationPrefix = "DECRYPT-AND-IMPORT-TRANSFERRED-AUTONINJA-BACKUP";
inline constexpr std::uint64_t kDecryptionImportMaximumBackupCount = 64;

// What the decryption preflight established about the envelope and the transfer it carries; the rest of the
// chain is judged against it.
struct DecryptionImportIdentity {
  std::string source_app_version;
  chromium_build::RestoreSource source;  // restore counts hold the transfer counts
  std::string transfer_completion_receipt_sha256;
  std::string envelope_completion_receipt_sha256;
  std::string manifest_sha256;
  std::string decryption_confirmation;  // the decryption stage's own value
  bool operator==(const DecryptionImportIdentity&) const = default;
};

// The transfer import that the chain's second half will run: its names and pins, no confirmation.
chromium_build::ChromiumAutoninjaBackupTransferImportIntent expected_import_intent(const DecryptionImportIdentity& identity);

// The backup root's listing digest, leaving out the import's own names (lock, intent and its staging file,
// target, partial tree) and failed trees, which the stages themselves create and remove.
std::string decryption_import_backup_listing_digest(const std::set<std::string>& backup_listing,
                                                    const DecryptionImportIdentity& identity);

// "DECRYPT-AND-IMPORT-TRANSFERRED-AUTONINJA-BACKUP:" revision ":" 16 hex digits over the pins, the three receipt
// digests, the counts, the manifest digest, the decryption's own confirmation value, the backup root's listing
// digest and the real paths of the envelope, transfer and backup roots.
Result<std::string> decryption_import_confirmation_value(const std::filesystem::path& envelope_root,
                                                         const std::filesystem::path& transfer_root,
                                                         const std::filesystem::path& backup_root,
                                                         const DecryptionImportIdentity& identity,
                                                         std::string_view backup_listing_digest);

struct ChromiumAutoninjaTransferDecryptionPreflightReport;
struct DecryptionIntent;

// The identity a decryption preflight report carries, its own confirmation value included; and the identity a
// decryption intent records (without a confirmation of the chain).
DecryptionImportIdentity decryption_import_identity(const ChromiumAutoninjaTransferDecryptionPreflightReport& report);
DecryptionImportIdentity decryption_import_identity(const DecryptionIntent& intent);

// Both halves of the chain agree on the pins, the counts and the transfer receipt digest.
bool same_transfer_identity(const DecryptionImportIdentity& identity, const chromium_build::RestoreSource& source,
                            std::string_view transfer_receipt_sha256);

// The members every decryption-import report opens with: format, producer, time, policy, support, then the
// identity of the envelope and the transfer it carries.
Json decryption_import_report_head(std::string_view app_version, const char* time_key, std::string_view time,
                                   std::string_view policy, const DecryptionImportIdentity& identity);

struct ChromiumAutoninjaDecryptionImportPreflightReport {
  std::string app_version;
  std::string generated_at;
  DecryptionImportIdentity identity;  // its decryption confirmation is handed to the decryption, never printed
  bool envelope_authenticated = false;
  bool decryption_ready = false;
  bool decryption_recovery_ready = false;
  bool existing_completed_transfer_reusable = false;
  std::string backup_root_file_system;
  bool same_transfer_volume = false;
  std::uint64_t target_backup_count = 0;
  std::uint64_t remaining_backup_capacity = 0;
  bool deterministic_target_absent = false;
  bool existing_target_reusable = false;
  std::uint64_t backup_root_free_bytes = 0;
  std::uint64_t required_free_bytes = 0;
  bool capacity_ready = false;
  std::string confirmation;
  bool ready = false;
};

// Only reads, in all three roots. Before the decryption the import side is judged from the backup root alone;
// once the transfer root holds the completed decryption, by the transfer import preflight itself.
Result<ChromiumAutoninjaDecryptionImportPreflightReport> preflight_decryption_import(
    const std::string& envelope_root, const std::string& transfer_root, const std::string& backup_root,
    const std::string& expected_revision, const std::string& expected_transfer_completion_receipt_sha256,
    const std::string& expected_envelope_completion_receipt_sha256, std::string_view password);

struct DecryptionImportRequest {
  std::string envelope_root;
  std::string transfer_root;
  std::string backup_root;
  std::string expected_revision;
  std::string expected_transfer_completion_receipt_sha256;
  std::string expected_envelope_completion_receipt_sha256;
  std::string confirmation;
  std::string_view password;
};

struct ChromiumAutoninjaDecryptionImportAuditReport {
  std::string app_version;
  std::string generated_at;
  DecryptionImportIdentity identity;
  bool encrypted_envelope_authenticated = false;
  bool decrypted_transfer_audit_completed = false;
  bool imported_backup_audit_completed = false;
  bool decrypted_transfer_retained = false;
  bool imported_backup_revalidated = false;
  bool active_decryption_intent_absent = false;
  bool active_import_intent_absent = false;
  bool source_roots_stable = false;
  bool backup_root_stable = false;
};

struct ChromiumAutoninjaDecryptionImportExecutionReport {
  std::string app_version;
  std::string completed_at;
  DecryptionImportIdentity identity;  // from the closing audit
  bool decryption_existing_intent_recovered = false;
  bool decryption_partial_tree_quarantined = false;
  bool existing_completed_transfer_reused = false;
  bool import_existing_intent_recovered = false;
  bool import_partial_tree_quarantined = false;
  bool existing_completed_import_reused = false;
  bool target_backup_committed = false;
  std::uint64_t target_backup_count = 0;
  bool source_envelope_retained = false;
  bool decrypted_transfer_retained = false;
  bool imported_backup_revalidated = false;
};

// The decryption, the transfer import and the closing audit, each stage's own files and recovery doing the
// work; a run stopped anywhere is finished by the same request.
Result<ChromiumAutoninjaDecryptionImportExecutionReport> import_decrypted_transfer(const DecryptionImportRequest& request);

// Read-only: the decryption audit of envelope and transfer root and the transfer import audit of transfer and
// backup root, agreeing on one identity.
Result<ChromiumAutoninjaDecryptionImportAuditReport> audit_decryption_import(
    const std::string& envelope_root, const std::string& transfer_root, const std::string& backup_root,
    const std::string& expected_revision, const std::string& expected_transfer_completion_receipt_sha256,
    const std::string& expected_envelope_completion_receipt_sha256, std::string_view password);

Json to_json(const ChromiumAutoninjaDecryptionImportPreflightReport& report);
Json to_json(const ChromiumAutoninjaDecryptionImportExecutionReport& report);
Json to_json(const ChromiumAutoninjaDecryptionImportAuditReport& report);

}  // namespace dovevid::chromium_build_envelope
