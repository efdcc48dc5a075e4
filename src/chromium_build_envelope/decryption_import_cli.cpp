/*
 * Runs the preflight, execution and audit of the decrypt-and-import chain from the command line.
 * One parser serves all three, with the mode deciding which options apply, and returns options
 * whose required values are known to be present. Each runner parses first, then reads the password
 * from standard input, calls its stage and publishes the JSON report. A failure at any step
 * returns early through TRY, so a report is published only after its stage has succeeded.
 */
#include "chromium_build_envelope/decryption_import_cli.hpp"

#include "base/format.hpp"
#include "chromium_build/cli_options.hpp"
#include "chromium_build_envelope/decryption_import.hpp"
#include "chromium_build_envelope/password_input.hpp"

namespace dovevid::chromium_build_envelope {

namespace {

using chromium_build::OptionKind;
using chromium_build::OptionRule;

// Named because the option table and the lookups in the parser both use them; a spelling that
// differed between the two would make a given option look absent.
constexpr std::string_view kRevision = "--expected-revision";
constexpr std::string_view kTransferPin = "--expected-transfer-completion-receipt-sha256";
constexpr std::string_view kEnvelopePin = "--expected-envelope-completion-receipt-sha256";
constexpr std::string_view kConfirmation = "--confirmation";
// Every mode knows every option; --confirmation outside the execution is refused as a repeat is.
constexpr OptionRule kOptions[] = {
    {"--envelope-root", OptionKind::Root}, {"--transfer-root", OptionKind::Root}, {"--backup-root", OptionKind::Root},
    {kRevision, OptionKind::Revision},     {kTransferPin, OptionKind::Digest},    {kEnvelopePin, OptionKind::Digest},
    {kConfirmation, OptionKind::Root},  // stored as typed; its shape is checked once the revision is known
    {"--output", OptionKind::Output}};
constexpr std::string_view kOnlyInExecution[] = {kConfirmation};

}  // namespace

// Checks run in a fixed order, so with several options missing only the first is named: the
// password flag, the revision, the confirmation, then the roots and pins.
Result<ChromiumAutoninjaDecryptionImportOptions> parse_cli_chromium_autoninja_backup_transfer_decryption_import(
    const cli::Arguments& arguments, DecryptionImportMode mode) {
  constexpr std::string_view kLabel = "Chromium autoninja 转移解密导入";
  const bool execution = mode == DecryptionImportMode::Execution;
  chromium_build::ReaderRules rules{kLabel, false, mode == DecryptionImportMode::Preflight, true, kOptions, {}};
  rules.require_ready_refusal = "当前 Chromium 转移解密导入命令不接受 --require-ready";
  // The preflight produces the confirmation and the audit has no use for it, so both modes list it
  // as inapplicable. The shared wording below covers a repeated option as well as an inapplicable
  // one.
  if (!execution) rules.inapplicable = kOnlyInExecution;
  rules.repeat_wording = "参数 {} 不能重复或不适用于当前命令";
  const auto read = TRY(chromium_build::read_chromium_options(arguments, rules));
  auto find = [&](std::string_view name) { return read.find(name); };
  if (!read.password_stdin) return fail(format_message("{}必须显式指定 --password-stdin", kLabel));
  // The revision has to be checked before the confirmation, whose check dereferences it.
  if (!find(kRevision)) return fail(format_message("{}必须显式指定 {}", kLabel, kRevision));
  if (execution) {
    if (!find(kConfirmation)) return fail("Chromium autoninja 转移解密导入执行必须显式指定 --confirmation");
    // This literal must stay equal to kDecryptionImportConfirmationPrefix, which starts the value
    // the preflight computes; if they diverged, a confirmation copied from a preflight would be
    // refused. Only the format is judged here.
    TRY(chromium_build::check_archive_confirmation(*find(kConfirmation), "DECRYPT-AND-IMPORT-TRANSFERRED-AUTONINJA-BACKUP",
                                                   *find(kRevision),
                                                   "参数 --confirmation 必须与转移解密导入预检返回的确认值格式一致"));
  }
  for (std::string_view name : {std::string_view("--envelope-root"), std::string_view("--transfer-root"),
                                std::string_view("--backup-root"), kTransferPin, kEnvelopePin})
    if (!find(name)) return fail(format_message("{}必须显式指定 {}", kLabel, name));
  ChromiumAutoninjaDecryptionImportOptions o;
  // The required values are dereferenced without another test because the checks above have
  // established each of them; a new required option needs its own check there.
  o.envelope_root = *find("--envelope-root");
  o.transfer_root = *find("--transfer-root");
  o.backup_root = *find("--backup-root");
  o.expected_revision = *find(kRevision);
  o.expected_transfer_completion_receipt_sha256 = *find(kTransferPin);
  o.expected_envelope_completion_receipt_sha256 = *find(kEnvelopePin);
  // Stays unset in the preflight and the audit, where the option is not accepted.
  if (auto c = find(kConfirmation)) o.confirmation = *c;
  if (auto out = find("--output")) o.output = std::filesystem::path(*out);
  o.require_ready = read.require_ready;
  return o;
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption_import_preflight(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_decryption_import(arguments, DecryptionImportMode::Preflight));
  // Read only after the command line has been accepted, so a bad option is reported without
  // waiting for input. The object must outlive the stage call, which receives just a view of it.
  const SecretText password = TRY(read_transfer_password_from_stdin());
  auto report = TRY(preflight_decryption_import(o.envelope_root, o.transfer_root, o.backup_root, o.expected_revision,
                                                o.expected_transfer_completion_receipt_sha256,
                                                o.expected_envelope_completion_receipt_sha256, password.view()));
  // A report that is not ready is still passed on for publishing, along with the ready flag and
  // whether --require-ready was given.
  return chromium_build::publish_stage_report(o.output, to_json(report), report.ready, o.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption_import(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_decryption_import(arguments, DecryptionImportMode::Execution));
  const SecretText password = TRY(read_transfer_password_from_stdin());
  // The reader refuses a command line without it; this guards the runner on its own.
  if (!o.confirmation) return fail("Chromium autoninja 转移解密导入执行缺少确认值");
  // Filled by position, so the order must follow the fields of DecryptionImportRequest; seven of
  // them are strings and a swap would compile. The request keeps a view of the password, not a
  // copy.
  const DecryptionImportRequest request{o.envelope_root,
                                        o.transfer_root,
                                        o.backup_root,
                                        o.expected_revision,
                                        o.expected_transfer_completion_receipt_sha256,
                                        o.expected_envelope_completion_receipt_sha256,
                                        *o.confirmation,
                                        password.view()};
  auto report = TRY(import_decrypted_transfer(request));
  // The chain has finished by now: if publishing fails, the command reports a failure although the
  // backup has been imported.
  TRY(cli::publish_cli_report(o.output, to_json(report)));
  return cli::RunOutcome::Success;
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption_import_audit(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_decryption_import(arguments, DecryptionImportMode::Audit));
  const SecretText password = TRY(read_transfer_password_from_stdin());
  auto report = TRY(audit_decryption_import(o.envelope_root, o.transfer_root, o.backup_root, o.expected_revision,
                                            o.expected_transfer_completion_receipt_sha256,
                                            o.expected_envelope_completion_receipt_sha256, password.view()));
  const Json json = to_json(report);
  // Only a completed audit is published.
  if (!json.value("completed", false)) return fail("Chromium autoninja 外部备份转移解密导入审计未完成");
  TRY(cli::publish_cli_report(o.output, json));
  return cli::RunOutcome::Success;
}

}  // namespace dovevid::chromium_build_envelope
