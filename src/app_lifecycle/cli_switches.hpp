/*
 * Ties one command-line switch to the self-test function it runs and to the text that introduces a
 * failure.
 */
#pragma once
// The lifecycle self-test switch.
#include <array>

#include "cli/cli.hpp"

namespace dovevid::app_lifecycle {

Result<cli::RunOutcome> run_cli_app_lifecycle_smoke_test(const cli::Arguments& arguments);

inline constexpr std::array<cli::SwitchEntry, 1> kSwitches{{
    {"--app-lifecycle-smoke-test", cli::ArgumentCount{}, "应用生命周期冒烟验证失败：", &run_cli_app_lifecycle_smoke_test},
}};

}  // namespace dovevid::app_lifecycle
