/*
 * Declares the command-line side of three restore commands: a preflight, the restore itself and an
 * audit of a restore root. Each command has a plain options struct, a parser that fills it from
 * the arguments or fails, and a runner that takes the same raw arguments and gives an outcome or
 * an error.
 */
#pragma once
// The restore switches: their option readers and runners.
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli.hpp"

namespace dovevid::chromium_build {

struct ChromiumAutoninjaBackupRestorePreflightOptions {
  std::string backup_root;
  std::string restore_root;
  std::string expected_revision;
  std::string expected_completion_receipt_sha256;
  std::optional<std::filesystem::path> output;
  bool require_ready = false;
};

struct ChromiumAutoninjaBackupRestoreOptions {
  std::string backup_root;
  std::string restore_root;
  std::string expected_revision;
  std::string expected_completion_receipt_sha256;
  // Of the three option sets only this one carries a confirmation.
  std::string confirmation;
  std::optional<std::filesystem::path> output;
};

struct ChromiumAutoninjaBackupRestoreAuditOptions {
  std::string restore_root;
  std::string expected_revision;
  // Pins the restore's own completion receipt, where the other two option sets pin the backup's.
  std::string expected_restore_completion_receipt_sha256;
  std::optional<std::filesystem::path> output;
};

Result<ChromiumAutoninjaBackupRestorePreflightOptions> parse_cli_chromium_autoninja_backup_restore_preflight(
    const cli::Arguments& arguments);
Result<ChromiumAutoninjaBackupRestoreOptions> parse_cli_chromium_autoninja_backup_restore(const cli::Arguments& arguments);
Result<ChromiumAutoninjaBackupRestoreAuditOptions> parse_cli_chromium_autoninja_backup_restore_audit(
    const cli::Arguments& arguments);

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_restore_preflight(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_restore(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_restore_audit(const cli::Arguments& arguments);

}  // namespace dovevid::chromium_build
