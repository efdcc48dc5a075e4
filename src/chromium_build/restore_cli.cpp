/*
 * Runs the backup restore's preflight, execution and audit from the command line. Each runner
 * reads its arguments into an options struct, checks the report's output target, calls its stage
 * and publishes the returned report as JSON; a failure along the way is returned through TRY and
 * skips the rest. The execution's reader works in two passes, judging the confirmation before it
 * asks for the folders. Only the preflight passes on a readiness verdict, while the other two
 * stages either fail or hand over a report.
 */
#include "chromium_build/restore_cli.hpp"

#include "base/format.hpp"
#include "chromium_build/cli_options.hpp"
#include "chromium_build/restore.hpp"

namespace dovevid::chromium_build {


Result<ChromiumAutoninjaBackupRestorePreflightOptions> parse_cli_chromium_autoninja_backup_restore_preflight(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--backup-root", OptionKind::Root},
                                            {"--restore-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-completion-receipt-sha256", OptionKind::Digest},
                                            {"--output", OptionKind::Output}};
  // The four names dereferenced below without a check of their own. --output is left out because
  // output_option accepts its absence.
  static constexpr std::string_view kRequired[] = {"--backup-root", "--restore-root", "--expected-revision",
                                                   "--expected-completion-receipt-sha256"};
  // The second flag is true here and false in the other two readers; this is also the one reader
  // that passes require_ready on.
  auto read = TRY(read_chromium_options(
      arguments, ReaderRules{"Chromium autoninja 备份恢复预检", false, true, false, kOptions, kRequired}));
  return ChromiumAutoninjaBackupRestorePreflightOptions{*read.find("--backup-root"),
                                                        *read.find("--restore-root"),
                                                        *read.find("--expected-revision"),
                                                        *read.find("--expected-completion-receipt-sha256"),
                                                        output_option(read),
                                                        read.require_ready};
}

// Needs five options in all, split between kRequired and kThen; --output remains optional. No
// folder is opened here, as the values are only collected for the runner.
Result<ChromiumAutoninjaBackupRestoreOptions> parse_cli_chromium_autoninja_backup_restore(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--backup-root", OptionKind::Root},
                                            {"--restore-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-completion-receipt-sha256", OptionKind::Digest},
                                            {"--confirmation", OptionKind::BackupConfirmation},
                                            {"--output", OptionKind::Output}};
  // The confirmation's form is looked at before the roots are required, so that a value made for another
  // revision is named even when a root is missing too.
  static constexpr std::string_view kRequired[] = {"--expected-revision", "--confirmation"};
  // Looked for only after the confirmation has passed, in this order. Moving these names into
  // kRequired would report a missing root before a confirmation made for another revision.
  static constexpr std::string_view kThen[] = {"--backup-root", "--restore-root", "--expected-completion-receipt-sha256"};
  constexpr std::string_view kLabel = "Chromium autoninja 备份恢复";
  auto read = TRY(read_chromium_options(arguments, ReaderRules{kLabel, false, false, false, kOptions, kRequired}));
  // kRequired guarantees both values dereferenced here. The prefix is the restore's own, so a
  // confirmation issued for the archive import, which starts with
  // IMPORT-RESTORED-AUTONINJA-ARCHIVE, doesn't have the expected form.
  TRY(check_archive_confirmation(*read.find("--confirmation"), "RESTORE-AUTONINJA-BACKUP", *read.find("--expected-revision"),
                                 "参数 --confirmation 必须与恢复预检返回的确认值格式一致"));
  // Stops at the first gap: if --backup-root and --restore-root are both missing, only
  // --backup-root is named.
  for (auto name : kThen)
    if (!read.find(name)) return fail(format_message("{}必须显式指定 {}", kLabel, name));
  return ChromiumAutoninjaBackupRestoreOptions{*read.find("--backup-root"),
                                               *read.find("--restore-root"),
                                               *read.find("--expected-revision"),
                                               *read.find("--expected-completion-receipt-sha256"),
                                               *read.find("--confirmation"),
                                               output_option(read)};
}

// Takes no backup root and no confirmation: the audit is pointed at a restore root and pinned by
// the digest of the restore's completion receipt, not by the backup's receipt digest that the
// other two readers ask for.
Result<ChromiumAutoninjaBackupRestoreAuditOptions> parse_cli_chromium_autoninja_backup_restore_audit(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--restore-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-restore-completion-receipt-sha256", OptionKind::Digest},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--restore-root", "--expected-revision",
                                                   "--expected-restore-completion-receipt-sha256"};
  auto read = TRY(read_chromium_options(
      arguments, ReaderRules{"Chromium autoninja 备份恢复审计", false, false, false, kOptions, kRequired}));
  return ChromiumAutoninjaBackupRestoreAuditOptions{*read.find("--restore-root"), *read.find("--expected-revision"),
                                                    *read.find("--expected-restore-completion-receipt-sha256"),
                                                    output_option(read)};
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_restore_preflight(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_restore_preflight(arguments));
  // Done before the preflight so that an output target that is refused costs no inspection of the
  // two roots.
  TRY(check_report_output(o.output));
  auto report = TRY(preflight_backup_restore(o.backup_root, o.restore_root, o.expected_revision,
                                             o.expected_completion_receipt_sha256));
  // The report's own verdict and the caller's wish are passed separately, so being not ready
  // matters to the outcome only when --require-ready was given.
  return publish_stage_report(o.output, to_json(report), report.ready, o.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_restore(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_restore(arguments));
  // Has to stay ahead of the restore: a refused output target then ends the run before the restore
  // has started.
  TRY(check_report_output(o.output));
  auto report = TRY(restore_autoninja_backup(o.backup_root, o.restore_root, o.expected_revision,
                                             o.expected_completion_receipt_sha256, o.confirmation));
  // A restore that didn't succeed has already returned through TRY, so readiness is passed as a
  // fixed true and nothing is required of it. A failure to publish comes after the restore has
  // returned and doesn't undo it.
  return publish_stage_report(o.output, to_json(report), true, false);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_restore_audit(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_restore_audit(arguments));
  TRY(check_report_output(o.output));
  // The options carry no readiness request, so whatever the audit rejects has to arrive as a
  // failure here; a returned report is published with the same fixed true and false as the
  // restore's.
  auto report = TRY(audit_backup_restores(o.restore_root, o.expected_revision,
                                          o.expected_restore_completion_receipt_sha256));
  return publish_stage_report(o.output, to_json(report), true, false);
}

}  // namespace dovevid::chromium_build
