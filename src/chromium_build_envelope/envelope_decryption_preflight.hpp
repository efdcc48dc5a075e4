#pragma once
// The decryption preflight: without writing anything, it decides whether one envelope may be decrypted into
// one target root with one password, and issues the confirmation value the decryption must be handed back.
// Also the confirmation value itself, the canonical key of a root, and the authorisation the decryption stage
// and audit run after repeating the preflight (the envelope bound to the report, re-checked and authenticated
// again).
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build_envelope/decryption_target.hpp"
#include "chromium_build_envelope/envelope_records.hpp"

namespace dovevid::chromium_build_envelope {

inline constexpr std::string_view kDecryptionPreflightPolicy =
    "chromium-autoninja-backup-transfer-decryption-preflight-v5-2026-08-30";

// The real path of the directory, byte for byte (Linux names are case-sensitive and "/" is the only
// separator), or "Chromium 转移解密预检无法绑定目录身份".
Result<std::string> canonical_root_key(const std::filesystem::path& root);

// P + max(P / 10, 256 MiB) for P payload bytes, or the disk-space overflow message.
Result<std::uint64_t> decryption_required_free_bytes(std::uint64_t payload_bytes);

// "DECRYPT-TRANSFERRED-AUTONINJA-BACKUP:" revision ":" 16 upper-case hex digits over the header's lineage and
// sizes, the measured receipt digest, the envelope's digest and size, the cipher suite, the space the
// decryption claims and the canonical keys of both roots.
Result<std::string> decryption_confirmation_value(const std::filesystem::path& envelope_root,
                                                  const std::filesystem::path& target_root,
                                                  const EnvelopeHeader& header,
                                                  const EnvelopeCompletionReceipt& receipt,
                                                  std::string_view envelope_receipt_sha256,
                                                  std::uint64_t required_free_bytes);

// The report's varying values; the constant flags are written by `to_json`.
struct ChromiumAutoninjaTransferDecryptionPreflightReport {
  std::string app_version;
  std::string generated_at;
  std::string source_app_version;
  std::string expected_revision;
  std::string input_tree_sha256;
  std::string output_tree_sha256;
  std::string build_receipt_sha256;
  std::string finalization_receipt_sha256;
  std::string source_completion_receipt_sha256;
  std::string transfer_completion_receipt_sha256;
  std::string envelope_completion_receipt_sha256;
  std::uint64_t envelope_payload_entry_count = 0;
  std::uint64_t envelope_payload_bytes = 0;
  std::uint64_t archive_entry_count = 0;
  std::uint64_t archive_bytes = 0;
  std::uint64_t transfer_entry_count = 0;
  std::uint64_t transfer_bytes = 0;
  std::string manifest_sha256;
  std::uint64_t manifest_bytes = 0;
  std::uint64_t encrypted_chunk_count = 0;
  std::uint64_t encrypted_bytes = 0;
  std::string envelope_sha256;
  std::string target_root_file_system;
  bool target_root_empty = false;
  DecryptionTargetState target_state;
  std::uint64_t target_root_free_bytes = 0;
  std::uint64_t required_free_bytes = 0;
  bool capacity_ready = false;
  std::string confirmation;
  bool ready = false;
  // Not part of the JSON: the decryption intent of this run, as derived and validated.
  DecryptionIntent intent;
};

// Only reads. The first failed check ends it with one message; a report means every check passed.
Result<ChromiumAutoninjaTransferDecryptionPreflightReport> preflight_transfer_decryption(
    const std::string& envelope_root, const std::string& target_root, const std::string& expected_revision,
    const std::string& expected_transfer_completion_receipt_sha256,
    const std::string& expected_envelope_completion_receipt_sha256, std::string_view password);

// The 51 keys in their order.
Json to_json(const ChromiumAutoninjaTransferDecryptionPreflightReport& report);

// Everything a decryption needs of an authenticated envelope, with the envelope root's listing and canonical
// key as captured when the authorisation began.
struct AuthenticatedEnvelope {
  EnvelopeCompletionReceipt receipt;
  std::string receipt_sha256;
  std::filesystem::path envelope_path;
  EnvelopeHeader header;
  std::string header_bytes;
  EnvelopeManifest manifest;
  std::set<std::string> envelope_root_listing;
  std::string envelope_root_key;
};

// Run after `preflight_transfer_decryption` with the same inputs (its report is `report`), under the caller's
// locks: binds the envelope to the report, re-checks the envelope root and file, authenticates the manifest
// again. Only reads.
Result<AuthenticatedEnvelope> authorize_envelope_for_decryption(
    const std::string& envelope_root, const std::string& expected_revision,
    const std::string& expected_transfer_completion_receipt_sha256,
    const std::string& expected_envelope_completion_receipt_sha256, std::string_view password,
    const ChromiumAutoninjaTransferDecryptionPreflightReport& report);

}  // namespace dovevid::chromium_build_envelope
