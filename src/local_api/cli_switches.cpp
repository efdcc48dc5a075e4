#include "local_api/cli_switches.hpp"

#include "local_api/self_tests.hpp"

namespace dovevid::local_api {

// The smoke needs no folder at all and refuses one, so it can never be pointed at real data.
Result<cli::RunOutcome> run_cli_local_api_smoke_test(const cli::Arguments& arguments) {
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  if (options.data_dir) return fail("本地 API 冒烟不接受数据目录参数");
  LocalApiSmokeReport report = TRY(run_local_api_smoke_test());
  TRY(cli::publish_cli_report(options.output, smoke_report_to_json(report)));
  return cli::RunOutcome::Success;
}

// The stress test writes a client store: only below a folder the caller named.
Result<cli::RunOutcome> run_cli_local_api_transport_stress_test(const cli::Arguments& arguments) {
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  if (!options.data_dir) return fail("本地 API 传输压力测试必须显式指定隔离的 --data-dir");
  LocalApiTransportStressReport report = TRY(run_local_api_transport_stress_test(*options.data_dir));
  TRY(cli::publish_cli_report(options.output, transport_stress_report_to_json(report)));
  return cli::RunOutcome::Success;
}

}  // namespace dovevid::local_api
