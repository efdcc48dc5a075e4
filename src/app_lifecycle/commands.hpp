/*
 * Binds four command names to their handlers, which share one signature and are marked
 * synchronous. The table says nothing about permissions: a handler that changes state has to check
 * them itself.
 */
#pragma once
// The pages' commands of the lifecycle record and the data policy.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::app_lifecycle {

Result<Json> cmd_get_app_lifecycle_status(const command::Args& args, command::AppContext& app);
Result<Json> cmd_acknowledge_app_lifecycle_incidents(const command::Args& args, command::AppContext& app);
Result<Json> cmd_get_data_policy(const command::Args& args, command::AppContext& app);
Result<Json> cmd_update_data_policy(const command::Args& args, command::AppContext& app);

// The count is written out, so a fifth entry does not compile until the number is raised too.
inline constexpr std::array<command::CommandEntry, 4> kCommands{{
    {"get_app_lifecycle_status", command::Execution::Synchronous, &cmd_get_app_lifecycle_status},
    {"acknowledge_app_lifecycle_incidents", command::Execution::Synchronous, &cmd_acknowledge_app_lifecycle_incidents},
    {"get_data_policy", command::Execution::Synchronous, &cmd_get_data_policy},
    {"update_data_policy", command::Execution::Synchronous, &cmd_update_data_policy},
}};

}  // namespace dovevid::app_lifecycle
