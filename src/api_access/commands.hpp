/*
 * Declares the typed policy functions, the JSON conversions around them and the table that binds
 * command names to handlers. An ApiAccessPolicyInput goes through a preview, whose token must be
 * handed back to the commit; the commit answers with a fresh ApiAccessStatus. The handlers share
 * one ApiAccessState, taken from the AppContext, wherever sessions are involved.
 */
#pragma once
// The page commands of the API access policy and the temporary sessions.
#include <array>

#include "api_access/policy.hpp"
#include "api_access/sessions.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"

namespace dovevid::api_access {

// The part of the policy a caller may choose; version and update time are left out. The zero
// defaults lie outside the accepted ranges, so both limits must be filled in or validation fails.
struct ApiAccessPolicyInput {
  bool enabled = true;
  bool allow_legacy_token = true;
  std::uint8_t max_active_sessions = 0;
  std::uint16_t max_session_minutes = 0;
};
const record::TypeRef& api_access_policy_input_type();
ApiAccessPolicyInput api_access_policy_input_from_record(const Json& value);

struct ApiAccessStatus {
  ApiAccessPolicy policy;
  std::uint64_t active_sessions = 0;
  // True while a valid recovery alert file exists, until it is acknowledged.
  bool recovery_pending = false;
};
Json api_access_status_to_json(const ApiAccessStatus& status);
Result<ApiAccessStatus> get_api_access_status(ApiAccessState& state);

// Echoes the input next to its consequences, so the caller can show both and then commit the same
// values.
struct ApiAccessPolicyPreview {
  ApiAccessPolicyInput input;
  std::uint64_t sessions_to_revoke = 0;
  // Valid only while the policy, the input and the number of sessions stay as they were.
  std::string token;
};
Json api_access_policy_preview_to_json(const ApiAccessPolicyPreview& preview);
Result<ApiAccessPolicyPreview> preview_api_access_policy(command::AppContext& app, ApiAccessState& state,
                                                         const ApiAccessPolicyInput& input);
Result<ApiAccessStatus> commit_api_access_policy(command::AppContext& app, ApiAccessState& state,
                                                 const ApiAccessPolicyInput& input, std::string_view expected_token);
// Must be given exactly; the comparison is byte for byte.
inline constexpr std::string_view kApiAccessRecoveryConfirmation = "ULV_GNFTOP_DGBGXP_JPVRRKXH_ZVPPBYXI";
Result<bool> acknowledge_api_access_recovery(command::AppContext& app, std::string_view confirmation);

Result<Json> cmd_get_api_access_status(const command::Args& args, command::AppContext& app);
Result<Json> cmd_preview_api_access_policy(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_api_access_policy(const command::Args& args, command::AppContext& app);
Result<Json> cmd_create_api_session(const command::Args& args, command::AppContext& app);
Result<Json> cmd_list_api_sessions(const command::Args& args, command::AppContext& app);
Result<Json> cmd_revoke_api_session(const command::Args& args, command::AppContext& app);
Result<Json> cmd_revoke_all_api_sessions(const command::Args& args, command::AppContext& app);
Result<Json> cmd_acknowledge_api_access_recovery(const command::Args& args, command::AppContext& app);

// The size must match the entries: one too many does not compile, while one too few leaves an
// empty entry at the end.
inline constexpr std::array<command::CommandEntry, 8> kCommands{{
    {"get_api_access_status", command::Execution::Synchronous, &cmd_get_api_access_status},
    {"preview_api_access_policy", command::Execution::Synchronous, &cmd_preview_api_access_policy},
    {"commit_api_access_policy", command::Execution::Synchronous, &cmd_commit_api_access_policy},
    {"create_api_session", command::Execution::Synchronous, &cmd_create_api_session},
    {"list_api_sessions", command::Execution::Synchronous, &cmd_list_api_sessions},
    {"revoke_api_session", command::Execution::Synchronous, &cmd_revoke_api_session},
    {"revoke_all_api_sessions", command::Execution::Synchronous, &cmd_revoke_all_api_sessions},
    {"acknowledge_api_access_recovery", command::Execution::Synchronous, &cmd_acknowledge_api_access_recovery},
}};

}  // namespace dovevid::api_access
