/*
 * Ties two command-line switches to the functions that run the API client self-tests; each table
 * row also holds the text for a failed run.
 */
#pragma once
// The self-test switches of the persistent API clients.
#include <array>

#include "cli/cli.hpp"

namespace dovevid::api_clients {

Result<cli::RunOutcome> run_cli_api_client_smoke_test(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_api_client_stress_test(const cli::Arguments& arguments);

inline constexpr std::array<cli::SwitchEntry, 2> kSwitches{{
    {"--api-client-smoke-test", cli::ArgumentCount{}, "API 客户端冒烟验证失败：", &run_cli_api_client_smoke_test},
    {"--api-client-stress-test", cli::ArgumentCount{}, "API 客户端压力测试失败：", &run_cli_api_client_stress_test},
}};

}  // namespace dovevid::api_clients
