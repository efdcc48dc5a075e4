/*
 * Runs the window-layout smoke test from the command line, in the given data directory if there is
 * one, and publishes its report as JSON; a failing step returns its error before anything is
 * published.
 */
#include "window_layout/cli_switches.hpp"

#include "window_layout/smoke.hpp"

namespace dovevid::window_layout {

Result<cli::RunOutcome> run_cli_window_layout_smoke_test(const cli::Arguments& arguments) {
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  WindowLayoutSmokeReport report = options.data_dir ? TRY(run_window_layout_smoke_in_directory(*options.data_dir))
                                                    : TRY(run_window_layout_smoke_test_for_cli());
  TRY(cli::publish_cli_report(options.output, to_json(report)));
  return cli::RunOutcome::Success;
}

}  // namespace dovevid::window_layout
