/*
 * Ties each self-test switch to its argument count, the text that opens its failure message and
 * its handler, in one table fixed at compile time. The handlers are declared first because the
 * rows take their addresses.
 */
#pragma once
// The three saved-view self-test switches.
#include <array>

#include "cli/cli.hpp"

namespace dovevid::presets {

Result<cli::RunOutcome> run_cli_saved_view_quick_access_smoke_test(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_saved_view_runtime_filter_smoke_test(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_saved_view_startup_default_smoke_test(const cli::Arguments& arguments);

// The size is written out: a fourth row does not compile until the 3 is raised.
inline constexpr std::array<cli::SwitchEntry, 3> kSwitches{{
    {"--saved-view-quick-access-smoke-test", cli::ArgumentCount{}, "常用工作台冒烟验证失败：",
     &run_cli_saved_view_quick_access_smoke_test},
    {"--saved-view-runtime-filter-smoke-test", cli::ArgumentCount{}, "保存视图运行状态筛选冒烟验证失败：",
     &run_cli_saved_view_runtime_filter_smoke_test},
    {"--saved-view-startup-default-smoke-test", cli::ArgumentCount{}, "默认保存视图冒烟验证失败：",
     &run_cli_saved_view_startup_default_smoke_test},
}};

}  // namespace dovevid::presets
