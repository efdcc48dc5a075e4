/*
 * Declares the handlers that start, retry, cancel and read background proxy checks, and lists them
 * in a table that pairs each command name with its function. The handlers share one signature,
 * which is what lets their addresses sit in the same table.
 */
#pragma once
// The page commands of the background proxy check tasks.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::proxies {

Result<Json> cmd_start_proxy_check_task(const command::Args& args, command::AppContext& app);
Result<Json> cmd_retry_proxy_check_task_failures(const command::Args& args, command::AppContext& app);
Result<Json> cmd_cancel_proxy_check_task(const command::Args& args, command::AppContext& app);
Result<Json> cmd_get_proxy_check_task(const command::Args& args, command::AppContext& app);
Result<Json> cmd_list_proxy_check_tasks(const command::Args& args, command::AppContext& app);

// The size is written out by hand: a further row does not compile until the 5 is raised with it.
inline constexpr std::array<command::CommandEntry, 5> kTaskCommands{{
    {"start_proxy_check_task", command::Execution::Synchronous, &cmd_start_proxy_check_task},
    {"retry_proxy_check_task_failures", command::Execution::Synchronous, &cmd_retry_proxy_check_task_failures},
    {"cancel_proxy_check_task", command::Execution::Synchronous, &cmd_cancel_proxy_check_task},
    {"get_proxy_check_task", command::Execution::Synchronous, &cmd_get_proxy_check_task},
    {"list_proxy_check_tasks", command::Execution::Synchronous, &cmd_list_proxy_check_tasks},
}};

}  // namespace dovevid::proxies
