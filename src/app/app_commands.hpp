#pragma once
// The start-up's own commands; both pass the command gate before the application is ready.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::app_commands {

Result<Json> cmd_app_startup_status(const command::Args& args, command::AppContext& app);
Result<Json> cmd_app_startup_rendered(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 2> kCommands{{
    {"app_startup_status", command::Execution::Synchronous, &cmd_app_startup_status},
    {"app_startup_rendered", command::Execution::Synchronous, &cmd_app_startup_rendered},
}};

}  // namespace dovevid::app_commands
