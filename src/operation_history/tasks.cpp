/*
 * Keeps the life cycle of operation tasks inside one stored history: a task is opened as "running"
 * with one pending row per target, its rows are settled, and it is then closed with a status
 * computed from those rows. The functions that change a stored task load the history into a local
 * store, edit it there and write it back whole, so a refusal before the write leaves the stored
 * history untouched. Opening also runs retention, which drops old tasks and their receipts until
 * the count and byte limits hold. The app-level functions take the in-process lock first and the
 * writer lock second, while the functions given a root take no in-process lock themselves. The
 * last functions only read: they check a finished task, find a retryable one or list them all.
 */
#include "operation_history/tasks.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "operation_history/history_internal.hpp"
#include "operation_history/startup_repair.hpp"

namespace dovevid::operation_history {
namespace fs = std::filesystem;

namespace {

// Null until a matcher is set, and classification then goes by keywords alone. It is atomic so
// that setting it and reading it may happen on different threads.
std::atomic<StopFailureMatcher> g_stop_failure_matcher{nullptr};

bool contains(const std::vector<std::string_view>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string with_label(std::string_view label, std::string_view rest) {
  std::string out(label);
  out += rest;
  return out;
}

// Besides the status, the fields that only a close fills must still be blank. A "running" task
// that already carries a finish time or a duration is refused by the record and close functions.
bool is_open(const ProfileOperationTask& t) {
  return t.status == "running" && !t.retryable && !t.finished_at && !t.duration_ms;
}

// The first characters of a text (never more than `limit` code points); invalid UTF-8 is mended first.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::string valid = to_valid_utf8_lossy(text);
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < valid.size() && count < limit) {
    std::size_t next = pos;
    // The cut falls only between code points, because pos moves forward after a successful decode.
    // With a limit of 2, "代理ok" gives the 6 bytes of "代理", never half a character.
    if (!decode_utf8(valid, next)) break;
    pos = next;
    ++count;
  }
  return valid.substr(0, pos);
}

// Settles the closed task's "prepared" receipt so that receipt and task keep agreeing. Used where a task is
// closed without the caller's idempotency reference (an interrupt, or the start-up repair) and nevertheless
// ends with every target settled.
void settle_prepared_receipts(OperationHistoryStore& store, const ProfileOperationTask& task) {
  // An interrupted task keeps its receipt "prepared", because its targets did not all reach a
  // result of their own.
  if (task.status == "interrupted") return;
  for (auto& r : store.action_idempotency_receipts) {
    if (r.task_id == task.id && r.state == "prepared") r.state = task.failed > 0 ? "failed" : "succeeded";
  }
}

// Chooses the status for a task with no pending rows: 3 succeeded and 0 failed is "completed", 2
// and 1 is "partial", 0 and 3 is "failed".
std::string terminal_status(std::uint64_t succeeded, std::uint64_t failed) {
  if (failed == 0) return "completed";
  return succeeded > 0 ? "partial" : "failed";
}

}  // namespace

void set_browser_stop_failure_matcher(StopFailureMatcher matcher) { g_stop_failure_matcher.store(matcher); }

std::uint64_t count_pending_targets(const std::vector<ProfileOperationTaskItem>& items) {
  return count_items_with_status(items, "pending");
}
std::uint64_t count_succeeded_targets(const std::vector<ProfileOperationTaskItem>& items) {
  return count_items_with_status(items, "succeeded");
}
std::uint64_t count_failed_targets(const std::vector<ProfileOperationTaskItem>& items) {
  return count_items_with_status(items, "failed");
}
// At a close, interrupted rows count as failed, so that succeeded plus failed can add up to the
// total. While a task is still open, count_failed_targets is used instead.
std::uint64_t count_failed_or_interrupted_targets(const std::vector<ProfileOperationTaskItem>& items) {
  return count_items_with_status(items, "failed") + count_items_with_status(items, "interrupted");
}

// Maps a failure to stored text by the first keyword group that matches, so the order of the tests
// decides mixed texts. "浏览器已经在运行" contains both "浏览器" and "已经在运行" and is stored as the Edge
// message, because that group is tested earlier. A text without any keyword gets the general
// message.
std::string classify_target_error(std::string_view failure) {
  StopFailureMatcher matcher = g_stop_failure_matcher.load();
  // A matched text keeps its own wording but is still cut to the error limit, which the byte
  // reserve in growth_reserve relies on.
  if (matcher && matcher(failure)) return first_chars(failure, kMaxErrorChars);
  auto has = [&](std::string_view word) { return failure.find(word) != std::string_view::npos; };
  std::string_view stored = "操作未完成，请查看当次提示或脱敏审计";
  if (has("代理") || has("凭据")) {
    stored = "代理状态或凭据不满足操作要求";
  } else if (has("Edge") || has("浏览器")) {
    stored = "Edge 未能稳定完成操作";
  } else if (has("备份") || has("快照")) {
    stored = "启动前数据保护未能完成";
  } else if (has("已经在运行")) {
    stored = "环境已经在运行";
  } else if (has("没有运行")) {
    stored = "环境当前没有运行";
  } else if (has("最多运行") || has("上限")) {
    stored = "已达到同时运行环境上限";
  } else if (has("不存在")) {
    stored = "环境不存在或已被移除";
  } else if (has("锁") || has("占用")) {
    stored = "本地状态正被其他操作占用";
  }
  return first_chars(stored, kMaxErrorChars);
}

// An unreadable start, or a clock that now stands before the start, gives 0 rather than an error
// or a huge unsigned value. Part milliseconds are dropped, so 1.9 ms becomes 1. Since a close
// stores even a 0, the duration still marks the task as closed.
std::uint64_t elapsed_ms_since(std::string_view started_at, UtcTime now) {
  auto start = parse_rfc3339(started_at);
  if (!start || now < *start) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *start).count();
  return ms < 1 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t elapsed_ms_since(std::string_view started_at) { return elapsed_ms_since(started_at, now_utc()); }

// Duplicates are found on the ASCII-lowercased id, so two ids that differ only in letter case are
// refused as the same target. The accepted list comes back in its original order and spelling.
Result<std::vector<std::string>> validate_operation_targets(const std::vector<std::string>& targets) {
  if (targets.empty() || targets.size() > kMaxTargets) return fail("环境操作任务需包含 1—50 个目标");
  std::unordered_set<std::string> seen;
  for (const auto& t : targets) {
    if (!is_valid_profile_id(t) || !seen.insert(ascii_lower(t)).second) return fail("环境操作任务包含无效或重复目标");
  }
  return targets;
}

// Builds the task in memory only; start_operation_task stores it. The rows keep the order of the
// targets, and total equals the number of rows, which the later count checks depend on.
Result<ProfileOperationTask> build_operation_task(std::string id, std::string_view action, std::string_view source,
                                                  const std::vector<std::string>& targets, UtcTime now) {
  if (!is_task_action(action) || !is_task_source(source)) return fail("环境操作任务类型或来源无效");
  TRY(validate_operation_targets(targets));
  ProfileOperationTask task;
  task.id = std::move(id);
  task.action = std::string(action);
  task.source = std::string(source);
  task.status = "running";
  task.total = targets.size();
  task.started_at = format_rfc3339(now);
  for (const auto& t : targets) task.items.push_back(ProfileOperationTaskItem{t, "pending", std::nullopt});
  return task;
}

// A receipt whose expiry equals `now` is still kept, and one whose expiry cannot be parsed is
// removed unless it is "prepared". The guard in apply_task_retention draws the same line at `now`.
void prune_idempotency_receipts(std::vector<ActionIdempotencyReceipt>& receipts, UtcTime now) {
  std::erase_if(receipts, [&](const ActionIdempotencyReceipt& r) {
    if (r.state == "prepared") return false;
    auto expires = parse_rfc3339(r.expires_at);
    return !expires || *expires < now;
  });
}

namespace {

// Bytes the rendering may still grow by while the running tasks settle: each pending row may gain a reason of
// up to 96 characters and a longer status; each task its close fields and its receipt's final state.
std::uint64_t growth_reserve(const OperationHistoryStore& store) {
  constexpr std::uint64_t kPerPendingRow = 32 + kMaxErrorChars * 4;
  constexpr std::uint64_t kPerRunningTask = 160;
  std::uint64_t reserve = 0;
  for (const auto& t : store.tasks) {
    if (t.status != "running") continue;
    reserve += kPerRunningTask + kPerPendingRow * count_pending_targets(t.items);
  }
  return reserve;
}

// Its rendered size inside the document's "tasks" array: four more spaces on every line, plus ",\n".
std::uint64_t rendered_task_size(const ProfileOperationTask& task) {
  auto text = dump_json_pretty(task_to_json(task));
  if (!text) return 1;
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(text->begin(), text->end(), '\n')) + 1;
  return text->size() + lines * 4 + 2;
}

}  // namespace

// Applies the count limit first and the byte limit second. It edits only the given store, and on
// failure some tasks may already be gone from it, so the caller must discard that store instead of
// writing it.
Status apply_task_retention(OperationHistoryStore& store, UtcTime now) {
  // A running task is guarded with or without a receipt. For a finished one, a single receipt that
  // names it and has a readable expiry not before `now` is enough; a receipt with an unreadable
  // expiry guards nothing.
  auto guarded = [&](const ProfileOperationTask& t) {
    if (t.status == "running") return true;
    return std::any_of(store.action_idempotency_receipts.begin(), store.action_idempotency_receipts.end(),
                       [&](const ActionIdempotencyReceipt& r) {
                         if (r.task_id != t.id) return false;
                         auto expires = parse_rfc3339(r.expires_at);
                         return expires && !(*expires < now);
                       });
  };
  // The oldest task that may go, from the end of the newest-first list.
  auto drop_oldest = [&]() {
    // The index is tested before it is decremented, so the unsigned counter stops at 0 without
    // wrapping and an empty list simply returns false. Guarded tasks are stepped over, so the task
    // removed may lie in the middle of the list.
    for (std::size_t i = store.tasks.size(); i-- > 0;) {
      if (!guarded(store.tasks[i])) {
        store.tasks.erase(store.tasks.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    return false;
  };
  auto drop_orphan_receipts = [&]() {
    // The set holds views into the ids of store.tasks, so it is rebuilt on each call and the tasks
    // must not change while it is in use.
    std::unordered_set<std::string_view> kept;
    for (const auto& t : store.tasks) kept.insert(t.id);
    std::erase_if(store.action_idempotency_receipts,
                  [&](const ActionIdempotencyReceipt& r) { return !kept.contains(r.task_id); });
  };

  while (store.tasks.size() > kMaxTasks) {
    if (!drop_oldest()) return fail(std::string(kRetentionFullMessage));
  }
  // Receipts go before the size is measured, because they are part of the rendered document and
  // would otherwise make it look larger than it will be.
  drop_orphan_receipts();

  const std::uint64_t reserve = growth_reserve(store);
  // This test must come before the subtraction: both numbers are unsigned, and a reserve above the
  // limit would wrap round to an enormous budget.
  if (reserve >= kMaxHistoryBytes) return fail(std::string(kRetentionFullMessage));
  const std::uint64_t budget = kMaxHistoryBytes - reserve;
  // Each pass either fits, fails, or drops at least one task, so the loop ends. The repeated
  // measurement corrects the estimate and takes in the space freed by removed receipts.
  for (;;) {
    std::uint64_t size = render_operation_history_unchecked(store).size();
    if (size <= budget) return ok();
    // Drop enough of the oldest droppable tasks to cover the excess, then measure again.
    std::uint64_t excess = size - budget;
    std::uint64_t freed = 0;
    // With an excess of 500 bytes and an oldest droppable task of 342, freed reaches 342, which is
    // not enough, so a second task goes before the document is rendered again. This spares a full
    // rendering for every dropped task.
    while (freed < excess) {
      std::uint64_t before = 0;
      // Walks in the same direction and with the same guard as drop_oldest, so the task measured
      // here is the one removed just below. It has to be measured before it is erased.
      for (std::size_t i = store.tasks.size(); i-- > 0;) {
        if (!guarded(store.tasks[i])) {
          before = rendered_task_size(store.tasks[i]);
          break;
        }
      }
      if (!drop_oldest()) return fail(std::string(kRetentionFullMessage));
      freed += before;
    }
    drop_orphan_receipts();
  }
}

// Changes only the passed store; writing it is left to the caller. With 2 succeeded, 1 failed and
// 1 pending row, the pending one becomes interrupted and the task ends as "interrupted" with
// succeeded 2 and failed 2. If no row was pending, the task gets the ordinary status for its
// counts.
bool close_task_left_running(OperationHistoryStore& store, ProfileOperationTask& task, UtcTime now) {
  bool had_pending = false;
  for (auto& item : task.items) {
    if (item.status == "pending") {
      item.status = "interrupted";
      item.error = std::string(kInterruptedTargetError);
      had_pending = true;
    }
  }
  task.succeeded = count_succeeded_targets(task.items);
  // Pending rows were turned into interrupted ones above, so everything that did not succeed
  // counts as failed here.
  task.failed = task.items.size() - task.succeeded;
  task.status = had_pending ? "interrupted" : terminal_status(task.succeeded, task.failed);
  task.retryable = is_retryable_outcome(task.action, task.status, task.failed);
  task.finished_at = format_rfc3339(now);
  task.duration_ms = elapsed_ms_since(task.started_at, now);
  // Must follow the status and the failed count, since both decide what happens to the receipt.
  settle_prepared_receipts(store, task);
  return had_pending;
}

// Both locks are held by locals until the function returns, so no other holder can change the
// history between the load and the write. The returned id is handed out only after the task has
// been written, and it is what the record and close functions take.
Result<std::string> start_operation_task(command::AppContext& app, std::string_view action, std::string_view source,
                                         const std::vector<std::string>& targets) {
  auto state = TRY(lock_history_state(app.state<OperationHistoryState>()));
  fs::path root = TRY(resolve_history_root());
  auto writer = TRY(acquire_operation_history_writer(root));
  CopyClassifier classifier;
  TRY(check_operation_history_readiness(root, classifier));
  const UtcTime now = now_utc();
  ProfileOperationTask task = TRY(build_operation_task(new_uuid_v4(), action, source, targets, now));
  OperationHistoryStore store = TRY(load_operation_history(root, classifier));
  // New tasks go to the front, because retention takes the end of the list for the oldest.
  store.tasks.insert(store.tasks.begin(), task);
  // Runs after the insertion so that the new task counts towards the limits and its pending rows
  // towards the reserve. Being "running", the new task cannot be dropped here itself. A refusal
  // returns before the write, so the task is then not opened at all.
  TRY(apply_task_retention(store, now));
  TRY(write_operation_history(root, store, classifier, /*after_load=*/true));
  return task.id;
}

// Settles one pending row and leaves the task open, even when it was the last one; closing is a
// separate call to close_operation_task. The caller must hold the in-process lock, as the stop and
// launch wrappers do through under_state_lock.
Result<ProfileOperationTask> record_task_target_result(const fs::path& root, std::string_view task_id,
                                                       std::string_view profile_id,
                                                       const std::optional<std::string>& failure,
                                                       const std::vector<std::string_view>& accepted_actions,
                                                       std::string_view label) {
  if (!parse_uuid(task_id) || !is_valid_profile_id(profile_id)) return fail(with_label(label, "进度身份无效"));
  auto writer = TRY(acquire_operation_history_writer(root));
  CopyClassifier classifier;
  OperationHistoryStore store = TRY(load_operation_history(root, classifier));
  // This pointer leads into the store's own task, so the edits below change what will be written.
  // The task list must not grow or shrink while it is in use.
  ProfileOperationTask* task = find_task(store, task_id);
  if (!task) return fail(with_label(label, "任务不存在"));
  if (!contains(accepted_actions, task->action) || !is_open(*task))
    return fail(with_label(label, "任务状态不允许记录进度"));
  auto row = std::find_if(task->items.begin(), task->items.end(),
                          [&](const ProfileOperationTaskItem& i) { return i.profile_id == profile_id; });
  if (row == task->items.end()) return fail(with_label(label, "进度目标不存在"));
  // A row can be settled once only. A repeated report for the same target is refused, so a late
  // failure cannot replace a stored success.
  if (row->status != "pending" || row->error) return fail(with_label(label, "进度目标已被结算"));
  if (failure) {
    row->status = "failed";
    row->error = classify_target_error(*failure);
  } else {
    row->status = "succeeded";
  }
  task->succeeded = count_succeeded_targets(task->items);
  task->failed = count_failed_targets(task->items);
  // An open task has only succeeded, failed and pending rows, for example 2 + 1 + 2 for a total of
  // 5. A row with any other status, such as "interrupted", makes the sum fall short and stops the
  // write.
  if (task->succeeded + task->failed + count_pending_targets(task->items) != task->total)
    return fail(with_label(label, "进度计数未收敛"));
  ProfileOperationTask expected = *task;
  // The write compares both copies byte for byte with the rendering of this document as it puts them in
  // place; reading them back once more here would only repeat that comparison.
  TRY(write_operation_history(root, store, classifier, /*after_load=*/true));
  return expected;
}

// Closes an open task in one of two ways. A finish requires that no row is pending; an interrupt
// turns the pending rows into interrupted ones. With a reference, the matching receipt is settled
// in the same write, so the task and its receipt cannot be stored in disagreement.
Result<ProfileOperationTask> close_operation_task(const fs::path& root, std::string_view task_id, bool interrupt,
                                                  const std::vector<std::string_view>& accepted_actions,
                                                  std::string_view label,
                                                  const std::optional<IdempotencyReference>& reference) {
  if (!parse_uuid(task_id) ||
      (reference && (!is_upper_digest(reference->key_sha256) || !is_upper_digest(reference->request_sha256))))
    return fail(with_label(label, "终态身份无效"));
  auto writer = TRY(acquire_operation_history_writer(root));
  CopyClassifier classifier;
  OperationHistoryStore store = TRY(load_operation_history(root, classifier));
  ProfileOperationTask* task = find_task(store, task_id);
  if (!task) return fail(with_label(label, "任务不存在"));

  ActionIdempotencyReceipt* receipt = nullptr;
  if (reference) {
    for (auto& r : store.action_idempotency_receipts) {
      // The key alone finds the receipt; the request digest is compared afterwards. The same key
      // used with a different request is therefore reported as a mismatch, not as a missing
      // record.
      if (r.key_sha256 == reference->key_sha256) {
        receipt = &r;
        break;
      }
    }
    if (!receipt) return fail(with_label(label, "幂等记录不存在"));
    // Checked before any field of the task changes, because the "prepared" receipt has to match
    // the task while it is still open.
    if (receipt->request_sha256 != reference->request_sha256 || receipt->task_id != task->id ||
        receipt->state != "prepared" || !idempotency_receipt_matches_task(*receipt, *task))
      return fail(with_label(label, "幂等终态与预占记录不一致"));
  }
  if (!contains(accepted_actions, task->action) || !is_open(*task))
    return fail(with_label(label, "任务状态不允许结算"));

  const std::uint64_t pending = count_pending_targets(task->items);
  if (interrupt) {
    for (auto& item : task->items) {
      if (item.status == "pending") {
        item.status = "interrupted";
        item.error = std::string(kInterruptedTargetError);
      }
    }
  } else if (pending > 0) {
    return fail(with_label(label, "任务仍有未结算目标"));
  }
  task->succeeded = count_succeeded_targets(task->items);
  task->failed = count_failed_or_interrupted_targets(task->items);
  if (task->succeeded + task->failed != task->total) return fail(with_label(label, "终态计数未收敛"));
  // An interrupt that arrives after the last row was settled interrupts nothing, so the task gets
  // its ordinary status. With 3 succeeded rows and none pending it becomes "completed".
  task->status = interrupt && pending > 0 ? "interrupted" : terminal_status(task->succeeded, task->failed);
  task->retryable = is_retryable_outcome(task->action, task->status, task->failed);
  const UtcTime now = now_utc();
  task->finished_at = format_rfc3339(now);
  task->duration_ms = elapsed_ms_since(task->started_at, now);

  if (receipt) {
    receipt->state = task->failed > 0 ? "failed" : "succeeded";
    // The receipt is compared again now that both sides hold their final values, so this has to
    // come after the status, counts and close fields are set.
    if (!idempotency_receipt_matches_task(*receipt, *task)) return fail(with_label(label, "幂等终态关系无效"));
  } else if (interrupt) {
    // Only an interrupt settles receipts without a reference. A plain finish without one leaves
    // the receipts as they are.
    settle_prepared_receipts(store, *task);
  }
  // Copies are taken because the result is compared with a second load below, which builds a
  // separate store. The writer lock is still held, so the reload is made before another writer can
  // get in.
  ProfileOperationTask expected = *task;
  std::optional<ActionIdempotencyReceipt> expected_receipt;
  if (receipt) expected_receipt = *receipt;
  TRY(write_operation_history(root, store, classifier, /*after_load=*/true));
  OperationHistoryStore again = TRY(load_operation_history(root, classifier));
  const ProfileOperationTask* stored = find_task(again, task_id);
  if (!stored) return fail(with_label(label, "终态写后不存在"));
  bool receipt_kept = !expected_receipt ||
                      std::find(again.action_idempotency_receipts.begin(), again.action_idempotency_receipts.end(),
                                *expected_receipt) != again.action_idempotency_receipts.end();
  // The whole task and the whole receipt must come back equal. A failure here is reported after
  // the write, so unlike the earlier refusals it does not mean that the stored history is
  // unchanged.
  if (*stored != expected || !receipt_kept) return fail(with_label(label, "终态写后复核不一致"));
  return *stored;
}

namespace {

// The stop and launch lists take both the single and the bulk action, so bulk tasks can also
// report row by row and be interrupted. The bulk-only lists serve the finishers that must settle a
// receipt.
const std::vector<std::string_view> kStopActions{"stop", "bulk-stop"};
const std::vector<std::string_view> kLaunchActions{"launch", "bulk-launch"};
const std::vector<std::string_view> kBulkStopActions{"bulk-stop"};
const std::vector<std::string_view> kBulkLaunchActions{"bulk-launch"};

// The lock lives in a local, so it is held while body runs and is released on return. The body
// takes the writer lock itself, which keeps the order the same as in start_operation_task.
template <class F>
Result<ProfileOperationTask> under_state_lock(command::AppContext& app, F body) {
  auto state = TRY(lock_history_state(app.state<OperationHistoryState>()));
  fs::path root = TRY(resolve_history_root());
  return body(root);
}

}  // namespace

Result<ProfileOperationTask> record_stop_target_result(command::AppContext& app, std::string_view task_id,
                                                       std::string_view profile_id,
                                                       const std::optional<std::string>& failure) {
  return under_state_lock(app, [&](const fs::path& root) {
    return record_task_target_result(root, task_id, profile_id, failure, kStopActions, "环境停止");
  });
}

Result<ProfileOperationTask> record_launch_target_result(command::AppContext& app, std::string_view task_id,
                                                         std::string_view profile_id,
                                                         const std::optional<std::string>& failure) {
  return under_state_lock(app, [&](const fs::path& root) {
    return record_task_target_result(root, task_id, profile_id, failure, kLaunchActions, "环境启动");
  });
}

Result<ProfileOperationTask> finish_stop_task(command::AppContext& app, std::string_view task_id) {
  return under_state_lock(app, [&](const fs::path& root) {
    return close_operation_task(root, task_id, false, kStopActions, "环境停止", std::nullopt);
  });
}

Result<ProfileOperationTask> interrupt_stop_task(command::AppContext& app, std::string_view task_id) {
  return under_state_lock(app, [&](const fs::path& root) {
    return close_operation_task(root, task_id, true, kStopActions, "环境停止", std::nullopt);
  });
}

Result<ProfileOperationTask> finish_launch_task(command::AppContext& app, std::string_view task_id) {
  return under_state_lock(app, [&](const fs::path& root) {
    return close_operation_task(root, task_id, false, kLaunchActions, "环境启动", std::nullopt);
  });
}

Result<ProfileOperationTask> interrupt_launch_task(command::AppContext& app, std::string_view task_id) {
  return under_state_lock(app, [&](const fs::path& root) {
    return close_operation_task(root, task_id, true, kLaunchActions, "环境启动", std::nullopt);
  });
}

// Always passes a reference, so the close fails unless a prepared receipt with this key and
// request exists for the task. finish_stop_task also accepts a bulk stop but settles no receipt.
Result<ProfileOperationTask> finish_bulk_stop_task(command::AppContext& app, std::string_view task_id,
                                                   std::string_view key_sha256, std::string_view request_sha256) {
  return under_state_lock(app, [&](const fs::path& root) {
    return close_operation_task(root, task_id, false, kBulkStopActions, "环境批量停止",
                                IdempotencyReference{std::string(key_sha256), std::string(request_sha256)});
  });
}

Result<ProfileOperationTask> finish_bulk_launch_task(command::AppContext& app, std::string_view task_id,
                                                     std::string_view key_sha256, std::string_view request_sha256) {
  return under_state_lock(app, [&](const fs::path& root) {
    return close_operation_task(root, task_id, false, kBulkLaunchActions, "环境批量启动",
                                IdempotencyReference{std::string(key_sha256), std::string(request_sha256)});
  });
}

// Settles all rows and closes the task in a single write, in place of one record call per target
// followed by a finish. Results may come in any order, since they are matched by id.
Result<ProfileOperationTask> record_bulk_task_results(command::AppContext& app, std::string_view task_id,
                                                      const std::vector<TargetResult>& results) {
  auto state = TRY(lock_history_state(app.state<OperationHistoryState>()));
  fs::path root = TRY(resolve_history_root());
  auto writer = TRY(acquire_operation_history_writer(root));
  CopyClassifier classifier;
  OperationHistoryStore store = TRY(load_operation_history(root, classifier));
  ProfileOperationTask* task = find_task(store, task_id);
  if (!task) return fail("环境操作任务不存在");
  if (task->status != "running" || task->items.size() != results.size()) return fail("环境操作任务状态或结果数量不一致");
  // The map points into results rather than copying them. Keys are lowercased, so ids match
  // whatever their ASCII case, whereas record_task_target_result compares them exactly.
  std::unordered_map<std::string, const TargetResult*> by_key;
  for (const auto& r : results) {
    if (!by_key.emplace(ascii_lower(r.profile_id), &r).second) return fail("环境操作任务结果包含重复目标");
  }
  for (auto& item : task->items) {
    auto it = by_key.find(ascii_lower(item.profile_id));
    // With equal sizes and no duplicate results, finding a result for every row also proves that
    // no result is left over.
    if (it == by_key.end()) return fail("环境操作任务结果缺少目标");
    if (it->second->failure) {
      item.status = "failed";
      item.error = classify_target_error(*it->second->failure);
    } else {
      item.status = "succeeded";
      item.error.reset();
    }
  }
  task->succeeded = count_succeeded_targets(task->items);
  // Every row is now either succeeded or failed, so the remainder is the failed count: 5 targets
  // with 3 succeeded leave 2.
  task->failed = task->total - task->succeeded;
  task->status = terminal_status(task->succeeded, task->failed);
  task->retryable = is_retryable_outcome(task->action, task->status, task->failed);
  const UtcTime now = now_utc();
  task->finished_at = format_rfc3339(now);
  task->duration_ms = elapsed_ms_since(task->started_at, now);
  ProfileOperationTask written = *task;
  TRY(write_operation_history(root, store, classifier, /*after_load=*/true));
  return written;
}

// Confirms from a fresh load that a task with one target ended exactly as expected. It takes no
// lock and changes nothing. On expected success it wants "completed", counts of 1 and 0 and a row
// without an error; otherwise "failed", counts of 0 and 1 and a row with one.
Result<ProfileOperationTask> verify_operation_task_terminal_state(const fs::path& root, std::string_view task_id,
                                                                  std::string_view action, std::string_view source,
                                                                  std::string_view profile_id, bool expect_success) {
  if (!parse_uuid(task_id) || !is_task_action(action) || !is_task_source(source) || !is_valid_profile_id(profile_id))
    return fail("环境操作终态复核参数无效");
  OperationHistoryStore store = TRY(load_operation_history(root));
  const ProfileOperationTask* t = find_task(store, task_id);
  if (!t) return fail("环境操作终态历史不存在");
  bool exact = t->action == action && t->source == source &&
               t->status == (expect_success ? "completed" : "failed") && t->total == 1 &&
               t->succeeded == (expect_success ? 1u : 0u) && t->failed == (expect_success ? 0u : 1u) &&
               t->retryable == is_retryable_outcome(t->action, t->status, t->failed) && t->finished_at &&
               t->duration_ms && t->items.size() == 1 && t->items[0].profile_id == profile_id &&
               t->items[0].status == (expect_success ? "succeeded" : "failed") &&
               t->items[0].error.has_value() != expect_success;
  if (!exact) return fail("环境操作终态历史未持久化为精确预期状态");
  return *t;
}

// Returns the whole task, including its succeeded rows, so a caller has to pick the failed and
// interrupted ones itself.
Result<ProfileOperationTask> find_retryable_operation_task(command::AppContext& app, std::string_view task_id) {
  if (!is_canonical_uuid_v4(task_id)) return fail("环境操作任务 ID 无效");
  auto state = TRY(lock_history_state(app.state<OperationHistoryState>()));
  fs::path root = TRY(resolve_history_root());
  OperationHistoryStore store = TRY(load_operation_history(root));
  const ProfileOperationTask* t = find_task(store, task_id);
  if (!t) return fail("环境操作任务不存在");
  bool kind = (t->action == "stop" || t->action == "launch" || t->action == "bulk-stop" || t->action == "bulk-launch") &&
              (t->status == "failed" || t->status == "partial" || t->status == "interrupted");
  if (t->retryable && kind) {
    // The stored failed count must equal the rows that can be retried, and there must be at least
    // one. A closed task with 1 failed and 2 interrupted rows has to say failed 3.
    std::uint64_t failed_rows = count_failed_or_interrupted_targets(t->items);
    if (failed_rows == 0 || failed_rows != t->failed) return fail("环境操作任务重试目标关系无效");
    return *t;
  }
  return fail("该任务没有可重试的环境目标");
}

// The total is the number of tasks in this list, not a sum of their targets.
Json task_list_to_json(const ProfileOperationTaskList& list) {
  Json out = Json::object();
  out["formatVersion"] = 2;
  out["generatedAt"] = list.generated_at;
  out["total"] = list.tasks.size();
  Json tasks = Json::array();
  for (const auto& t : list.tasks) tasks.push_back(task_to_json(t));
  out["tasks"] = std::move(tasks);
  return out;
}

Result<ProfileOperationTaskList> list_profile_operation_tasks(command::AppContext& app) {
  auto state = TRY(lock_history_state(app.state<OperationHistoryState>()));
  fs::path root = TRY(resolve_history_root());
  OperationHistoryStore store = TRY(load_operation_history(root));
  // The tasks can be moved out because the store is a local copy that ends here. They keep their
  // stored order, and the time given is that of this reading.
  return ProfileOperationTaskList{format_rfc3339(now_utc()), std::move(store.tasks)};
}

}  // namespace dovevid::operation_history
