/*
 * Binds twenty-five command-line switch names to the functions that carry them out. Each table
 * entry holds the switch, its argument count rule, the text that introduces a failure and the
 * runner's address. Sixteen runners are declared here; the other nine, for restore, transfer and
 * transfer import, come in through the included headers. All share one signature, which is what
 * lets a single table hold them.
 */
#pragma once
// The pipeline's command-line switches and their runners.
#include <array>

#include "chromium_build/restore_cli.hpp"
#include "chromium_build/transfer_cli.hpp"
#include "cli/cli.hpp"

namespace dovevid::chromium_build {

// An error in the Result means that no verdict was reached, while a finished check that found
// problems comes back as a run outcome.
Result<cli::RunOutcome> run_cli_chromium_build_preflight(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_source_checkout_preflight(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_build_input_preflight(const cli::Arguments& arguments);
// Accepts the same options as the build input preflight.
Result<cli::RunOutcome> run_cli_chromium_build_plan_preflight(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_gn_args_preflight(const cli::Arguments& arguments);
// Needs the caller's confirmation among its options, and treats a write that did not complete as
// an error.
Result<cli::RunOutcome> run_cli_chromium_gn_args_materialize(const cli::Arguments& arguments);
// Takes a time limit in seconds besides the confirmation.
Result<cli::RunOutcome> run_cli_chromium_gn_gen(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_gn_output_preflight(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_build_artifact_preflight(const cli::Arguments& arguments);
// Takes the longest list of pins of the preflights here: the revision and four digests, each of
// which the caller must already know.
Result<cli::RunOutcome> run_cli_chromium_runtime_package_preflight(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_build(const cli::Arguments& arguments);
// Works from four pins, the last being the digest of the build receipt, so a build has to have
// left its receipt first.
Result<cli::RunOutcome> run_cli_chromium_autoninja_finalize(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_archive_audit(const cli::Arguments& arguments);
// Checks the output target before anything else is done with the parsed options, as the other two
// backup runners do.
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_preflight(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup(const cli::Arguments& arguments);
// Covers the whole backup root, so it takes no revision or receipt pin.
Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_audit(const cli::Arguments& arguments);

// The size is written out, so a new switch needs the number raised with it: one entry too many
// does not compile, while a number too large leaves value-initialised entries at the end. Some
// names are the beginning of others, as --chromium-autoninja-backup is of
// --chromium-autoninja-backup-audit, so a lookup has to compare whole names and not prefixes. The
// failure texts end in a full-width colon, which leaves room for the detail after it. Every entry
// uses the default ArgumentCount, so none sets bounds of its own.
inline constexpr std::array<cli::SwitchEntry, 25> kSwitches{{
    {"--chromium-build-preflight", cli::ArgumentCount{}, "Chromium 构建机预检失败：", &run_cli_chromium_build_preflight},
    {"--chromium-source-checkout-preflight", cli::ArgumentCount{}, "Chromium 源码树预检失败：",
     &run_cli_chromium_source_checkout_preflight},
    {"--chromium-build-input-preflight", cli::ArgumentCount{}, "Chromium 构建输入预检失败：",
     &run_cli_chromium_build_input_preflight},
    {"--chromium-build-plan-preflight", cli::ArgumentCount{}, "Chromium 构建计划预检失败：",
     &run_cli_chromium_build_plan_preflight},
    {"--chromium-gn-args-preflight", cli::ArgumentCount{}, "Chromium GN 参数文件预检失败：",
     &run_cli_chromium_gn_args_preflight},
    {"--chromium-gn-args-materialize", cli::ArgumentCount{}, "Chromium GN 参数写入失败：",
     &run_cli_chromium_gn_args_materialize},
    {"--chromium-gn-gen", cli::ArgumentCount{}, "Chromium GN 受控执行失败：", &run_cli_chromium_gn_gen},
    {"--chromium-gn-output-preflight", cli::ArgumentCount{}, "Chromium GN 输出预检失败：",
     &run_cli_chromium_gn_output_preflight},
    {"--chromium-build-artifact-preflight", cli::ArgumentCount{}, "Chromium 构建产物预检失败：",
     &run_cli_chromium_build_artifact_preflight},
    {"--chromium-runtime-package-preflight", cli::ArgumentCount{}, "Chromium 运行时包预检失败：",
     &run_cli_chromium_runtime_package_preflight},
    {"--chromium-autoninja-build", cli::ArgumentCount{}, "Chromium autoninja 受控编译失败：", &run_cli_chromium_autoninja_build},
    {"--chromium-autoninja-finalize", cli::ArgumentCount{}, "Chromium autoninja 受控归档失败：",
     &run_cli_chromium_autoninja_finalize},
    {"--chromium-autoninja-archive-audit", cli::ArgumentCount{}, "Chromium autoninja 归档审计失败：",
     &run_cli_chromium_autoninja_archive_audit},
    {"--chromium-autoninja-backup-preflight", cli::ArgumentCount{}, "Chromium autoninja 归档备份预检失败：",
     &run_cli_chromium_autoninja_backup_preflight},
    {"--chromium-autoninja-backup", cli::ArgumentCount{}, "Chromium autoninja 归档备份失败：",
     &run_cli_chromium_autoninja_backup},
    {"--chromium-autoninja-backup-audit", cli::ArgumentCount{}, "Chromium autoninja 外部备份审计失败：",
     &run_cli_chromium_autoninja_backup_audit},
    {"--chromium-autoninja-backup-restore-preflight", cli::ArgumentCount{}, "Chromium autoninja 外部备份恢复预检失败：",
     &run_cli_chromium_autoninja_backup_restore_preflight},
    {"--chromium-autoninja-backup-restore", cli::ArgumentCount{}, "Chromium autoninja 外部备份恢复失败：",
     &run_cli_chromium_autoninja_backup_restore},
    {"--chromium-autoninja-backup-restore-audit", cli::ArgumentCount{}, "Chromium autoninja 外部备份恢复审计失败：",
     &run_cli_chromium_autoninja_backup_restore_audit},
    {"--chromium-autoninja-backup-transfer-preflight", cli::ArgumentCount{}, "Chromium autoninja 外部备份转移预检失败：",
     &run_cli_chromium_autoninja_backup_transfer_preflight},
    {"--chromium-autoninja-backup-transfer", cli::ArgumentCount{}, "Chromium autoninja 外部备份转移失败：",
     &run_cli_chromium_autoninja_backup_transfer},
    {"--chromium-autoninja-backup-transfer-audit", cli::ArgumentCount{}, "Chromium autoninja 外部备份转移审计失败：",
     &run_cli_chromium_autoninja_backup_transfer_audit},
    {"--chromium-autoninja-backup-transfer-import-preflight", cli::ArgumentCount{},
     "Chromium autoninja 外部备份转移导入预检失败：", &run_cli_chromium_autoninja_backup_transfer_import_preflight},
    {"--chromium-autoninja-backup-transfer-import", cli::ArgumentCount{}, "Chromium autoninja 外部备份转移导入失败：",
     &run_cli_chromium_autoninja_backup_transfer_import},
    {"--chromium-autoninja-backup-transfer-import-audit", cli::ArgumentCount{},
     "Chromium autoninja 外部备份转移导入审计失败：", &run_cli_chromium_autoninja_backup_transfer_import_audit},
}};

}  // namespace dovevid::chromium_build
