/*
 * Turns the command-line arguments of the restored-archive import into calls of its preflight and
 * its execution, and the reports they return into output and an outcome. Both runners go the same
 * way: the reader builds an options struct, the output target is checked, the stage runs, and its
 * report is published as JSON. A failure at one step is returned at once through TRY, so the later
 * steps don't run. The preflight can end as not ready, while an execution that returns a report
 * counts as a success once that report is published.
 */
#include "chromium_build/restore_archive_import_cli.hpp"

#include "base/format.hpp"
#include "chromium_build/cli_options.hpp"
#include "chromium_build/prune_cli.hpp"
#include "chromium_build/restore_archive_import.hpp"

namespace dovevid::chromium_build {

namespace {

// An absent --output becomes an empty optional and not an empty path, so the two stay
// distinguishable.
std::optional<std::filesystem::path> output_of(const ReadOptions& read) {
  if (auto v = read.find("--output")) return std::filesystem::path(*v);
  return std::nullopt;
}

// Prints the report (and writes --output); a not-ready report under --require-ready ends with exit code 2.
Result<cli::RunOutcome> publish(const std::optional<std::filesystem::path>& output, const Json& report, bool ready,
                                bool require_ready) {
  // The report goes out before readiness is weighed, so a NotReady outcome still leaves the caller
  // with the report. If publishing fails, that failure is returned instead of an outcome.
  TRY(cli::publish_cli_report(output, report));
  // With ready false, require_ready true gives NotReady and require_ready false gives Success.
  return require_ready && !ready ? cli::RunOutcome::NotReady : cli::RunOutcome::Success;
}

}  // namespace

Result<ChromiumAutoninjaRestoreArchiveImportPreflightOptions> parse_cli_chromium_autoninja_restore_archive_import_preflight(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--restore-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-restore-completion-receipt-sha256", OptionKind::Digest},
                                            {"--output", OptionKind::Output}};
  // These five are dereferenced below without a further check, so a name may leave this list only
  // together with its dereference. --output stays out because output_of handles its absence.
  static constexpr std::string_view kRequired[] = {"--workspace", "--checkout", "--restore-root", "--expected-revision",
                                                   "--expected-restore-completion-receipt-sha256"};
  auto read = TRY(read_chromium_options(
      arguments, ReaderRules{"Chromium autoninja 回灌预检", false, true, false, kOptions, kRequired}));
  return ChromiumAutoninjaRestoreArchiveImportPreflightOptions{*read.find("--workspace"),
                                                               *read.find("--checkout"),
                                                               *read.find("--restore-root"),
                                                               *read.find("--expected-revision"),
                                                               *read.find("--expected-restore-completion-receipt-sha256"),
                                                               output_of(read),
                                                               read.require_ready};
}

Result<ChromiumAutoninjaRestoreArchiveImportOptions> parse_cli_chromium_autoninja_restore_archive_import(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--restore-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-restore-completion-receipt-sha256", OptionKind::Digest},
                                            {"--confirmation", OptionKind::BackupConfirmation},
                                            {"--output", OptionKind::Output}};
  // The confirmation's form is looked at before the roots are required, so that a value made for another
  // revision is named even when a root is missing too.
  static constexpr std::string_view kRequired[] = {"--expected-revision", "--confirmation"};
  // Together with kRequired this covers the six options dereferenced at the end; a new mandatory
  // option belongs in one of the two lists.
  static constexpr std::string_view kThen[] = {"--workspace", "--checkout", "--restore-root",
                                               "--expected-restore-completion-receipt-sha256"};
  constexpr std::string_view kLabel = "Chromium autoninja 回灌执行";
  auto read = TRY(read_chromium_options(arguments, ReaderRules{kLabel, false, false, false, kOptions, kRequired}));
  // Both dereferences rely on kRequired. The only other option consulted here is the revision from
  // the same call; the confirmation itself travels on to import_restored_archive.
  TRY(check_archive_confirmation(*read.find("--confirmation"), "IMPORT-RESTORED-AUTONINJA-ARCHIVE",
                                 *read.find("--expected-revision"), "参数 --confirmation 必须与回灌预检返回的确认值格式一致"));
  // The first missing name in list order is reported: with --checkout and --restore-root both
  // absent, the message names --checkout.
  for (auto name : kThen)
    if (!read.find(name)) return fail(format_message("{}必须显式指定 {}", kLabel, name));
  return ChromiumAutoninjaRestoreArchiveImportOptions{*read.find("--workspace"),
                                                      *read.find("--checkout"),
                                                      *read.find("--restore-root"),
                                                      *read.find("--expected-revision"),
                                                      *read.find("--expected-restore-completion-receipt-sha256"),
                                                      *read.find("--confirmation"),
                                                      output_of(read)};
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_restore_archive_import_preflight(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_restore_archive_import_preflight(arguments));
  TRY(check_cli_output_target(o.output));
  auto report = TRY(preflight_restore_archive_import(o.workspace, o.checkout, o.restore_root, o.expected_revision,
                                                     o.expected_restore_completion_receipt_sha256));
  return publish(o.output, to_json(report), report.ready, o.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_restore_archive_import(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_restore_archive_import(arguments));
  // Checked ahead of the import, so a refused output target ends the run while nothing has been
  // imported.
  TRY(check_cli_output_target(o.output));
  auto report = TRY(import_restored_archive(o.workspace, o.checkout, o.restore_root, o.expected_revision,
                                            o.expected_restore_completion_receipt_sha256, o.confirmation));
  // The import's failures have already left through TRY, so there is no readiness to judge: true
  // and false here can only give Success once the report is published.
  return publish(o.output, to_json(report), true, false);
}

}  // namespace dovevid::chromium_build
