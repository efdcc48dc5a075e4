/*
 * Runs the two API client self-tests from the command line. Each function parses the shared test
 * options, runs its test in the given data folder and publishes the serialized report. A failed
 * step returns its error at once, so Success means that the report was published too.
 */
#include "api_clients/cli_switches.hpp"

#include "api_clients/self_tests.hpp"

namespace dovevid::api_clients {

// Both tests write, damage and repair client stores: they run only where the caller said they may.
Result<cli::RunOutcome> run_cli_api_client_smoke_test(const cli::Arguments& arguments) {
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  // Checked before the test starts, so no default folder is ever used instead.
  if (!options.data_dir) return fail("API 客户端冒烟必须显式指定隔离的 --data-dir");
  ApiClientSmokeReport report = TRY(run_api_client_smoke_test(*options.data_dir));
  TRY(cli::publish_cli_report(options.output, serialize_api_client_smoke_test_report(report)));
  return cli::RunOutcome::Success;
}

Result<cli::RunOutcome> run_cli_api_client_stress_test(const cli::Arguments& arguments) {
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  if (!options.data_dir) return fail("API 客户端压力测试必须显式指定隔离的 --data-dir");
  ApiClientStressReport report = TRY(run_api_client_stress_test(*options.data_dir));
  TRY(cli::publish_cli_report(options.output, serialize_api_client_stress_test_report(report)));
  return cli::RunOutcome::Success;
}

}  // namespace dovevid::api_clients
