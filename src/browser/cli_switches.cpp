#include "browser/cli_switches.hpp"

#include "browser/smoke.hpp"

namespace dovevid::browser {

Result<cli::RunOutcome> run_cli_browser_smoke_test(const cli::Arguments& arguments) {
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  BrowserSmokeReport report =
      options.data_dir ? TRY(run_browser_smoke_in_directory(*options.data_dir)) : TRY(run_browser_smoke_test_for_cli());
  TRY(cli::publish_cli_report(options.output, to_json(report)));
  return cli::RunOutcome::Success;
}

}  // namespace dovevid::browser
