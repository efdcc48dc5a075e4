/*
 * Turns the arguments of three switches into typed options, runs the matching prune operation and
 * publishes its result. Each runner goes through the same steps: parse, check the output target,
 * call the operation, write the report. The target check has to stay ahead of the operation, above
 * all for the prune, which cannot be undone. Preflight and audit share one publishing helper,
 * while the prune writes its evidence itself so that a failed save does not lose it.
 */
#include "chromium_build/prune_cli.hpp"

#include "base/format.hpp"
#include "base/text.hpp"
#include "chromium_build/cli_options.hpp"
#include "chromium_build/prune.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::chromium_build {

namespace {

// An absent --output becomes an empty optional, which is how the later steps know that no file was
// asked for.
std::optional<std::filesystem::path> output_of(const ReadOptions& read) {
  if (auto v = read.find("--output")) return std::filesystem::path(*v);
  return std::nullopt;
}

// Stops at the first missing name, so the order of the array decides which option the message
// mentions. With both --workspace and --checkout missing from the prune, only --workspace is
// named.
Status require_in_order(const ReadOptions& read, std::string_view label, std::span<const std::string_view> names) {
  for (auto name : names)
    if (!read.find(name)) return fail(format_message("{}必须显式指定 {}", label, name));
  return ok();
}

// The report goes out before readiness is weighed, so a NotReady run still leaves its full report.
// With ready false the outcome is NotReady if require_ready is set and Success if it is not; with
// ready true it is Success either way.
Result<cli::RunOutcome> publish(const std::optional<std::filesystem::path>& output, const Json& report, bool ready,
                                bool require_ready) {
  TRY(cli::publish_cli_report(output, report));
  return require_ready && !ready ? cli::RunOutcome::NotReady : cli::RunOutcome::Success;
}

}  // namespace

Result<ChromiumAutoninjaArchivePrunePreflightOptions> parse_cli_chromium_autoninja_archive_prune_preflight(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--backup-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-backup-completion-receipt-sha256", OptionKind::Digest},
                                            {"--output", OptionKind::Output}};
  // --output is left out because it is optional. The other five must be listed, since the return
  // below dereferences each of them without a further check.
  static constexpr std::string_view kRequired[] = {"--workspace", "--checkout", "--backup-root", "--expected-revision",
                                                   "--expected-backup-completion-receipt-sha256"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium autoninja 清理预检", false, true, false, kOptions, kRequired}));
  // Filled by position, so this order has to follow the field order of the struct. Most fields are
  // strings, and two swapped ones would still compile. require_ready comes from the reader itself
  // and has no row in the table above.
  return ChromiumAutoninjaArchivePrunePreflightOptions{*read.find("--workspace"),
                                                       *read.find("--checkout"),
                                                       *read.find("--backup-root"),
                                                       *read.find("--expected-revision"),
                                                       *read.find("--expected-backup-completion-receipt-sha256"),
                                                       output_of(read),
                                                       read.require_ready};
}

// Requires its options in two rounds with the confirmation check between them: first the revision
// and the confirmation, then the roots and the digest. Merging the rounds would change which error
// the user sees first.
Result<ChromiumAutoninjaArchivePruneOptions> parse_cli_chromium_autoninja_archive_prune(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--backup-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-backup-completion-receipt-sha256", OptionKind::Digest},
                                            {"--confirmation", OptionKind::BackupConfirmation},
                                            {"--output", OptionKind::Output}};
  // The confirmation's form is looked at before the roots are required, so that a value made for another
  // revision is named even when a root is missing too.
  static constexpr std::string_view kRequired[] = {"--expected-revision", "--confirmation"};
  // Together with kRequired this covers six of the seven options in the table; only --output may
  // be missing.
  static constexpr std::string_view kThen[] = {"--workspace", "--checkout", "--backup-root",
                                               "--expected-backup-completion-receipt-sha256"};
  constexpr std::string_view kLabel = "Chromium autoninja 清理执行";
  auto read = TRY(read_chromium_options(arguments, ReaderRules{kLabel, false, false, false, kOptions, kRequired}));
  // Both values are certain to be present, as the reader has just required them. Only the form is
  // judged here, because no archive has been looked at yet; the value itself travels on to
  // prune_backed_up_archive.
  TRY(check_archive_confirmation(*read.find("--confirmation"), "PRUNE-BACKED-UP-AUTONINJA-ARCHIVE",
                                 *read.find("--expected-revision"), "参数 --confirmation 必须与清理预检返回的确认值格式一致"));
  // Has to come before the return, which dereferences these four options; the reader was not told
  // to require them.
  TRY(require_in_order(read, kLabel, kThen));
  return ChromiumAutoninjaArchivePruneOptions{*read.find("--workspace"),
                                              *read.find("--checkout"),
                                              *read.find("--backup-root"),
                                              *read.find("--expected-revision"),
                                              *read.find("--expected-backup-completion-receipt-sha256"),
                                              *read.find("--confirmation"),
                                              output_of(read)};
}

// Needs no second round, because there is no confirmation to look at: the reader requires all
// seven inputs at once. The saved evidence is named by its path and pinned by a separate digest.
Result<ChromiumAutoninjaArchivePruneAuditOptions> parse_cli_chromium_autoninja_archive_prune_audit(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--backup-root", OptionKind::Root},
                                            {"--execution-report", OptionKind::EvidenceFile},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-backup-completion-receipt-sha256", OptionKind::Digest},
                                            {"--expected-execution-report-sha256", OptionKind::Digest},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--workspace",
                                                   "--checkout",
                                                   "--backup-root",
                                                   "--execution-report",
                                                   "--expected-revision",
                                                   "--expected-backup-completion-receipt-sha256",
                                                   "--expected-execution-report-sha256"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium autoninja 清理审计", false, false, false, kOptions, kRequired}));
  return ChromiumAutoninjaArchivePruneAuditOptions{*read.find("--workspace"),
                                                   *read.find("--checkout"),
                                                   *read.find("--backup-root"),
                                                   *read.find("--execution-report"),
                                                   *read.find("--expected-revision"),
                                                   *read.find("--expected-backup-completion-receipt-sha256"),
                                                   *read.find("--expected-execution-report-sha256"),
                                                   output_of(read)};
}

// Passes when no output was given, so runners can call it without testing the optional first.
Status check_cli_output_target(const std::optional<std::filesystem::path>& output) {
  if (output) TRY(storage::check_cli_json_output_target(*output));
  return ok();
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_archive_prune_preflight(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_archive_prune_preflight(arguments));
  TRY(check_cli_output_target(o.output));
  auto report = TRY(preflight_archive_prune(o.workspace, o.checkout, o.backup_root, o.expected_revision,
                                            o.expected_backup_completion_receipt_sha256));
  // The only runner whose outcome can be NotReady, as it alone hands on a readiness taken from the
  // report.
  return publish(o.output, to_json(report), report.ready, o.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_archive_prune(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_archive_prune(arguments));
  TRY(check_cli_output_target(o.output));
  auto evidence = TRY(prune_backed_up_archive(o.workspace, o.checkout, o.backup_root, o.expected_revision,
                                              o.expected_backup_completion_receipt_sha256, o.confirmation));
  // Serialized once, so the file and standard output carry the same record.
  std::string text = TRY(serialize_record(evidence));
  // The archive is gone: when the file cannot take its evidence, standard output still carries it.
  Status saved = o.output ? storage::write_cli_json_output(*o.output, text) : ok();
  // Runs whether or not the save worked, which is why saved is held back and not tested at once.
  // The line break is added to the printed copy only; the file writer gets the text without it.
  TRY(cli::write_cli_stdout(text + "\n"));
  // Now the save error is returned, so the run counts as failed although the archive has been
  // pruned and its evidence printed.
  TRY(saved);
  return cli::RunOutcome::Success;
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_archive_prune_audit(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_archive_prune_audit(arguments));
  TRY(check_cli_output_target(o.output));
  auto report = TRY(audit_archive_prune(o.workspace, o.checkout, o.backup_root, o.execution_report, o.expected_revision,
                                        o.expected_backup_completion_receipt_sha256, o.expected_execution_report_sha256));
  // The audit report has no readiness to weigh, so the fixed true and false make the outcome
  // Success once publishing works. A failed audit has already left through the TRY above, with no
  // report written.
  return publish(o.output, to_json(report), true, false);
}

}  // namespace dovevid::chromium_build
