#pragma once
// Sealing one completed transfer into its envelope root: under the envelope lock and then the transfer lock,
// the preflight again, an intent before anything else is written, the envelope streamed into a staging file
// and committed by a no-replace rename, its completion receipt, everything re-verified, the intent removed.
// A killed run is resumed by the next run with the same password; a finished one is reused and nothing is
// written.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "chromium_build/transfer_records.hpp"
#include "chromium_build/transfer_encryption.hpp"
#include "chromium_build_envelope/envelope_records.hpp"

namespace dovevid::chromium_build_envelope {

// The transfer stage's own record of the pinned transfer, rebuilt from its receipt after the transfer root
// was proved finished and unchanged; it locates the transfer tree and its receipt.
Result<chromium_build::ChromiumAutoninjaBackupTransferIntent> recheck_source_transfer(
    const std::filesystem::path& transfer_root, const chromium_build::ChromiumAutoninjaTransferEncryptionPreflightReport& preflight);

struct EncryptionOutcome {
  bool existing_intent_recovered = false;
  bool partial_envelope_quarantined = false;
  bool committed_envelope_quarantined = false;
  bool existing_completed_envelope_reused = false;
  bool envelope_committed = false;
};

struct ChromiumAutoninjaTransferEncryptionExecutionReport {
  std::string app_version;
  EnvelopeIntent intent;
  std::string completed_at;
  std::string envelope_sha256;
  std::string envelope_completion_receipt_sha256;
  EncryptionOutcome outcome;
};

ChromiumAutoninjaTransferEncryptionExecutionReport build_encryption_execution_report(
    const EnvelopeIntent& intent, const EnvelopeCompletionReceipt& receipt, std::string_view receipt_sha256,
    const EncryptionOutcome& outcome);

Result<ChromiumAutoninjaTransferEncryptionExecutionReport> encrypt_transfer_envelope(
    const std::string& transfer_root, const std::string& envelope_root, const std::string& expected_revision,
    const std::string& expected_transfer_completion_receipt_sha256, const std::string& confirmation,
    std::string_view password);
Result<ChromiumAutoninjaTransferEncryptionExecutionReport> start_transfer_envelope_encryption(
    const std::string& transfer_root, const std::string& envelope_root, const std::string& expected_revision,
    const std::string& expected_transfer_completion_receipt_sha256, const std::string& confirmation,
    std::string_view password);

Json to_json(const ChromiumAutoninjaTransferEncryptionExecutionReport& report);

}  // namespace dovevid::chromium_build_envelope
