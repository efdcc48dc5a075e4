/*
 * Declares the handlers for planning and committing proxy assignments, for the exit conflict audit
 * and for making profiles from proxies, and lists them in a table by command name. The two preview
 * and commit pairs are separate commands, so a page can show a plan before it asks for the change.
 */
#pragma once
// The page commands of proxy-pool assignment and of profiles made from pool proxies.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::proxy_assignment {

Result<Json> cmd_preview_proxy_assignments(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_proxy_assignments(const command::Args& args, command::AppContext& app);
Result<Json> cmd_audit_proxy_exit_conflicts(const command::Args& args, command::AppContext& app);
Result<Json> cmd_preview_profiles_from_proxies(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_profiles_from_proxies(const command::Args& args, command::AppContext& app);

// A name here has to be the exact text the page sends, and the array size has to grow with the
// rows.
inline constexpr std::array<command::CommandEntry, 5> kCommands{{
    {"preview_proxy_assignments", command::Execution::Synchronous, &cmd_preview_proxy_assignments},
    {"commit_proxy_assignments", command::Execution::Synchronous, &cmd_commit_proxy_assignments},
    {"audit_proxy_exit_conflicts", command::Execution::Synchronous, &cmd_audit_proxy_exit_conflicts},
    {"preview_profiles_from_proxies", command::Execution::Synchronous, &cmd_preview_profiles_from_proxies},
    {"commit_profiles_from_proxies", command::Execution::Synchronous, &cmd_commit_profiles_from_proxies},
}};

}  // namespace dovevid::proxy_assignment
