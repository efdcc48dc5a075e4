#pragma once
// The direct command-line modes of the application shell: those that write stored data (behind the write
// guards) and the profile recovery preview (no guard, no lock).
#include <array>

#include "app/recovery_preview.hpp"
#include "cli/cli.hpp"

namespace dovevid::app {

// --import-proxy-file FILE: the guards, then the import (provider "代理服务", type "http", no preview).
// Success prints nothing.
Result<cli::RunOutcome> run_cli_import_proxy_file(const cli::Arguments& arguments);

// --check-all-proxies: the guards, then a check of every stored proxy; the summary as one compact JSON line.
Result<cli::RunOutcome> run_cli_check_all_proxies(const cli::Arguments& arguments);

inline constexpr std::array<cli::SwitchEntry, 3> kSwitches{{
    // The runner writes its own prefixes: the guards' and "代理文件导入失败：".
    {"--import-proxy-file", cli::ArgumentCount{cli::CountRule::Exactly, 1, 0}, "", &run_cli_import_proxy_file},
    {"--check-all-proxies", cli::ArgumentCount{cli::CountRule::Exactly, 0, 0}, "", &run_cli_check_all_proxies},
    {"--profile-recovery-preview", cli::ArgumentCount{}, "环境配置恢复预检失败：", &run_cli_profile_recovery_preview},
}};

}  // namespace dovevid::app
