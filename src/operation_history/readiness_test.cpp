/*
 * Exercises readings, task lists, the exit source and recovered-proxy tasks against a history on
 * disk, and the summary rules against plain structs. The fixture supplies the workspace and the
 * application, and a store is usually put on disk once and then advanced or damaged, so the steps
 * inside a test depend on their order. Contention for the writer lock is produced by a forked
 * process steered through two pipes. Error texts are compared in full, so changing a message means
 * changing it here as well.
 */
#include "operation_history/readiness.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "operation_history/commands.hpp"
#include "operation_history/exit_source.hpp"
#include "operation_history/recovered_proxy.hpp"
#include "operation_history/startup_repair.hpp"
#include "operation_history/task_center.hpp"
#include "operation_history/tasks.hpp"
#include "operation_history/test_support.hpp"
#include "platform/named_lock.hpp"

namespace dovevid::operation_history {
namespace {
using namespace testing;
namespace fs = std::filesystem;

// Another process that holds the history's writer lock until it is let go.
class LockHolder {
 public:
  // Returns only after the child has reported on the lock, so a test can rely on held() straight
  // away. If a pipe or the fork fails, held() stays false and the test stops at its assertion.
  explicit LockHolder(const fs::path& root) {
    std::string name = *operation_history_writer_lock_name(root);
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child must drop its copy of the release pipe's write end. If it kept it, the parent's
      // close would not bring end of file and the child would wait forever.
      close(ready_[0]);
      close(release_[1]);
      auto held = platform::try_acquire_named_lock(name);
      char c = held.state == platform::LockAttempt::Acquired ? 'y' : 'n';
      (void)!write(ready_[1], &c, 1);
      (void)!read(release_[0], &c, 1);
      // Leaves without running the exit handlers and destructors inherited from the test process.
      // The lock is held up to this point.
      _exit(0);
    }
    char c = 0;
    // With the parent's write end closed, the read below returns 0 if the child dies before
    // answering or was never forked, instead of blocking.
    close(ready_[1]);
    close(release_[0]);
    held_ = read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  ~LockHolder() {
    // No byte is sent: closing the write end is the signal that ends the child's read.
    close(release_[1]);
    close(ready_[0]);
    // Waiting for the child to end means the lock is gone before the next statement of the test
    // runs.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  // ready_ carries the child's one-letter answer to the parent; release_ carries nothing and is
  // only closed.
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

// The same questions are asked with the lock taken and again after it is let go, to show that the
// block is temporary.
TEST_F(HistoryTest, ReadinessWhileAnotherProcessHoldsTheWriterLock) {
  {
    LockHolder other(ws());
    ASSERT_TRUE(other.held());
    auto reading = read_operation_readiness(ws(), new_uuid_v4());
    ASSERT_TRUE(reading) << reading.error();
    EXPECT_EQ(reading->status, "writer-active");
    EXPECT_EQ(reading->writer_status, "active");
    EXPECT_EQ(reading->history_status, "not-observed");
    EXPECT_FALSE(reading->action_ready);
    EXPECT_EQ(reading->remediation, "wait-and-refresh");
    // A blocked reading has no stable observation, yet its summary passes validation, because only
    // ready and maintenance-due require one.
    auto summary = build_operation_readiness_summary(ws());
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->writer_active, 1u);
    EXPECT_EQ(summary->operator_action, "wait-and-refresh");
    EXPECT_EQ(start_operation_task(app_, "stop", "desktop", {"a"}).error(), kWriterActiveMessage);
  }
  // The holder went out of scope above, so this reading gets the lock. It comes before the start
  // below because it expects an empty history.
  auto reading = read_operation_readiness(ws(), new_uuid_v4());
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->status, "ready");
  EXPECT_EQ(reading->history_status, "empty");
  EXPECT_EQ(reading->writer_status, "available");
  EXPECT_TRUE(start_operation_task(app_, "stop", "desktop", {"a"}));
}

TEST_F(HistoryTest, ReadinessReadings) {
  // In order: upper case, no hyphens, braces, and a version digit of 1 where 4 is required.
  for (const char* id : {"6F9619FF-8B86-4011-B42D-00CF4FC964FF", "6f9619ff8b864011b42d00cf4fc964ff",
                         "{6f9619ff-8b86-4011-b42d-00cf4fc964ff}", "6f9619ff-8b86-1011-b42d-00cf4fc964ff"})
    EXPECT_EQ(read_operation_readiness(ws(), id).error(), "环境操作就绪度请求身份无效") << id;

  // Only defect: expired authorization receipts. Ready, with maintenance due.
  OperationHistoryStore s;
  s.tasks.push_back(make_task("bulk-stop", "desktop", {"succeeded"}));
  // The receipt refers to the task by its id, so the task has to be in the store first.
  s.authorization_receipts.push_back(
      OperationAuthorizationReceipt{"bulk-stop", digest_of('A'), at(0), at(60), s.tasks[0].id, 1, true});
  put(s);
  auto reading = read_operation_readiness(ws(), new_uuid_v4());
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->status, "ready");
  EXPECT_EQ(reading->maintenance_status, "expired-authorization-receipts");
  auto summary = build_operation_readiness_summary(ws());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->status, "maintenance-due");
  // The reading says ready but the summary counts it under maintenance_due alone, since one
  // counter at most may be 1.
  EXPECT_EQ(summary->ready, 0u);
  EXPECT_EQ(summary->maintenance_due, 1u);

  // A leftover commit intent: recovery required, never ready.
  dovevid::testing::write_file(intent_file(), "{}");
  reading = read_operation_readiness(ws(), new_uuid_v4());
  EXPECT_EQ(reading->status, "damaged");
  // commit_status reports the intent separately from the overall status word.
  EXPECT_EQ(reading->commit_status, "present");
  EXPECT_FALSE(reading->action_ready);
  EXPECT_EQ(check_operation_history_readiness(ws()).error(),
            "PROFILE_OPERATION_HISTORY_NOT_READY: 环境操作历史尚未达到安全执行条件，请刷新或运行系统诊断");
}

// Each case starts from a valid summary and changes as little as it can, so the expected message
// can be traced to one rule.
TEST(ReadinessSummary, ConsistencyRules) {
  auto valid = [] {
    ProfileOperationActionReadinessSummary s;
    // Must equal config::kAppVersion, or even the unchanged case is refused; it has to follow when
    // that constant changes.
    s.app_version = "11.0.28";
    s.generated_at = format_rfc3339(now_utc());
    s.status = "recovery-required";
    s.operator_action = "restart-and-diagnose";
    s.recovery_required = 1;
    s.observation_stable = s.file_identity_verified = true;
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(ProfileOperationActionReadinessSummary&)> change;
    const char* message;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      // The barrier may run behind a history that needs recovery: only replay-blocked requires it.
      {"recovery_required_under_the_barrier", [](auto& s) { s.authorization_replay_barrier_active = true; }, ""},
      {"replay_blocked_without_barrier",
       [](auto& s) {
         // Status, action and counters are changed together so that they still agree, which leaves
         // the missing barrier as the sole reason for refusal.
         s.status = "replay-blocked";
         s.operator_action = "wait-and-refresh";
         s.recovery_required = 0;
         s.replay_blocked = 1;
       },
       "环境操作就绪度摘要字段关系无效"},
      {"z_suffix", [](auto& s) { s.generated_at = "2025-01-01T00:00:00Z"; }, "环境操作就绪度摘要字段关系无效"},
      {"far_ahead",
       [](auto& s) { s.generated_at = format_rfc3339(now_utc() + std::chrono::seconds(301)); },
       "环境操作就绪度摘要字段关系无效"},
      {"total_2", [](auto& s) { s.total = 2; }, "环境操作就绪度摘要字段关系无效"},
      {"damaged_with_none",
       [](auto& s) {
         // The counters fit the status here; the action is what is wrong, as damaged calls for
         // run-diagnostics.
         s.status = "damaged";
         s.operator_action = "none";
         s.recovery_required = 0;
         s.damaged = 1;
       },
       "环境操作就绪度摘要字段关系无效"},
      {"unknown_status", [](auto& s) { s.status = "healthy"; }, "环境操作就绪度摘要状态无效"},
      {"bad_time", [](auto& s) { s.generated_at = "yesterday"; }, "环境操作就绪度摘要时间无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    auto s = valid();
    c.change(s);
    auto checked = validate_operation_readiness_summary(s);
    // An empty message marks a case that must pass.
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.message);
    }
  }
}

// One store is viewed through the task centre, the exit source and the commands, then its second
// copy is broken and the same views are asked again.
TEST_F(HistoryTest, TaskCentreExitSourceAndCommands) {
  OperationHistoryStore s;
  auto interrupted = make_task("bulk-restart-recovered-proxy", "desktop", {"succeeded", "interrupted"}, at(100));
  auto running = make_task("stop", "desktop", {"pending", "pending"}, "2025-01-01T08:00:50+08:00");
  auto older = make_task("launch", "desktop", {"succeeded"}, at(50));
  // Stored out of time order on purpose, so the sorted snapshot can be told apart from the plain
  // list further down.
  s.tasks = {running, interrupted, older};
  put(s);

  auto snapshot = get_task_center_snapshot(app_, app_.state<OperationHistoryState>());
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_EQ(snapshot->items.size(), 3u);
  EXPECT_EQ(snapshot->items[0].id, interrupted.id);  // at(100) is the newest instant
  EXPECT_TRUE(snapshot->items[0].manual_resume_available);
  EXPECT_EQ(snapshot->items[0].label, "批量安全重启代理环境");
  // 08:00:50+08:00 and 00:00:50+00:00 are one instant: the two keep their order in the store.
  EXPECT_EQ(snapshot->items[1].id, running.id);
  EXPECT_EQ(snapshot->items[1].label, "停止环境");
  EXPECT_EQ(snapshot->items[2].id, older.id);
  // The running task is the active one and the interrupted task is the one needing attention; the
  // succeeded task counts in neither.
  EXPECT_EQ(snapshot->active, 1u);
  EXPECT_EQ(snapshot->attention, 1u);
  // Kinds are matched by case, so "Launch" gets the general label.
  EXPECT_EQ(operation_task_label("Launch"), "环境操作");

  // Rows from every source: an unreadable start time sorts last, and only the newest 50 are kept.
  std::vector<TaskCenterItem> rows;
  // Row 0 has the unreadable time and rows 1 to 59 get later and later starts. Sorted newest
  // first, rows 59 to 10 fill the 50 places, and rows 9 to 1 and row 0 drop out.
  for (int i = 0; i < 60; ++i) {
    TaskCenterItem row;
    row.id = std::to_string(i);
    row.started_at = i == 0 ? "not a time" : at(i);
    row.status = i == 59 ? "cancelling" : "completed";
    rows.push_back(row);
  }
  auto cut = build_task_center_snapshot(rows, {});
  ASSERT_EQ(cut.items.size(), 50u);
  EXPECT_EQ(cut.items.front().id, "59");
  EXPECT_EQ(cut.items.back().id, "10");
  EXPECT_EQ(cut.active, 1u);
  // The totals cover the rows that were kept: 59 rows are completed, but 10 of them were cut.
  EXPECT_EQ(cut.finished, 49u);

  auto exit = operation_history_exit_source(ws(), app_.state<OperationHistoryState>());
  EXPECT_TRUE(exit.readable);
  EXPECT_EQ(exit.active, 1u);
  EXPECT_EQ(exit.label, "环境操作（1）");
  // All three tasks give a digest record, though just one is active.
  EXPECT_EQ(exit.digest_records.size(), 3u);

  auto listed = cmd_list_profile_operation_tasks(command::Args("list_profile_operation_tasks", Json::object()), app_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["formatVersion"], 2);
  EXPECT_EQ((*listed)["total"], 3);
  // The list command keeps the order of the store, unlike the snapshot, where the interrupted task
  // came first.
  EXPECT_EQ((*listed)["tasks"][0]["id"], running.id);
  Json args = Json::object({{"requestId", new_uuid_v4()}});
  auto ready = cmd_get_profile_operation_action_readiness(
      command::Args("get_profile_operation_action_readiness", args), app_);
  ASSERT_TRUE(ready) << ready.error();
  // Running and interrupted tasks in the store do not stop the history from being ready.
  EXPECT_EQ((*ready)["status"], "ready");
  EXPECT_EQ(ready->size(), 16u);

  // An unreadable history: the task centre warns, exit counts it as active work.
  dovevid::testing::write_file(second_copy(), "{");
  snapshot = get_task_center_snapshot(app_, app_.state<OperationHistoryState>());
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->items.empty());
  EXPECT_EQ(snapshot->warnings, std::vector<std::string>{std::string(kTaskCenterHistoryWarning)});
  exit = operation_history_exit_source(ws(), app_.state<OperationHistoryState>());
  EXPECT_FALSE(exit.readable);
  EXPECT_EQ(exit.active, 1u);
  EXPECT_EQ(exit.label, kExitUnreadableLabel);
  // The command returns an error here, where the snapshot succeeded with a warning.
  EXPECT_EQ(cmd_list_profile_operation_tasks(command::Args("list_profile_operation_tasks", Json::object()), app_).error(),
            "环境操作历史副本缺失或损坏，请重启应用并运行系统诊断");
}

// Targets are named p0, p1 and so on by position, so the batch has p0 done and p1 and p2 left to
// resume.
TEST_F(HistoryTest, RecoveredProxyStopAndBatchResume) {
  OperationHistoryStore s;
  auto stop = make_task("stop", "desktop", {"interrupted"});
  auto batch = make_task("bulk-restart-recovered-proxy", "desktop", {"succeeded", "interrupted", "interrupted"});
  s.tasks = {stop, batch};
  put(s);
  // The identity check wants a completed stop, so it refuses while the task is still interrupted.
  EXPECT_EQ(check_recovered_proxy_stop_task_identity(ws(), stop.id, "p0").error(),
            "恢复代理停止任务历史未持久化为精确完成状态");
  auto settled = settle_recovered_proxy_stop_task(ws(), stop.id, "p0");
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_TRUE(*settled);
  const std::string after_settle = dovevid::testing::read_file(main_copy());
  // Settling again returns false and leaves the file byte for byte the same, so a repeated call
  // does no harm.
  EXPECT_FALSE(*settle_recovered_proxy_stop_task(ws(), stop.id, "p0"));
  EXPECT_EQ(dovevid::testing::read_file(main_copy()), after_settle);
  // The task is settled by now, so this refusal comes from the case of the target id.
  EXPECT_EQ(check_recovered_proxy_stop_task_identity(ws(), stop.id, "P0").error(),
            "恢复代理停止任务历史未持久化为精确完成状态");

  auto loaded = load_recovered_proxy_batch_task(ws(), app_.state<OperationHistoryState>(), batch.id);
  ASSERT_TRUE(loaded) << loaded.error();
  // The remaining targets must come in their original order. This refusal leaves the task open, so
  // the same loaded task can be resumed next.
  EXPECT_EQ(start_recovered_proxy_batch_resume_task(app_, *loaded, {"p2", "p1"}).error(),
            "恢复代理批量续跑目标与原任务不一致");
  auto resumed = start_recovered_proxy_batch_resume_task(app_, *loaded, {"p1", "p2"});
  ASSERT_TRUE(resumed) << resumed.error();
  // Once a follow-up exists the original can't be loaded for another resume, which keeps two tasks
  // from continuing the same batch.
  EXPECT_EQ(load_recovered_proxy_batch_task(ws(), app_.state<OperationHistoryState>(), batch.id).error(),
            "恢复代理批量续跑原任务已由后续任务接管");
  auto progress = record_recovered_proxy_batch_progress(app_, *resumed, "p1");
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_EQ(progress->continuation_of, batch.id);
  // A target can be settled once; reporting p1 again is an error, unlike the repeated stop
  // settlement above.
  EXPECT_EQ(record_recovered_proxy_batch_progress(app_, *resumed, "p1").error(), "恢复代理批量重启进度目标已被结算");
}

}  // namespace
}  // namespace dovevid::operation_history
