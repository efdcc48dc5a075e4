#pragma once
// The pipeline's one page command.
#include <array>

#include "chromium_build/build_host.hpp"
#include "command/command.hpp"

namespace dovevid::chromium_build {

// The argument `input`: an object whose only key is `workspacePath` (a string), or an array of one string.
Result<ChromiumBuildReadinessInput> read_build_readiness_input_argument(const command::Args& args);

Result<Json> cmd_inspect_chromium_build_readiness(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 1> kCommands{{
    {"inspect_chromium_build_readiness", command::Execution::Synchronous, &cmd_inspect_chromium_build_readiness},
}};

}  // namespace dovevid::chromium_build
