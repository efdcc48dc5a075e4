#pragma once
// Retrying a launch or stop task for exactly its failed and interrupted targets: a preview that binds the
// original task and the runtime state observed into one token, and a commit that rebuilds it under the
// profile-operation lock and runs the targets that still need the action as a new task of source "retry".
#include <array>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command.hpp"
#include "operation_history/records.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles {

struct RetryPlan {
  bool is_stop = false;
  std::vector<std::string> targets;
};
// The ids of the failed and interrupted items, in item order.
std::vector<std::string> select_retry_targets(const std::vector<operation_history::ProfileOperationTaskItem>& items);
Result<RetryPlan> plan_operation_retry(const operation_history::ProfileOperationTask& task);

Result<Json> build_operation_retry_preview(command::AppContext& app, RuntimeState& state,
                                           std::string_view original_task_id, std::string_view request_id,
                                           std::string_view generated_at, std::string_view expires_at);

struct RetryCommitAuthorization {
  std::uint8_t formatVersion = 0;
  std::string generatedAt;
  std::string expiresAt;
  std::string requestId;
  std::string originalTaskId;
  std::string originalTaskAction;
  std::vector<std::string> requestedIds;
  std::vector<std::string> actionRequiredIds;
  std::string previewToken;
};
const record::TypeRef& retry_authorization_type();
// The acceptance steps before anything is locked; the message of the first that fails.
Status check_retry_authorization(const RetryCommitAuthorization& authorization, std::string_view commit_request_id,
                                 std::uint64_t expected_count, UtcTime now);

Result<Json> cmd_preview_profile_operation_retry(const command::Args& args, command::AppContext& app);
Result<Json> cmd_commit_profile_operation_retry(const command::Args& args, command::AppContext& app);

inline constexpr std::array<command::CommandEntry, 2> kRetryCommands{{
    {"preview_profile_operation_retry", command::Execution::Synchronous, &cmd_preview_profile_operation_retry},
    {"commit_profile_operation_retry", command::Execution::Synchronous, &cmd_commit_profile_operation_retry},
}};

}  // namespace dovevid::profiles
