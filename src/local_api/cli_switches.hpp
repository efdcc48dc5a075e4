/*
 * Publishes the local API self-tests as a compile-time table that pairs each switch text with a
 * failure prefix and a handler. The handlers share one signature, which is what lets them sit in
 * one table. SoakOptions carries the soak's parsed settings from parse_soak_options to its
 * handler.
 */
#pragma once
// The transport self-test switches of the local API.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "cli/cli.hpp"

namespace dovevid::local_api {

Result<cli::RunOutcome> run_cli_local_api_smoke_test(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_local_api_transport_stress_test(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_local_api_transport_soak_test(const cli::Arguments& arguments);

// The folder and the duration have no useful default here: parse_soak_options fails when either is
// not given. An empty output means no path was named.
struct SoakOptions {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> output;
  std::uint64_t duration_seconds = 0;
  // Used as given when the option is absent; the parser sets the same number again.
  std::uint64_t pause_millis = 5000;
  std::uint32_t max_rounds = 100000;
};
// Declared apart from the handler, so option parsing can be exercised without starting a soak.
Result<SoakOptions> parse_soak_options(const cli::Arguments& arguments);

Result<cli::RunOutcome> run_cli_local_api_worker_resilience_smoke_test(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_local_api_runtime_resilience_smoke_test(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_local_api_startup_resilience_smoke_test(const cli::Arguments& arguments);
Result<cli::RunOutcome> run_cli_local_api_token_rotation_resilience_smoke_test(const cli::Arguments& arguments);

// The size is written out, so an eighth switch needs the 7 raised as well. The handlers must be
// declared above, since the table takes their addresses.
inline constexpr std::array<cli::SwitchEntry, 7> kSwitches{{
    {"--local-api-smoke", cli::ArgumentCount{}, "本地 API 冒烟验证失败：", &run_cli_local_api_smoke_test},
    {"--local-api-transport-stress-test", cli::ArgumentCount{}, "本地 API 传输压力测试失败：",
     &run_cli_local_api_transport_stress_test},
    {"--local-api-transport-soak-test", cli::ArgumentCount{}, "本地 API 传输 soak 测试失败：",
     &run_cli_local_api_transport_soak_test},
    {"--local-api-worker-resilience-smoke-test", cli::ArgumentCount{}, "本地 API 工作线程韧性验证失败：",
     &run_cli_local_api_worker_resilience_smoke_test},
    {"--local-api-runtime-resilience-smoke-test", cli::ArgumentCount{}, "本地 API 运行状态韧性验证失败：",
     &run_cli_local_api_runtime_resilience_smoke_test},
    {"--local-api-startup-resilience-smoke-test", cli::ArgumentCount{}, "本地 API 启动韧性验证失败：",
     &run_cli_local_api_startup_resilience_smoke_test},
    {"--local-api-token-rotation-resilience-smoke-test", cli::ArgumentCount{}, "本地 API 令牌轮换韧性验证失败：",
     &run_cli_local_api_token_rotation_resilience_smoke_test},
}};

}  // namespace dovevid::local_api
