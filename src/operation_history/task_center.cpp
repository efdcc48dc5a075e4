/*
 * Merges profile operations and proxy checks into one task list and renders it as JSON. Each
 * source is converted to TaskCenterItem rows, which are then sorted by start time, cut to
 * kTaskCenterRows and counted. A source that cannot be read adds a warning while the rows of the
 * other still appear; failing to resolve the history root fails the whole call.
 */
#include "operation_history/task_center.hpp"

#include <algorithm>
#include <limits>

#include "base/time.hpp"
#include "operation_history/history_internal.hpp"
#include "proxies/proxy_check_task.hpp"

namespace dovevid::operation_history {

std::string operation_task_label(std::string_view action) {
  if (action == "launch") return "启动环境";
  if (action == "stop") return "停止环境";
  if (action == "bulk-launch") return "批量启动环境";
  if (action == "bulk-stop") return "批量停止环境";
  if (action == "bulk-restart-recovered-proxy") return "批量安全重启代理环境";
  // An action without its own label still gets a readable row.
  return "环境操作";
}

TaskCenterItem task_item_from_operation_task(const ProfileOperationTask& task,
                                             const std::vector<ProfileOperationTask>& all_tasks) {
  TaskCenterItem row;
  row.id = task.id;
  row.kind = "profile-operation";
  row.label = operation_task_label(task.action);
  row.status = task.status;
  row.total = task.total;
  // Progress counts targets with an outcome, good or bad: 2 succeeded and 1 failed out of 5 give
  // 3.
  row.completed = task.succeeded + task.failed;
  row.succeeded = task.succeeded;
  row.failed = task.failed;
  row.retryable = task.retryable;
  row.retry_target_count = task.retryable ? task.failed : 0;
  // Needs the full task list, because a later task that continues this one takes the resume away.
  row.manual_resume_available = is_resumable_recovered_proxy_batch(all_tasks, task);
  row.cancellable = false;
  row.started_at = task.started_at;
  row.finished_at = task.finished_at;
  return row;
}

// Targets found online are shown as succeeded. Unlike profile operations, a proxy check can be
// cancelled while its status is active.
TaskCenterItem task_item_from_proxy_check(const proxies::ProxyCheckTaskSnapshot& task) {
  TaskCenterItem row;
  row.id = task.id;
  row.kind = "proxy-check";
  row.label = std::string(proxies::kExitLabel);
  row.status = task.status;
  row.total = task.total;
  row.completed = task.completed;
  row.succeeded = task.online;
  row.failed = task.failed;
  row.skipped = task.skipped;
  row.retryable = task.retry_available;
  row.retry_target_count = task.retry_target_count;
  row.cancellable = proxies::is_active_proxy_check_status(task.status);
  row.started_at = task.started_at;
  row.finished_at = task.finished_at;
  return row;
}

Json task_center_item_to_json(const TaskCenterItem& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["kind"] = r.kind;
  out["label"] = r.label;
  out["status"] = r.status;
  out["total"] = r.total;
  out["completed"] = r.completed;
  out["succeeded"] = r.succeeded;
  out["failed"] = r.failed;
  out["skipped"] = r.skipped;
  out["cancelled"] = r.cancelled;
  out["retryable"] = r.retryable;
  out["retryTargetCount"] = r.retry_target_count;
  out["manualResumeAvailable"] = r.manual_resume_available;
  out["cancellable"] = r.cancellable;
  out["startedAt"] = r.started_at;
  // The key is always present, with null for an unfinished task.
  out["finishedAt"] = r.finished_at ? Json(*r.finished_at) : Json(nullptr);
  return out;
}

Json task_center_snapshot_to_json(const TaskCenterSnapshot& s) {
  Json out = Json::object();
  out["formatVersion"] = 3;
  out["generatedAt"] = s.generated_at;
  out["active"] = s.active;
  out["finished"] = s.finished;
  out["attention"] = s.attention;
  // Counts the rows after the cut, so it can be lower than the number of tasks the sources hold.
  out["total"] = s.items.size();
  Json items = Json::array();
  for (const auto& r : s.items) items.push_back(task_center_item_to_json(r));
  out["items"] = std::move(items);
  out["warnings"] = s.warnings;
  return out;
}

namespace {

// The sort key: the start time as an instant; "t" or a space may separate date and time.
std::int64_t start_key(std::string text) {
  // Index 10 is the character right after a ten-character date such as 2024-01-31.
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  auto t = parse_rfc3339(text);
  // An unreadable start time sorts as the oldest, so such rows come last and are the first to be
  // cut.
  if (!t) return std::numeric_limits<std::int64_t>::min();
  return t->time_since_epoch().count();
}

}  // namespace

TaskCenterSnapshot build_task_center_snapshot(std::vector<TaskCenterItem> rows, std::vector<std::string> warnings) {
  std::vector<std::pair<std::int64_t, TaskCenterItem>> keyed;
  keyed.reserve(rows.size());
  for (auto& r : rows) {
    // The key is taken before the row is moved from; swapping the two lines would read an emptied
    // string.
    std::int64_t key = start_key(r.started_at);
    keyed.emplace_back(key, std::move(r));
  }
  // Newest first, compared as instants, so 10:00+08:00 ranks as older than 03:00Z. Being stable,
  // the sort leaves rows with equal start times in the order they were collected.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Must follow the sort so that the oldest rows are the ones dropped.
  if (keyed.size() > kTaskCenterRows) keyed.resize(kTaskCenterRows);
  TaskCenterSnapshot s;
  for (auto& [key, row] : keyed) {
    if (row.status == "running" || row.status == "cancelling") ++s.active;
    // Attention and active can overlap: a running task that already has a failed target adds to
    // both.
    if (row.status == "interrupted" || row.status == "partial" || row.status == "failed" || row.failed > 0)
      ++s.attention;
    s.items.push_back(std::move(row));
  }
  // Cannot go below zero, as active was counted over these same rows; 5 rows with 2 active give 3
  // finished, whatever their outcome.
  s.finished = s.items.size() - s.active;
  s.warnings = std::move(warnings);
  s.generated_at = format_rfc3339(now_utc());
  return s;
}

Result<TaskCenterSnapshot> get_task_center_snapshot(command::AppContext& app, OperationHistoryState& history) {
  std::filesystem::path root = TRY(resolve_history_root());
  std::vector<TaskCenterItem> rows;
  std::vector<std::string> warnings;
  auto tasks = load_operation_tasks(root, history);
  if (tasks) {
    // The complete list goes along with each task so that continuations can be found.
    for (const auto& t : *tasks) rows.push_back(task_item_from_operation_task(t, *tasks));
  } else {
    warnings.emplace_back(kTaskCenterHistoryWarning);
  }
  auto proxy_tasks = proxies::snapshot_proxy_check_task(app.state<proxies::ProxyCheckTaskState>());
  if (proxy_tasks) {
    for (const auto& t : *proxy_tasks) rows.push_back(task_item_from_proxy_check(t));
  } else {
    warnings.emplace_back(proxies::kTaskCenterWarning);
  }
  // Bulk archive tasks join here once their store exists.
  return build_task_center_snapshot(std::move(rows), std::move(warnings));
}

}  // namespace dovevid::operation_history
