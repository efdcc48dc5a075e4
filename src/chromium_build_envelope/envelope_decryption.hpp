#pragma once
// Decrypting one envelope into a target root laid out as a transfer root: after the decryption preflight, the
// operator's confirmation and both locks (target root first), the envelope is authenticated again, the
// decryption intent is made durable before anything else is written, the stream is materialised into a
// partial tree and a receipt staging file, and both are committed by no-replace renames and re-verified as a
// finished transfer. The envelope is never changed. A killed run is finished or restarted by the next run with
// the same confirmation; a finished one is reused and nothing is written.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build_envelope/envelope_records.hpp"

namespace dovevid::chromium_build_envelope {

struct AuthenticatedEnvelope;

struct DecryptionOutcome {
  bool existing_intent_recovered = false;
  bool partial_tree_quarantined = false;
  bool existing_completed_transfer_reused = false;
  bool target_committed = false;
  bool transfer_receipt_committed = false;
  bool operator==(const DecryptionOutcome&) const = default;
};

struct ChromiumAutoninjaTransferDecryptionExecutionReport {
  std::string app_version;
  std::string completed_at;
  DecryptionIntent intent;
  DecryptionOutcome outcome;
};

// All 28 fields equal.
bool decryption_intent_eq(const DecryptionIntent& a, const DecryptionIntent& b);

ChromiumAutoninjaTransferDecryptionExecutionReport build_decryption_execution_report(const DecryptionIntent& intent,
                                                                                     std::string_view completed_at,
                                                                                     const DecryptionOutcome& outcome);

// Below the authorisation: with both locks held, the envelope authenticated under them and the expected intent
// derived and valid, brings the target root to the finished transfer (or stops at a state it cannot place).
// `required_free_bytes` is demanded only when nothing is committed yet.
Result<DecryptionOutcome> converge_decryption_target(const std::filesystem::path& target_root,
                                                     const std::filesystem::path& envelope_root,
                                                     const AuthenticatedEnvelope& envelope,
                                                     const DecryptionIntent& expected,
                                                     std::uint64_t required_free_bytes, std::string_view password);

Result<ChromiumAutoninjaTransferDecryptionExecutionReport> run_transfer_decryption(
    const std::string& envelope_root, const std::string& target_root, const std::string& expected_revision,
    const std::string& expected_transfer_completion_receipt_sha256,
    const std::string& expected_envelope_completion_receipt_sha256, const std::string& confirmation,
    std::string_view password);

// The envelope's identity as the decryption intent carries it (revision, the chain's digests, payload, manifest
// and ciphertext figures), in the key order the execution and audit reports share.
void put_decrypted_envelope_identity(Json& o, const DecryptionIntent& intent);

Json to_json(const ChromiumAutoninjaTransferDecryptionExecutionReport& report);

}  // namespace dovevid::chromium_build_envelope
