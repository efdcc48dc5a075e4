#pragma once
// The pages' ways to end the application: ask whether it is safe, confirm an unsafe exit with the one-time
// token, or exit when nothing runs.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::shutdown_guard {

Result<Json> cmd_get_shutdown_readiness(const command::Args& args, command::AppContext& app);
Result<Json> cmd_confirm_unsafe_shutdown(const command::Args& args, command::AppContext& app);
Result<Json> cmd_exit_application_if_safe(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 3> kCommands{{
    {"get_shutdown_readiness", command::Execution::Synchronous, &cmd_get_shutdown_readiness},
    {"confirm_unsafe_shutdown", command::Execution::Synchronous, &cmd_confirm_unsafe_shutdown},
    {"exit_application_if_safe", command::Execution::Synchronous, &cmd_exit_application_if_safe},
}};

}  // namespace dovevid::shutdown_guard
