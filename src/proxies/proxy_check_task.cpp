/*
 * Runs checks of many proxies as one background task and keeps its record and history. A start or
 * retry selects targets, claims their ids, saves a new running record and hands everything to a
 * worker, which keeps up to four checks going, merges each outcome into the proxy store and then
 * counts it in the task. The task data sits behind one mutex; starts, progress and cancels are
 * saved while it is held and undone in memory if the save fails. Commands answer with a receipt
 * whose fields must agree with each other. Start-up recovery loads the saved tasks and closes one
 * that was still active.
 */
#include "proxies/proxy_check_task.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "config/app_config.hpp"
#include "profiles/runtime_state.hpp"
#include "proxies/availability.hpp"
#include "proxies/proxy_store.hpp"
#include "storage/data_root.hpp"

namespace dovevid::proxies {
namespace fs = std::filesystem;

namespace {

// The most checks one worker counts as started but not yet received.
constexpr std::size_t kInFlight = 4;
// With the current task this makes 20 records, the most the list command accepts.
constexpr std::size_t kMaxHistory = 19;

// Workers and their checks still running, for the wait before a clean exit of a tool.
std::mutex g_live_mutex;
std::condition_variable g_live_cv;
std::uint64_t g_live_workers = 0;
std::uint64_t g_live_checks = 0;

// Both counters share one mutex, so the idle wait can read them together. Each change wakes that
// wait.
void adjust_live(std::uint64_t& counter, bool up) {
  std::lock_guard lock(g_live_mutex);
  if (up) ++counter;
  else --counter;
  g_live_cv.notify_all();
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Works on a copy: the stored record keeps its retry fields, and only what is shown says that its
// failures were already retried.
ProxyCheckTaskSnapshot consumed_view(ProxyCheckTaskSnapshot s, const std::vector<std::string>& consumed) {
  if (std::find(consumed.begin(), consumed.end(), s.id) != consumed.end()) {
    s.retry_available = false;
    s.retry_target_count = 0;
  }
  return s;
}

// Returns a reference so that the caller can increment the counter of the stage; a stage outside
// the four named ones falls through to the unknown counter.
std::uint64_t& stage_counter(ProxyCheckTaskSnapshot& s, ProxyCheckFailureStage stage) {
  switch (stage) {
    case ProxyCheckFailureStage::Connection: return s.connection_failed;
    case ProxyCheckFailureStage::Authentication: return s.authentication_failed;
    case ProxyCheckFailureStage::Handshake: return s.handshake_failed;
    case ProxyCheckFailureStage::ExitService: return s.exit_service_failed;
    case ProxyCheckFailureStage::Unknown: break;
  }
  return s.unknown_failed;
}

// The current task goes first, followed by the history in its order. Recovery relies on this: it
// takes the first record as the current one.
ProxyCheckTaskStore store_of(const ProxyCheckTaskState::Data& data) {
  ProxyCheckTaskStore store;
  if (data.current) store.records.push_back(*data.current);
  store.records.insert(store.records.end(), data.history.begin(), data.history.end());
  store.consumed_retry_task_ids = data.consumed_retry_task_ids;
  return store;
}

// What a receipt for a start or retry demands of its task: running, with no progress, no cancel
// request and no end. The snapshot is taken before the worker exists, so it meets this even if
// checks finish quickly.
bool is_fresh(const ProxyCheckTaskSnapshot& s) {
  return s.status == "running" && s.completed == 0 && s.online == 0 && s.failed == 0 && s.retry_target_count == 0 &&
         s.skipped == 0 && !s.retry_available && !s.cancel_requested && !s.finished_at && !s.last_error;
}

// The record of a task that failed on every target at the latest stage, with the longest texts it can carry:
// the most the new task can add to the store.
ProxyCheckTaskRecord worst_case_record(const ProxyCheckTaskRecord& fresh, const std::vector<std::string>& targets) {
  ProxyCheckTaskRecord r = fresh;
  r.task.status = "interrupted";
  r.task.completed = r.task.failed = r.task.authentication_failed = r.task.retry_target_count = targets.size();
  r.task.retry_available = true;
  // This record is rendered only to measure its size and is never saved, so the times need the
  // right length, not a real value.
  r.task.finished_at = "0000-00-00T00:00:00.000000000+00:00";
  r.task.last_error = std::string(kInterruptedMessage) + std::string(kInterruptedMessage);
  for (const auto& id : targets)
    r.failed_targets.push_back(
        ProxyCheckRetryTarget{id, "0000-00-00T00:00:00.000000000+00:00", ProxyCheckFailureStage::Authentication});
  return r;
}

// ----- the worker -----

struct CheckedTarget {
  ProxyCheckResult result;
};

// Finished checks and the cancel signal, as the worker waits on them.
struct WorkerChannel {
  // Guards both the queue and the flag. The worker never holds it while it takes the task mutex,
  // whereas dropping the cancel sender under the task mutex takes this one, so the order is task
  // mutex first.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<ProxyCheckResult> finished;
  bool cancelled = false;
};

void start_check(const std::shared_ptr<WorkerChannel>& channel, ProxyCheckTarget target) {
  // Raised before the thread exists, so an idle wait cannot see zero between the start of the
  // thread and its first step.
  adjust_live(g_live_checks, true);
  auto run = [channel](ProxyCheckTarget t) {
    // The record is copied twice over: one copy for the check to change, and its updatedAt from
    // before the check, which the write-back later compares with the store.
    ProxyCheckResult result{t.record, t.record.updated_at};
    check_stored_record(result.checked, t.credential);
    t.credential = fail(std::string());  // the secret goes as soon as its check ended
    {
      std::lock_guard lock(channel->mutex);
      channel->finished.push_back(std::move(result));
    }
    channel->cv.notify_all();
    // Lowered last, after the result is in the queue, so a count of zero means that no check
    // thread still has a result to deliver.
    adjust_live(g_live_checks, false);
  };
  try {
    // Each check blocks on its own thread; one abandoned by a cancel runs to its end there and its result is
    // dropped, never on the worker.
    std::thread(run, std::move(target)).detach();
  } catch (...) {
    ProxyCheckResult failed{target.record, target.record.updated_at};
    record_proxy_check_outcome(failed.checked, fail(std::string(kGatewayInitText)), format_rfc3339(proxy_now()),
                               std::nullopt);
    {
      std::lock_guard lock(channel->mutex);
      channel->finished.push_back(std::move(failed));
    }
    channel->cv.notify_all();
    adjust_live(g_live_checks, false);
  }
}

struct WorkerInputs {
  fs::path workspace;
  std::string task_id;
  std::vector<ProxyCheckTarget> targets;
  ProxyCheckClaim claim;
  ProxyCheckTaskState* state = nullptr;
  std::shared_ptr<WorkerChannel> channel;
};

// Loops until every target has its outcome, a cancel is seen or a write fails, then settles the
// final status, writes the audit event and frees the ids. It never runs a check itself, so a slow
// proxy cannot delay its reaction to a cancel.
void run_proxy_check_task_worker(WorkerInputs in) {
  std::mt19937 coin(std::random_device{}());
  std::optional<std::string> error;
  bool cancelled = false;
  std::size_t next = 0, received = 0;
  // The difference between started and received is the number in flight. With 10 targets the first
  // call starts 4 and stops at 4 - 0; after one outcome it is 4 - 1 = 3, so a fifth starts. Each
  // target is moved out, so its slot must not be read afterwards.
  auto start_more = [&] {
    while (next < in.targets.size() && next - received < kInFlight) start_check(in.channel, std::move(in.targets[next++]));
  };
  start_more();
  for (;;) {
    std::optional<ProxyCheckResult> outcome;
    {
      std::unique_lock lock(in.channel->mutex);
      // The third condition ends the wait once nothing more can arrive; without it the worker
      // would sleep forever after the last outcome, or at once with no targets.
      in.channel->cv.wait(lock, [&] {
        return in.channel->cancelled || !in.channel->finished.empty() || received == in.targets.size();
      });
      bool have_outcome = !in.channel->finished.empty();
      bool have_cancel = in.channel->cancelled;
      // Neither source has priority: a fair coin decides which is looked at first.
      bool cancel_first = have_cancel && (!have_outcome || (coin() & 1));
      if (cancel_first) {
        cancelled = true;
        break;
      }
      if (!have_outcome) break;  // every target has its outcome
      outcome = std::move(in.channel->finished.front());
      in.channel->finished.pop_front();
    }
    ++received;
    ProxyCheckOutcome progress;
    progress.status = outcome->checked.status;
    if (outcome->checked.status == "failed") {
      auto word = classify_proxy_check_error(outcome->checked.error_message);
      // A word that names no stage counts as unknown, so a failed outcome has a stage and a retry
      // target, which the progress update needs to count it.
      progress.stage = parse_proxy_check_failure_stage(word).value_or(ProxyCheckFailureStage::Unknown);
      // The check time the failure wrote, which is what proxies.json holds once the outcome is applied.
      progress.retry_target =
          ProxyCheckRetryTarget{outcome->checked.id, outcome->checked.updated_at, *progress.stage};
    }
    // The proxy store is written before the task's progress, so a task never counts an outcome
    // that was not merged. One result goes in at a time, so exactly one of applied and unapplied
    // is 1.
    auto applied = apply_proxy_check_results(in.workspace, {*outcome});
    if (!applied) {
      error = applied.error();
      break;
    }
    progress.applied = applied->applied;
    progress.unapplied = applied->unapplied;
    if (auto saved = update_proxy_check_task_progress(*in.state, in.workspace, in.task_id, progress); !saved) {
      error = saved.error();
      break;
    }
    // Runs only after the outcome was saved, so a failing disk starts no further checks.
    start_more();
  }

  std::string now = format_rfc3339(now_utc());
  // The id is compared so that this worker can finish only its own task.
  if (auto data = in.state->data().lock(kTaskStateLockMessage);
      data && (*data)->current && (*data)->current->task.id == in.task_id) {
    (*data)->cancel.reset();
    ProxyCheckTaskRecord before = *(*data)->current;
    ProxyCheckTaskRecord& rec = *(*data)->current;
    finalize_proxy_check_task_status(rec, now, cancelled, error.has_value());
    // Until now the retry stayed closed, even with failures recorded. It opens here because the
    // list of failed targets can no longer grow.
    rec.task.retry_available = !rec.failed_targets.empty();
    if (!save_proxy_check_task_state(in.workspace, **data)) {
      // If the final state cannot be saved, the record goes back to what it was and is closed in
      // memory as an error instead. The task must not stay active, or it would block every later
      // start.
      rec = std::move(before);
      finalize_proxy_check_task_status(rec, now, false, true);
      rec.task.retry_available = !rec.failed_targets.empty();
      rec.task.last_error = "代理检测最终状态写盘失败，请运行系统诊断";
    }
  }
  // Copied under the mutex so that the audit event is written after it was released.
  std::optional<ProxyCheckTaskSnapshot> final_snapshot;
  if (auto data = in.state->data().lock(kTaskStateLockMessage);
      data && (*data)->current && (*data)->current->task.id == in.task_id)
    final_snapshot = (*data)->current->task;
  if (final_snapshot)
    (void)audit::append_audit_event("desktop", kTaskAuditAction, std::string_view(final_snapshot->id),
                                    final_snapshot->status != "failed", proxy_check_task_audit_message(*final_snapshot));
  // Checks still in flight are abandoned: their results never reach the files.
  in.claim.release();
}

}  // namespace

void make_room_for_proxy_check_task(std::vector<ProxyCheckTaskRecord>& history, const ProxyCheckTaskRecord& fresh,
                                    const std::vector<std::string>& target_ids) {
  // Twenty records of a thousand failures with long ids pass the bound, and then no save could ever succeed
  // again: the oldest entries make room for the new task failing on all its targets.
  ProxyCheckTaskStore probe;
  probe.records.push_back(worst_case_record(fresh, target_ids));
  probe.records.insert(probe.records.end(), history.begin(), history.end());
  // The new task's record stands first in the probe, so as long as the history has entries the two
  // pops remove the same oldest one. A store that cannot be rendered ends the trimming, and the
  // history may end up empty.
  while (!history.empty()) {
    auto bytes = render_proxy_check_task_store(probe);
    if (!bytes || bytes->size() <= kTaskStoreMaxBytes) break;
    history.pop_back();
    probe.records.pop_back();
  }
}

// ----- request identity and receipts -----

Status check_proxy_check_request_id(std::string_view text) {
  auto parsed = parse_uuid_text(text);
  if (!parsed || ((*parsed)[6] >> 4) != 4) return fail(std::string(kRequestIdMessage));
  // The id is rebuilt from its bytes as lower-case groups of 8, 4, 4, 4 and 12 digits and compared
  // with the input. Any other spelling of the same id, such as one in upper case, is refused, so
  // one request has one text.
  std::string hex = hex_lower(std::span<const std::uint8_t>(parsed->data(), parsed->size()));
  std::string canonical = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                          hex.substr(16, 4) + "-" + hex.substr(20);
  if (canonical != text) return fail(std::string(kRequestIdMessage));
  return ok();
}

Result<Json> build_proxy_check_task_receipt(std::string_view action, std::string_view request_id,
                                            const std::optional<std::string>& task_id,
                                            const std::optional<std::string>& started_at,
                                            std::optional<std::uint64_t> count,
                                            const std::optional<ProxyCheckTaskSnapshot>& task) {
  TRY(check_proxy_check_request_id(request_id));
  if (task) TRY(check_proxy_check_task_snapshot(*task));
  // Starts as false, so an unknown action is refused like a broken relation.
  bool holds = false;
  auto in_range = [&] { return count && *count >= 1 && *count <= 1000; };
  if (action == "read") {
    // A read names no task, time or count. It may come without a task, which is the answer when
    // none has run yet.
    holds = !task_id && !started_at && !count;
  } else if (action == "start") {
    holds = !task_id && !started_at && in_range() && task && is_fresh(*task) && task->total == *count;
  } else if (action == "retry") {
    // The requested id and time belong to the source, while the count must match the new task.
    // Retrying a task with 3 failures needs a fresh task of total 3 under another id.
    holds = task_id && started_at && parse_rfc3339(*started_at) && in_range() && task && is_fresh(*task) &&
            task->total == *count && task->id != *task_id;
  } else if (action == "cancel") {
    // Here all three values describe the task itself. It may have finished before the cancel
    // arrived, so any status but "running" fits.
    holds = task_id && started_at && count && task && task->id == *task_id && task->started_at == *started_at &&
            task->total == *count && task->status != "running";
  }
  if (!holds) return fail(std::string(kReceiptRelationMessage));
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = std::string(config::kAppVersion);
  j["generatedAt"] = format_rfc3339(now_utc());
  j["requestId"] = std::string(request_id);
  j["action"] = std::string(action);
  j["requestedTaskId"] = text_or_null(task_id);
  j["requestedStartedAt"] = text_or_null(started_at);
  j["requestedTargetCount"] = count ? Json(*count) : Json(nullptr);
  j["task"] = task ? proxy_check_task_snapshot_to_json(*task) : Json(nullptr);
  return j;
}

// ----- state operations -----

Status save_proxy_check_task_state(const fs::path& workspace, const ProxyCheckTaskState::Data& data) {
  ProxyCheckTaskStore store = store_of(data);
  TRY(storage::ensure_app_data_dir(workspace));
  // Not used again by name, but it must live until the write has returned.
  auto writer = TRY(lock_proxy_check_task_writer(workspace));
  return write_proxy_check_task_store(workspace, store);
}

// Adds one outcome to the current task and saves it. The id test keeps a worker from counting into
// a task that is not its own.
Status update_proxy_check_task_progress(ProxyCheckTaskState& state, const fs::path& workspace,
                                        std::string_view task_id, const ProxyCheckOutcome& o) {
  auto data = TRY(state.data().lock(kTaskStateLockMessage));
  if (!data->current || data->current->task.id != task_id) return fail(std::string(kTaskChangedMessage));
  ProxyCheckTaskRecord before = *data->current;
  ProxyCheckTaskRecord& rec = *data->current;
  // An unapplied outcome still completes its target but counts as skipped, not as online or
  // failed. So with 5 completed, an outcome for a proxy edited meanwhile gives 6 completed and one
  // more skipped.
  rec.task.completed += o.applied + o.unapplied;
  rec.task.skipped += o.unapplied;
  if (o.applied > 0) {
    if (o.status == "online") {
      ++rec.task.online;
    } else if (o.stage && o.retry_target) {
      ++rec.task.failed;
      ++stage_counter(rec.task, *o.stage);
      rec.failed_targets.push_back(*o.retry_target);
      rec.task.retry_target_count = rec.failed_targets.size();
      rec.task.retry_available = false;
    }
  }
  if (auto saved = save_proxy_check_task_state(workspace, *data); !saved) {
    // Memory must not run ahead of the file, so the counts of this outcome are taken back.
    rec = std::move(before);
    return saved;
  }
  return ok();
}

Result<std::vector<ProxyCheckTaskSnapshot>> snapshot_proxy_check_task(ProxyCheckTaskState& state) {
  auto data = TRY(state.data().lock(kTaskStateLockMessage));
  std::vector<ProxyCheckTaskSnapshot> out;
  // No current task means an empty list; otherwise the current one comes first, then the history.
  if (!data->current) return out;
  out.push_back(consumed_view(data->current->task, data->consumed_retry_task_ids));
  for (const auto& rec : data->history) out.push_back(consumed_view(rec.task, data->consumed_retry_task_ids));
  return out;
}

// The pointer leads into the data, so it is good only while the caller holds the lock and leaves
// the records in place.
const ProxyCheckTaskRecord* find_proxy_check_task_record(const ProxyCheckTaskState::Data& data, std::string_view id) {
  if (data.current && data.current->task.id == id) return &*data.current;
  for (const auto& rec : data.history)
    if (rec.task.id == id) return &rec;
  return nullptr;
}

Result<ProxyCheckActivity> is_proxy_check_task_active(ProxyCheckTaskState& state) {
  auto data = TRY(state.data().lock(kTaskStateLockMessage));
  ProxyCheckActivity a;
  if (data->current) a.current = data->current->task;
  // Both values are read under the task mutex, under which a single check begins. None can begin
  // between the two reads, though a running one may end, as that takes no lock.
  a.single_check_counter = state.single_check_count();
  a.single_check_running = state.single_check_running();
  return a;
}

// ----- the start -----

Result<ProxyCheckTaskSnapshot> spawn_proxy_check_task(command::AppContext& app, const fs::path& workspace,
                                                      std::vector<ProxyCheckTarget> targets,
                                                      const std::optional<std::string>& retry_source) {
  ProxyCheckTaskState& state = app.state<ProxyCheckTaskState>();
  // A start while a task runs is refused as such, before its proxies (the running task's, often) are claimed;
  // the same test is made again under the mutex below.
  {
    auto data = TRY(state.data().lock(kTaskStateLockMessage));
    if (data->task_active() || state.single_check_running()) return fail(std::string(kTaskRunningMessage));
  }
  std::vector<std::string> ids;
  for (const auto& t : targets) ids.push_back(t.record.id);
  // The claim is released by its destructor, so each early return below frees the ids again.
  auto claim = TRY(claim_proxy_check_targets(std::move(ids)));

  ProxyCheckTaskRecord fresh;
  fresh.task.id = new_uuid_v4();
  fresh.task.status = "running";
  fresh.task.total = targets.size();
  fresh.task.started_at = format_rfc3339(now_utc());
  auto channel = std::make_shared<WorkerChannel>();
  // The sender holds the channel weakly: a sender that outlives the worker finds nothing and does
  // nothing.
  auto sender = std::make_shared<ProxyCheckCancelSender>([weak = std::weak_ptr<WorkerChannel>(channel)] {
    if (auto c = weak.lock()) {
      {
        std::lock_guard lock(c->mutex);
        c->cancelled = true;
      }
      c->cv.notify_all();
    }
  });

  ProxyCheckTaskSnapshot snapshot;
  {
    auto data = TRY(state.data().lock(kTaskStateLockMessage));
    if (data->task_active() || state.single_check_running()) return fail(std::string(kTaskRunningMessage));
    std::vector<ProxyCheckTaskRecord> history;
    std::vector<std::string> consumed;
    if (!data->current) {
      if (retry_source) return fail("代理检测失败重试来源不存在");
    } else {
      // The old current task becomes the newest history entry. With 19 entries already there this
      // makes 20, and the oldest is cut off.
      history.push_back(*data->current);
      history.insert(history.end(), data->history.begin(), data->history.end());
      if (history.size() > kMaxHistory) history.resize(kMaxHistory);
      std::unordered_set<std::string> set(data->consumed_retry_task_ids.begin(), data->consumed_retry_task_ids.end());
      if (retry_source) {
        bool found = std::any_of(history.begin(), history.end(),
                                 [&](const ProxyCheckTaskRecord& r) { return r.task.id == *retry_source; });
        // Tested again under the mutex, since the caller looked at the source earlier and has
        // released the lock since. Marking it consumed here, together with the new task, lets a
        // source be retried only once.
        if (!found || set.contains(*retry_source)) return fail("代理检测失败重试来源已变化或已消费");
        set.insert(*retry_source);
      }
      std::vector<std::string> target_ids;
      for (const auto& t : targets) target_ids.push_back(t.record.id);
      make_room_for_proxy_check_task(history, fresh, target_ids);
      // Trimming for size may have removed the source itself, so it is looked up a second time.
      if (retry_source && std::none_of(history.begin(), history.end(),
                                       [&](const ProxyCheckTaskRecord& r) { return r.task.id == *retry_source; }))
        return fail("代理检测失败重试来源已变化或已消费");
      // Marks of tasks that fell out of the history go with them, so the list cannot outgrow the
      // history.
      for (const auto& r : history)
        if (set.contains(r.task.id)) consumed.push_back(r.task.id);
    }
    ProxyCheckTaskState::Data before = *data;
    // All fields change together under the mutex and are saved before the worker exists. If the
    // save fails, the whole previous state returns and no check has started.
    data->current = fresh;
    data->history = std::move(history);
    data->consumed_retry_task_ids = std::move(consumed);
    data->cancel = sender;
    if (auto saved = save_proxy_check_task_state(workspace, *data); !saved) {
      *data = std::move(before);
      return fail(saved.error());
    }
    snapshot = fresh.task;
  }
  // Leaves the state as the only holder here. Otherwise this reference would delay the signal that
  // fires when the state drops its own.
  sender.reset();
  // Raised before the worker is handed over, and lowered again below if it is not accepted, so
  // that the idle wait never misses a worker.
  adjust_live(g_live_workers, true);
  WorkerInputs in{workspace, snapshot.id, std::move(targets), std::move(claim), &state, channel};
  // The inputs hold a claim that can be moved but not copied. Behind a shared pointer the closure
  // itself becomes copyable, and the worker moves the contents out once.
  auto shared = std::make_shared<WorkerInputs>(std::move(in));
  // A worker that cannot start (the program is ending, by the typed unsafe exit) leaves the task recorded as
  // running: the next start's recovery reads it as interrupted, as after a kill.
  if (!app.spawn([shared] {
        run_proxy_check_task_worker(std::move(*shared));
        adjust_live(g_live_workers, false);
      }))
    adjust_live(g_live_workers, false);
  return snapshot;
}

// ----- selection -----

Result<std::vector<ProxyCheckTarget>> select_proxy_check_targets(const fs::path& workspace,
                                                                 const std::optional<std::vector<std::string>>& ids) {
  // Held to the end, so the credentials are loaded for the same state of the store that the
  // records came from.
  auto metadata = TRY(lock_proxy_metadata());
  std::vector<ProxyRecord> records = TRY(read_proxy_store(workspace));
  std::vector<ProxyRecord> chosen;
  // No list means every stored proxy. No limit applies here; the start command then compares the
  // number with the expected count, which is at most 1000.
  if (!ids) {
    chosen = std::move(records);
  } else {
    if (ids->empty() || ids->size() > 1000) return fail("所选代理数量必须在 1—1000 之间");
    std::unordered_set<std::string> wanted;
    for (const auto& id : *ids) {
      bool shape = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      });
      // Ids are compared in lower case, so "Ab" and "aB" in one request are duplicates and
      // refused.
      if (!shape || !wanted.insert(ascii_lower(id)).second) return fail("所选代理包含无效或重复 ID");
    }
    // The targets come out in the order of the store, not of the request. Since the wanted ids are
    // distinct, a smaller number below means that one is missing.
    for (auto& r : records)
      if (wanted.contains(ascii_lower(r.id))) chosen.push_back(std::move(r));
    if (chosen.size() != ids->size()) return fail("所选代理包含已不存在的记录，请刷新后重试");
  }
  std::vector<ProxyCheckTarget> targets;
  targets.reserve(chosen.size());
  for (auto& r : chosen) {
    ProxyCheckTarget t;
    // A credential that is gone or unreadable stays with its target as the message the check fails with.
    t.credential = load_proxy_credential_for_check(r);
    // Moved only after the credential was loaded, as loading reads the record.
    t.record = std::move(r);
    targets.push_back(std::move(t));
  }
  return targets;
}

Result<std::vector<ProxyCheckTarget>> authorize_proxy_check_retry(const fs::path& workspace,
                                                                  const ProxyCheckTaskRecord& source,
                                                                  std::string_view id,
                                                                  std::string_view expected_started_at,
                                                                  std::uint64_t expected_count) {
  TRY(validate_proxy_check_task_record(source));
  const auto& s = source.task;
  // The caller must name the task exactly as it saw it: id, start time and number of failures. A
  // finished task that no longer matches is refused, not retried with other targets.
  if (is_active_proxy_check_status(s.status) || s.id != id || s.started_at != expected_started_at ||
      s.retry_target_count != expected_count)
    return fail("代理检测失败重试授权已变化，请刷新状态");
  if (!source.retry_targets_complete || !s.retry_available || source.failed_targets.size() != expected_count ||
      source.failed_targets.empty())
    return fail("该任务没有可验证的失败目标；旧任务需重新发起检测");
  std::vector<std::string> ids;
  for (const auto& t : source.failed_targets) ids.push_back(t.proxy_id);
  // Returns the records as they are stored now, with credentials loaded afresh, so a password
  // replaced since the failure is the one used.
  auto targets = TRY(select_proxy_check_targets(workspace, ids));
  for (const auto& t : targets) {
    auto it = std::find_if(source.failed_targets.begin(), source.failed_targets.end(),
                           [&](const ProxyCheckRetryTarget& f) { return f.proxy_id == t.record.id; });
    if (it == source.failed_targets.end()) return fail("代理检测失败目标已变化，请刷新状态");
    // The failed check left its own time as updatedAt. A different value means the proxy was
    // edited or checked again since, so its old failure no longer justifies a retry.
    if (t.record.updated_at != it->expected_updated_at) return fail("代理检测失败目标配置已变化，请重新检测");
    if (!t.record.enabled || proxy_is_expired(t.record)) return fail("代理检测失败目标已停用或到期，请先处理代理状态");
  }
  return targets;
}

// ----- the commands -----

Result<Json> start_proxy_check_task(command::AppContext& app, const std::optional<std::vector<std::string>>& ids,
                                    std::string_view request_id, std::uint64_t expected_count) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProxyCheck));
  TRY(check_proxy_check_request_id(request_id));
  if (expected_count < 1 || expected_count > 1000) return fail("代理检测任务目标数量无效");
  // Held until the command returns, and taken before the metadata lock inside the selection, the
  // order required wherever both are held.
  auto operation = TRY(app.state<profiles::RuntimeState>().acquire_profile_operation_lock());
  auto workspace = TRY(cloud_account::resolve_workspace_dir());
  auto targets = TRY(select_proxy_check_targets(workspace, ids));
  // The expected count is what the caller was shown. If a proxy was added since and the selection
  // has 13 instead of 12, nothing starts. An empty store is refused too, as the count is at least
  // 1.
  if (targets.size() != expected_count) return fail("代理检测任务目标已变化，请刷新后重试");
  auto snapshot = TRY(spawn_proxy_check_task(app, workspace, std::move(targets), std::nullopt));
  return build_proxy_check_task_receipt("start", request_id, std::nullopt, std::nullopt, expected_count, snapshot);
}

Result<Json> retry_proxy_check_task_failures(command::AppContext& app, std::string_view id, std::string_view request_id,
                                             std::string_view expected_started_at, std::uint64_t expected_count) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProxyCheck));
  TRY(check_proxy_check_request_id(request_id));
  if (expected_count < 1 || expected_count > 1000) return fail("代理检测失败重试目标数量无效");
  auto operation = TRY(app.state<profiles::RuntimeState>().acquire_profile_operation_lock());
  auto workspace = TRY(cloud_account::resolve_workspace_dir());
  ProxyCheckTaskRecord source;
  {
    auto data = TRY(app.state<ProxyCheckTaskState>().data().lock(kTaskStateLockMessage));
    if (!data->current) return fail("没有可重试的代理检测任务");
    const auto& consumed = data->consumed_retry_task_ids;
    if (std::find(consumed.begin(), consumed.end(), id) != consumed.end())
      return fail("代理检测失败重试来源已消费，请刷新状态");
    const ProxyCheckTaskRecord* found = find_proxy_check_task_record(*data, id);
    if (!found) return fail("代理检测历史任务已不存在，请刷新状态");
    // Copied because the mutex is released before the files are read. The start tests the source
    // again, so a retry that got there first is still noticed.
    source = *found;
  }
  auto targets = TRY(authorize_proxy_check_retry(workspace, source, id, expected_started_at, expected_count));
  auto snapshot = TRY(spawn_proxy_check_task(app, workspace, std::move(targets), std::string(id)));
  return build_proxy_check_task_receipt("retry", request_id, std::string(id), std::string(expected_started_at),
                                        expected_count, snapshot);
}

// Records the request and signals the worker without waiting for it. The receipt therefore shows
// the task at the time of the cancel, not its final counts. For a task that is no longer active
// nothing changes and its present state is returned.
Result<Json> cancel_proxy_check_task(command::AppContext& app, std::string_view id, std::string_view request_id,
                                     std::string_view expected_started_at, std::uint64_t expected_count) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProxyCheck));
  TRY(check_proxy_check_request_id(request_id));
  auto workspace = TRY(cloud_account::resolve_workspace_dir());
  ProxyCheckTaskSnapshot snapshot;
  std::shared_ptr<ProxyCheckCancelSender> signal;
  {
    auto data = TRY(app.state<ProxyCheckTaskState>().data().lock(kTaskStateLockMessage));
    if (!data->current) return fail("没有可取消的代理检测任务");
    auto& rec = *data->current;
    if (rec.task.id != id || rec.task.started_at != expected_started_at || rec.task.total != expected_count)
      return fail("代理检测任务已变化，请刷新状态");
    if (is_active_proxy_check_status(rec.task.status)) {
      ProxyCheckTaskRecord before = rec;
      rec.task.cancel_requested = true;
      rec.task.status = "cancelling";
      // The worker is told only after the request is on disk. If the save fails the task goes on
      // as before and the caller gets the error.
      if (auto saved = save_proxy_check_task_state(workspace, *data); !saved) {
        rec = std::move(before);
        return fail(saved.error());
      }
      // Taking the signal out of the state means a repeated cancel finds none and fires nothing.
      signal = std::move(data->cancel);
      data->cancel.reset();
    }
    snapshot = rec.task;
  }
  // Fired after the mutex was released, because the woken worker needs that mutex to close the
  // task.
  if (signal) signal->fire();
  return build_proxy_check_task_receipt("cancel", request_id, std::string(id), std::string(expected_started_at),
                                        expected_count, snapshot);
}

Result<Json> get_proxy_check_task(command::AppContext& app, std::string_view request_id) {
  std::optional<ProxyCheckTaskSnapshot> snapshot;
  {
    auto data = TRY(app.state<ProxyCheckTaskState>().data().lock(kTaskStateLockMessage));
    if (data->current) snapshot = consumed_view(data->current->task, data->consumed_retry_task_ids);
  }
  // The request id is checked inside the receipt, so a malformed one still fails this command.
  return build_proxy_check_task_receipt("read", request_id, std::nullopt, std::nullopt, std::nullopt, snapshot);
}

Result<Json> list_proxy_check_tasks(command::AppContext& app, std::string_view request_id) {
  TRY(check_proxy_check_request_id(request_id));
  auto tasks = TRY(snapshot_proxy_check_task(app.state<ProxyCheckTaskState>()));
  if (tasks.size() > 20) return fail("代理检测任务历史数量无效");
  Json list = Json::array();
  for (const auto& t : tasks) {
    // One snapshot that breaks its rules fails the whole list, so no partial history is returned.
    TRY(check_proxy_check_task_snapshot(t));
    list.push_back(proxy_check_task_snapshot_to_json(t));
  }
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = std::string(config::kAppVersion);
  j["generatedAt"] = format_rfc3339(now_utc());
  j["requestId"] = std::string(request_id);
  j["total"] = tasks.size();
  j["tasks"] = std::move(list);
  return j;
}

// ----- start-up recovery -----

Result<ProxyCheckTaskRecoveryReport> recover_proxy_check_task_store(const fs::path& dir, ProxyCheckTaskState& state) {
  ProxyCheckTaskRecoveryReport report;
  TRY(storage::ensure_app_data_dir(dir));
  auto writer = TRY(lock_proxy_check_task_writer(dir));
  storage::RepairOutcome repaired = TRY(storage::repair_store_at_startup(proxy_check_task_store_declaration(), dir));
  const storage::RepairReceipt& receipt = repaired.receipt;
  // A settled commit counts as a restored main copy here.
  report.restored_primary = receipt.restored + receipt.commit_recoveries;
  report.rebuilt_redundant_copy = receipt.rebuilt_copies;
  report.preserved_damage = receipt.preserved_damage;
  report.divergent_copies = receipt.divergent;
  report.unconfirmable_copies = receipt.unverifiable;
  // Without a usable document only the repair counts are reported, and the state in memory stays
  // as it was.
  if (repaired.stopped || !repaired.document) return report;
  std::optional<ProxyCheckTaskStore> store = proxy_check_task_store_of(*repaired.document);

  ProxyCheckTaskRecord& first = store->records.front();
  if (is_active_proxy_check_status(first.task.status)) {
    auto& s = first.task;
    // Targets without an outcome are counted as skipped so that the sums still hold. With 10 in
    // total, 6 completed and 1 skipped, this gives 10 completed and 5 skipped.
    if (s.total > s.completed) {
      s.skipped += s.total - s.completed;
      s.completed = s.total;
    }
    s.status = "interrupted";
    s.cancel_requested = false;
    s.finished_at = format_rfc3339(now_utc());
    s.last_error = std::string(kInterruptedMessage);
    // Failures recorded before the interruption can still be retried; the skipped targets are not
    // among them.
    s.retry_available = !first.failed_targets.empty();
    // Saved before the state is filled, so a failed save returns with the state in memory
    // unchanged.
    TRY(save_proxy_check_task_records(dir, store->records, store->consumed_retry_task_ids));
    report.interrupted_tasks = 1;
  }
  auto data = TRY(state.data().lock(kTaskStateLockMessage));
  data->current = store->records.front();
  data->history.assign(store->records.begin() + 1, store->records.end());
  data->consumed_retry_task_ids = store->consumed_retry_task_ids;
  // A loaded task has no worker in this process, so there is nothing to signal.
  data->cancel.reset();
  return report;
}

std::string recovery_report_message(const ProxyCheckTaskRecoveryReport& r) {
  return format_message("已标记 {} 个中断任务；恢复主副本 {}；重建冗余副本 {}；保留损坏现场 {}；副本分歧 {}；副本不可确认 {}",
                        r.interrupted_tasks, r.restored_primary, r.rebuilt_redundant_copy, r.preserved_damage,
                        r.divergent_copies, r.unconfirmable_copies);
}

Status run_proxy_check_task_startup_recovery(command::AppContext& app, const fs::path& workspace) {
  auto report = TRY(recover_proxy_check_task_store(workspace, app.state<ProxyCheckTaskState>()));
  // An uneventful start writes no audit event, and a failure to write one does not stop the start.
  if (report.any())
    (void)audit::append_audit_event("startup", kRecoveryAuditAction, std::nullopt, report.success(),
                                    recovery_report_message(report));
  return ok();
}

std::string proxy_check_task_audit_message(const ProxyCheckTaskSnapshot& s) {
  return format_message("{}：完成 {}/{}，可用 {}，失败 {}（连接 {}、认证 {}、握手 {}、出口服务 {}、未分类 {}），已跳过 {}",
                        s.status, s.completed, s.total, s.online, s.failed, s.connection_failed,
                        s.authentication_failed, s.handshake_failed, s.exit_service_failed, s.unknown_failed,
                        s.skipped);
}

// Idle needs all three: no active task, no worker and no check thread, since checks abandoned by a
// cancel outlive their worker. The test comes before the deadline, so a limit of zero still gets
// one honest answer.
bool wait_for_proxy_check_tasks_idle(command::AppContext& app, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool active = false;
    if (auto data = app.state<ProxyCheckTaskState>().data().lock(kTaskStateLockMessage))
      active = (*data)->task_active();
    std::unique_lock lock(g_live_mutex);
    if (!active && g_live_workers == 0 && g_live_checks == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Changes of the counters wake this at once. The task's status has no such signal, so it is
    // read again at least about every 50 ms.
    g_live_cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

ProxyCheckExitSource proxy_check_exit_source(ProxyCheckTaskState& state) {
  ProxyCheckExitSource source;
  auto activity = is_proxy_check_task_active(state);
  if (!activity) {
    // A state that cannot be read is active work of its own: the exit is never called safe on a guess, and
    // the typed unsafe exit still works.
    source.readable = false;
    source.active = true;
    source.current_record = R"(["proxy-check-state-unreadable"])";
    return source;
  }
  source.active = activity->active();
  source.single_check_flag = activity->single_check_running;
  source.single_check_counter = activity->single_check_counter;
  if (activity->current) {
    const auto& t = *activity->current;
    // Identifies the task for a comparison between two readings. Progress counts are left out, so
    // the text stays the same while checks complete but changes with a new task, status or cancel
    // request.
    auto text = dump_json_compact(Json::array({t.format_version, t.id, t.status, t.total, t.cancel_requested, t.started_at}));
    if (text) source.current_record = std::move(*text);
    else source.readable = false, source.current_record = R"(["proxy-check-state-unreadable"])";
  }
  return source;
}

}  // namespace dovevid::proxies
