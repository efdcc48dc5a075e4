/*
 * Declares the storage repair commands and lists them in a table that pairs the name of each with
 * its execution mode and handler.
 */
#pragma once
// The page commands of the storage repair.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::storage_repair {

Result<Json> cmd_preview_storage_repair(const command::Args& args, command::AppContext& app);

Result<Json> cmd_commit_storage_repair(const command::Args& args, command::AppContext& app);

Result<Json> cmd_list_storage_quarantine(const command::Args& args, command::AppContext& app);
Result<Json> cmd_restore_storage_quarantine(const command::Args& args, command::AppContext& app);

// The size is part of the type, so a new command needs both an entry and a higher number. A number
// above the entries would compile and leave empty ones with a null handler.
inline constexpr std::array<command::CommandEntry, 4> kCommands{{
    {"preview_storage_repair", command::Execution::Asynchronous, &cmd_preview_storage_repair},
    {"commit_storage_repair", command::Execution::Asynchronous, &cmd_commit_storage_repair},
    {"list_storage_quarantine", command::Execution::Asynchronous, &cmd_list_storage_quarantine},
    {"restore_storage_quarantine", command::Execution::Asynchronous, &cmd_restore_storage_quarantine},
}};

}  // namespace dovevid::storage_repair
