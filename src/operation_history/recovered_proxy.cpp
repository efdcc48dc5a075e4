/*
 * Proves, settles, advances and resumes recovered-proxy tasks in the persisted operation history.
 * The functions that change it take the writer guard, load the store, check the task's exact
 * shape, edit it in memory, write the whole store and load it again to confirm what reached the
 * disk. The batch functions also hold the lock on OperationHistoryState while they work. A failed
 * precondition returns before anything is written.
 */
#include "operation_history/recovered_proxy.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "operation_history/history_internal.hpp"
#include "operation_history/tasks.hpp"

namespace dovevid::operation_history {
namespace fs = std::filesystem;

// The counters and the single item have to tell the same story: a "completed" task whose item
// still carries an error, or which lacks a finish time or duration, does not pass.
bool is_completed_single_stop_task(const ProfileOperationTask& t, std::string_view profile_id) {
  return t.action == "stop" && t.source == "desktop" && t.status == "completed" && t.total == 1 &&
         t.succeeded == 1 && t.failed == 0 && !t.retryable && t.finished_at && t.duration_ms && t.items.size() == 1 &&
         t.items[0].profile_id == profile_id && t.items[0].status == "succeeded" && !t.items[0].error;
}

Result<ProfileOperationTask> check_recovered_proxy_stop_task_identity(const fs::path& root, std::string_view task_id,
                                                                      std::string_view profile_id) {
  // Both identifiers are checked before the disk is touched, so a malformed one gets its own
  // message instead of looking like a missing task.
  if (!parse_uuid(task_id) || !is_valid_profile_id(profile_id)) return fail("恢复代理停止任务身份无效");
  OperationHistoryStore store = TRY(load_operation_history(root));
  const ProfileOperationTask* task = find_task(store, task_id);
  if (!task) return fail("恢复代理停止任务历史不存在");
  if (!is_completed_single_stop_task(*task, profile_id)) return fail("恢复代理停止任务历史未持久化为精确完成状态");
  return *task;
}

std::optional<std::string> recovered_proxy_stop_task_problem(const fs::path& root, std::string_view task_id,
                                                             std::string_view profile_id) {
  auto checked = check_recovered_proxy_stop_task_identity(root, task_id, profile_id);
  if (checked) return std::nullopt;
  return checked.error();
}

Result<bool> settle_recovered_proxy_stop_task(const fs::path& root, std::string_view task_id,
                                              std::string_view profile_id) {
  if (!parse_uuid(task_id) || !is_valid_profile_id(profile_id)) return fail("恢复代理停止任务身份无效");
  // Held until return, so the load, the write and the final reload all happen under one guard.
  auto writer = TRY(acquire_operation_history_writer(root));
  CopyClassifier classifier;
  OperationHistoryStore store = TRY(load_operation_history(root, classifier));
  ProfileOperationTask* task = find_task(store, task_id);
  if (!task) return fail("恢复代理停止任务历史不存在");
  // Fields that say which operation this is are compared before the status; a task for another
  // profile or with several targets is refused, not rewritten.
  if (task->action != "stop" || task->source != "desktop" || task->total != 1 || task->items.size() != 1 ||
      task->items[0].profile_id != profile_id)
    return fail("恢复代理停止任务历史与持久意图不一致");
  // Makes a repeated call harmless: the second one finds the finished shape, writes nothing and
  // returns false.
  if (is_completed_single_stop_task(*task, profile_id)) return false;
  // A "completed" task that failed the exact test above, for example one without a duration, also
  // ends here and is not repaired.
  if (task->status != "failed" && task->status != "running" && task->status != "interrupted")
    return fail("恢复代理停止任务状态不允许强证明结算");
  const UtcTime now = now_utc();
  // These assignments cover each field that is_completed_single_stop_task tests and that was not
  // already established above; a new condition there needs a matching one here, or the check after
  // the write fails.
  task->items[0].status = "succeeded";
  task->items[0].error.reset();
  task->status = "completed";
  task->succeeded = 1;
  task->failed = 0;
  task->retryable = false;
  task->finished_at = format_rfc3339(now);
  task->duration_ms = elapsed_ms_since(task->started_at, now);
  TRY(write_operation_history(root, store, classifier));
  if (auto problem = recovered_proxy_stop_task_problem(root, task_id, profile_id)) return fail(*problem);
  return true;
}

Result<ProfileOperationTask> record_recovered_proxy_batch_progress(command::AppContext& app, std::string_view task_id,
                                                                   std::string_view profile_id) {
  // The state lock comes before the writer guard, as in start_recovered_proxy_batch_resume_task;
  // keep the two in the same order.
  auto state = TRY(lock_history_state(app.state<OperationHistoryState>()));
  fs::path root = TRY(resolve_history_root());
  if (!parse_uuid(task_id) || !is_valid_profile_id(profile_id)) return fail("恢复代理批量重启进度身份无效");
  auto writer = TRY(acquire_operation_history_writer(root));
  CopyClassifier classifier;
  OperationHistoryStore store = TRY(load_operation_history(root, classifier));
  ProfileOperationTask* task = find_task(store, task_id);
  if (!task) return fail("恢复代理批量重启任务不存在");
  if (task->action != "bulk-restart-recovered-proxy" || (task->source != "retry" && task->source != "desktop") ||
      task->status != "running" || task->retryable || task->finished_at || task->duration_ms || task->failed != 0)
    return fail("恢复代理批量重启任务状态不允许记录进度");
  auto row = std::find_if(task->items.begin(), task->items.end(),
                          [&](const ProfileOperationTaskItem& i) { return i.profile_id == profile_id; });
  if (row == task->items.end()) return fail("恢复代理批量重启进度目标不存在");
  // Each target can be recorded once: a second report for the same profile is an error, not a
  // no-op. The task stays "running" even after its last pending row succeeds.
  if (row->status != "pending" || row->error) return fail("恢复代理批量重启进度目标已被结算");
  row->status = "succeeded";
  // Counters are recomputed from the rows rather than incremented. With total 3, one earlier
  // success and this one, succeeded is 2 and pending 1, and 1 + 2 matches the total; a failed or
  // interrupted row makes the check below refuse.
  task->succeeded = count_succeeded_targets(task->items);
  task->failed = count_failed_or_interrupted_targets(task->items);
  if (task->failed != 0 || count_pending_targets(task->items) + task->succeeded != task->total)
    return fail("恢复代理批量重启进度计数未收敛");
  // A separate copy to compare with the reloaded task, field by field.
  ProfileOperationTask expected = *task;
  TRY(write_operation_history(root, store, classifier));
  OperationHistoryStore again = TRY(load_operation_history(root, classifier));
  const ProfileOperationTask* stored = find_task(again, task_id);
  if (!stored) return fail("恢复代理批量重启进度写后不存在");
  if (*stored != expected) return fail("恢复代理批量重启进度写后复核不一致");
  return *stored;
}

Result<ProfileOperationTask> load_recovered_proxy_batch_task(const fs::path& root, OperationHistoryState& state,
                                                             std::string_view task_id) {
  auto guard = TRY(lock_history_state(state));
  if (!parse_uuid(task_id)) return fail("恢复代理批量续跑任务身份无效");
  OperationHistoryStore store = TRY(load_operation_history(root));
  const ProfileOperationTask* task = find_task(store, task_id);
  if (!task) return fail("恢复代理批量续跑原任务不存在");
  // A task counts as taken over when another names it in continuation_of, ignoring ASCII case.
  // This is tested before the state so the caller learns the more specific reason.
  bool continued = std::any_of(store.tasks.begin(), store.tasks.end(), [&](const ProfileOperationTask& t) {
    return t.continuation_of && ascii_iequals(*t.continuation_of, task_id);
  });
  if (continued) return fail("恢复代理批量续跑原任务已由后续任务接管");
  if (!is_interrupted_recovered_proxy_batch(*task)) return fail("恢复代理批量续跑原任务状态不满足人工续跑要求");
  return *task;
}

Result<std::string> start_recovered_proxy_batch_resume_task(command::AppContext& app,
                                                            const ProfileOperationTask& interrupted,
                                                            const std::vector<std::string>& targets) {
  fs::path root = TRY(resolve_history_root());
  auto state = TRY(lock_history_state(app.state<OperationHistoryState>()));
  TRY(validate_operation_targets(targets));
  auto writer = TRY(acquire_operation_history_writer(root));
  CopyClassifier classifier;
  // Runs with the writer guard already held, so another writer cannot change the history between
  // this check and the write.
  TRY(check_operation_history_readiness(root, classifier));
  OperationHistoryStore store = TRY(load_operation_history(root, classifier));
  const ProfileOperationTask* stored = find_task(store, interrupted.id);
  if (!stored) return fail("恢复代理批量续跑原任务不存在");
  // The caller's copy may be stale, so it must equal the stored task in full.
  if (*stored != interrupted || !is_resumable_recovered_proxy_batch(store.tasks, *stored))
    return fail("恢复代理批量续跑原任务已变化或已由后续任务接管");
  // The comparison includes order: the same profiles listed differently are refused.
  if (collect_interrupted_targets(stored->items) != targets) return fail("恢复代理批量续跑目标与原任务不一致");

  const UtcTime now = now_utc();
  ProfileOperationTask resume = TRY(build_operation_task(new_uuid_v4(), "bulk-restart-recovered-proxy", "retry", targets, now));
  resume.continuation_of = interrupted.id;
  // Inserting can move the elements, so `stored` must not be used from here on; the code below
  // relies on interrupted.id instead.
  store.tasks.insert(store.tasks.begin(), resume);
  TRY(apply_task_retention(store, now));
  TRY(write_operation_history(root, store, classifier));

  OperationHistoryStore again = TRY(load_operation_history(root, classifier));
  const ProfileOperationTask* opened = find_task(again, resume.id);
  if (!opened) return fail("恢复代理批量续跑任务写后不存在");
  // Checks the link from both ends: the new task names the old one, and the old one no longer
  // qualifies for another resume.
  if (opened->continuation_of != interrupted.id || is_resumable_recovered_proxy_batch(again.tasks, interrupted))
    return fail("恢复代理批量续跑关系写后复核不一致");
  return resume.id;
}

}  // namespace dovevid::operation_history
