/*
 * Declares the four page command handlers, which share one signature, and binds each to its
 * command name in a compile-time table marked Synchronous.
 */
#pragma once
// The page commands of the snapshots.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::backups {

Result<Json> cmd_create_profile_backup(const command::Args& args, command::AppContext& app);
Result<Json> cmd_list_profile_backups(const command::Args& args, command::AppContext& app);
Result<Json> cmd_delete_profile_backup(const command::Args& args, command::AppContext& app);
Result<Json> cmd_prune_profile_backup_history(const command::Args& args, command::AppContext& app);

// The array size is fixed at 4, so a new command needs it raised along with its row: an extra row
// would not compile, and a missing one would leave an empty-initialised entry.
inline constexpr std::array<command::CommandEntry, 4> kCommands{{
    {"create_profile_backup", command::Execution::Synchronous, &cmd_create_profile_backup},
    {"list_profile_backups", command::Execution::Synchronous, &cmd_list_profile_backups},
    {"delete_profile_backup", command::Execution::Synchronous, &cmd_delete_profile_backup},
    {"prune_profile_backup_history", command::Execution::Synchronous, &cmd_prune_profile_backup_history},
}};

}  // namespace dovevid::backups
