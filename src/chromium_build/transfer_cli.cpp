/*
 * Connects the command line to six stages: the preflight, execution and audit of a backup
 * transfer, and the same three for importing a transferred backup. Each stage has a parser that
 * turns the arguments into an options struct, and a run function that calls the parser, checks the
 * output option, calls the stage and publishes its report as JSON. The first failing step ends the
 * run, so a stage starts only with parsed options and a checked output. The functions share no
 * state here. What links the stages is passed by the caller: a preflight yields the confirmation
 * its execution takes, and later stages are pinned by receipt digests.
 */
#include "chromium_build/transfer_cli.hpp"

#include "base/format.hpp"
#include "chromium_build/cli_options.hpp"
#include "chromium_build/transfer.hpp"
#include "chromium_build/transfer_import.hpp"

namespace dovevid::chromium_build {

// Every option but --output is needed at once, since there is no confirmation whose form has to be
// judged first. The two executing parsers split the same requirement into two steps.
Result<ChromiumAutoninjaBackupTransferPreflightOptions> parse_cli_chromium_autoninja_backup_transfer_preflight(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--backup-root", OptionKind::Root},
                                            {"--transfer-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-completion-receipt-sha256", OptionKind::Digest},
                                            {"--output", OptionKind::Output}};
  // Each name dereferenced below without a test has to be listed here, because find gives a null
  // result for an option that was not passed. --output is left out and so stays optional.
  static constexpr std::string_view kRequired[] = {"--backup-root", "--transfer-root", "--expected-revision",
                                                   "--expected-completion-receipt-sha256"};
  // The second of the three flags is true only in the two preflight parsers, the same two that
  // read require_ready from the result. The four other parsers pass false for all three.
  auto read = TRY(read_chromium_options(
      arguments, ReaderRules{"Chromium autoninja 备份转移预检", false, true, false, kOptions, kRequired}));
  // The values are matched to the fields by position. Both roots come out of find with the same
  // type, so exchanging two lines would still compile and would send the stage to the wrong
  // folder.
  return ChromiumAutoninjaBackupTransferPreflightOptions{*read.find("--backup-root"),
                                                         *read.find("--transfer-root"),
                                                         *read.find("--expected-revision"),
                                                         *read.find("--expected-completion-receipt-sha256"),
                                                         output_option(read),
                                                         read.require_ready};
}

// Checks in three steps: the reader applies the option rules and demands the revision and the
// confirmation, then the confirmation is held against that revision, then the remaining options
// are demanded. The order decides which error is reported when several things are wrong at once.
Result<ChromiumAutoninjaBackupTransferOptions> parse_cli_chromium_autoninja_backup_transfer(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--backup-root", OptionKind::Root},
                                            {"--transfer-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-completion-receipt-sha256", OptionKind::Digest},
                                            {"--confirmation", OptionKind::BackupConfirmation},
                                            {"--output", OptionKind::Output}};
  // The confirmation's form is looked at before the roots are required, so that a value made for another
  // revision is named even when a root is missing too.
  static constexpr std::string_view kRequired[] = {"--expected-revision", "--confirmation"};
  // Demanded only after the confirmation check. Together with kRequired this covers every option
  // dereferenced at the end, so a new mandatory option must go into one of the two lists.
  static constexpr std::string_view kThen[] = {"--backup-root", "--transfer-root", "--expected-completion-receipt-sha256"};
  // Used both by the reader's rules and by the message of the loop below, so that errors from
  // either step name the stage in the same words.
  constexpr std::string_view kLabel = "Chromium autoninja 备份转移";
  auto read = TRY(read_chromium_options(arguments, ReaderRules{kLabel, false, false, false, kOptions, kRequired}));
  // Both dereferences rely on kRequired holding these two names. BackupConfirmation is also the
  // option kind of the import's confirmation, so the stage's own word is supplied here. This looks
  // at the form only; the value itself goes on to transfer_autoninja_backup.
  TRY(check_archive_confirmation(*read.find("--confirmation"), "TRANSFER-AUTONINJA-BACKUP",
                                 *read.find("--expected-revision"), "参数 --confirmation 必须与转移预检返回的确认值格式一致"));
  // Stops at the first missing name in list order. With a well-formed confirmation but neither
  // root given, the error names --backup-root; --transfer-root is named only on the next run, once
  // the first is supplied.
  for (auto name : kThen)
    if (!read.find(name)) return fail(format_message("{}必须显式指定 {}", kLabel, name));
  return ChromiumAutoninjaBackupTransferOptions{*read.find("--backup-root"),
                                                *read.find("--transfer-root"),
                                                *read.find("--expected-revision"),
                                                *read.find("--expected-completion-receipt-sha256"),
                                                *read.find("--confirmation"),
                                                output_option(read)};
}

// Takes no backup root: a finished transfer is audited from the transfer root alone, so this also
// works where the original backup root is not at hand.
Result<ChromiumAutoninjaBackupTransferAuditOptions> parse_cli_chromium_autoninja_backup_transfer_audit(
    const cli::Arguments& arguments) {
  // The digest is that of the transfer's completion receipt, reported by the execution as
  // transfer_completion_receipt_sha256. It is not the backup's own receipt digest, which the
  // preflight and the execution take under --expected-completion-receipt-sha256.
  static constexpr OptionRule kOptions[] = {{"--transfer-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-transfer-completion-receipt-sha256", OptionKind::Digest},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--transfer-root", "--expected-revision",
                                                   "--expected-transfer-completion-receipt-sha256"};
  auto read = TRY(read_chromium_options(
      arguments, ReaderRules{"Chromium autoninja 备份转移审计", false, false, false, kOptions, kRequired}));
  return ChromiumAutoninjaBackupTransferAuditOptions{*read.find("--transfer-root"), *read.find("--expected-revision"),
                                                     *read.find("--expected-transfer-completion-receipt-sha256"),
                                                     output_option(read)};
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_preflight(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_preflight(arguments));
  // Comes before the stage so that a refused output costs nothing: no backup has been examined
  // yet.
  TRY(check_report_output(o.output));
  auto report = TRY(preflight_backup_transfer(o.backup_root, o.transfer_root, o.expected_revision,
                                              o.expected_completion_receipt_sha256));
  // A preflight can succeed and still report that it is not ready. Both the finding and the
  // caller's require_ready are therefore handed over, and the outcome is settled in
  // publish_stage_report.
  return publish_stage_report(o.output, to_json(report), report.ready, o.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer(arguments));
  // The order matters more here than in a preflight, because the next call writes to the transfer
  // root. A refused output must end the run before any copy is made.
  TRY(check_report_output(o.output));
  auto report = TRY(transfer_autoninja_backup(o.backup_root, o.transfer_root, o.expected_revision,
                                              o.expected_completion_receipt_sha256, o.confirmation));
  // The execution has no ready state: whatever went wrong has already left through TRY. Reaching
  // this line means a finished transfer, hence the fixed true, and false because this stage has no
  // require_ready option.
  return publish_stage_report(o.output, to_json(report), true, false);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_audit(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_audit(arguments));
  TRY(check_report_output(o.output));
  auto report = TRY(audit_backup_transfers(o.transfer_root, o.expected_revision,
                                           o.expected_transfer_completion_receipt_sha256));
  return publish_stage_report(o.output, to_json(report), true, false);
}

// Mirrors the transfer preflight with the direction turned round: the transfer root is now the
// source and the backup root the destination. The pin is accordingly the transfer's completion
// receipt instead of the backup's.
Result<ChromiumAutoninjaTransferImportPreflightOptions> parse_cli_chromium_autoninja_backup_transfer_import_preflight(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--transfer-root", OptionKind::Root},
                                            {"--backup-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-transfer-completion-receipt-sha256", OptionKind::Digest},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--transfer-root", "--backup-root", "--expected-revision",
                                                   "--expected-transfer-completion-receipt-sha256"};
  auto read = TRY(read_chromium_options(
      arguments, ReaderRules{"Chromium autoninja 转移导入预检", false, true, false, kOptions, kRequired}));
  // The transfer root comes first here, while the transfer's own options begin with the backup
  // root. Copying an initializer from one family to the other would swap the folders without a
  // compile error.
  return ChromiumAutoninjaTransferImportPreflightOptions{*read.find("--transfer-root"),
                                                         *read.find("--backup-root"),
                                                         *read.find("--expected-revision"),
                                                         *read.find("--expected-transfer-completion-receipt-sha256"),
                                                         output_option(read),
                                                         read.require_ready};
}

// Follows the same three steps as the transfer's execution parser, with the confirmation judged
// before the roots and the receipt digest are demanded.
Result<ChromiumAutoninjaTransferImportOptions> parse_cli_chromium_autoninja_backup_transfer_import(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--transfer-root", OptionKind::Root},
                                            {"--backup-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-transfer-completion-receipt-sha256", OptionKind::Digest},
                                            {"--confirmation", OptionKind::BackupConfirmation},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--expected-revision", "--confirmation"};
  static constexpr std::string_view kThen[] = {"--transfer-root", "--backup-root",
                                               "--expected-transfer-completion-receipt-sha256"};
  constexpr std::string_view kLabel = "Chromium autoninja 转移导入";
  auto read = TRY(read_chromium_options(arguments, ReaderRules{kLabel, false, false, false, kOptions, kRequired}));
  // The word differs from the transfer's, so the form asked for is that of an import confirmation,
  // although both options share one kind. The revision is the one given on this command line.
  TRY(check_archive_confirmation(*read.find("--confirmation"), "IMPORT-TRANSFERRED-AUTONINJA-BACKUP",
                                 *read.find("--expected-revision"),
                                 "参数 --confirmation 必须与转移导入预检返回的确认值格式一致"));
  // Must stay ahead of the dereferences below. The list starts with the transfer root, so when
  // both roots are missing that is the one named.
  for (auto name : kThen)
    if (!read.find(name)) return fail(format_message("{}必须显式指定 {}", kLabel, name));
  return ChromiumAutoninjaTransferImportOptions{*read.find("--transfer-root"),
                                                *read.find("--backup-root"),
                                                *read.find("--expected-revision"),
                                                *read.find("--expected-transfer-completion-receipt-sha256"),
                                                *read.find("--confirmation"),
                                                output_option(read)};
}

Result<ChromiumAutoninjaTransferImportAuditOptions> parse_cli_chromium_autoninja_backup_transfer_import_audit(
    const cli::Arguments& arguments) {
  // Two digests are pinned: the receipt of the transfer and the completion receipt of the source
  // backup. Both have the kind Digest, so the kind cannot reveal that they were exchanged; only
  // the option names keep them apart.
  static constexpr OptionRule kOptions[] = {{"--transfer-root", OptionKind::Root},
                                            {"--backup-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-transfer-completion-receipt-sha256", OptionKind::Digest},
                                            {"--expected-source-completion-receipt-sha256", OptionKind::Digest},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--transfer-root", "--backup-root", "--expected-revision",
                                                   "--expected-transfer-completion-receipt-sha256",
                                                   "--expected-source-completion-receipt-sha256"};
  auto read = TRY(read_chromium_options(
      arguments, ReaderRules{"Chromium autoninja 转移导入审计", false, false, false, kOptions, kRequired}));
  return ChromiumAutoninjaTransferImportAuditOptions{*read.find("--transfer-root"),
                                                     *read.find("--backup-root"),
                                                     *read.find("--expected-revision"),
                                                     *read.find("--expected-transfer-completion-receipt-sha256"),
                                                     *read.find("--expected-source-completion-receipt-sha256"),
                                                     output_option(read)};
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_import_preflight(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_import_preflight(arguments));
  TRY(check_report_output(o.output));
  auto report = TRY(preflight_transfer_import(o.transfer_root, o.backup_root, o.expected_revision,
                                              o.expected_transfer_completion_receipt_sha256));
  // As with the transfer preflight, a result that is not ready is still a report to publish, not
  // an error.
  return publish_stage_report(o.output, to_json(report), report.ready, o.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_import(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_import(arguments));
  // Has to precede the import, which works on the backup root; a refused output then leaves that
  // root as it was.
  TRY(check_report_output(o.output));
  auto report = TRY(import_transferred_backup(o.transfer_root, o.backup_root, o.expected_revision,
                                              o.expected_transfer_completion_receipt_sha256, o.confirmation));
  return publish_stage_report(o.output, to_json(report), true, false);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_import_audit(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_import_audit(arguments));
  TRY(check_report_output(o.output));
  // The two digests are passed side by side as the last arguments, transfer receipt first and
  // source receipt second. That order must match audit_transfer_import.
  auto report = TRY(audit_transfer_import(o.transfer_root, o.backup_root, o.expected_revision,
                                          o.expected_transfer_completion_receipt_sha256,
                                          o.expected_source_completion_receipt_sha256));
  return publish_stage_report(o.output, to_json(report), true, false);
}

}  // namespace dovevid::chromium_build
