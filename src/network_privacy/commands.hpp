#pragma once
// The page command of the network privacy self-check.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::network_privacy {

Result<Json> cmd_check_profile_network_privacy(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 1> kCommands{{
    {"check_profile_network_privacy", command::Execution::Asynchronous, &cmd_check_profile_network_privacy},
}};

}  // namespace dovevid::network_privacy
