/*
 * Declares the command-line side of six envelope operations: preflight, execution and audit of an
 * encryption, and the same three for a decryption. A parser turns cli::Arguments into an option
 * struct or an error, while a runner takes the same arguments and yields a cli::RunOutcome or an
 * error. kSwitches ties a switch text to its runner and to a failure text. Five parsers serve the
 * six runners, because the decryption preflight and the decryption audit share one struct.
 */
#pragma once
// The transfer envelope switches: their option readers, and the runners of the stages built so far.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli.hpp"

namespace dovevid::chromium_build_envelope {

// Pins one digest, that of the transfer's completion receipt. The envelope receipt digest appears
// only in the audit and decryption structs, which start from an existing envelope.
struct ChromiumAutoninjaTransferEncryptionPreflightOptions {
  std::string transfer_root;
  std::string envelope_root;
  std::string expected_revision;
  std::string expected_transfer_completion_receipt_sha256;
  std::optional<std::filesystem::path> output;
  bool require_ready = false;
};

struct ChromiumAutoninjaTransferEncryptionOptions {
  std::string transfer_root;
  std::string envelope_root;
  std::string expected_revision;
  std::string expected_transfer_completion_receipt_sha256;
  std::string confirmation;
  std::optional<std::filesystem::path> output;
};

struct ChromiumAutoninjaTransferEncryptionAuditOptions {
  std::string envelope_root;
  std::string expected_revision;
  std::string expected_transfer_completion_receipt_sha256;
  std::string expected_envelope_completion_receipt_sha256;
  std::optional<std::filesystem::path> output;
};

// The first six members stand in the same order as the string parameters of
// run_transfer_decryption. They share one type, so swapping two of them in a call still compiles.
// The password has no field here; that function takes it separately.
struct ChromiumAutoninjaTransferDecryptionOptions {
  std::string envelope_root;
  std::string restore_root;
  std::string expected_revision;
  std::string expected_transfer_completion_receipt_sha256;
  std::string expected_envelope_completion_receipt_sha256;
  // Must equal the value the decryption preflight computes, and again the one recomputed once both
  // locks are held, so a confirmation given for another envelope or target is refused.
  std::string confirmation;
  std::optional<std::filesystem::path> output;
};

// Shared by the decryption preflight and the decryption audit.
struct ChromiumAutoninjaTransferDecryptionPreflightOptions {
  std::string envelope_root;
  std::string restore_root;
  std::string expected_revision;
  std::string expected_transfer_completion_receipt_sha256;
  std::string expected_envelope_completion_receipt_sha256;
  std::optional<std::filesystem::path> output;
  bool require_ready = false;
};

Result<ChromiumAutoninjaTransferEncryptionPreflightOptions> parse_cli_chromium_autoninja_backup_transfer_encryption_preflight(
    const cli::Arguments& arguments);
Result<ChromiumAutoninjaTransferEncryptionOptions> parse_cli_chromium_autoninja_backup_transfer_encryption(
    const cli::Arguments& arguments);
Result<ChromiumAutoninjaTransferEncryptionAuditOptions> parse_cli_chromium_autoninja_backup_transfer_encryption_audit(
    const cli::Arguments& arguments);
Result<ChromiumAutoninjaTransferDecryptionPreflightOptions> parse_cli_chromium_autoninja_backup_transfer_decryption_preflight(
    const cli::Arguments& arguments);
Result<ChromiumAutoninjaTransferDecryptionOptions> parse_cli_chromium_autoninja_backup_transfer_decryption(
    const cli::Arguments& arguments);

// The runners share one signature so that their addresses fit the function pointer in
// cli::SwitchEntry.
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_encryption_preflight(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_encryption(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_encryption_audit(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption_preflight(const cli::Arguments& arguments);

// The decryption and its audit.
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption_audit(const cli::Arguments& arguments);

// The size is part of the type, so a seventh row needs the 6 raised as well. Some switch texts are
// prefixes of others ("...-encryption" of "...-encryption-audit"), so a lookup has to compare
// whole strings. The runners must be declared above the table because it takes their addresses.
inline constexpr std::array<cli::SwitchEntry, 6> kSwitches{{
    {"--chromium-autoninja-backup-transfer-encryption-preflight", cli::ArgumentCount{},
     "Chromium autoninja 外部备份转移加密预检失败：", &run_cli_chromium_autoninja_backup_transfer_encryption_preflight},
    {"--chromium-autoninja-backup-transfer-encryption", cli::ArgumentCount{},
     "Chromium autoninja 外部备份转移加密执行失败：", &run_cli_chromium_autoninja_backup_transfer_encryption},
    {"--chromium-autoninja-backup-transfer-encryption-audit", cli::ArgumentCount{},
     "Chromium autoninja 外部备份转移加密审计失败：", &run_cli_chromium_autoninja_backup_transfer_encryption_audit},
    {"--chromium-autoninja-backup-transfer-decryption-preflight", cli::ArgumentCount{},
     "Chromium autoninja 外部备份转移解密预检失败：", &run_cli_chromium_autoninja_backup_transfer_decryption_preflight},
    {"--chromium-autoninja-backup-transfer-decryption", cli::ArgumentCount{},
     "Chromium autoninja 外部备份转移解密执行失败：", &run_cli_chromium_autoninja_backup_transfer_decryption},
    {"--chromium-autoninja-backup-transfer-decryption-audit", cli::ArgumentCount{},
     "Chromium autoninja 外部备份转移解密审计失败：", &run_cli_chromium_autoninja_backup_transfer_decryption_audit},
}};

}  // namespace dovevid::chromium_build_envelope
