#include "chromium_build/cli_options.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::chromium_build {

namespace {

bool is_digest(std::string_view v) {
  if (v.size() != 64) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}
bool is_revision(std::string_view v) {
  if (v.size() != 40) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr std::string_view kRequireReady = "--require-ready";
constexpr std::string_view kPasswordStdin = "--password-stdin";

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool has_control(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

Result<std::uint64_t> parse_timeout_seconds(std::string_view value, std::uint64_t minimum, std::uint64_t maximum) {
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("参数 --timeout-seconds 必须是十进制正整数");
  std::uint64_t n = 0;
  for (char c : value) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return fail("参数 --timeout-seconds 超出范围");
    n = n * 10 + digit;
  }
  if (n < minimum || n > maximum)
    return fail(format_message("参数 --timeout-seconds 必须在 {} 到 {} 之间", minimum, maximum));
  return n;
}

Status check_build_confirmation(std::string_view value, std::string_view prefix, std::size_t max_bytes) {
  if (value.size() > max_bytes || !visible_ascii(value) || !value.starts_with(prefix))
    return fail("参数 --confirmation 格式无效");
  return ok();
}

Status check_archive_confirmation(std::string_view value, std::string_view prefix, std::string_view revision,
                                  std::string_view message) {
  const std::string head = std::string(prefix) + ":" + std::string(revision) + ":";
  if (value.size() != head.size() + 16 || !value.starts_with(head)) return fail(std::string(message));
  for (char c : value.substr(head.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return fail(std::string(message));
  return ok();
}

const std::string* ReadOptions::find(std::string_view name) const {
  for (const auto& [n, v] : values)
    if (n == name) return &v;
  return nullptr;
}

Result<ReadOptions> read_chromium_options(const cli::Arguments& arguments, const ReaderRules& rules) {
  ReadOptions out;
  std::size_t i = 2;
  while (i < arguments.size()) {
    const std::string& name = arguments[i];
    if (rules.accepts_require_ready && name == kRequireReady) {
      if (out.require_ready) return fail("参数 --require-ready 不能重复");
      out.require_ready = true;
      ++i;
      continue;
    }
    if (!rules.accepts_require_ready && name == kRequireReady && !rules.require_ready_refusal.empty())
      return fail(std::string(rules.require_ready_refusal));
    if (rules.accepts_password_stdin && name == kPasswordStdin) {
      if (out.password_stdin) return fail("参数 --password-stdin 不能重复");
      out.password_stdin = true;
      ++i;
      continue;
    }
    // The value is looked at before the name: a name without a value is a missing value, known or not.
    if (i + 1 >= arguments.size())
      return fail(format_message(rules.path_wording ? "参数 {} 缺少路径值" : "参数 {} 缺少值", name));
    const std::string& value = arguments[i + 1];
    if (value.empty() || value.starts_with("--"))
      return fail(format_message(rules.path_wording ? "参数 {} 的路径不能为空" : "参数 {} 的值不能为空", name));
    auto rule = std::find_if(rules.options.begin(), rules.options.end(), [&](const OptionRule& r) { return r.name == name; });
    if (rule == rules.options.end()) return fail(format_message("不支持的参数：{}", name));
    if (out.find(name) || std::find(rules.inapplicable.begin(), rules.inapplicable.end(), name) != rules.inapplicable.end())
      return fail(format_message(rules.repeat_wording.empty() ? "参数 {} 不能重复" : rules.repeat_wording, name));
    switch (rule->kind) {
      case OptionKind::Revision:
        if (!is_revision(value)) return fail("参数 --expected-revision 必须是 40 位小写十六进制 Git revision");
        break;
      case OptionKind::Digest:
        if (!is_digest(value)) return fail(format_message("参数 {} 必须是 64 位大写十六进制", name));
        break;
      case OptionKind::Timeout: TRY(parse_timeout_seconds(value, rule->minimum, rule->maximum)); break;
      case OptionKind::BuildConfirmation: TRY(check_build_confirmation(value, rule->prefix, rule->max_bytes)); break;
      case OptionKind::BackupConfirmation:
        // The backup reader looks at the form at once; the binding to the revision comes after all options.
        if (value.size() > 128 || has_control(value)) return fail("参数 --confirmation 格式无效");
        break;
      default: break;
    }
    out.values.emplace_back(name, value);
    i += 2;
  }
  for (auto required : rules.required)
    if (!out.find(required)) return fail(format_message("{}必须显式指定 {}", rules.label, required));
  return out;
}

namespace {

std::optional<std::filesystem::path> output_of(const ReadOptions& read) {
  if (auto v = read.find("--output")) return std::filesystem::path(*v);
  return std::nullopt;
}

}  // namespace

Result<ChromiumBuildPreflightOptions> parse_cli_chromium_build_preflight(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root}, {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--workspace"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium 构建机预检", true, true, false, kOptions, kRequired}));
  return ChromiumBuildPreflightOptions{*read.find("--workspace"), output_of(read), read.require_ready};
}

Result<ChromiumSourceCheckoutPreflightOptions> parse_cli_chromium_source_checkout_preflight(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {
      {"--checkout", OptionKind::Root}, {"--expected-revision", OptionKind::Revision}, {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--checkout", "--expected-revision"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium 源码树预检", false, true, false, kOptions, kRequired}));
  return ChromiumSourceCheckoutPreflightOptions{*read.find("--checkout"), *read.find("--expected-revision"),
                                                output_of(read), read.require_ready};
}

Result<ChromiumBuildInputPreflightOptions> parse_cli_chromium_build_input_preflight(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--workspace", "--checkout", "--expected-revision"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium 构建输入预检", false, true, false, kOptions, kRequired}));
  return ChromiumBuildInputPreflightOptions{*read.find("--workspace"), *read.find("--checkout"),
                                            *read.find("--expected-revision"), output_of(read), read.require_ready};
}

Result<ChromiumGnArgsMaterializeOptions> parse_cli_chromium_gn_args_materialize(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--confirmation", OptionKind::BuildConfirmation, 0, 0, "MATERIALIZE-GN-ARGS:", 128},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--workspace", "--checkout", "--expected-revision", "--confirmation"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium GN 参数写入", false, false, false, kOptions, kRequired}));
  return ChromiumGnArgsMaterializeOptions{*read.find("--workspace"), *read.find("--checkout"),
                                          *read.find("--expected-revision"), *read.find("--confirmation"), output_of(read)};
}

Result<ChromiumGnGenOptions> parse_cli_chromium_gn_gen(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--confirmation", OptionKind::BuildConfirmation, 0, 0, "RUN-GN-GEN:", 160},
                                            {"--timeout-seconds", OptionKind::Timeout, 60, 3600},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--workspace", "--checkout", "--expected-revision",
                                                   "--timeout-seconds", "--confirmation"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium GN 执行", false, false, false, kOptions, kRequired}));
  auto timeout = TRY(parse_timeout_seconds(*read.find("--timeout-seconds"), 60, 3600));
  return ChromiumGnGenOptions{*read.find("--workspace"), *read.find("--checkout"), *read.find("--expected-revision"),
                              *read.find("--confirmation"), output_of(read), timeout};
}

Result<ChromiumGnOutputPreflightOptions> parse_cli_chromium_gn_output_preflight(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-build-ninja-sha256", OptionKind::Digest},
                                            {"--expected-toolchain-ninja-sha256", OptionKind::Digest},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--workspace", "--checkout", "--expected-revision",
                                                   "--expected-build-ninja-sha256", "--expected-toolchain-ninja-sha256"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium GN 输出预检", false, true, false, kOptions, kRequired}));
  return ChromiumGnOutputPreflightOptions{*read.find("--workspace"),
                                          *read.find("--checkout"),
                                          *read.find("--expected-revision"),
                                          *read.find("--expected-build-ninja-sha256"),
                                          *read.find("--expected-toolchain-ninja-sha256"),
                                          output_of(read),
                                          read.require_ready};
}

Result<ChromiumBuildArtifactPreflightOptions> parse_cli_chromium_build_artifact_preflight(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-build-ninja-sha256", OptionKind::Digest},
                                            {"--expected-toolchain-ninja-sha256", OptionKind::Digest},
                                            {"--expected-chrome-executable-sha256", OptionKind::Digest},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--workspace", "--checkout", "--expected-revision",
                                                   "--expected-build-ninja-sha256", "--expected-toolchain-ninja-sha256",
                                                   "--expected-chrome-executable-sha256"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium 构建产物预检", false, true, false, kOptions, kRequired}));
  return ChromiumBuildArtifactPreflightOptions{*read.find("--workspace"),
                                               *read.find("--checkout"),
                                               *read.find("--expected-revision"),
                                               *read.find("--expected-build-ninja-sha256"),
                                               *read.find("--expected-toolchain-ninja-sha256"),
                                               *read.find("--expected-chrome-executable-sha256"),
                                               output_of(read),
                                               read.require_ready};
}

Result<ChromiumRuntimePackagePreflightOptions> parse_cli_chromium_runtime_package_preflight(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-build-ninja-sha256", OptionKind::Digest},
                                            {"--expected-toolchain-ninja-sha256", OptionKind::Digest},
                                            {"--expected-chrome-executable-sha256", OptionKind::Digest},
                                            {"--expected-runtime-manifest-sha256", OptionKind::Digest},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--workspace", "--checkout", "--expected-revision",
                                                   "--expected-build-ninja-sha256", "--expected-toolchain-ninja-sha256",
                                                   "--expected-chrome-executable-sha256",
                                                   "--expected-runtime-manifest-sha256"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium 运行时包预检", false, true, false, kOptions, kRequired}));
  return ChromiumRuntimePackagePreflightOptions{*read.find("--workspace"),
                                                *read.find("--checkout"),
                                                *read.find("--expected-revision"),
                                                *read.find("--expected-build-ninja-sha256"),
                                                *read.find("--expected-toolchain-ninja-sha256"),
                                                *read.find("--expected-chrome-executable-sha256"),
                                                *read.find("--expected-runtime-manifest-sha256"),
                                                output_of(read),
                                                read.require_ready};
}

Result<ChromiumAutoninjaBuildOptions> parse_cli_chromium_autoninja_build(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-input-tree-sha256", OptionKind::Digest},
                                            {"--timeout-seconds", OptionKind::Timeout, 600, 86400},
                                            {"--confirmation", OptionKind::BuildConfirmation, 0, 0, "RUN-AUTONINJA:", 192},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--workspace", "--checkout", "--expected-revision",
                                                   "--expected-input-tree-sha256", "--timeout-seconds", "--confirmation"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium autoninja ", false, false, false, kOptions, kRequired}));
  auto timeout = TRY(parse_timeout_seconds(*read.find("--timeout-seconds"), 600, 86400));
  return ChromiumAutoninjaBuildOptions{*read.find("--workspace"),
                                       *read.find("--checkout"),
                                       *read.find("--expected-revision"),
                                       *read.find("--expected-input-tree-sha256"),
                                       timeout,
                                       *read.find("--confirmation"),
                                       output_of(read)};
}

Result<ChromiumAutoninjaFinalizeOptions> parse_cli_chromium_autoninja_finalize(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-input-tree-sha256", OptionKind::Digest},
                                            {"--expected-output-tree-sha256", OptionKind::Digest},
                                            {"--expected-build-receipt-sha256", OptionKind::Digest},
                                            {"--confirmation", OptionKind::BuildConfirmation, 0, 0, "FINALIZE-AUTONINJA:", 224},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--workspace", "--checkout", "--expected-revision",
                                                   "--expected-input-tree-sha256", "--expected-output-tree-sha256",
                                                   "--expected-build-receipt-sha256", "--confirmation"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium autoninja 归档", false, false, false, kOptions, kRequired}));
  return ChromiumAutoninjaFinalizeOptions{*read.find("--workspace"),
                                          *read.find("--checkout"),
                                          *read.find("--expected-revision"),
                                          *read.find("--expected-input-tree-sha256"),
                                          *read.find("--expected-output-tree-sha256"),
                                          *read.find("--expected-build-receipt-sha256"),
                                          *read.find("--confirmation"),
                                          output_of(read)};
}

Result<ChromiumAutoninjaArchiveAuditOptions> parse_cli_chromium_autoninja_archive_audit(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {
      {"--workspace", OptionKind::Root}, {"--checkout", OptionKind::Root}, {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--workspace", "--checkout"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium autoninja 归档审计", true, false, false, kOptions, kRequired}));
  return ChromiumAutoninjaArchiveAuditOptions{*read.find("--workspace"), *read.find("--checkout"), output_of(read)};
}

Result<ChromiumAutoninjaBackupPreflightOptions> parse_cli_chromium_autoninja_backup_preflight(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--backup-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-finalization-receipt-sha256", OptionKind::Digest},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--workspace", "--checkout", "--backup-root", "--expected-revision",
                                                   "--expected-finalization-receipt-sha256"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium autoninja 备份预检", false, true, false, kOptions, kRequired}));
  return ChromiumAutoninjaBackupPreflightOptions{*read.find("--workspace"),
                                                 *read.find("--checkout"),
                                                 *read.find("--backup-root"),
                                                 *read.find("--expected-revision"),
                                                 *read.find("--expected-finalization-receipt-sha256"),
                                                 output_of(read),
                                                 read.require_ready};
}

Result<ChromiumAutoninjaBackupOptions> parse_cli_chromium_autoninja_backup(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--checkout", OptionKind::Root},
                                            {"--backup-root", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-finalization-receipt-sha256", OptionKind::Digest},
                                            {"--confirmation", OptionKind::BackupConfirmation},
                                            {"--output", OptionKind::Output}};
  // The confirmation's form is looked at before the other options are required, so that a value made for
  // another revision is named even when a root is missing too.
  static constexpr std::string_view kRequired[] = {"--expected-revision", "--confirmation"};
  static constexpr std::string_view kThen[] = {"--workspace", "--checkout", "--backup-root",
                                               "--expected-finalization-receipt-sha256"};
  constexpr std::string_view kLabel = "Chromium autoninja 备份";
  auto read = TRY(read_chromium_options(arguments, ReaderRules{kLabel, false, false, false, kOptions, kRequired}));
  TRY(check_archive_confirmation(*read.find("--confirmation"), "BACKUP-AUTONINJA-ARCHIVE", *read.find("--expected-revision"),
                                 "参数 --confirmation 必须与预检返回的确认值格式一致"));
  for (auto name : kThen)
    if (!read.find(name)) return fail(format_message("{}必须显式指定 {}", kLabel, name));
  return ChromiumAutoninjaBackupOptions{*read.find("--workspace"),
                                        *read.find("--checkout"),
                                        *read.find("--backup-root"),
                                        *read.find("--expected-revision"),
                                        *read.find("--expected-finalization-receipt-sha256"),
                                        *read.find("--confirmation"),
                                        output_of(read)};
}

Result<ChromiumAutoninjaBackupAuditOptions> parse_cli_chromium_autoninja_backup_audit(const cli::Arguments& arguments) {
  static constexpr OptionRule kOptions[] = {{"--backup-root", OptionKind::Root}, {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--backup-root"};
  auto read = TRY(read_chromium_options(arguments, ReaderRules{"Chromium autoninja 外部备份审计", true, false, false, kOptions, kRequired}));
  return ChromiumAutoninjaBackupAuditOptions{*read.find("--backup-root"), output_of(read)};
}

std::optional<std::filesystem::path> output_option(const ReadOptions& read) {
  if (auto v = read.find("--output")) return std::filesystem::path(*v);
  return std::nullopt;
}

Status check_report_output(const std::optional<std::filesystem::path>& output) {
  if (output) TRY(storage::check_cli_json_output_target(*output));
  return ok();
}

Result<cli::RunOutcome> publish_stage_report(const std::optional<std::filesystem::path>& output, const Json& report,
                                             bool ready, bool require_ready) {
  TRY(cli::publish_cli_report(output, report));
  return require_ready && !ready ? cli::RunOutcome::NotReady : cli::RunOutcome::Success;
}

}  // namespace dovevid::chromium_build
