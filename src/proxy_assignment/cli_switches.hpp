/*
 * Declares the handler of one self-test switch and the table row that joins it to its switch text,
 * argument count and failure message prefix.
 */
#pragma once
// The proxy-pool self-test switch.
#include <array>

#include "cli/cli.hpp"

namespace dovevid::proxy_assignment {

Result<cli::RunOutcome> run_cli_proxy_assignment_replacement_smoke_test(const cli::Arguments& arguments);

inline constexpr std::array<cli::SwitchEntry, 1> kSwitches{{
    {"--proxy-assignment-replacement-smoke-test", cli::ArgumentCount{}, "代理替换冒烟验证失败：",
     &run_cli_proxy_assignment_replacement_smoke_test},
}};

}  // namespace dovevid::proxy_assignment
