#include "chromium_build_envelope/decryption_import_cli.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "chromium_build/cli_options.hpp"
#include "chromium_build_envelope/decryption_import.hpp"
#include "chromium_build_envelope/password_input.hpp"

namespace dovevid::chromium_build_envelope {

namespace {

constexpr std::string_view kRevision = "--expected-revision";
constexpr std::string_view kTransferPin = "--expected-transfer-completion-receipt-sha256";
constexpr std::string_view kEnvelopePin = "--expected-envelope-completion-receipt-sha256";
constexpr std::string_view kConfirmation = "--confirmation";
constexpr std::array<std::string_view, 8> kValueOptions{
    "--envelope-root", "--transfer-root", "--backup-root", kRevision, kTransferPin, kEnvelopePin, kConfirmation,
    "--output"};

}  // namespace

Result<ChromiumAutoninjaDecryptionImportOptions> parse_cli_chromium_autoninja_backup_transfer_decryption_import(
    const cli::Arguments& arguments, DecryptionImportMode mode) {
  std::vector<std::pair<std::string_view, std::string>> values;
  auto find = [&](std::string_view name) -> const std::string* {
    for (const auto& [n, v] : values)
      if (n == name) return &v;
    return nullptr;
  };
  bool password_stdin = false, require_ready = false;
  for (std::size_t i = 2; i < arguments.size();) {
    const std::string& name = arguments[i];
    if (name == "--require-ready") {
      if (mode != DecryptionImportMode::Preflight) return fail("当前 Chromium 转移解密导入命令不接受 --require-ready");
      if (require_ready) return fail("参数 --require-ready 不能重复");
      require_ready = true;
      ++i;
      continue;
    }
    if (name == "--password-stdin") {
      if (password_stdin) return fail("参数 --password-stdin 不能重复");
      password_stdin = true;
      ++i;
      continue;
    }
    // The value is looked at before the name: a name without a value is a missing value, known or not.
    if (i + 1 >= arguments.size()) return fail(format_message("参数 {} 缺少值", name));
    const std::string& value = arguments[i + 1];
    if (value.empty() || value.starts_with("--")) return fail(format_message("参数 {} 的值不能为空", name));
    auto known = std::find(kValueOptions.begin(), kValueOptions.end(), name);
    if (known == kValueOptions.end()) return fail(format_message("不支持的参数：{}", name));
    if (find(name) || (name == kConfirmation && mode != DecryptionImportMode::Execution))
      return fail(format_message("参数 {} 不能重复或不适用于当前命令", name));
    if (name == kRevision && !is_lower_hex_text(value, 40))
      return fail("参数 --expected-revision 必须是 40 位小写十六进制 Git revision");
    if ((name == kTransferPin || name == kEnvelopePin) && !is_upper_hex_text(value, 64))
      return fail(format_message("参数 {} 必须是 64 位大写十六进制", name));
    values.emplace_back(*known, value);
    i += 2;
  }
  constexpr std::string_view kLabel = "Chromium autoninja 转移解密导入";
  if (!password_stdin) return fail(format_message("{}必须显式指定 --password-stdin", kLabel));
  if (!find(kRevision)) return fail(format_message("{}必须显式指定 {}", kLabel, kRevision));
  if (mode == DecryptionImportMode::Execution) {
    if (!find(kConfirmation)) return fail("Chromium autoninja 转移解密导入执行必须显式指定 --confirmation");
    TRY(chromium_build::check_archive_confirmation(*find(kConfirmation), "DECRYPT-AND-IMPORT-TRANSFERRED-AUTONINJA-BACKUP",
                                                   *find(kRevision),
                                                   "参数 --confirmation 必须与转移解密导入预检返回的确认值格式一致"));
  }
  for (std::string_view name : {std::string_view("--envelope-root"), std::string_view("--transfer-root"),
                                std::string_view("--backup-root"), kTransferPin, kEnvelopePin})
    if (!find(name)) return fail(format_message("{}必须显式指定 {}", kLabel, name));
  ChromiumAutoninjaDecryptionImportOptions o;
  o.envelope_root = *find("--envelope-root");
  o.transfer_root = *find("--transfer-root");
  o.backup_root = *find("--backup-root");
  o.expected_revision = *find(kRevision);
  o.expected_transfer_completion_receipt_sha256 = *find(kTransferPin);
  o.expected_envelope_completion_receipt_sha256 = *find(kEnvelopePin);
  if (auto c = find(kConfirmation)) o.confirmation = *c;
  if (auto out = find("--output")) o.output = std::filesystem::path(*out);
  o.require_ready = require_ready;
  return o;
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption_import_preflight(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_decryption_import(arguments, DecryptionImportMode::Preflight));
  const SecretText password = TRY(read_transfer_password_from_stdin());
  auto report = TRY(preflight_decryption_import(o.envelope_root, o.transfer_root, o.backup_root, o.expected_revision,
                                                o.expected_transfer_completion_receipt_sha256,
                                                o.expected_envelope_completion_receipt_sha256, password.view()));
  return chromium_build::publish_stage_report(o.output, to_json(report), report.ready, o.require_ready);
}

Result<cli::RunOutcome> run_cli_chromium_autoninja_backup_transfer_decryption_import(const cli::Arguments& arguments) {
  auto o = TRY(parse_cli_chromium_autoninja_backup_transfer_decryption_import(arguments, DecryptionImportMode::Execution));
  const SecretText password = TRY(read_transfer_password_from_stdin());
  // The reader refuses a command line without it; this guards the runner on its own.
  if (!o.confirmation) return fail("Chromium autoninja 转移解密导入执行缺少确认值");
  const DecryptionImportRequest request{o.envelope_root,
                                        o.transfer_root,
                                        o.backup_root,
                                        o.expected_revision,
                                        o.expected_transfer_completion_receipt_sha256,
                                        o.expected_envelope_completion_receipt_sha256,
                                        *o.confirmation,
                                        password.view()};
  auto report = TRY(import_decrypted_transfer(request));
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
