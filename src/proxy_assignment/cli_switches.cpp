#include "proxy_assignment/cli_switches.hpp"

#include "proxy_assignment/replacement_smoke.hpp"

namespace dovevid::proxy_assignment {

Result<cli::RunOutcome> run_cli_proxy_assignment_replacement_smoke_test(const cli::Arguments& arguments) {
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  // The test works only on fixtures in a folder of its own: a data folder it was pointed at is refused
  // before anything is made.
  if (options.data_dir) return fail("代理替换冒烟验证不接受外部数据目录");
  auto report = TRY(run_proxy_assignment_replacement_smoke_test());
  TRY(publish_proxy_assignment_replacement_report(options.output, report));
  return cli::RunOutcome::Success;
}

}  // namespace dovevid::proxy_assignment
