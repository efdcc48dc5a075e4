#pragma once
// The read-only preflight before a completed transfer is sealed into one password-encrypted envelope: it proves
// the transfer root holds exactly the pinned, completed and audited transfer, plans the envelope's sizes with
// hard upper bounds, checks the envelope root (a safe local directory outside the transfer root), reports
// whether it is empty, free of an earlier envelope and large enough, and issues the confirmation value the
// encryption must be given. The password plays no part here.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/restore_records.hpp"

namespace dovevid::chromium_build {

inline constexpr std::string_view kEncryptionPreflightPolicy =
    "chromium-autoninja-backup-transfer-encryption-preflight-v1-2026-08-29";
inline constexpr std::string_view kEncryptionConfirmationPrefix = "ENCRYPT-TRANSFERRED-AUTONINJA-BACKUP";

// "dovevid-chromium-transfer-" revision "-" the first 16 characters of the transfer receipt digest ".qvchromium".
std::string transfer_envelope_file_name(std::string_view revision, std::string_view transfer_receipt_sha256);

// The names directly inside an envelope root: a real directory reached without links, at most 512 names, each
// valid UTF-8 of 1 to 1024 bytes without control characters, in byte order.
Result<std::set<std::string>> list_envelope_root_entries(const std::filesystem::path& envelope_root);

struct EnvelopePlan {
  std::uint64_t payload_entry_count = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t manifest_bytes_upper_bound = 0;
  std::uint64_t plaintext_bytes_upper_bound = 0;
  std::uint64_t encrypted_bytes_upper_bound = 0;
};
// The sizes of an envelope of a transfer with these counts and a receipt file of `receipt_bytes`, every step
// checked for overflow.
Result<EnvelopePlan> plan_envelope_sizes(std::uint64_t transfer_entry_count, std::uint64_t transfer_bytes,
                                         std::uint64_t receipt_bytes);

struct ChromiumAutoninjaTransferEncryptionPreflightReport {
  std::string app_version;
  std::string generated_at;
  RestoreSource source;  // restore counts hold the transfer counts
  std::string transfer_completion_receipt_sha256;
  EnvelopePlan plan;
  std::string envelope_root_file_system;
  bool same_source_volume = false;
  bool envelope_root_empty = false;
  bool deterministic_target_absent = false;
  std::uint64_t envelope_root_free_bytes = 0;
  std::uint64_t required_free_bytes = 0;
  bool capacity_ready = false;
  std::string confirmation;
  bool ready = false;
};

Result<std::string> encryption_confirmation_value(const std::filesystem::path& transfer_root,
                                                  const std::filesystem::path& envelope_root, const RestoreSource& source,
                                                  std::string_view transfer_receipt_sha256, const EnvelopePlan& plan);

Result<ChromiumAutoninjaTransferEncryptionPreflightReport> preflight_transfer_encryption(
    const std::string& transfer_root, const std::string& envelope_root, const std::string& expected_revision,
    const std::string& expected_transfer_completion_receipt_sha256);

Json to_json(const ChromiumAutoninjaTransferEncryptionPreflightReport& report);

}  // namespace dovevid::chromium_build
