#pragma once
// Task operations of the recovered-proxy workflows: the exact proof of a completed single stop, its settlement
// from the stop evidence at start-up, and the progress and resume of batch restarts.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "command/app_context.hpp"
#include "operation_history/history_files.hpp"

namespace dovevid::operation_history {

bool is_completed_single_stop_task(const ProfileOperationTask& task, std::string_view profile_id);
Result<ProfileOperationTask> check_recovered_proxy_stop_task_identity(const std::filesystem::path& root,
                                                                      std::string_view task_id,
                                                                      std::string_view profile_id);
// Nothing when the check above passes, else its message.
std::optional<std::string> recovered_proxy_stop_task_problem(const std::filesystem::path& root,
                                                             std::string_view task_id, std::string_view profile_id);
// True when the task was rewritten as completed, false when it already had that shape.
Result<bool> settle_recovered_proxy_stop_task(const std::filesystem::path& root, std::string_view task_id,
                                              std::string_view profile_id);

Result<ProfileOperationTask> record_recovered_proxy_batch_progress(command::AppContext& app, std::string_view task_id,
                                                                   std::string_view profile_id);
Result<ProfileOperationTask> load_recovered_proxy_batch_task(const std::filesystem::path& root,
                                                             OperationHistoryState& state, std::string_view task_id);
Result<std::string> start_recovered_proxy_batch_resume_task(command::AppContext& app,
                                                            const ProfileOperationTask& interrupted,
                                                            const std::vector<std::string>& targets);

}  // namespace dovevid::operation_history
