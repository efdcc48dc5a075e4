/*
 * Turns command line arguments into option structs and runs the encryption, decryption, preflight
 * and audit commands with them. Each runner parses first, then reads the password from standard
 * input if its command needs one, then calls the operation, and last publishes the JSON report. A
 * failure at any step returns before the later ones, so bad options never consume standard input.
 * The parsers share one set of option rules and one helper for required options. The decryption
 * audit has no parser of its own and borrows that of the decryption preflight.
 */
#include "chromium_build_envelope/envelope_cli.hpp"

#include "base/format.hpp"
#include "chromium_build/cli_options.hpp"
#include "chromium_build/transfer_encryption.hpp"
#include "chromium_build_envelope/envelope_audit.hpp"
#include "chromium_build_envelope/envelope_decryption_preflight.hpp"
#include "chromium_build_envelope/envelope_decryption.hpp"
#include "chromium_build_envelope/envelope_decryption_audit.hpp"
#include "chromium_build_envelope/envelope_encryption.hpp"
#include "chromium_build_envelope/password_input.hpp"

namespace dovevid::chromium_build_envelope {

namespace {

using chromium_build::OptionKind;
using chromium_build::OptionRule;
using chromium_build::ReaderRules;
using chromium_build::ReadOptions;

// The output path is optional in all the commands, so its absence becomes an empty optional
// instead of an error.
std::optional<std::filesystem::path> output_of(const ReadOptions& read) {
  if (auto v = read.find("--output")) return std::filesystem::path(*v);
  return std::nullopt;
}

// The required options in the reader's order; "--password-stdin" stands for the flag.
Status require(const ReadOptions& read, std::string_view label, std::initializer_list<std::string_view> names) {
  // The first missing name ends the loop, so the order of the list decides which option the user
  // hears about when several are missing.
  for (auto name : names) {
    // The password flag has a field of its own in ReadOptions and is not looked up by name like
    // the options that carry a value.
    bool given = name == "--password-stdin" ? read.password_stdin : read.find(name) != nullptr;
    if (!given) return fail(format_message("{}必须显式指定 {}", label, name));
  }
  return ok();
}

// One rule per option, shared by the parsers' tables, so an option has the same spelling and kind
// in each command that takes it. The spelling is repeated as a literal in the require and find
// calls and must be changed there as well.
constexpr OptionRule kRevision{"--expected-revision", OptionKind::Revision};
constexpr OptionRule kTransferPin{"--expected-transfer-completion-receipt-sha256", OptionKind::Digest};
constexpr OptionRule kEnvelopePin{"--expected-envelope-completion-receipt-sha256", OptionKind::Digest};
constexpr OptionRule kTransferRoot{"--transfer-root", OptionKind::Root};
constexpr OptionRule kEnvelopeRoot{"--envelope-root", OptionKind::Root};
constexpr OptionRule kRestoreRoot{"--restore-root", OptionKind::Root};
constexpr OptionRule kConfirmation{"--confirmation", OptionKind::Root};  // stored as typed; its shape is checked last
constexpr OptionRule kOutput{"--output", OptionKind::Output};

}  // namespace

// Follows the pattern of the other parsers: read against a table of rules, insist on the required
// names, then copy the values into the options struct.
Result<ChromiumAutoninjaTransferEncryptionPreflightOptions> parse_cli_chromium_autoninja_backup_transfer_encryption_preflight(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {kTransferRoot, kEnvelopeRoot, kRevision, kTransferPin, kOutput};
  constexpr std::string_view kLabel = "Chromium autoninja 转移加密预检";
  // The booleans are positional. Across these parsers the second is true exactly where
  // require_ready is passed on, and the third exactly where --password-stdin is required. Keep
  // them in step when adding a command.
  auto read = TRY(read_chromium_options(arguments, ReaderRules{kLabel, false, true, false, kOptions, {}}));
  TRY(require(read, kLabel,
              {"--transfer-root", "--envelope-root", "--expected-revision", "--expected-transfer-completion-receipt-sha256"}));
  // The find results are dereferenced without a test because require has just proved them present.
  // A new mandatory option must be added to that list too, or leaving it out on the command line
  // would dereference a null pointer. The fields are filled by position, so two swapped strings
  // would still compile.
  return ChromiumAutoninjaTransferEncryptionPreflightOptions{
      *read.find("--transfer-root"), *read.find("--envelope-root"), *read.find("--expected-revision"),
      *read.find("--expected-transfer-completion-receipt-sha256"), output_of(read), read.require_ready};
}

Result<ChromiumAutoninjaTransferEncryptionOptions> parse_cli_chromium_autoninja_backup_transfer_encryption(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {kTransferRoot, kEnvelopeRoot, kRevision, kTransferPin, kConfirmation, kOutput};
  constexpr std::string_view kLabel = "Chromium autoninja 转移加密执行";
  auto read = TRY(read_chromium_options(arguments, ReaderRules{kLabel, false, false, true, kOptions, {}}));
  // Required options are checked in two rounds. This one covers the password flag and the two
  // values that the confirmation check dereferences next.
  TRY(require(read, kLabel, {"--password-stdin", "--expected-revision", "--confirmation"}));
  // Ties the typed confirmation to this operation and this revision. The command words differ from
  // those of decryption, so the two parsers do not ask for the same text. The value is also handed
  // on to the encryption itself.
  TRY(chromium_build::check_archive_confirmation(*read.find("--confirmation"), "ENCRYPT-TRANSFERRED-AUTONINJA-BACKUP",
                                                 *read.find("--expected-revision"),
                                                 "参数 --confirmation 必须与转移加密预检返回的确认值格式一致"));
  // The second round comes after the confirmation, so a command with a wrong confirmation and no
  // --transfer-root reports the confirmation. Merging the rounds would change which error appears.
  TRY(require(read, kLabel, {"--transfer-root", "--envelope-root", "--expected-transfer-completion-receipt-sha256"}));
  return ChromiumAutoninjaTransferEncryptionOptions{
      *read.find("--transfer-root"), *read.find("--envelope-root"), *read.find("--expected-revision"),
      *read.find("--expected-transfer-completion-receipt-sha256"), *read.find("--confirmation"), output_of(read)};
}

// Takes two pins, one for the transfer receipt and one for the envelope receipt, but no password,
// because this audit works on the ciphertext and its records alone.
Result<ChromiumAutoninjaTransferEncryptionAuditOptions> parse_cli_chromium_autoninja_backup_transfer_encryption_audit(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {kEnvelopeRoot, kRevision, kTransferPin, kEnvelopePin, kOutput};
  constexpr std::string_view kLabel = "Chromium autoninja 转移加密审计";
  auto read = TRY(read_chromium_options(arguments, ReaderRules{kLabel, false, false, false, kOptions, {}}));
  TRY(require(read, kLabel,
              {"--envelope-root", "--expected-revision", "--expected-transfer-completion-receipt-sha256",
               "--expected-envelope-completion-receipt-sha256"}));
  return ChromiumAutoninjaTransferEncryptionAuditOptions{
      *read.find("--envelope-root"), *read.find("--expected-revision"),
      *read.find("--expected-transfer-completion-receipt-sha256"),
      *read.find("--expected-envelope-completion-receipt-sha256"), output_of(read)};
}

// Serves two runners, so a change to its options or required names affects the decryption audit as
// well as the preflight.
Result<ChromiumAutoninjaTransferDecryptionPreflightOptions> parse_cli_chromium_autoninja_backup_transfer_decryption_preflight(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {kEnvelopeRoot, kRestoreRoot, kRevision, kTransferPin, kEnvelopePin, kOutput};
  // The decryption audit reads its options with this reader and reports under this label too.
  constexpr std::string_view kLabel = "Chromium autoninja 转移解密预检";
  // Accepts both the readiness flag and the password flag. The preflight needs both, while the
  // audit runner has to turn the readiness flag down itself.
  auto read = TRY(read_chromium_options(arguments, ReaderRules{kLabel, false, true, true, kOptions, {}}));
  TRY(require(read, kLabel,
              {"--password-stdin", "--envelope-root", "--restore-root", "--expected-revision",
               "--expected-transfer-completion-receipt-sha256", "--expected-envelope-completion-receipt-sha256"}));
  return ChromiumAutoninjaTransferDecryptionPreflightOptions{
      *read.find("--envelope-root"), *read.find("--restore-root"), *read.find("--expected-revision"),
      *read.find("--expected-transfer-completion-receipt-sha256"),
      *read.find("--expected-envelope-completion-receipt-sha256"), output_of(read), read.require_ready};
}

// Mirrors the encryption parser, with a restore directory and the envelope receipt pin in place of
// the transfer directory.
Result<ChromiumAutoninjaTransferDecryptionOptions> parse_cli_chromium_autoninja_backup_transfer_decryption(
    const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {kEnvelopeRoot, kRestoreRoot,  kRevision, kTransferPin,
                                            kEnvelopePin,  kConfirmation, kOutput};
  constexpr std::string_view kLabel = "Chromium autoninja 转移解密执行";
  auto read = TRY(read_chromium_options(arguments, ReaderRules{kLabel, false, false, true, kOptions, {}}));
  // As for encryption, these come first because the next check dereferences the revision and the
  // confirmation.
  TRY(require(read, kLabel, {"--password-stdin", "--expected-revision", "--confirmation"}));
  // Uses the decryption command words, so a confirmation typed for encryption does not fit here
  // even for the same revision.
  TRY(chromium_build::check_archive_confirmation(*read.find("--confirmation"), "DECRYPT-TRANSFERRED-AUTONINJA-BACKUP",
                                                 *read.find("--expected-revision"),
                                                 "参数 --confirmation 必须与转移解密预检返回的确认值格式一致"));
  TRY(require(read, kLabel,
              {"--envelope-root", "--restore-root", "--expected-transfer-completion-receipt-sha256",
               "--expected-envelope-completion-receipt-sha256"}));
  // The confirmation sits between the envelope pin and the output path. Being a string like its
  // neighbours, it would be misplaced without a compile error if the order changed.
  return ChromiumAutoninjaTransferDecryptionOptions{
      *read.find("--envelope-root"), *read.find("--restore-root"), *read.find("--expected-revision"),
      *read.find("--expected-transfer-completion-receipt-sha256"),
      *read.find("--expected-envelope-completion-receipt-sha256"), *read.find("--confirmation"), output_of(read)};
}

// Needs no password. The report's readiness and the user's --require-ready both go to
// publish_stage_report, which supplies the outcome, so this runner does not return a fixed
// success.
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_encryption_preflight(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_encryption_preflight(arguments));
  auto report = TRY(chromium_build::preflight_transfer_encryption(o.transfer_root, o.envelope_root, o.expected_revision,
                                                                  o.expected_transfer_completion_receipt_sha256));
  return chromium_build::publish_stage_report(o.output, chromium_build::to_json(report), report.ready, o.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_encryption(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_encryption(arguments));
  // The password first; it stays in secret memory, wiped when this runner returns on every path.
  const SecretText password = TRY(read_transfer_password_from_stdin());
  // The password is passed as a view into the local above, which therefore has to outlive this
  // call.
  auto report = TRY(start_transfer_envelope_encryption(o.transfer_root, o.envelope_root, o.expected_revision,
                                                       o.expected_transfer_completion_receipt_sha256, o.confirmation,
                                                       password.view()));
  // Reached after the encryption has succeeded. If publishing fails, the command reports an error
  // although the encryption itself was carried out.
  TRY(cli::publish_cli_report(o.output, to_json(report)));
  return cli::RunOutcome::Success;
}

// Reads nothing from standard input, since its parser neither accepts nor requires the password
// flag.
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_encryption_audit(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_encryption_audit(arguments));
  auto report = TRY(audit_transfer_encryption(o.envelope_root, o.expected_revision,
                                              o.expected_transfer_completion_receipt_sha256,
                                              o.expected_envelope_completion_receipt_sha256));
  // Built once and used for both the test and the publishing, so the JSON that was checked is the
  // JSON that goes out.
  Json json = to_json(report);
  // Only a completed audit is published.
  if (!json.value("completed", false)) return fail("Chromium autoninja 外部备份转移加密审计未完成");
  TRY(cli::publish_cli_report(o.output, json));
  return cli::RunOutcome::Success;
}

// ---- Decryption preflight
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption_preflight(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_decryption_preflight(arguments));
  // The password first; it stays in secret memory, wiped when this runner returns on every path.
  const SecretText password = TRY(read_transfer_password_from_stdin());
  // Takes both receipt pins and the password, but no confirmation; that is asked for by the
  // decryption command.
  auto report = TRY(preflight_transfer_decryption(o.envelope_root, o.restore_root, o.expected_revision,
                                                  o.expected_transfer_completion_receipt_sha256,
                                                  o.expected_envelope_completion_receipt_sha256, password.view()));
  // A report that is not ready is still handed over for publishing. Readiness travels beside it,
  // together with the flag that says whether the user insists on it.
  return chromium_build::publish_stage_report(o.output, to_json(report), report.ready, o.require_ready);
}

// ---- The decryption and its audit.

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_decryption(arguments));
  // The password first; it stays in secret memory, wiped when this runner returns on every path.
  const SecretText password = TRY(read_transfer_password_from_stdin());
  // All arguments but the last are strings in the same order as in the options struct. Keep the
  // two pins in order, transfer before envelope, because a swap would compile.
  auto report = TRY(run_transfer_decryption(o.envelope_root, o.restore_root, o.expected_revision,
                                            o.expected_transfer_completion_receipt_sha256,
                                            o.expected_envelope_completion_receipt_sha256, o.confirmation,
                                            password.view()));
  // As with encryption, a failure here concerns the report alone; the decryption has already
  // returned successfully.
  TRY(cli::publish_cli_report(o.output, to_json(report)));
  return cli::RunOutcome::Success;
}

// Order matters in this runner: parse, refuse the readiness flag, read the password, audit, test
// the result, publish.
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption_audit(const cli::Arguments& arguments) {
  // Borrowing the preflight's parser means that option errors found here carry the preflight's
  // label, not one for the audit.
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_decryption_preflight(arguments));
  // Refused before standard input is touched: the audit has no readiness to signal.
  if (o.require_ready) return fail("Chromium autoninja 转移解密审计不接受 --require-ready");
  // Held in a local until the runner returns, because the audit below receives a view into it.
  const SecretText password = TRY(read_transfer_password_from_stdin());
  auto report = TRY(audit_transfer_decryption(o.envelope_root, o.restore_root, o.expected_revision,
                                              o.expected_transfer_completion_receipt_sha256,
                                              o.expected_envelope_completion_receipt_sha256, password.view()));
  Json json = to_json(report);
  // The gate examines the finished JSON, not the report struct, so a change to the JSON keys can
  // affect whether an audit passes.
  if (!decryption_audit_gate_passed(json)) return fail("Chromium autoninja 外部备份转移解密审计未完成");
  // Reached after the gate has passed, so a report that fails it is never written to the output.
  TRY(cli::publish_cli_report(o.output, json));
  return cli::RunOutcome::Success;
}

}  // namespace dovevid::chromium_build_envelope
