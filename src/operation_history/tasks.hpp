#pragma once
// Operation tasks: opened before any work on profiles, one row settled per target, closed with a terminal
// status computed from the rows (or interrupted). Every change is a read-modify-write of the whole history
// under the in-process lock and the writer lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "command/app_context.hpp"
#include "operation_history/history_files.hpp"

namespace dovevid::operation_history {

// Refusal of an opening when retention may drop nothing more (every remaining task is running or still
// guards an unexpired idempotency receipt).
inline constexpr std::string_view kRetentionFullMessage =
    "环境操作历史已满：运行中的任务和未过期的幂等记录不能清理，请等待任务结束后重试";

struct IdempotencyReference {
  std::string key_sha256;
  std::string request_sha256;
};

struct TargetResult {
  std::string profile_id;
  std::optional<std::string> failure;  // absent: the target succeeded
};

Result<std::vector<std::string>> validate_operation_targets(const std::vector<std::string>& targets);
Result<ProfileOperationTask> build_operation_task(std::string id, std::string_view action, std::string_view source,
                                                  const std::vector<std::string>& targets, UtcTime now);

Result<std::string> start_operation_task(command::AppContext& app, std::string_view action, std::string_view source,
                                         const std::vector<std::string>& targets);

Result<ProfileOperationTask> record_stop_target_result(command::AppContext& app, std::string_view task_id,
                                                       std::string_view profile_id,
                                                       const std::optional<std::string>& failure);
Result<ProfileOperationTask> record_launch_target_result(command::AppContext& app, std::string_view task_id,
                                                         std::string_view profile_id,
                                                         const std::optional<std::string>& failure);
Result<ProfileOperationTask> record_task_target_result(const std::filesystem::path& root, std::string_view task_id,
                                                       std::string_view profile_id,
                                                       const std::optional<std::string>& failure,
                                                       const std::vector<std::string_view>& accepted_actions,
                                                       std::string_view label);

Result<ProfileOperationTask> finish_stop_task(command::AppContext& app, std::string_view task_id);
Result<ProfileOperationTask> interrupt_stop_task(command::AppContext& app, std::string_view task_id);
Result<ProfileOperationTask> finish_launch_task(command::AppContext& app, std::string_view task_id);
Result<ProfileOperationTask> interrupt_launch_task(command::AppContext& app, std::string_view task_id);
Result<ProfileOperationTask> finish_bulk_stop_task(command::AppContext& app, std::string_view task_id,
                                                   std::string_view key_sha256, std::string_view request_sha256);
Result<ProfileOperationTask> finish_bulk_launch_task(command::AppContext& app, std::string_view task_id,
                                                     std::string_view key_sha256, std::string_view request_sha256);
Result<ProfileOperationTask> close_operation_task(const std::filesystem::path& root, std::string_view task_id,
                                                  bool interrupt, const std::vector<std::string_view>& accepted_actions,
                                                  std::string_view label,
                                                  const std::optional<IdempotencyReference>& reference);

Result<ProfileOperationTask> record_bulk_task_results(command::AppContext& app, std::string_view task_id,
                                                      const std::vector<TargetResult>& results);
Result<ProfileOperationTask> verify_operation_task_terminal_state(const std::filesystem::path& root,
                                                                  std::string_view task_id, std::string_view action,
                                                                  std::string_view source, std::string_view profile_id,
                                                                  bool expect_success);
Result<ProfileOperationTask> find_retryable_operation_task(command::AppContext& app, std::string_view task_id);

// The fixed short text stored for a failed target (never the raw failure text).
std::string classify_target_error(std::string_view failure);
// The stop core's tagged failure texts are kept as they are; the browser module tells which texts those are.
using StopFailureMatcher = bool (*)(std::string_view text);
void set_browser_stop_failure_matcher(StopFailureMatcher matcher);

std::uint64_t elapsed_ms_since(std::string_view started_at, UtcTime now);
std::uint64_t elapsed_ms_since(std::string_view started_at);

std::uint64_t count_pending_targets(const std::vector<ProfileOperationTaskItem>& items);
std::uint64_t count_succeeded_targets(const std::vector<ProfileOperationTaskItem>& items);
std::uint64_t count_failed_targets(const std::vector<ProfileOperationTaskItem>& items);
std::uint64_t count_failed_or_interrupted_targets(const std::vector<ProfileOperationTaskItem>& items);

// Keeps the newest tasks within the count and byte limits. Running tasks and tasks whose idempotency
// receipt has not expired are never dropped; when the limits cannot be met otherwise, the opening is refused.
// The byte limit keeps room for every running task to settle all its pending rows with the longest reason.
Status apply_task_retention(OperationHistoryStore& store, UtcTime now);
// Keeps every "prepared" receipt and every other receipt whose expiry parses and is not before `now`.
void prune_idempotency_receipts(std::vector<ActionIdempotencyReceipt>& receipts, UtcTime now);

// Start-up: closes a task the previous run left running, like an interrupt. True when it had pending rows.
bool close_task_left_running(OperationHistoryStore& store, ProfileOperationTask& task, UtcTime now);

struct ProfileOperationTaskList {
  std::string generated_at;
  std::vector<ProfileOperationTask> tasks;
};
Json task_list_to_json(const ProfileOperationTaskList& list);
Result<ProfileOperationTaskList> list_profile_operation_tasks(command::AppContext& app);

}  // namespace dovevid::operation_history
