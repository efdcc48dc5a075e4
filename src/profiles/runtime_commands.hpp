/*
 * Declares two handlers of one signature and lists them by command name in a compile-time table.
 */
#pragma once
// The page commands that launch and stop one profile.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::profiles {

Result<Json> cmd_launch_profile(const command::Args& args, command::AppContext& app);
Result<Json> cmd_stop_profile(const command::Args& args, command::AppContext& app);

// The size is written out, so a third command needs a 3 here too.
inline constexpr std::array<command::CommandEntry, 2> kRuntimeCommands{{
    {"launch_profile", command::Execution::Synchronous, &cmd_launch_profile},
    {"stop_profile", command::Execution::Synchronous, &cmd_stop_profile},
}};

}  // namespace dovevid::profiles
