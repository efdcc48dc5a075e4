/*
 * Declares the handlers the page can call for access control and lists them in a table by name.
 * The handlers share one signature, so a caller can find an entry by its name and call it without
 * knowing which command it is.
 */
#pragma once
// The page commands of access control.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::access_control {

Result<Json> cmd_get_access_control_status(const command::Args& args, command::AppContext& app);
// The token in this reply must be handed to the commit as expectedToken, together with the same
// input.
Result<Json> cmd_preview_access_policy(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_access_policy(const command::Args& args, command::AppContext& app);
Result<Json> cmd_acknowledge_access_policy_recovery(const command::Args& args, command::AppContext& app);
Result<Json> cmd_unlock_administrator(const command::Args& args, command::AppContext& app);
Result<Json> cmd_lock_access_control(const command::Args& args, command::AppContext& app);

// The names are what callers look up, so renaming one breaks them. The count must grow with an
// added entry: one that is too small does not compile, one that is too large leaves an entry
// without a command.
inline constexpr std::array<command::CommandEntry, 6> kCommands{{
    {"get_access_control_status", command::Execution::Synchronous, &cmd_get_access_control_status},
    {"preview_access_policy", command::Execution::Synchronous, &cmd_preview_access_policy},
    {"commit_access_policy", command::Execution::Synchronous, &cmd_commit_access_policy},
    {"acknowledge_access_policy_recovery", command::Execution::Synchronous, &cmd_acknowledge_access_policy_recovery},
    {"unlock_administrator", command::Execution::Synchronous, &cmd_unlock_administrator},
    {"lock_access_control", command::Execution::Synchronous, &cmd_lock_access_control},
}};

}  // namespace dovevid::access_control
