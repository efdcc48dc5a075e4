#pragma once
// The transport self-test switches of the local API.
#include <array>

#include "cli/cli.hpp"

namespace dovevid::local_api {

Result<cli::RunOutcome> run_cli_local_api_smoke_test(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_local_api_transport_stress_test(const cli::Arguments& arguments);

inline constexpr std::array<cli::SwitchEntry, 2> kSwitches{{
    {"--local-api-smoke", cli::ArgumentCount{}, "本地 API 冒烟验证失败：", &run_cli_local_api_smoke_test},
    {"--local-api-transport-stress-test", cli::ArgumentCount{}, "本地 API 传输压力测试失败：",
     &run_cli_local_api_transport_stress_test},
}};

}  // namespace dovevid::local_api
