#pragma once
// The three decryption-import switches: one option reader told which of them it serves, and their runners.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "cli/cli.hpp"

namespace dovevid::chromium_build_envelope {

enum class DecryptionImportMode { Execution, Audit, Preflight };

struct ChromiumAutoninjaDecryptionImportOptions {
  std::string envelope_root;
  std::string transfer_root;
  std::string backup_root;
  std::string expected_revision;
  std::string expected_transfer_completion_receipt_sha256;
  std::string expected_envelope_completion_receipt_sha256;
  std::optional<std::string> confirmation;  // execution only
  std::optional<std::filesystem::path> output;
  bool require_ready = false;  // preflight only
};

// The flag --password-stdin is required in every mode; it is not stored: it only announces that the runner
// reads the password from standard input.
Result<ChromiumAutoninjaDecryptionImportOptions> parse_cli_chromium_autoninja_backup_transfer_decryption_import(
    const cli::Arguments& arguments, DecryptionImportMode mode);

// Each reads the password first, from standard input, into secret memory wiped on every path after it.
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption_import_preflight(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption_import(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption_import_audit(const cli::Arguments& arguments);

inline constexpr std::array<cli::SwitchEntry, 3> kDecryptionImportSwitches{{
    {"--chromium-autoninja-backup-transfer-decryption-import-preflight", cli::ArgumentCount{},
     "Chromium autoninja 外部备份转移解密导入预检失败：", &run_cli_chromium_autoninja_backup_transfer_decryption_import_preflight},
    {"--chromium-autoninja-backup-transfer-decryption-import", cli::ArgumentCount{},
     "Chromium autoninja 外部备份转移解密导入执行失败：", &run_cli_chromium_autoninja_backup_transfer_decryption_import},
    {"--chromium-autoninja-backup-transfer-decryption-import-audit", cli::ArgumentCount{},
     "Chromium autoninja 外部备份转移解密导入审计失败：", &run_cli_chromium_autoninja_backup_transfer_decryption_import_audit},
}};

}  // namespace dovevid::chromium_build_envelope
