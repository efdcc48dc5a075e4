#pragma once
// Option readers of the pipeline's switches: options by name, each followed by its value, each at most once;
// `--require-ready` alone; values checked by their kind as they are read; required options checked last, in
// the reader's order, under the reader's label.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "cli/cli.hpp"

namespace dovevid::chromium_build {

struct ChromiumBuildPreflightOptions {
  std::string workspace;
  std::optional<std::filesystem::path> output;
  bool require_ready = false;
};

struct ChromiumSourceCheckoutPreflightOptions {
  std::string checkout;
  std::string expected_revision;
  std::optional<std::filesystem::path> output;
  bool require_ready = false;
};

struct ChromiumBuildInputPreflightOptions {
  std::string workspace;
  std::string checkout;
  std::string expected_revision;
  std::optional<std::filesystem::path> output;
  bool require_ready = false;
};

struct ChromiumGnArgsMaterializeOptions {
  std::string workspace;
  std::string checkout;
  std::string expected_revision;
  std::string confirmation;
  std::optional<std::filesystem::path> output;
};

struct ChromiumGnGenOptions {
  std::string workspace;
  std::string checkout;
  std::string expected_revision;
  std::string confirmation;
  std::optional<std::filesystem::path> output;
  std::uint64_t timeout_seconds = 0;
};

struct ChromiumGnOutputPreflightOptions {
  std::string workspace;
  std::string checkout;
  std::string expected_revision;
  std::string expected_build_ninja_sha256;
  std::string expected_toolchain_ninja_sha256;
  std::optional<std::filesystem::path> output;
  bool require_ready = false;
};

struct ChromiumBuildArtifactPreflightOptions {
  std::string workspace;
  std::string checkout;
  std::string expected_revision;
  std::string expected_build_ninja_sha256;
  std::string expected_toolchain_ninja_sha256;
  std::string expected_chrome_executable_sha256;
  std::optional<std::filesystem::path> output;
  bool require_ready = false;
};

struct ChromiumRuntimePackagePreflightOptions {
  std::string workspace;
  std::string checkout;
  std::string expected_revision;
  std::string expected_build_ninja_sha256;
  std::string expected_toolchain_ninja_sha256;
  std::string expected_chrome_executable_sha256;
  std::string expected_runtime_manifest_sha256;
  std::optional<std::filesystem::path> output;
  bool require_ready = false;
};

struct ChromiumAutoninjaBuildOptions {
  std::string workspace;
  std::string checkout;
  std::string expected_revision;
  std::string expected_input_tree_sha256;
  std::uint64_t timeout_seconds = 0;
  std::string confirmation;
  std::optional<std::filesystem::path> output;
};

struct ChromiumAutoninjaFinalizeOptions {
  std::string workspace;
  std::string checkout;
  std::string expected_revision;
  std::string expected_input_tree_sha256;
  std::string expected_output_tree_sha256;
  std::string expected_build_receipt_sha256;
  std::string confirmation;
  std::optional<std::filesystem::path> output;
};

struct ChromiumAutoninjaArchiveAuditOptions {
  std::string workspace;
  std::string checkout;
  std::optional<std::filesystem::path> output;
};

struct ChromiumAutoninjaBackupPreflightOptions {
  std::string workspace;
  std::string checkout;
  std::string backup_root;
  std::string expected_revision;
  std::string expected_finalization_receipt_sha256;
  std::optional<std::filesystem::path> output;
  bool require_ready = false;
};

struct ChromiumAutoninjaBackupOptions {
  std::string workspace;
  std::string checkout;
  std::string backup_root;
  std::string expected_revision;
  std::string expected_finalization_receipt_sha256;
  std::string confirmation;
  std::optional<std::filesystem::path> output;
};

struct ChromiumAutoninjaBackupAuditOptions {
  std::string backup_root;
  std::optional<std::filesystem::path> output;
};

Result<ChromiumBuildPreflightOptions> parse_cli_chromium_build_preflight(const cli::Arguments& arguments);
Result<ChromiumSourceCheckoutPreflightOptions> parse_cli_chromium_source_checkout_preflight(const cli::Arguments& arguments);
// Shared by the build-input, build-plan and GN-args preflights.
Result<ChromiumBuildInputPreflightOptions> parse_cli_chromium_build_input_preflight(const cli::Arguments& arguments);

Result<ChromiumGnArgsMaterializeOptions> parse_cli_chromium_gn_args_materialize(const cli::Arguments& arguments);
Result<ChromiumGnGenOptions> parse_cli_chromium_gn_gen(const cli::Arguments& arguments);
Result<ChromiumGnOutputPreflightOptions> parse_cli_chromium_gn_output_preflight(const cli::Arguments& arguments);

Result<ChromiumBuildArtifactPreflightOptions> parse_cli_chromium_build_artifact_preflight(const cli::Arguments& arguments);
Result<ChromiumRuntimePackagePreflightOptions> parse_cli_chromium_runtime_package_preflight(const cli::Arguments& arguments);

Result<ChromiumAutoninjaBuildOptions> parse_cli_chromium_autoninja_build(const cli::Arguments& arguments);
Result<ChromiumAutoninjaFinalizeOptions> parse_cli_chromium_autoninja_finalize(const cli::Arguments& arguments);
Result<ChromiumAutoninjaArchiveAuditOptions> parse_cli_chromium_autoninja_archive_audit(const cli::Arguments& arguments);

Result<ChromiumAutoninjaBackupPreflightOptions> parse_cli_chromium_autoninja_backup_preflight(const cli::Arguments& arguments);
Result<ChromiumAutoninjaBackupOptions> parse_cli_chromium_autoninja_backup(const cli::Arguments& arguments);
Result<ChromiumAutoninjaBackupAuditOptions> parse_cli_chromium_autoninja_backup_audit(const cli::Arguments& arguments);

// The value kinds of the pipeline's options, for the readers of the later stages.
enum class OptionKind { Root, EvidenceFile, Output, Revision, Digest, Timeout, BuildConfirmation, BackupConfirmation };
struct OptionRule {
  std::string_view name;
  OptionKind kind;
  // Timeout: the stage's range (60..3600 for GN generation, 600..86400 for autoninja).
  std::uint64_t minimum = 0, maximum = 0;
  // BuildConfirmation: the stage's prefix ("RUN-GN-GEN:") and longest value.
  std::string_view prefix = {};
  std::size_t max_bytes = 0;
};
struct ReaderRules {
  std::string_view label;                // "Chromium 构建机预检"
  bool path_wording = false;             // "缺少路径值" / "的路径不能为空" instead of "缺少值" / "的值不能为空"
  bool accepts_require_ready = false;
  bool accepts_password_stdin = false;
  std::span<const OptionRule> options;
  std::span<const std::string_view> required;  // in the order checked
  // For one reader that serves several switches: the text that refuses a --require-ready the switch does not
  // take, the options it does not take (refused as a repeat is), and the repeat's own wording.
  std::string_view require_ready_refusal = {};
  std::span<const std::string_view> inapplicable = {};
  std::string_view repeat_wording = {};
};
struct ReadOptions {
  std::vector<std::pair<std::string, std::string>> values;  // option name, value
  bool require_ready = false;
  bool password_stdin = false;
  const std::string* find(std::string_view name) const;
};
Result<ReadOptions> read_chromium_options(const cli::Arguments& arguments, const ReaderRules& rules);

// The checks of the value kinds, for readers that apply them in their own order.
Result<std::uint64_t> parse_timeout_seconds(std::string_view value, std::uint64_t minimum, std::uint64_t maximum);
// At most `max_bytes` of visible ASCII beginning with `prefix`; else "参数 --confirmation 格式无效".
Status check_build_confirmation(std::string_view value, std::string_view prefix, std::size_t max_bytes);
// Exactly prefix ":" revision ":" and 16 of 0-9, A-F; else `message` (the stage's own text).
Status check_archive_confirmation(std::string_view value, std::string_view prefix, std::string_view revision,
                                  std::string_view message);

// The runners' frame: the --output value, the report file's checks made before the operation (so that a stage
// is not carried out whose report then cannot be written), and the report printed (and written to --output),
// a not-ready report under --require-ready ending with exit code 2.
std::optional<std::filesystem::path> output_option(const ReadOptions& read);
Status check_report_output(const std::optional<std::filesystem::path>& output);
Result<cli::RunOutcome> publish_stage_report(const std::optional<std::filesystem::path>& output, const Json& report,
                                             bool ready, bool require_ready);

}  // namespace dovevid::chromium_build
