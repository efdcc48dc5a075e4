/*
 * Declares three page command handlers and the table that ties each command name to its handler
 * and to synchronous execution.
 */
#pragma once
// The page commands of the operation history.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::operation_history {

Result<Json> cmd_list_profile_operation_tasks(const command::Args& args, command::AppContext& app);
Result<Json> cmd_get_task_center_snapshot(const command::Args& args, command::AppContext& app);
Result<Json> cmd_get_profile_operation_action_readiness(const command::Args& args, command::AppContext& app);

// The size is written out, so raise it with every new row: too many rows do not compile, and too
// few leave blank entries at the end.
inline constexpr std::array<command::CommandEntry, 3> kCommands{{
    {"list_profile_operation_tasks", command::Execution::Synchronous, &cmd_list_profile_operation_tasks},
    {"get_task_center_snapshot", command::Execution::Synchronous, &cmd_get_task_center_snapshot},
    {"get_profile_operation_action_readiness", command::Execution::Synchronous,
     &cmd_get_profile_operation_action_readiness},
}};

}  // namespace dovevid::operation_history
