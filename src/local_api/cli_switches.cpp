/*
 * Runs the local API self-tests from the command line. Each entry point parses its arguments,
 * settles the data-folder question before the test starts, runs the test, and publishes the report
 * as JSON to the optional output path. Failures travel back as Result errors through TRY, so
 * Success is returned only after the report has been published. The smoke and the four resilience
 * tests refuse a data folder, while the stress and soak tests demand one. The soak has its own
 * option parser because it takes limits besides the two paths.
 */
#include "local_api/cli_switches.hpp"

#include "base/format.hpp"
#include "local_api/resilience.hpp"
#include "local_api/self_tests.hpp"
#include "local_api/soak.hpp"

namespace dovevid::local_api {

// The smoke needs no folder at all and refuses one, so it can never be pointed at real data.
Result<cli::RunOutcome> run_cli_local_api_smoke_test(const cli::Arguments& arguments) {
  // A bad argument list or a refused folder ends the call here, before the test has started.
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  if (options.data_dir) return fail("本地 API 冒烟不接受数据目录参数");
  LocalApiSmokeReport report = TRY(run_local_api_smoke_test());
  // The publish is part of the verdict: if the report cannot be published, the command fails even
  // though the test itself returned a report.
  TRY(cli::publish_cli_report(options.output, smoke_report_to_json(report)));
  return cli::RunOutcome::Success;
}

// The stress test writes a client store: only below a folder the caller named.
Result<cli::RunOutcome> run_cli_local_api_transport_stress_test(const cli::Arguments& arguments) {
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  // The folder is checked before the dereference in the next call, which relies on the optional
  // being filled.
  if (!options.data_dir) return fail("本地 API 传输压力测试必须显式指定隔离的 --data-dir");
  LocalApiTransportStressReport report = TRY(run_local_api_transport_stress_test(*options.data_dir));
  TRY(cli::publish_cli_report(options.output, transport_stress_report_to_json(report)));
  return cli::RunOutcome::Success;
}

// Reads name/value pairs in any order, refuses unknown or repeated names, and applies defaults
// only after the whole list has been read. It does no range checking of its own beyond what the
// decimal parsers refuse.
Result<SoakOptions> parse_soak_options(const cli::Arguments& arguments) {
  SoakOptions options;
  // Held as optionals until the end so that "not given" stays distinct from a given value: the
  // required pair can then be demanded, and a repeat is caught even when it restates the default.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::uint64_t> duration, pause;
  std::optional<std::uint32_t> rounds;
  // Options start at index 2 and advance in pairs. With six arguments ending in --data-dir d
  // --duration-seconds 60, the loop visits i = 2 and i = 4 and then stops.
  for (std::size_t i = 2; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    // Tested before the name is looked at, so a lone trailing argument is reported as lacking a
    // value even when its name is unknown too.
    if (i + 1 >= arguments.size()) return fail(format_message("参数 {} 缺少值", name));
    const std::string& value = arguments[i + 1];
    auto repeated = [&] { return fail(format_message("参数 {} 不能重复", name)); };
    if (name == "--output" || name == "--data-dir") {
      // Both branches must be the same optional path type for one reference to bind to either; the
      // repeat and empty-path checks then serve both options.
      auto& slot = name == "--output" ? options.output : data_dir;
      if (slot) return repeated();
      if (value.empty()) return fail(format_message("参数 {} 的路径不能为空", name));
      slot = std::filesystem::path(value);
    } else if (name == "--max-rounds") {
      if (rounds) return repeated();
      rounds = TRY(cli::parse_decimal_u32_option(name, value));
    } else if (name == "--pause-millis" || name == "--duration-seconds") {
      auto& slot = name == "--pause-millis" ? pause : duration;
      if (slot) return repeated();
      slot = TRY(cli::parse_decimal_u64_option(name, value));
    } else {
      return fail(format_message("不支持的参数：{}", name));
    }
  }
  if (!data_dir) return fail("本地 API soak 必须显式指定隔离的 --data-dir");
  if (!duration) return fail("本地 API soak 必须显式指定 --duration-seconds");
  options.data_dir = *data_dir;
  options.duration_seconds = *duration;
  // These fallbacks repeat the member defaults of SoakOptions and overwrite them, so a changed
  // default has to be changed in both places.
  options.pause_millis = pause.value_or(5000);
  options.max_rounds = rounds.value_or(100000);
  return options;
}

// The soak keeps its checkpoint in the named folder, so a killed run resumes there.
Result<cli::RunOutcome> run_cli_local_api_transport_soak_test(const cli::Arguments& arguments) {
  SoakOptions options = TRY(parse_soak_options(arguments));
  LocalApiSoakReport report = TRY(run_local_api_transport_soak_test(options.data_dir, options.duration_seconds,
                                                                    options.max_rounds, options.pause_millis));
  TRY(cli::publish_cli_report(options.output, soak_report_to_json(report)));
  return cli::RunOutcome::Success;
}

namespace {

// The fault tests work on private in-memory states only: a data folder is refused, so none is ever touched.
Result<cli::RunOutcome> run_without_data_dir(const cli::Arguments& arguments, std::string_view refusal,
                                             Result<Json> (*test)()) {
  // The shared sequence behind the four wrappers below; they differ only in the refusal text and
  // in the test, passed as a plain function pointer.
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  if (options.data_dir) return fail(std::string(refusal));
  const Json report = TRY(test());
  TRY(cli::publish_cli_report(options.output, report));
  return cli::RunOutcome::Success;
}

}  // namespace

Result<cli::RunOutcome> run_cli_local_api_worker_resilience_smoke_test(const cli::Arguments& arguments) {
  return run_without_data_dir(arguments, "本地 API 工作线程韧性验证不接受数据目录参数",
                              &run_local_api_worker_resilience_test);
}
Result<cli::RunOutcome> run_cli_local_api_runtime_resilience_smoke_test(const cli::Arguments& arguments) {
  return run_without_data_dir(arguments, "本地 API 运行状态韧性验证不接受数据目录参数",
                              &run_local_api_runtime_resilience_test);
}
Result<cli::RunOutcome> run_cli_local_api_startup_resilience_smoke_test(const cli::Arguments& arguments) {
  return run_without_data_dir(arguments, "本地 API 启动韧性验证不接受数据目录参数",
                              &run_local_api_startup_resilience_test);
}
Result<cli::RunOutcome> run_cli_local_api_token_rotation_resilience_smoke_test(const cli::Arguments& arguments) {
  return run_without_data_dir(arguments, "本地 API 令牌轮换韧性验证不接受数据目录参数",
                              &run_local_api_token_rotation_resilience_test);
}

}  // namespace dovevid::local_api
