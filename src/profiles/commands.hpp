#pragma once
// The page commands of the profile store.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::profiles {

Result<Json> cmd_acknowledge_profile_config_recovery(const command::Args& args, command::AppContext& app);

// The body: true when an alert was removed, false when there was none.
Result<bool> acknowledge_profile_config_recovery(command::AppContext& app, std::string_view confirmation);

inline constexpr std::array<command::CommandEntry, 1> kCommands{{
    {"acknowledge_profile_config_recovery", command::Execution::Synchronous, &cmd_acknowledge_profile_config_recovery},
}};

}  // namespace dovevid::profiles
