/*
 * Carries out sixteen command-line switches, each along the same path: the arguments are parsed
 * into options, one stage function does the work, and its report goes to publish as JSON. TRY
 * leaves a runner at the first failure, so a failed parse or stage publishes nothing. Preflight
 * runners pass on the report's own ready flag with the caller's require_ready and can therefore
 * end in NotReady. Runners that act or audit pass true and false instead, so they end in Success
 * or in an error.
 */
#include "chromium_build/cli_switches.hpp"

#include "chromium_build/archive_audit.hpp"
#include "chromium_build/autoninja_build.hpp"
#include "chromium_build/backup.hpp"
#include "chromium_build/finalization.hpp"
#include "chromium_build/build_host.hpp"
#include "chromium_build/build_artifact.hpp"
#include "chromium_build/build_plan.hpp"
#include "chromium_build/cli_options.hpp"
#include "chromium_build/gn_args.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/prune_cli.hpp"
#include "chromium_build/runtime_package.hpp"
#include "chromium_build/source_checkout.hpp"

namespace dovevid::chromium_build {

namespace {

// Prints the report (and writes --output); a not-ready report under --require-ready ends with exit code 2.
Result<cli::RunOutcome> publish(const std::optional<std::filesystem::path>& output, const Json& report, bool ready,
                                bool require_ready) {
  // The report goes out before readiness is judged, so a not-ready run still leaves its findings
  // behind. A failure to publish returns here as an error and takes precedence over NotReady.
  TRY(cli::publish_cli_report(output, report));
  // Without require_ready a not-ready report still ends in Success, so a script that leaves the
  // flag out has to read the readiness from the report itself.
  return require_ready && !ready ? cli::RunOutcome::NotReady : cli::RunOutcome::Success;
}

}  // namespace

Result<cli::RunOutcome> run_cli_chromium_build_preflight(const cli::Arguments& arguments) {
  auto options = TRY(parse_cli_chromium_build_preflight(arguments));
  // This call gives a plain report and not a Result, so once the options are parsed only
  // publishing can end the runner with an error; a negative finding shows as ready being false.
  auto report = build_readiness_report(options.workspace);
  return publish(options.output, to_json(report), report.ready, options.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_source_checkout_preflight(const cli::Arguments& arguments) {
  auto options = TRY(parse_cli_chromium_source_checkout_preflight(arguments));
  // Two kinds of negative outcome stay apart here: an inspection that cannot be carried out
  // returns an error without a report, while one that finds the checkout unfit returns a report
  // that is not ready.
  auto report = TRY(inspect_chromium_source_checkout(options.checkout, options.expected_revision));
  return publish(options.output, to_json(report), report.ready, options.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_build_input_preflight(const cli::Arguments& arguments) {
  // The plan and GN argument preflights below use this same parser, so a change to its options
  // changes three switches at once.
  auto options = TRY(parse_cli_chromium_build_input_preflight(arguments));
  auto report = TRY(preflight_build_input(options.workspace, options.checkout, options.expected_revision));
  return publish(options.output, to_json(report), report.ready, options.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_build_plan_preflight(const cli::Arguments& arguments) {
  auto options = TRY(parse_cli_chromium_build_input_preflight(arguments));
  auto report = TRY(preflight_build_plan(options.workspace, options.checkout, options.expected_revision));
  return publish(options.output, to_json(report), report.ready, options.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_gn_args_preflight(const cli::Arguments& arguments) {
  auto options = TRY(parse_cli_chromium_build_input_preflight(arguments));
  auto report = TRY(preflight_gn_args(options.workspace, options.checkout, options.expected_revision));
  return publish(options.output, to_json(report), report.ready, options.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_gn_args_materialize(const cli::Arguments& arguments) {
  auto options = TRY(parse_cli_chromium_gn_args_materialize(arguments));
  // The confirmation is handed to the stage as it was given; the runner compares it with nothing
  // itself.
  auto report = TRY(materialize_gn_args(options.workspace, options.checkout, options.expected_revision,
                                        options.confirmation));
  // A report can come back without an error and still be incomplete. It is turned into a failure
  // before publish, so an unfinished report never reaches the output file.
  if (!report.completed) return fail("Chromium GN 参数写入未完成");
  // The constants switch the readiness rule off: a completed action has no not-ready outcome, and
  // NotReady cannot be returned from here.
  return publish(options.output, to_json(report), true, false);
}

Result<cli::RunOutcome> run_cli_chromium_gn_gen(const cli::Arguments& arguments) {
  auto options = TRY(parse_cli_chromium_gn_gen(arguments));
  auto report = TRY(run_gn_gen(options.workspace, options.checkout, options.expected_revision, options.timeout_seconds,
                               options.confirmation));
  if (!report.completed) return fail("Chromium GN 受控执行未完成");
  return publish(options.output, to_json(report), true, false);
}

Result<cli::RunOutcome> run_cli_chromium_gn_output_preflight(const cli::Arguments& arguments) {
  auto options = TRY(parse_cli_chromium_gn_output_preflight(arguments));
  // The pins grow from here through the next two preflights: this one takes the revision and two
  // ninja file digests, the artifact preflight adds the chrome executable's digest, and the
  // runtime package preflight adds the runtime manifest's.
  auto report = TRY(preflight_gn_output(options.workspace, options.checkout, options.expected_revision,
                                        options.expected_build_ninja_sha256, options.expected_toolchain_ninja_sha256));
  return publish(options.output, to_json(report), report.ready, options.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_build_artifact_preflight(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_build_artifact_preflight(arguments));
  auto report = TRY(preflight_build_artifact(o.workspace, o.checkout, o.expected_revision, o.expected_build_ninja_sha256,
                                             o.expected_toolchain_ninja_sha256, o.expected_chrome_executable_sha256));
  return publish(o.output, to_json(report), report.ready, o.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_runtime_package_preflight(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_runtime_package_preflight(arguments));
  auto report = TRY(preflight_runtime_package(o.workspace, o.checkout, o.expected_revision, o.expected_build_ninja_sha256,
                                              o.expected_toolchain_ninja_sha256, o.expected_chrome_executable_sha256,
                                              o.expected_runtime_manifest_sha256));
  return publish(o.output, to_json(report), report.ready, o.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_build(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_build(arguments));
  // The build is pinned by the digest of its input tree and not by the ninja file digests that the
  // output preflights take.
  auto report = TRY(run_autoninja_build(o.workspace, o.checkout, o.expected_revision, o.expected_input_tree_sha256,
                                        o.timeout_seconds, o.confirmation));
  if (!report.completed) return fail("Chromium autoninja 受控编译未完成");
  return publish(o.output, to_json(report), true, false);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_finalize(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_finalize(arguments));
  // The pins are filled by position, so this order has to follow the member order of
  // FinalizationPins. Swapping two values of the same type would still compile and pin the wrong
  // thing.
  const FinalizationPins pins{o.expected_revision, o.expected_input_tree_sha256, o.expected_output_tree_sha256,
                              o.expected_build_receipt_sha256};
  auto report = TRY(finalize_autoninja_output(o.workspace, o.checkout, pins, o.confirmation));
  if (!report.completed) return fail("Chromium autoninja 受控归档未完成");
  return publish(o.output, to_json(report), true, false);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_archive_audit(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_archive_audit(arguments));
  // The audit takes no pins, since it looks at the archives as a whole and not at one chosen
  // revision.
  auto report = TRY(audit_autoninja_archives(o.workspace, o.checkout));
  if (!report.completed) return fail("Chromium autoninja 归档审计未完成");
  return publish(o.output, to_json(report), true, false);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_preflight(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_preflight(arguments));
  // A refused output target ends the run here, before the backup root is looked at, and not in
  // publish once the work is done.
  TRY(check_cli_output_target(o.output));
  auto report = TRY(preflight_autoninja_backup(o.workspace, o.checkout, o.backup_root, o.expected_revision,
                                               o.expected_finalization_receipt_sha256));
  return publish(o.output, to_json(report), report.ready, o.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup(arguments));
  // The order matters more here than in the preflight: found only in publish, a bad output target
  // would turn a backup already made into a reported failure.
  TRY(check_cli_output_target(o.output));
  auto report = TRY(run_autoninja_backup(o.workspace, o.checkout, o.backup_root, o.expected_revision,
                                         o.expected_finalization_receipt_sha256, o.confirmation));
  return publish(o.output, to_json(report), true, false);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_audit(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_audit(arguments));
  TRY(check_cli_output_target(o.output));
  // Only the backup root is needed, so this audit can run without a workspace or a checkout.
  auto report = TRY(audit_external_backups(o.backup_root));
  if (!report.completed) return fail("Chromium autoninja 外部备份审计未完成");
  return publish(o.output, to_json(report), true, false);
}

}  // namespace dovevid::chromium_build
