#pragma once
// The audit of a finished envelope root: read-only, under the envelope lock taken without creating it, it
// proves that exactly one completed envelope of the pinned transfer stands there with its receipt, that the
// receipt is the pinned one and that header, receipt and file agree.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/stage_locks.hpp"

namespace dovevid::chromium_build_envelope {

inline constexpr std::string_view kEncryptionAuditPolicy = "chromium-autoninja-backup-transfer-encryption-audit-v2-2026-08-30";

Result<chromium_build::StageLock> probe_envelope_lock_idle(const std::filesystem::path& envelope_root);

struct ChromiumAutoninjaTransferEncryptionAuditReport {
  std::string app_version;
  std::string generated_at;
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
  std::string manifest_sha256;
  std::uint64_t manifest_bytes = 0;
  std::uint64_t plaintext_bytes = 0;
  std::uint64_t encrypted_chunk_count = 0;
  std::uint64_t encrypted_bytes = 0;
  std::string envelope_sha256;
  std::string envelope_root_file_system;
  std::uint64_t failed_envelope_count = 0;
};

Result<ChromiumAutoninjaTransferEncryptionAuditReport> audit_transfer_encryption(
    const std::string& envelope_root, const std::string& expected_revision,
    const std::string& expected_transfer_completion_receipt_sha256,
    const std::string& expected_envelope_completion_receipt_sha256);

Json to_json(const ChromiumAutoninjaTransferEncryptionAuditReport& report);

}  // namespace dovevid::chromium_build_envelope
