#pragma once
// Openings that bind a request to its task in the same write: a committed preview (its token consumed once)
// and an idempotent local-API action (its key reserved, replayed and settled).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "command/app_context.hpp"
#include "operation_history/records.hpp"

namespace dovevid::operation_history {

struct AuthorizedTaskRequest {
  std::vector<std::string> targets;
  std::string task_action;
  std::string source;
  std::string action;  // the authorization's action
  std::string preview_token;
  std::string expires_at;  // RFC 3339 in any offset
  std::string replay_message;
};
// Opens the task and stores the receipt of the consumed token in one commit; returns the task id.
Result<std::string> commit_authorized_operation_task(command::AppContext& app, const AuthorizedTaskRequest& request);

struct IdempotentActionRequest {
  std::string action;
  std::string source;
  std::vector<std::string> targets;
  std::string key_sha256;
  std::string request_sha256;
  bool start_if_absent = true;
};
enum class IdempotentOutcome { Started, ReplaySucceeded, ReplayFailed, InProgress, Unsettled, KeyConflict, Expired, NotFound };
struct IdempotentActionBegin {
  IdempotentOutcome outcome = IdempotentOutcome::NotFound;
  std::string task_id;  // Started only
};
Result<IdempotentActionBegin> begin_idempotent_profile_action(command::AppContext& app,
                                                              const IdempotentActionRequest& request);
// Settles a single-target local-API action: its row, its task and its receipt in one commit.
Result<ProfileOperationTask> record_local_api_profile_action(command::AppContext& app, std::string_view task_id,
                                                             std::string_view key_sha256,
                                                             std::string_view request_sha256,
                                                             const std::optional<std::string>& failure);

}  // namespace dovevid::operation_history
