#pragma once
// The page commands of the proxy library.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::proxies {

Result<Json> cmd_list_proxies(const command::Args& args, command::AppContext& app);
Result<Json> cmd_get_proxy_governance_report(const command::Args& args, command::AppContext& app);
Result<Json> cmd_acknowledge_proxy_config_recovery(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 3> kCommands{{
    {"list_proxies", command::Execution::Synchronous, &cmd_list_proxies},
    {"get_proxy_governance_report", command::Execution::Synchronous, &cmd_get_proxy_governance_report},
    {"acknowledge_proxy_config_recovery", command::Execution::Synchronous, &cmd_acknowledge_proxy_config_recovery},
}};

}  // namespace dovevid::proxies
