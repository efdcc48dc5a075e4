#pragma once
// The prune's three switches: their option readers and runners, and their entries for the switch table.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli.hpp"

namespace dovevid::chromium_build {

struct ChromiumAutoninjaArchivePrunePreflightOptions {
  std::string workspace;
  std::string checkout;
  std::string backup_root;
  std::string expected_revision;
  std::string expected_backup_completion_receipt_sha256;
  std::optional<std::filesystem::path> output;
  bool require_ready = false;
};

struct ChromiumAutoninjaArchivePruneOptions {
  std::string workspace;
  std::string checkout;
  std::string backup_root;
  std::string expected_revision;
  std::string expected_backup_completion_receipt_sha256;
  std::string confirmation;
  std::optional<std::filesystem::path> output;
};

struct ChromiumAutoninjaArchivePruneAuditOptions {
  std::string workspace;
  std::string checkout;
  std::string backup_root;
  std::string execution_report;
  std::string expected_revision;
  std::string expected_backup_completion_receipt_sha256;
  std::string expected_execution_report_sha256;
  std::optional<std::filesystem::path> output;
};

Result<ChromiumAutoninjaArchivePrunePreflightOptions> parse_cli_chromium_autoninja_archive_prune_preflight(
    const cli::Arguments& arguments);
Result<ChromiumAutoninjaArchivePruneOptions> parse_cli_chromium_autoninja_archive_prune(const cli::Arguments& arguments);
Result<ChromiumAutoninjaArchivePruneAuditOptions> parse_cli_chromium_autoninja_archive_prune_audit(
    const cli::Arguments& arguments);

// The --output target before an operation runs: its parent an existing folder (no link), the target a plain
// file or absent. Checked first so that a prune never removes an archive whose evidence cannot be saved.
Status check_cli_output_target(const std::optional<std::filesystem::path>& output);

Result<cli::RunOutcome> run_cli_chromium_autoninja_archive_prune_preflight(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_archive_prune(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_archive_prune_audit(const cli::Arguments& arguments);

inline constexpr std::array<cli::SwitchEntry, 3> kPruneSwitches{{
    {"--chromium-autoninja-archive-prune-preflight", cli::ArgumentCount{}, "Chromium autoninja 本地归档清理预检失败：",
     &run_cli_chromium_autoninja_archive_prune_preflight},
    {"--chromium-autoninja-archive-prune", cli::ArgumentCount{}, "Chromium autoninja 本地归档清理执行失败：",
     &run_cli_chromium_autoninja_archive_prune},
    {"--chromium-autoninja-archive-prune-audit", cli::ArgumentCount{}, "Chromium autoninja 本地归档清理审计失败：",
     &run_cli_chromium_autoninja_archive_prune_audit},
}};

}  // namespace dovevid::chromium_build
