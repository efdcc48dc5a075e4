#include "app_lifecycle/cli_switches.hpp"

#include "app_lifecycle/smoke_test.hpp"

namespace dovevid::app_lifecycle {

Result<cli::RunOutcome> run_cli_app_lifecycle_smoke_test(const cli::Arguments& arguments) {
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  // The test writes and damages lifecycle files: it runs only where the caller said it may.
  if (!options.data_dir) return fail("应用生命周期冒烟必须显式指定隔离的 --data-dir");
  AppLifecycleSmokeReport report = TRY(run_app_lifecycle_smoke_test(*options.data_dir));
  TRY(cli::publish_cli_report(options.output, app_lifecycle_smoke_report_to_json(report)));
  return cli::RunOutcome::Success;
}

}  // namespace dovevid::app_lifecycle
