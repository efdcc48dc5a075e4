#include "presets/cli_switches.hpp"

#include "presets/smoke.hpp"

namespace dovevid::presets {

namespace {

// Each test works only on fixtures in a folder of its own: a data folder it was pointed at is refused before
// anything is made.
Result<cli::RunOutcome> run_switch(const cli::Arguments& arguments, std::string_view data_dir_refusal,
                                   Result<SmokeReport> (*run)()) {
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  if (options.data_dir) return fail(std::string(data_dir_refusal));
  SmokeReport report = TRY(run());
  TRY(cli::publish_cli_report(options.output, smoke_report_json(report)));
  return cli::RunOutcome::Success;
}

}  // namespace

Result<cli::RunOutcome> run_cli_saved_view_quick_access_smoke_test(const cli::Arguments& arguments) {
  return run_switch(arguments, "常用工作台冒烟验证不接受外部数据目录", &run_saved_view_quick_access_smoke_test);
}

Result<cli::RunOutcome> run_cli_saved_view_runtime_filter_smoke_test(const cli::Arguments& arguments) {
  return run_switch(arguments, "保存视图运行状态筛选冒烟验证不接受外部数据目录", &run_saved_view_runtime_filter_smoke_test);
}

Result<cli::RunOutcome> run_cli_saved_view_startup_default_smoke_test(const cli::Arguments& arguments) {
  return run_switch(arguments, "默认保存视图冒烟验证不接受外部数据目录", &run_saved_view_startup_default_smoke_test);
}

}  // namespace dovevid::presets
