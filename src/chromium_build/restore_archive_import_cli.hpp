/*
 * Connects the command line to the restored-archive import: a switch-table entry leads to a
 * runner, which calls its own reader to fill an options struct and then starts the stage. The
 * table therefore needs only the runners' addresses, and the readers can also be called without
 * running anything.
 */
#pragma once
// The restore-archive import's two switches: their option readers and runners, and their switch-table entries.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli.hpp"

namespace dovevid::chromium_build {

struct ChromiumAutoninjaRestoreArchiveImportPreflightOptions {
  std::string workspace;
  std::string checkout;
  std::string restore_root;
  std::string expected_revision;
  std::string expected_restore_completion_receipt_sha256;
  std::optional<std::filesystem::path> output;
  // Turns a not-ready report into a NotReady outcome; left false, the same report ends as Success.
  bool require_ready = false;
};

struct ChromiumAutoninjaRestoreArchiveImportOptions {
  std::string workspace;
  std::string checkout;
  std::string restore_root;
  std::string expected_revision;
  std::string expected_restore_completion_receipt_sha256;
  // The value the preflight reported; its reader checks the form against expected_revision before
  // this struct is built.
  std::string confirmation;
  std::optional<std::filesystem::path> output;
};

Result<ChromiumAutoninjaRestoreArchiveImportPreflightOptions> parse_cli_chromium_autoninja_restore_archive_import_preflight(
    const cli::Arguments& arguments);
Result<ChromiumAutoninjaRestoreArchiveImportOptions> parse_cli_chromium_autoninja_restore_archive_import(
    const cli::Arguments& arguments);

Result<cli::RunOutcome> run_cli_chromium_autoninja_restore_archive_import_preflight(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_restore_archive_import(const cli::Arguments& arguments);

// The array size is written out, so adding a switch means raising the 2 as well.
inline constexpr std::array<cli::SwitchEntry, 2> kRestoreArchiveImportSwitches{{
    {"--chromium-autoninja-restore-archive-import-preflight", cli::ArgumentCount{},
     "Chromium autoninja 恢复归档回灌预检失败：", &run_cli_chromium_autoninja_restore_archive_import_preflight},
    {"--chromium-autoninja-restore-archive-import", cli::ArgumentCount{}, "Chromium autoninja 恢复归档回灌失败：",
     &run_cli_chromium_autoninja_restore_archive_import},
}};

}  // namespace dovevid::chromium_build
