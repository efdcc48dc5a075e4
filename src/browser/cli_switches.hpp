#pragma once
// The browser smoke switch.
#include <array>

#include "cli/cli.hpp"

namespace dovevid::browser {

Result<cli::RunOutcome> run_cli_browser_smoke_test(const cli::Arguments& arguments);

inline constexpr std::array<cli::SwitchEntry, 1> kSwitches{{
    {"--browser-smoke-test", cli::ArgumentCount{}, "Edge 冒烟验证失败：", &run_cli_browser_smoke_test},
}};

}  // namespace dovevid::browser
