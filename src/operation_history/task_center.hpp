#pragma once
// The task centre: every long-running task of the application side by side, newest first, at most 50 rows.
// Each task source turns its tasks into uniform rows; a source that cannot be read adds a warning instead of
// failing the snapshot.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "operation_history/history_files.hpp"
#include "proxies/proxy_check_task_record.hpp"

namespace dovevid::operation_history {

inline constexpr std::size_t kTaskCenterRows = 50;
inline constexpr std::string_view kTaskCenterHistoryWarning = "环境操作历史暂不可用，请运行系统诊断";

struct TaskCenterItem {
  std::string id;
  std::string kind;
  std::string label;
  std::string status;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t cancelled = 0;
  bool retryable = false;
  std::uint64_t retry_target_count = 0;
  bool manual_resume_available = false;
  bool cancellable = false;
  std::string started_at;
  std::optional<std::string> finished_at;
};

struct TaskCenterSnapshot {
  std::string generated_at;
  std::uint64_t active = 0;
  std::uint64_t finished = 0;
  std::uint64_t attention = 0;
  std::vector<TaskCenterItem> items;
  std::vector<std::string> warnings;
};
Json task_center_item_to_json(const TaskCenterItem& item);
Json task_center_snapshot_to_json(const TaskCenterSnapshot& snapshot);

std::string operation_task_label(std::string_view action);
TaskCenterItem task_item_from_operation_task(const ProfileOperationTask& task,
                                             const std::vector<ProfileOperationTask>& all_tasks);
TaskCenterItem task_item_from_proxy_check(const proxies::ProxyCheckTaskSnapshot& task);
// Sorts the gathered rows newest first (stable; an unreadable start time counts as the earliest), keeps the
// first 50 and counts them.
TaskCenterSnapshot build_task_center_snapshot(std::vector<TaskCenterItem> rows, std::vector<std::string> warnings);
// The sources that exist in this build: the operation history and the proxy check tasks. A failure to resolve the roots is the only
// failure.
Result<TaskCenterSnapshot> get_task_center_snapshot(command::AppContext& app, OperationHistoryState& history);

}  // namespace dovevid::operation_history
