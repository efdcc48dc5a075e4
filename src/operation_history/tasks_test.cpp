/*
 * Drives operation tasks through their whole life: opening, recording a result for each target,
 * closing or interrupting, and retrying. A call returns either a value or an exact error text, and
 * the tests then read the stored history back to see what was kept. Stored tasks run newest first,
 * so front() is the latest task, while new receipts go to the end, so back() is the latest
 * receipt. Preview tokens and idempotency keys tie a request to its task through such receipts.
 * The retention tests build large stores in memory to reach the limits on task count and bytes
 * without opening each task.
 */
#include "operation_history/tasks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "operation_history/receipts.hpp"
#include "operation_history/startup_repair.hpp"
#include "operation_history/test_support.hpp"

namespace dovevid::operation_history {
namespace {
using namespace testing;
namespace fs = std::filesystem;

// Yields env-0 up to env-(n-1), all distinct and well formed, so that 50 and 51 targets differ in
// their count alone.
std::vector<std::string> targets(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("env-" + std::to_string(i));
  return out;
}

// Each refused row breaks one rule: the count, uniqueness, the 65-character name, emptiness, or a
// dot or space in the name. "Env-1" and "env-1" count as duplicates because targets are compared
// without regard to case.
TEST_F(HistoryTest, OpeningChecksItsTargets) {
  struct Case {
    std::vector<std::string> targets;
    // Null marks the row that must be accepted.
    const char* message;
  } cases[] = {
      {{}, "环境操作任务需包含 1—50 个目标"},
      {targets(51), "环境操作任务需包含 1—50 个目标"},
      {{"Env-1", "env-1"}, "环境操作任务包含无效或重复目标"},
      {{std::string(65, 'a')}, "环境操作任务包含无效或重复目标"},
      {{""}, "环境操作任务包含无效或重复目标"},
      {{"a.b"}, "环境操作任务包含无效或重复目标"},
      {{"a b"}, "环境操作任务包含无效或重复目标"},
      {targets(50), nullptr},
  };
  for (const auto& c : cases) {
    auto id = start_operation_task(app_, "bulk-launch", "local-api", c.targets);
    if (c.message) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), c.message);
    } else {
      ASSERT_TRUE(id) << id.error();
      EXPECT_TRUE(is_canonical_uuid_v4(*id));
    }
  }
  // The single target is well formed, so the refusal can come only from the action or source.
  EXPECT_EQ(start_operation_task(app_, "reboot", "desktop", {"a"}).error(), "环境操作任务类型或来源无效");
  // The writer lock is checked before the arguments.
  auto writer = acquire_operation_history_writer(ws());
  EXPECT_EQ(start_operation_task(app_, "reboot", "desktop", {"a"}).error(), kWriterActiveMessage);
}

TEST_F(HistoryTest, PerTargetResultsGiveTheTerminalState) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> results;  // one per target, absent: success
    const char* status;
    std::uint64_t failed;
    bool retryable;
  } cases[] = {
      {"all_succeeded", {std::nullopt, std::nullopt}, "completed", 0, false},
      {"one_failed", {std::nullopt, "代理认证失败"}, "partial", 1, true},
      {"all_failed", {"Edge 进程退出", "找不到环境：不存在"}, "failed", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names the targets env-0, env-1 and so on, the same names the recording loop below rebuilds
    // from its index.
    auto id = start_operation_task(app_, "bulk-launch", "desktop", targets(c.results.size()));
    ASSERT_TRUE(id) << id.error();
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      auto recorded = record_launch_target_result(app_, *id, "env-" + std::to_string(i), c.results[i]);
      ASSERT_TRUE(recorded) << recorded.error();
      // Holds after the last target too: recording never closes a task, which is why
      // finish_launch_task has to follow.
      EXPECT_EQ(recorded->status, "running");
    }
    auto closed = finish_launch_task(app_, *id);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(closed->status, c.status);
    EXPECT_EQ(closed->failed, c.failed);
    EXPECT_EQ(closed->retryable, c.retryable);
    EXPECT_TRUE(closed->finished_at && closed->duration_ms);
    // A closed task cannot be closed again, so its terminal state and finish time stay as they
    // were first written.
    EXPECT_EQ(finish_launch_task(app_, *id).error(), "环境启动任务状态不允许结算");
  }
  auto stored_tasks = stored().tasks;
  // The newest task comes first: all_failed is at index 0 and one_failed at index 1, whose second
  // row failed with a proxy message. What is stored is the fixed text for that class of failure.
  EXPECT_EQ(stored_tasks[1].items[1].error, "代理状态或凭据不满足操作要求");  // never the raw text
}

TEST_F(HistoryTest, RecordingAndClosingRefusals) {
  auto id = *start_operation_task(app_, "bulk-launch", "desktop", {"alpha", "beta"});
  // The task was opened as a launch, so the stop functions refuse it even though the target
  // exists.
  EXPECT_EQ(record_stop_target_result(app_, id, "alpha", std::nullopt).error(), "环境停止任务状态不允许记录进度");
  // Recording a single target matches its name exactly, unlike record_bulk_task_results below,
  // which accepts "GAMMA" for "gamma".
  EXPECT_EQ(record_launch_target_result(app_, id, "ALPHA", std::nullopt).error(), "环境启动进度目标不存在");
  EXPECT_EQ(record_launch_target_result(app_, "not-a-uuid", "alpha", std::nullopt).error(), "环境启动进度身份无效");
  ASSERT_TRUE(record_launch_target_result(app_, id, "alpha", std::nullopt));
  EXPECT_EQ(record_launch_target_result(app_, id, "alpha", std::nullopt).error(), "环境启动进度目标已被结算");
  // "beta" has no result yet, and a normal close never fills one in. Interrupting is the way to
  // end such a task: it keeps alpha's success and marks beta's row as interrupted.
  EXPECT_EQ(finish_launch_task(app_, id).error(), "环境启动任务仍有未结算目标");
  auto interrupted = interrupt_launch_task(app_, id);
  ASSERT_TRUE(interrupted) << interrupted.error();
  EXPECT_EQ(interrupted->status, "interrupted");
  EXPECT_TRUE(interrupted->retryable);
  EXPECT_EQ(interrupted->items[1].error, kInterruptedTargetError);

  auto retry = find_retryable_operation_task(app_, id);
  ASSERT_TRUE(retry) << retry.error();
  // Task IDs are accepted in their lower-case form only.
  EXPECT_EQ(find_retryable_operation_task(app_, ascii_upper(id)).error(), "环境操作任务 ID 无效");

  // One-step flows settle every row at once, then prove the exact state.
  auto stop = *start_operation_task(app_, "stop", "desktop", {"gamma"});
  auto settled = record_bulk_task_results(app_, stop, {{"GAMMA", std::nullopt}});
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(settled->status, "completed");
  EXPECT_TRUE(verify_operation_task_terminal_state(ws(), stop, "stop", "desktop", "gamma", true));
  // The stop succeeded, so expecting a failure must be refused: the check compares the outcome as
  // well as the task's identity.
  EXPECT_EQ(verify_operation_task_terminal_state(ws(), stop, "stop", "desktop", "gamma", false).error(),
            "环境操作终态历史未持久化为精确预期状态");
  EXPECT_EQ(find_retryable_operation_task(app_, stop).error(), "该任务没有可重试的环境目标");
}

// The choice depends on case and on which keyword is found: lower-case "edge" falls through to the
// general text, and a browser message that mentions a limit still gets the Edge text. Tests
// elsewhere in the history rely on these fixed texts being what is stored.
TEST(TargetErrors, FixedTextsChosenByKeyword) {
  struct Case {
    const char* failure;
    const char* stored;
  } cases[] = {
      {"上游代理拒绝连接", "代理状态或凭据不满足操作要求"},
      {"浏览器已达上限", "Edge 未能稳定完成操作"},
      {"the edge process exited", "操作未完成，请查看当次提示或脱敏审计"},
      {"快照写入失败", "启动前数据保护未能完成"},
      {"环境已经在运行", "环境已经在运行"},
      {"最多运行 10 个", "已达到同时运行环境上限"},
      {"配置被占用", "本地状态正被其他操作占用"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_target_error(c.failure), c.stored) << c.failure;
}

// A request that is valid as it stands, expiring two minutes from now. Tests change one field at a
// time, so a refusal can be traced to that field.
AuthorizedTaskRequest bulk_stop_request(std::string token) {
  AuthorizedTaskRequest r;
  r.targets = {"one", "two"};
  r.task_action = "bulk-stop";
  r.source = "desktop";
  r.action = "bulk-stop";
  r.preview_token = std::move(token);
  r.expires_at = format_rfc3339(now_utc() + std::chrono::seconds(120));
  r.replay_message = "该预览已确认过，请重新预览";
  return r;
}

TEST_F(HistoryTest, PreviewTokenIsConsumedOnce) {
  auto first = commit_authorized_operation_task(app_, bulk_stop_request(digest_of('A')));
  ASSERT_TRUE(first) << first.error();
  // The raw bytes are kept so that a refused replay can be shown to leave the file untouched, not
  // merely equivalent after parsing.
  const std::string before = dovevid::testing::read_file(main_copy());
  auto replay = commit_authorized_operation_task(app_, bulk_stop_request(digest_of('A')));
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), "该预览已确认过，请重新预览");
  EXPECT_EQ(dovevid::testing::read_file(main_copy()), before);  // nothing written

  auto retry = bulk_stop_request(digest_of('A'));
  // The token is the same as in the first commit and task_action is still bulk-stop; the changed
  // action and source are what let it through.
  retry.action = "retry-stop";
  retry.source = "retry";
  EXPECT_TRUE(commit_authorized_operation_task(app_, retry));  // another action is no replay

  // Right length but lower-case; digest_of('A') has the same length in upper case and is accepted.
  auto bad = bulk_stop_request(std::string(64, 'a'));
  EXPECT_EQ(commit_authorized_operation_task(app_, bad).error(), "环境操作授权提交参数无效");
  auto late = bulk_stop_request(digest_of('B'));
  // An expiry too far ahead is refused with the same text as one already past, so a caller cannot
  // stretch the life of a preview.
  late.expires_at = format_rfc3339(now_utc() + std::chrono::seconds(302));
  EXPECT_EQ(commit_authorized_operation_task(app_, late).error(), "环境操作授权已过期，请重新预览并确认");
  auto eastern = bulk_stop_request(digest_of('C'));
  auto in_two_minutes = now_utc() + std::chrono::seconds(120);
  // Writes the same instant with another offset: the clock time moves eight hours forward and the
  // six-character offset is replaced. For an expiry at 04:02 UTC this gives 12:02+08:00. The
  // receipt must hold the UTC form again.
  std::string utc = format_rfc3339(in_two_minutes + std::chrono::hours(8));
  eastern.expires_at = utc.substr(0, utc.size() - 6) + "+08:00";
  ASSERT_TRUE(commit_authorized_operation_task(app_, eastern));
  EXPECT_EQ(stored().authorization_receipts.back().expires_at, format_rfc3339(in_two_minutes));

  OperationHistoryStore s = stored();
  // Three commits succeeded: token A, token A under the retry action, and token C. The replay, the
  // malformed token and the late expiry left no receipt.
  ASSERT_EQ(s.authorization_receipts.size(), 3u);
  EXPECT_EQ(s.authorization_receipts[0].task_id, *first);
  EXPECT_NE(s.authorization_receipts[0].preview_token_sha256, digest_of('A'));  // the digest, never the token
}

IdempotentActionRequest launch_request(std::string key, std::string request) {
  return IdempotentActionRequest{"launch", "local-api", {"env-1"}, std::move(key), std::move(request), true};
}

// Follows one key from reservation to replay. While the task runs, the same request reports
// InProgress; once it is settled, the stored outcome is replayed. The key stays bound to its first
// request, so any other request digest under it is a conflict.
TEST_F(HistoryTest, IdempotencyKeyReplaysWithinItsLifetimeAndSettles) {
  auto started = begin_idempotent_profile_action(app_, launch_request(digest_of('1'), digest_of('2')));
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->outcome, IdempotentOutcome::Started);
  auto again = begin_idempotent_profile_action(app_, launch_request(digest_of('1'), digest_of('2')));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, IdempotentOutcome::InProgress);
  EXPECT_EQ(begin_idempotent_profile_action(app_, launch_request(digest_of('1'), digest_of('3')))->outcome,
            IdempotentOutcome::KeyConflict);
  auto unknown = launch_request(digest_of('9'), digest_of('2'));
  // An unknown key is then only looked up: the answer is NotFound and no task is started.
  unknown.start_if_absent = false;
  EXPECT_EQ(begin_idempotent_profile_action(app_, unknown)->outcome, IdempotentOutcome::NotFound);
  auto two = launch_request(digest_of('8'), digest_of('2'));
  // A plain launch under a key takes a single target; sets of targets belong to the bulk actions.
  two.targets = {"a", "b"};
  EXPECT_EQ(begin_idempotent_profile_action(app_, two).error(), "环境启停幂等目标集合无效");

  // Settling names the task, the key and the request digest together, so that a result cannot land
  // on another reservation. The second attempt below fails because the receipt is no longer
  // pending.
  auto settled = record_local_api_profile_action(app_, started->task_id, digest_of('1'), digest_of('2'), std::nullopt);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(settled->status, "completed");
  EXPECT_EQ(begin_idempotent_profile_action(app_, launch_request(digest_of('1'), digest_of('2')))->outcome,
            IdempotentOutcome::ReplaySucceeded);
  EXPECT_EQ(record_local_api_profile_action(app_, started->task_id, digest_of('1'), digest_of('2'), std::nullopt).error(),
            "环境启停幂等终态与预占记录不一致");

  // A bulk key settles through the idempotent closing.
  IdempotentActionRequest bulk{"bulk-stop", "local-api", {"x", "y"}, digest_of('4'), digest_of('5'), true};
  auto bulk_started = begin_idempotent_profile_action(app_, bulk);
  ASSERT_EQ(bulk_started->outcome, IdempotentOutcome::Started);
  ASSERT_TRUE(record_stop_target_result(app_, bulk_started->task_id, "x", std::nullopt));
  ASSERT_TRUE(record_stop_target_result(app_, bulk_started->task_id, "y", "没有运行"));
  // The two digests identify the receipt, which is settled along with the task.
  auto closed = finish_bulk_stop_task(app_, bulk_started->task_id, digest_of('4'), digest_of('5'));
  ASSERT_TRUE(closed) << closed.error();
  // One success and one failure make the task partial, and for the key a partial task replays as a
  // failure.
  EXPECT_EQ(closed->status, "partial");
  EXPECT_EQ(begin_idempotent_profile_action(app_, bulk)->outcome, IdempotentOutcome::ReplayFailed);
  IdempotentActionRequest reordered = bulk;
  // The order of the targets belongs to the request's identity: {"y", "x"} under the key of {"x",
  // "y"} is a conflict even with an unchanged request digest.
  reordered.targets = {"y", "x"};
  EXPECT_EQ(begin_idempotent_profile_action(app_, reordered)->outcome, IdempotentOutcome::KeyConflict);
}

TEST_F(HistoryTest, KeyedTaskWithEveryRowSettledCanStillBeInterrupted) {
  // The runner recorded every target but could not close with its reference: the interrupt closes the task
  // and settles its receipt with it, instead of leaving a receipt that no longer fits its task.
  IdempotentActionRequest bulk{"bulk-launch", "local-api", {"x", "y"}, digest_of('4'), digest_of('5'), true};
  auto started = begin_idempotent_profile_action(app_, bulk);
  ASSERT_EQ(started->outcome, IdempotentOutcome::Started);
  ASSERT_TRUE(record_launch_target_result(app_, started->task_id, "x", std::nullopt));
  ASSERT_TRUE(record_launch_target_result(app_, started->task_id, "y", std::nullopt));
  auto closed = interrupt_launch_task(app_, started->task_id);
  ASSERT_TRUE(closed) << closed.error();
  // No row was pending, so the interrupt has nothing to mark and the status follows the recorded
  // results: two successes give "completed".
  EXPECT_EQ(closed->status, "completed");
  EXPECT_EQ(begin_idempotent_profile_action(app_, bulk)->outcome, IdempotentOutcome::ReplaySucceeded);

  // The same state left behind by a crash is closed by the start-up repair.
  auto crashed = begin_idempotent_profile_action(app_, IdempotentActionRequest{"bulk-stop", "local-api", {"x", "y"},
                                                                               digest_of('6'), digest_of('5'), true});
  ASSERT_TRUE(record_stop_target_result(app_, crashed->task_id, "x", std::nullopt));
  ASSERT_TRUE(record_stop_target_result(app_, crashed->task_id, "y", "没有运行"));
  // Both rows are settled but no close was called, so the task is still running on disk. The
  // repair derives "partial" from the rows and settles the receipt as "failed" to match.
  auto report = load_operation_history_at_startup(ws());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(stored().tasks.front().status, "partial");
  EXPECT_EQ(stored().action_idempotency_receipts.back().state, "failed");
}

TEST_F(HistoryTest, IdempotencyKeyPastItsLifetimeIsExpired) {
  OperationHistoryStore s;
  // Built by hand because the receipt must already be out of date: it runs from 2025-01-01 to
  // 2025-01-02.
  auto task = make_task("launch", "local-api", {"succeeded"}, at(0));
  // make_task names its row p0; the receipt and the request both speak of env-1, so the task has
  // to agree with them.
  task.items[0].profile_id = "env-1";
  s.tasks = {task};
  s.action_idempotency_receipts = {ActionIdempotencyReceipt{digest_of('1'), digest_of('2'), "launch", "local-api",
                                                            "env-1", at(0), at(86'400), "succeeded", task.id, true}};
  put(s);
  EXPECT_EQ(begin_idempotent_profile_action(app_, launch_request(digest_of('1'), digest_of('2')))->outcome,
            IdempotentOutcome::Expired);
  // The request digest is compared before the lifetime, so a different request is reported as a
  // conflict even on an expired key.
  EXPECT_EQ(begin_idempotent_profile_action(app_, launch_request(digest_of('1'), digest_of('7')))->outcome,
            IdempotentOutcome::KeyConflict);
}

// A history near its byte limit: closed 50-target tasks, oldest last.
OperationHistoryStore near_full_store(std::size_t tasks) {
  OperationHistoryStore s;
  // Start times fall by one second for each task, from 1000 to 999 and on, which keeps the list
  // newest first as retention expects.
  for (std::size_t i = 0; i < tasks; ++i)
    s.tasks.push_back(make_task("bulk-launch", "desktop", rows_of(50, "failed"), at(static_cast<int>(1000 - i))));
  return s;
}

TEST_F(HistoryTest, RetentionKeepsTheDocumentWithinItsLimits) {
  const UtcTime now = now_utc();
  {
    SCOPED_TRACE("count rule skips running tasks");
    OperationHistoryStore s;
    for (int i = 0; i < 100; ++i) s.tasks.push_back(make_task("stop", "desktop", {"succeeded"}));
    s.tasks.back() = make_task("stop", "desktop", {"pending"});  // the oldest is still running
    // The oldest closed task, and so the one that must go. After the insert below there are 101
    // tasks: this one sits at index 99 and the running one at 100. Removing it moves the running
    // task to 99 and leaves the next closed task at 98.
    const std::string second_oldest = s.tasks[98].id;
    s.tasks.insert(s.tasks.begin(), make_task("stop", "desktop", {"pending"}));
    ASSERT_TRUE(apply_task_retention(s, now));
    EXPECT_EQ(s.tasks.size(), 100u);
    EXPECT_EQ(s.tasks.back().status, "running");
    EXPECT_NE(s.tasks[98].id, second_oldest);
  }
  {
    SCOPED_TRACE("nothing may go");
    OperationHistoryStore s;
    for (int i = 0; i < 101; ++i) s.tasks.push_back(make_task("stop", "desktop", {"pending"}));
    // All 101 tasks are running, so none may be dropped and the call fails instead of exceeding
    // the limit.
    EXPECT_EQ(apply_task_retention(s, now).error(), kRetentionFullMessage);
  }
  {
    SCOPED_TRACE("unexpired idempotency receipts guard their tasks");
    OperationHistoryStore s = near_full_store(90);
    for (auto& t : s.tasks) {
      // Source, action, targets and state must agree between a task and its receipt. The key is
      // the running index as 64 upper-case hex digits, which keeps the 90 keys distinct.
      t.source = "local-api";
      s.action_idempotency_receipts.push_back(ActionIdempotencyReceipt{
          fmt::format("{:064X}", s.action_idempotency_receipts.size()),
          digest_of('2'), "bulk-launch", "local-api", *idempotent_target_identity("bulk-launch", task_target_ids(t)),
          format_rfc3339(now), format_rfc3339(now + std::chrono::hours(24)), "failed", t.id, true});
    }
    s.tasks.insert(s.tasks.begin(), make_task("bulk-launch", "desktop", rows_of(50, "pending")));
    // With 91 tasks the count limit is not reached; the bytes are what is over, and every closed
    // task is held by a receipt valid for another 24 hours.
    EXPECT_EQ(apply_task_retention(s, now).error(), kRetentionFullMessage);
  }
  {
    SCOPED_TRACE("the oldest closed tasks make room, with space for the new task to settle");
    OperationHistoryStore s = near_full_store(90);
    // Makes sure the byte limit is really exceeded at 90 tasks, below the count limit, so that the
    // removals that follow are due to size.
    ASSERT_GT(render_operation_history_unchecked(s).size(), kMaxHistoryBytes);
    s.tasks.insert(s.tasks.begin(), make_task("bulk-launch", "desktop", rows_of(50, "pending")));
    const std::string newest_closed = s.tasks[1].id;
    ASSERT_TRUE(apply_task_retention(s, now));
    EXPECT_EQ(s.tasks[1].id, newest_closed);
    // Even after every pending row fails with the longest reason, the document still fits.
    for (auto& item : s.tasks[0].items) {
      item.status = "interrupted";
      item.error = std::string(96, 'x');
    }
    EXPECT_LE(render_operation_history_unchecked(s).size(), kMaxHistoryBytes);
  }
}

TEST_F(HistoryTest, OpeningOnANearFullHistoryDropsTheOldestAndKeepsEverythingElse) {
  OperationHistoryStore s = near_full_store(0);
  // Adds tasks until the document is within 8,000 bytes of the limit; the last one, which crossed
  // that mark, is then taken off, so the stored history is valid yet has little room left.
  while (render_operation_history_unchecked(s).size() < kMaxHistoryBytes - 8'000)
    s.tasks.push_back(make_task("bulk-launch", "desktop", rows_of(50, "failed"), at(static_cast<int>(1000 - s.tasks.size()))));
  s.tasks.pop_back();
  put(s);
  auto id = start_operation_task(app_, "bulk-launch", "desktop", targets(50));
  ASSERT_TRUE(id) << id.error();
  OperationHistoryStore after = stored();
  EXPECT_EQ(after.tasks.front().id, *id);
  // One task was added and the total still fell, so at least two old ones were dropped.
  EXPECT_LT(after.tasks.size(), s.tasks.size());
  EXPECT_EQ(after.tasks[1], s.tasks[0]);
  // The new task can always be closed, whatever its rows end with.
  auto closed = interrupt_launch_task(app_, *id);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->status, "interrupted");
}

}  // namespace
}  // namespace dovevid::operation_history
