#pragma once
// The audit log's commands for the pages.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::audit {

// No argument; the health status, never a failure.
Result<Json> cmd_get_audit_health(const command::Args& args, command::AppContext& app);
// Optional `limit` (unsigned); the page of newest events or the reading failure.
Result<Json> cmd_list_audit_events(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 2> kCommands{{
    {"get_audit_health", command::Execution::Synchronous, &cmd_get_audit_health},
    {"list_audit_events", command::Execution::Synchronous, &cmd_list_audit_events},
}};

}  // namespace dovevid::audit
