#include "cli/cli.hpp"

#include <cstdio>
#include <exception>
#include <set>

#include "base/format.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::cli {
namespace {

void write_stderr_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<std::uint64_t> parse_decimal(std::string_view name, std::string_view value, std::uint64_t max) {
  if (value.empty()) return fail(format_message("参数 {} 必须是十进制非负整数", name));
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : value) {
    if (c < '0' || c > '9') return fail(format_message("参数 {} 必须是十进制非负整数", name));
    unsigned digit = static_cast<unsigned>(c - '0');
    if (!overflow && (n > (max - digit) / 10)) overflow = true;
    if (!overflow) n = n * 10 + digit;
  }
  if (overflow) return fail(format_message("参数 {} 超出数值范围", name));
  return n;
}

}  // namespace

int dispatch_switch(const Arguments& arguments, const SwitchEntry* table, std::size_t table_size,
                    int (*run_window_app)()) {
  if (arguments.size() <= 1) return run_window_app();
  const std::string& name = arguments[1];
  const SwitchEntry* entry = nullptr;
  for (std::size_t i = 0; i < table_size; ++i) {
    if (table[i].name == name) {
      entry = &table[i];
      break;
    }
  }
  if (!entry) {
    write_stderr_line("不支持的命令：" + name);
    return 2;
  }
  if (!entry->count.accepts(arguments.size() - 2)) {
    write_stderr_line("命令参数数量无效");
    return 2;
  }
  Result<RunOutcome> outcome = fail("内部错误");
  // A runner never throws by design; should a library throw all the same, the switch still fails with a
  // message and an exit status instead of ending the process abnormally.
  try {
    outcome = entry->run(arguments);
  } catch (const std::exception&) {
  }
  if (!outcome) {
    write_stderr_line(std::string(entry->failure_prefix) + outcome.error());
    return 1;
  }
  return *outcome == RunOutcome::NotReady ? 2 : 0;
}

Result<CliCommonTestOptions> parse_cli_common_test_options(const Arguments& arguments) {
  CliCommonTestOptions options;
  for (std::size_t i = 2; i < arguments.size(); i += 2) {
    const std::string& option = arguments[i];
    if (i + 1 >= arguments.size()) return fail(format_message("参数 {} 缺少路径值", option));
    const std::string& value = arguments[i + 1];
    if (value.empty()) return fail(format_message("参数 {} 的路径不能为空", option));
    std::optional<std::filesystem::path>* slot = nullptr;
    if (option == "--data-dir")
      slot = &options.data_dir;
    else if (option == "--output")
      slot = &options.output;
    else
      return fail(format_message("不支持的参数：{}", option));
    if (slot->has_value()) return fail(format_message("参数 {} 不能重复", option));
    *slot = std::filesystem::path(value);
  }
  return options;
}

Result<std::uint32_t> parse_decimal_u32_option(std::string_view name, std::string_view value) {
  return static_cast<std::uint32_t>(TRY(parse_decimal(name, value, UINT32_MAX)));
}

Result<std::uint64_t> parse_decimal_u64_option(std::string_view name, std::string_view value) {
  return parse_decimal(name, value, UINT64_MAX);
}

Status publish_cli_report(const std::optional<std::filesystem::path>& output, const Json& report) {
  std::string text = TRY(dump_json_pretty(report));
  if (output) TRY(storage::write_cli_json_output(*output, text));
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return ok();
}

Status write_cli_failure_report(const std::optional<std::filesystem::path>& output, std::string_view error_code,
                                std::string_view failure_stage) {
  Json report = Json::object();
  report["success"] = false;
  report["errorCode"] = std::string(error_code);
  report["failureStage"] = std::string(failure_stage);
  report["privateInputsOmitted"] = true;
  return publish_cli_report(output, report);
}

}  // namespace dovevid::cli
