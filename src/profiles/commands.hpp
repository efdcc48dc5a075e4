#pragma once
// The page commands of the profile store.
#include <array>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::profiles {

Result<Json> cmd_acknowledge_profile_config_recovery(const command::Args& args, command::AppContext& app);
Result<Json> cmd_get_profile_fingerprint_summary(const command::Args& args, command::AppContext& app);
Result<Json> cmd_audit_runtime_isolation(const command::Args& args, command::AppContext& app);

Result<Json> get_profile_fingerprint_summary_body(command::AppContext& app, std::string_view id);

// The body: true when an alert was removed, false when there was none.
Result<bool> acknowledge_profile_config_recovery(command::AppContext& app, std::string_view confirmation);

inline constexpr std::array<command::CommandEntry, 3> kCommands{{
    {"audit_runtime_isolation", command::Execution::Synchronous, &cmd_audit_runtime_isolation},
    {"acknowledge_profile_config_recovery", command::Execution::Synchronous, &cmd_acknowledge_profile_config_recovery},
    {"get_profile_fingerprint_summary", command::Execution::Synchronous, &cmd_get_profile_fingerprint_summary},
}};

}  // namespace dovevid::profiles
