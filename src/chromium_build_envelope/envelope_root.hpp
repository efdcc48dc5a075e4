#pragma once
// An envelope root: the names of its files, the closed-world check of what it holds (the plan's names and at
// most two failed items), moving an interrupted envelope aside, its lock, the planning of a new encryption
// intent and the re-verification of a finished envelope against its intent.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build_envelope/envelope_manifest.hpp"
#include "chromium_build_envelope/envelope_records.hpp"

namespace dovevid::chromium_build_envelope {

inline constexpr std::string_view kEnvelopeLockName = ".dovevid-autoninja-transfer-envelope.lock";
inline constexpr std::string_view kEnvelopeFailedPrefix = ".dovevid-autoninja-transfer-envelope-failed-";
inline constexpr std::string_view kEncryptConfirmationPrefix = "ENCRYPT-TRANSFERRED-AUTONINJA-BACKUP";

std::string envelope_file_name(std::string_view revision, std::string_view transfer_receipt_sha256);
std::string envelope_receipt_name(std::string_view revision, std::string_view transfer_receipt_sha256);
// The plan an envelope root is judged by before any intent exists: the four names derived from the pins.
EnvelopeIntent envelope_plan_names(std::string_view revision, std::string_view transfer_receipt_sha256);

// "Chromium 转移封装持久意图语义无效" on any failure.
Status validate_envelope_intent(const EnvelopeIntent& intent);
// The number of failed items (0 to 2), or the first fault.
Result<std::uint64_t> check_envelope_root_entries(const std::filesystem::path& envelope_root, const EnvelopeIntent& plan);
// True when the file at `path` was moved aside under a fresh failed-item name, false when nothing was there.
Result<bool> quarantine_interrupted_envelope(const std::filesystem::path& envelope_root, const std::filesystem::path& path,
                                             const EnvelopeIntent& intent);

// The encryption's own lock: created when absent, held without sharing.
Result<chromium_build::StageLock> acquire_envelope_lock(const std::filesystem::path& envelope_root);

// What the encryption preflight authorised, as the planning needs it.
struct EnvelopeAuthorisation {
  EnvelopeSourcePins pins;
  std::uint64_t envelope_payload_entry_count = 0;
  std::uint64_t envelope_payload_bytes = 0;
  std::uint64_t manifest_bytes_upper_bound = 0;
  std::uint64_t plaintext_bytes_upper_bound = 0;
  std::uint64_t encrypted_bytes_upper_bound = 0;
  std::string confirmation;
};

Result<EnvelopeIntent> plan_envelope_intent(const EnvelopeAuthorisation& authorisation,
                                            const EnvelopeManifestBuild& manifest, std::string_view created_at,
                                            std::string_view salt_hex, std::string_view nonce_prefix_hex,
                                            std::string_view password);

// The intent a finished envelope implies when its own intent is gone: the receipt's values, the header's
// creation time, salt and nonce prefix, the names of `names`. It carries no key verifier (a placeholder of
// the right form stands there): whoever binds it proves the password by opening the manifest instead.
EnvelopeIntent implied_envelope_intent(const EnvelopeIntent& names, const EnvelopeCompletionReceipt& receipt,
                                       const EnvelopeHeader& header);

struct VerifiedEnvelopeCompletion {
  EnvelopeCompletionReceipt receipt;
  std::string receipt_sha256;
};
Result<VerifiedEnvelopeCompletion> verify_envelope_completion(const std::filesystem::path& envelope_root,
                                                              const EnvelopeIntent& intent);

}  // namespace dovevid::chromium_build_envelope

namespace dovevid::chromium_build_envelope {

inline constexpr std::string_view kDecryptConfirmationPrefix = "DECRYPT-TRANSFERRED-AUTONINJA-BACKUP";
inline constexpr std::string_view kBackupReceiptManifestPath = "backup/backup-completion-receipt.json";

// Entries whose path is longer than 6 bytes and begins with "backup/".
std::uint64_t count_backup_entries(const std::vector<EnvelopeManifestEntry>& entries);
// The decryption intent of an authenticated header and manifest, the envelope's completion receipt, the
// receipt file's measured digest and the confirmation value the run was given.
Result<DecryptionIntent> derive_decryption_intent(const EnvelopeHeader& header, const EnvelopeManifest& manifest,
                                                  const EnvelopeCompletionReceipt& receipt,
                                                  std::string_view envelope_receipt_sha256,
                                                  std::string_view confirmation);
Status validate_decryption_intent(const DecryptionIntent& intent);

}  // namespace dovevid::chromium_build_envelope
