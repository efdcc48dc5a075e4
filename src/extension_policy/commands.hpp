/*
 * Declares the extension policy's two command handlers and lists them in a table that ties each
 * command name to its function and way of execution.
 */
#pragma once
// The page commands of the extension policy.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::extension_policy {

Result<Json> cmd_get_extension_policy(const command::Args& args, command::AppContext& app);
Result<Json> cmd_acknowledge_extension_policy_recovery(const command::Args& args, command::AppContext& app);

// The array's size is written out, so a new command needs it raised too.
inline constexpr std::array<command::CommandEntry, 2> kCommands{{
    {"get_extension_policy", command::Execution::Synchronous, &cmd_get_extension_policy},
    {"acknowledge_extension_policy_recovery", command::Execution::Synchronous,
     &cmd_acknowledge_extension_policy_recovery},
}};

}  // namespace dovevid::extension_policy
