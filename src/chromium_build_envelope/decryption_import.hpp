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

}  // namespace dovevid::chromium_build_envelope
