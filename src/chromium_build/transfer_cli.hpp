/*
 * Declares the command-line layer for copying a backup into a transfer root and importing such a
 * transfer into a backup root. Both directions have a preflight, an execution and an audit, and
 * each of these has its own options struct, a parser and a runner. A parser turns cli::Arguments
 * into the struct or an error. A runner takes the same raw arguments, not the struct, so its
 * caller has nothing to parse first.
 */
#pragma once
// The transfer and transfer-import switches: their option readers and runners.
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli.hpp"

namespace dovevid::chromium_build {

// Pins the completion receipt of the backup to be copied, not that of a transfer. Carries no
// confirmation, which only the two executing option sets hold.
struct ChromiumAutoninjaBackupTransferPreflightOptions {
  std::string backup_root;
  std::string transfer_root;
  std::string expected_revision;
  std::string expected_completion_receipt_sha256;
  std::optional<std::filesystem::path> output;
  // Stays false unless the reader sets it, so readiness is not demanded by default.
  bool require_ready = false;
};

struct ChromiumAutoninjaBackupTransferOptions {
  std::string backup_root;
  std::string transfer_root;
  std::string expected_revision;
  std::string expected_completion_receipt_sha256;
  std::string confirmation;
  std::optional<std::filesystem::path> output;
};

// Names no backup root: the transfer is identified by its own receipt digest and the revision
// alone.
struct ChromiumAutoninjaBackupTransferAuditOptions {
  std::string transfer_root;
  std::string expected_revision;
  std::string expected_transfer_completion_receipt_sha256;
  std::optional<std::filesystem::path> output;
};

// The roots come in the reverse order of the transfer structs. Both are strings, so a swapped
// positional initializer would still compile.
struct ChromiumAutoninjaTransferImportPreflightOptions {
  std::string transfer_root;
  std::string backup_root;
  std::string expected_revision;
  std::string expected_transfer_completion_receipt_sha256;
  std::optional<std::filesystem::path> output;
  bool require_ready = false;
};

struct ChromiumAutoninjaTransferImportOptions {
  std::string transfer_root;
  std::string backup_root;
  std::string expected_revision;
  std::string expected_transfer_completion_receipt_sha256;
  std::string confirmation;
  std::optional<std::filesystem::path> output;
};

// Pins both receipts, the transfer's and the source backup's, where the import itself pins only
// the first.
struct ChromiumAutoninjaTransferImportAuditOptions {
  std::string transfer_root;
  std::string backup_root;
  std::string expected_revision;
  std::string expected_transfer_completion_receipt_sha256;
  std::string expected_source_completion_receipt_sha256;
  std::optional<std::filesystem::path> output;
};

Result<ChromiumAutoninjaBackupTransferPreflightOptions> parse_cli_chromium_autoninja_backup_transfer_preflight(
    const cli::Arguments& arguments);
Result<ChromiumAutoninjaBackupTransferOptions> parse_cli_chromium_autoninja_backup_transfer(const cli::Arguments& arguments);
Result<ChromiumAutoninjaBackupTransferAuditOptions> parse_cli_chromium_autoninja_backup_transfer_audit(
    const cli::Arguments& arguments);

Result<ChromiumAutoninjaTransferImportPreflightOptions> parse_cli_chromium_autoninja_backup_transfer_import_preflight(
    const cli::Arguments& arguments);
Result<ChromiumAutoninjaTransferImportOptions> parse_cli_chromium_autoninja_backup_transfer_import(
    const cli::Arguments& arguments);
Result<ChromiumAutoninjaTransferImportAuditOptions> parse_cli_chromium_autoninja_backup_transfer_import_audit(
    const cli::Arguments& arguments);

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_preflight(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_audit(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_import_preflight(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_import(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_import_audit(const cli::Arguments& arguments);

}  // namespace dovevid::chromium_build
