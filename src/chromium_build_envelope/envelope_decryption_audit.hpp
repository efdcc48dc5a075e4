#pragma once
// The audit of a decrypted target root: read-only, under the target root's transfer lock and the envelope
// root's lock (both taken without creating them), it proves that the target root holds the finished
// decryption of the pinned envelope and nothing unfinished: the target tree and the transfer receipt exactly
// as the envelope's manifest, authenticated again with the password, describes them, the transfer passing
// the transfer checks of the build pipeline, and the envelope unchanged.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build_envelope/decryption_target.hpp"
#include "chromium_build_envelope/envelope_records.hpp"

namespace dovevid::chromium_build_envelope {

inline constexpr std::string_view kDecryptionAuditPolicy = "chromium-autoninja-backup-transfer-decryption-audit-v4-2026-08-30";

// Every manifest entry, in manifest order, against what stands in the target directory (`backup/...`) or at
// the receipt path: directories as directories reached without links, files by size and digest. One way only:
// what the target holds beyond the manifest is left to the transfer checks, which count the tree.
Status audit_decrypted_tree_against_manifest(const std::vector<EnvelopeManifestEntry>& entries,
                                             const std::filesystem::path& target_directory,
                                             const std::filesystem::path& receipt_path);

struct ChromiumAutoninjaTransferDecryptionAuditReport {
  std::string app_version;
  std::string generated_at;
  DecryptionIntent intent;
  bool supported = true;
  bool password_verified = true;
  bool manifest_authenticated = true;
  bool manifest_target_pair_verified = true;
  bool target_transfer_revalidated = true;
  bool source_envelope_revalidated = true;
  bool target_writer_lock_acquired = true;
  bool source_writer_lock_acquired = true;
  bool active_intent_absent = true;
  bool active_partial_absent = true;
  std::uint64_t failed_tree_count = 0;
  std::string target_root_file_system;
  bool target_root_stable = true;
  bool source_envelope_stable = true;
  bool completed = true;
  bool private_inputs_omitted = true;
};

Result<ChromiumAutoninjaTransferDecryptionAuditReport> audit_transfer_decryption(
    const std::string& envelope_root, const std::string& target_root, const std::string& expected_revision,
    const std::string& expected_transfer_completion_receipt_sha256,
    const std::string& expected_envelope_completion_receipt_sha256, std::string_view password);

Json to_json(const ChromiumAutoninjaTransferDecryptionAuditReport& report);
// The fourteen flags that must all be true before the report may be published.
bool decryption_audit_gate_passed(const Json& report);

}  // namespace dovevid::chromium_build_envelope
