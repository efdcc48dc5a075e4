/*
 * Declares the handlers and the table that ties each command name to its function and execution
 * mode.
 */
#pragma once
// The page commands of official kernel updates.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::cloud_update {

Result<Json> cmd_cloud_change_profile_kernel(const command::Args& args, command::AppContext& app);
Result<Json> cmd_cloud_update_catalog(const command::Args& args, command::AppContext& app);

// The size is written out: a third row needs it raised, or the table does not compile.
inline constexpr std::array<command::CommandEntry, 2> kCommands{{
    {"cloud_change_profile_kernel", command::Execution::Asynchronous, &cmd_cloud_change_profile_kernel},
    {"cloud_update_catalog", command::Execution::Asynchronous, &cmd_cloud_update_catalog},
}};

}  // namespace dovevid::cloud_update
