// Background proxy check tasks over real proxies (microsocks) against the TLS exit-IP fake on 127.0.0.1, and a
// listener that accepts and never answers to keep checks in flight: the commands, the worker's four checks
// at a time, cancel, edits during a check, retries, the history bound, failed saves, and what the exit
// readiness and the task centre show.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/uuid.hpp"
#include "operation_history/task_center.hpp"
#include "proxies/exit_fake.hpp"
#include "proxies/proxy_check_task.hpp"
#include "proxies/test_fixture.hpp"
#include "shutdown_guard/shutdown_guard.hpp"
#include "support/peer_process.hpp"
#include "support/test_env.hpp"

namespace dovevid::proxies {
namespace {

using namespace std::chrono_literals;
using dovevid::testing::PeerProcess;
using testing::free_port;
namespace fs = std::filesystem;

// Initialised before main runs, so one fake serves each test here; a script one test sets stays in
// force until TearDown restores the default.
ExitFake* g_fake = install_exit_fake();

// Accepts every connection and never answers.
constexpr const char* kSilentListener =
    "import socket,time\n"
    "s=socket.socket();s.bind(('127.0.0.1',0));s.listen(64)\n"
    "held=[]\n"
    "while True:\n"
    "  c,_=s.accept();held.append(c)\n";

// Each test gets a workspace and one running SOCKS5 peer from SetUp, stores its proxies, then
// drives the task commands through start() and reads the outcome with current() or wait_end().
// Extra peers live in two vectors because they end at different times: the answering ones last as
// long as the fixture, the silent ones must go first in TearDown.
class ProxyTasks : public testing::ProxyTest {
 protected:
  // Port 0 lets the kernel pick a free port, which is then read back from the running process. If
  // that fails, the fatal assertion makes gtest skip the test body, but TearDown still runs.
  void SetUp() override {
    testing::ProxyTest::SetUp();
    microsocks_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0"});
    auto port = microsocks_->listening_port();
    ASSERT_TRUE(port);
    socks_port_ = *port;
  }
  // The order matters. The silent peers end first, since a check hanging on one has no answer to
  // wait for. The fake's script is reset after the wait, so that running checks keep the behaviour
  // their test chose. The mode is put back before the base class cleans up, because a test that
  // stopped early may have left the folder read-only.
  void TearDown() override {
    silent_.clear();  // abandoned checks end when their peer goes
    EXPECT_TRUE(wait_for_proxy_check_tasks_idle(app_, 120s));
    g_fake->script_default();
    chmod(workspace_.c_str(), 0700);
    testing::ProxyTest::TearDown();
  }
  ProxyRecord socks(std::string id, std::uint16_t port) {
    ProxyRecord r = testing::unchecked_record(id, "127.0.0.1", port, id);
    r.proxy_mode = "socks5";
    return r;
  }
  // The store keeps one proxy per host and port: each proxy of a test gets a peer of its own.
  std::uint16_t another_socks() {
    // The vector owns the process, so the port stays served until the fixture is destroyed. A port
    // that cannot be read comes back as 0.
    peers_.push_back(std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0"}));
    return peers_.back()->listening_port().value_or(0);
  }
  // Kept apart from peers_ so that TearDown can end these listeners before it waits for the
  // worker.
  std::uint16_t silent_port() {
    silent_.push_back(std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/bin/python3", "-c", kSilentListener}));
    return silent_.back()->listening_port().value_or(0);
  }
  std::vector<std::string> ids(const std::vector<ProxyRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }
  // Sends a fresh request id with each call. No list means the whole store, and count is the
  // number of targets the caller believes it is starting: with three proxies stored, nullopt with
  // 2 is refused.
  Result<Json> start(std::optional<std::vector<std::string>> list, std::uint64_t count) {
    return start_proxy_check_task(app_, list, new_uuid_v4(), count);
  }
  // Dereferences the result unchecked, so the state must be readable; the poisoned-state test
  // calls the command directly instead.
  Json current() { return (*get_proxy_check_task(app_, new_uuid_v4()))["task"]; }
  // A timeout is recorded as a failure without stopping the test, and the task is then returned as
  // it stands.
  Json wait_end() {
    EXPECT_TRUE(wait_for_proxy_check_tasks_idle(app_, 120s));
    return current();
  }
  // Polls every 20 ms on the steady clock, which changes to the system time do not move. Returns
  // false once the limit passes, leaving the caller to assert on it.
  template <class F>
  bool wait_until(F done, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Reads the store from disk again on each call, so it sees what the worker saved. An unknown id
  // gives a default-constructed record, not a failure.
  ProxyRecord stored(std::string_view id) {
    auto records = read_proxy_store(workspace_);
    for (auto& r : records.value())
      if (r.id == id) return r;
    return {};
  }
  std::string file(std::string_view name) { return dovevid::testing::read_file(workspace_ / name); }

  // Declared first and therefore destroyed last, after the peer processes below it.
  command::AppContext app_;
  std::unique_ptr<PeerProcess> microsocks_;
  std::vector<std::unique_ptr<PeerProcess>> peers_, silent_;
  std::uint16_t socks_port_ = 0;
};

TEST_F(ProxyTasks, TenTargetsAtMostFourTunnelsAndEveryOutcomeSaved) {
  // Each answer is held back, so that the checks overlap and the most tunnels at once shows.
  g_fake->script({{"delay", 0.4}});
  std::vector<ProxyRecord> records;
  // The first proxy uses the peer from SetUp and the other nine start their own.
  for (int i = 0; i < 10; ++i) records.push_back(socks("p" + std::to_string(i), i ? another_socks() : socks_port_));
  store(records);
  // The fake is shared between tests, so its peak may already be above 4 when this one starts. The
  // limit below is therefore the larger of the two: an earlier peak of 6 allows 6, an earlier peak
  // of 2 allows 4.
  auto before = g_fake->stats()["maxOpen"].get<int>();
  auto receipt = start(std::nullopt, 10);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ((*receipt)["action"], "start");
  EXPECT_EQ((*receipt)["task"]["status"], "running");
  EXPECT_EQ((*receipt)["requestedTargetCount"], 10);
  // A plain start has no source task, so the field is JSON null; a retry puts the id of the task
  // it repeats here.
  EXPECT_EQ((*receipt)["requestedTaskId"], nullptr);
  Json end = wait_end();
  EXPECT_EQ(end["status"], "completed");
  EXPECT_EQ(end["online"], 10);
  EXPECT_LE(g_fake->stats()["maxOpen"].get<int>(), std::max(before, 4));
  EXPECT_GE(g_fake->stats()["maxOpen"].get<int>(), 2);
  for (const auto& r : records) EXPECT_EQ(stored(r.id).status, "online");
  // Once the task has ended, the store and its last-good copy hold the same bytes and no intent
  // file is left.
  EXPECT_EQ(file(kTaskStoreName), file(kTaskLastGoodName));
  EXPECT_FALSE(fs::exists(workspace_ / kTaskIntentName));
  auto events = audit_events(kTaskAuditAction);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "completed：完成 10/10，可用 10，失败 0（连接 0、认证 0、握手 0、出口服务 0、未分类 0），已跳过 0");
  EXPECT_EQ(events[0].actor, "desktop");
}

TEST_F(ProxyTasks, FailuresByStageRetriedOnceAndRefusalsChangeNothing) {
  // Nothing listens on the port of "c", so its check fails at the connection stage while "a" and
  // "b" succeed.
  store({socks("a", socks_port_), socks("b", another_socks()), socks("c", free_port())});
  // The ids are given in another order than the store's, which is accepted.
  ASSERT_TRUE(start(std::vector<std::string>{"c", "a", "b"}, 3));
  Json end = wait_end();
  // A proxy that fails its check does not fail the task: the status is "completed" and the audit
  // event below counts as a success.
  EXPECT_EQ(end["status"], "completed");
  EXPECT_EQ(end["failed"], 1);
  EXPECT_EQ(end["connectionFailed"], 1);
  EXPECT_EQ(end["retryAvailable"], true);
  auto events = audit_events(kTaskAuditAction);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "completed：完成 3/3，可用 2，失败 1（连接 1、认证 0、握手 0、出口服务 0、未分类 0），已跳过 0");
  EXPECT_TRUE(events[0].success);

  // The id and start time together name the task in the retry and cancel calls below. The file's
  // bytes are kept to show that refusals write nothing.
  std::string id = end["id"], started = end["startedAt"];
  std::string files = file(kTaskStoreName);
  struct Row {
    const char* name;
    std::function<Result<Json>()> call;
    const char* message;
  };
  // Each row spoils one thing in an otherwise plausible call. The two request ids differ from a
  // lower-case version 4 UUID only in letter case or in the version digit, and "a" with "A" shows
  // that ids are compared without regard to case.
  const std::vector<Row> refused = {
      {"count 0", [&] { return start(std::nullopt, 0); }, "代理检测任务目标数量无效"},
      {"upper-case request", [&] { return start_proxy_check_task(app_, std::nullopt, "6F1C2B1E-3D4A-4B5C-8D6E-7F8091A2B3C4", 3); },
       "代理检测任务请求身份无效"},
      {"version 1 request", [&] { return start_proxy_check_task(app_, std::nullopt, "6f1c2b1e-3d4a-1b5c-8d6e-7f8091a2b3c4", 3); },
       "代理检测任务请求身份无效"},
      {"empty ids", [&] { return start(std::vector<std::string>{}, 1); }, "所选代理数量必须在 1—1000 之间"},
      {"case twins", [&] { return start(std::vector<std::string>{"a", "A"}, 2); }, "所选代理包含无效或重复 ID"},
      {"gone id", [&] { return start(std::vector<std::string>{"a", "zz"}, 2); }, "所选代理包含已不存在的记录，请刷新后重试"},
      {"count differs", [&] { return start(std::nullopt, 2); }, "代理检测任务目标已变化，请刷新后重试"},
      {"retry count differs", [&] { return retry_proxy_check_task_failures(app_, id, new_uuid_v4(), started, 2); },
       "代理检测失败重试授权已变化，请刷新状态"},
      {"retry other start", [&] { return retry_proxy_check_task_failures(app_, id, new_uuid_v4(), "2025-01-01T00:00:00+00:00", 1); },
       "代理检测失败重试授权已变化，请刷新状态"},
      {"retry unknown", [&] { return retry_proxy_check_task_failures(app_, new_uuid_v4(), new_uuid_v4(), started, 1); },
       "代理检测历史任务已不存在，请刷新状态"},
      {"cancel other start", [&] { return cancel_proxy_check_task(app_, id, new_uuid_v4(), "2025-01-01T00:00:00+00:00", 3); },
       "代理检测任务已变化，请刷新状态"},
  };
  for (const auto& row : refused) {
    auto r = row.call();
    // An accepted call yields "ok", which matches no message, so the row fails under its name.
    EXPECT_EQ(r ? std::string("ok") : r.error(), row.message) << row.name;
  }
  EXPECT_EQ(file(kTaskStoreName), files);
  // A cancel of a finished task answers it unchanged.
  auto cancelled = cancel_proxy_check_task(app_, id, new_uuid_v4(), started, 3);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ((*cancelled)["task"], end);

  // The retry checks exactly the failure, once.
  auto retry = retry_proxy_check_task_failures(app_, id, new_uuid_v4(), started, 1);
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ((*retry)["requestedTaskId"], id);
  EXPECT_EQ((*retry)["task"]["total"], 1);
  wait_end();
  auto again = retry_proxy_check_task_failures(app_, id, new_uuid_v4(), started, 1);
  EXPECT_EQ(again.error(), "代理检测失败重试来源已消费，请刷新状态");
  auto list = list_proxy_check_tasks(app_, new_uuid_v4());
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["total"], 2);
  // The list is newest first: index 0 is the retry and index 1 the task it came from, whose retry
  // targets dropped from 1 to 0 when they were used.
  EXPECT_EQ((*list)["tasks"][1]["retryAvailable"], false);
  EXPECT_EQ((*list)["tasks"][1]["retryTargetCount"], 0);

  // An edit of the failed proxy since refuses a retry of the new failure.
  Json second = current();
  auto records = read_proxy_store(workspace_).value();
  for (auto& r : records)
    if (r.id == "c") r.updated_at = next_proxy_updated_at(r.updated_at);
  store(records);
  EXPECT_EQ(retry_proxy_check_task_failures(app_, second["id"].get<std::string>(), new_uuid_v4(),
                                            second["startedAt"].get<std::string>(), 1).error(),
            "代理检测失败目标配置已变化，请重新检测");
}

TEST_F(ProxyTasks, CancelWithFourInFlightSkipsEveryOpenTarget) {
  std::vector<ProxyRecord> records;
  // No listener answers, so no check can finish before the cancel: four hang and three still wait
  // for a slot, and all seven must end up skipped.
  for (int i = 0; i < 7; ++i) records.push_back(socks("s" + std::to_string(i), silent_port()));
  store(records);
  auto receipt = start(ids(records), 7);
  ASSERT_TRUE(receipt) << receipt.error();
  Json task = (*receipt)["task"];
  std::string task_id = task["id"], task_started = task["startedAt"];
  // While it runs: a second start is refused, the exit is not safe, the task centre may cancel it.
  EXPECT_EQ(start(ids(records), 7).error(), kTaskRunningMessage);
  // Readiness is asked for while the task runs, so it must report unsafe and name the task's
  // label.
  auto readiness = shutdown_guard::summarize_exit_readiness(app_, true);
  ASSERT_TRUE(readiness) << readiness.error();
  EXPECT_FALSE(readiness->safe);
  EXPECT_NE(std::find(readiness->active_task_labels.begin(), readiness->active_task_labels.end(), "代理批量检测"),
            readiness->active_task_labels.end());
  auto centre = operation_history::get_task_center_snapshot(app_, app_.state<operation_history::OperationHistoryState>());
  ASSERT_TRUE(centre);
  ASSERT_EQ(centre->items.size(), 1u);
  EXPECT_EQ(centre->items[0].kind, "proxy-check");
  EXPECT_EQ(centre->items[0].label, "代理批量检测");
  EXPECT_TRUE(centre->items[0].cancellable);

  auto cancel = cancel_proxy_check_task(app_, task_id, new_uuid_v4(), task_started, 7);
  ASSERT_TRUE(cancel) << cancel.error();
  // The receipt shows the intermediate state; "cancelled" follows later and has to be polled for.
  EXPECT_EQ((*cancel)["task"]["status"], "cancelling");
  EXPECT_TRUE(wait_until([&] { return current()["status"] == "cancelled"; }));
  Json end = current();
  EXPECT_EQ(end["completed"], 7);
  EXPECT_EQ(end["skipped"], 7);
  EXPECT_EQ(end["cancelRequested"], true);
  // The worker ends (audit, claim released) while its abandoned checks still hang.
  EXPECT_TRUE(wait_until([&] {
    // The audit event and the release of the per-proxy claims can come after the status changes,
    // so both are polled together instead of being checked once.
    return audit_events(kTaskAuditAction).size() == 1 &&
           std::none_of(records.begin(), records.end(), [](const ProxyRecord& r) { return is_proxy_check_running(r.id); });
  }));
  auto events = audit_events(kTaskAuditAction);
  ASSERT_EQ(events.size(), 1u);
  // A cancel the user asked for is audited as a success.
  EXPECT_TRUE(events[0].success);
  // A second cancel finds it finished.
  auto second = cancel_proxy_check_task(app_, task_id, new_uuid_v4(), task_started, 7);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["task"], end);
  // Finished: the exit no longer waits for it, the row is no longer cancellable.
  readiness = shutdown_guard::summarize_exit_readiness(app_, true);
  ASSERT_TRUE(readiness);
  EXPECT_TRUE(readiness->safe);
  centre = operation_history::get_task_center_snapshot(app_, app_.state<operation_history::OperationHistoryState>());
  // The finished task keeps its row in the task centre and only loses the cancel option.
  EXPECT_FALSE(centre->items[0].cancellable);
}

TEST_F(ProxyTasks, AnEditDuringTheCheckIsSkippedWithoutRetryTarget) {
  // The delay holds both checks open long enough for the store to be rewritten underneath them.
  g_fake->script({{"delay", 1.5}});
  store({socks("e", another_socks()), socks("f", socks_port_)});
  ASSERT_TRUE(start(std::nullopt, 2));
  auto records = read_proxy_store(workspace_).value();
  // The comma makes both assignments the loop body. The newer updated_at is what tells the worker
  // that the record is no longer the one it set out to check.
  for (auto& r : records) r.updated_at = next_proxy_updated_at(r.updated_at), r.notes = "edited";
  store(records);
  Json end = wait_end();
  EXPECT_EQ(end["status"], "completed");
  // An edited target counts as skipped and not as failed, so it offers nothing to retry. The
  // result of its check is dropped: the record keeps the edited notes and stays "unchecked".
  EXPECT_EQ(end["skipped"], 2);
  EXPECT_EQ(end["failed"], 0);
  EXPECT_EQ(end["retryTargetCount"], 0);
  EXPECT_EQ(stored("e").notes, "edited");
  EXPECT_EQ(stored("e").status, "unchecked");
}

TEST_F(ProxyTasks, AFailedSaveEndsTheTaskAndTheFinalStateStaysInMemory) {
  // Root ignores the folder's permission bits, so the save would succeed and the test would prove
  // nothing.
  if (dovevid::testing::running_as_root()) GTEST_SKIP() << "root writes into a read-only folder";
  g_fake->script({{"delay", 1.0}});
  store({socks("r", socks_port_)});
  ASSERT_TRUE(start(std::nullopt, 1));
  // Must be read before the folder is locked and while the check is still delayed, so that it
  // holds the "running" state.
  std::string saved = file(kTaskStoreName);
  // Mode 0500 still allows files to be read but refuses to create or rename any in the folder.
  ASSERT_EQ(chmod(workspace_.c_str(), 0500), 0);
  Json end = wait_end();
  chmod(workspace_.c_str(), 0700);
  // Memory and disk now differ on purpose: the command answers "failed" with the reason, while the
  // file still says "running".
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["lastError"], "代理检测最终状态写盘失败，请运行系统诊断");
  // The store keeps the last state it could save.
  EXPECT_EQ(file(kTaskStoreName), saved);
  EXPECT_EQ(read_proxy_check_task_store(workspace_ / kTaskStoreName).store.records[0].task.status, "running");
}

// Returns records newest first, record i having started i + 1 hours ago. The ids are random, so no
// two records share one.
std::vector<ProxyCheckTaskRecord> full_records(int count, int failures = 1000) {
  // Finished tasks of 1000 failures each, with 64-byte ids and the longest check times.
  std::vector<ProxyCheckTaskRecord> kept;
  for (int i = 0; i < count; ++i) {
    ProxyCheckTaskRecord r;
    r.task.id = new_uuid_v4();
    r.task.status = "completed";
    // The counters have to agree with each other: every target was completed, failed at
    // authentication and can be retried.
    r.task.total = r.task.completed = r.task.failed = r.task.authentication_failed = r.task.retry_target_count = failures;
    r.task.retry_available = true;
    r.task.started_at = format_rfc3339(now_utc() - std::chrono::hours(i + 1));
    r.task.finished_at = r.task.started_at;
    for (int t = 0; t < failures; ++t) {
      std::string pid = std::to_string(t);
      // Pads on the left to a fixed 64 bytes while keeping ids distinct: 7 becomes 63 x's and "7",
      // 999 becomes 61 x's and "999".
      r.failed_targets.push_back(ProxyCheckRetryTarget{std::string(64 - pid.size(), 'x') + pid,
                                                       "2025-03-01T08:00:00.123456789+00:00",
                                                       ProxyCheckFailureStage::Authentication});
    }
    kept.push_back(std::move(r));
  }
  return kept;
}

// Works on records in memory alone and so needs neither the fixture nor a proxy.
TEST(ProxyTaskRoom, AFullHistoryMakesRoomForAThousandFailures) {
  auto history = full_records(19);
  ProxyCheckTaskRecord fresh;
  fresh.task.id = new_uuid_v4();
  fresh.task.status = "running";
  fresh.task.total = 1000;
  fresh.task.started_at = format_rfc3339(now_utc());
  std::vector<std::string> ids;
  // 60 letters plus four digits, from 1000 to 1999, again give 64 bytes per id.
  for (int t = 0; t < 1000; ++t) ids.push_back(std::string(60, 'y') + std::to_string(1000 + t));
  // Shortens the history in place, by one or two of its 19 records here. Room has to be made for
  // what the new task may grow into, not for its small size at the start.
  make_room_for_proxy_check_task(history, fresh, ids);
  EXPECT_LT(history.size(), 19u);
  EXPECT_GE(history.size(), 17u);
  // The new task failed on every target, with the history left, fits.
  ProxyCheckTaskRecord failed = fresh;
  // Builds the largest outcome of the new task: all 1000 targets failed, plus an error text and a
  // finish time.
  failed.task.status = "failed";
  failed.task.completed = failed.task.failed = failed.task.authentication_failed = failed.task.retry_target_count = 1000;
  failed.task.retry_available = true;
  failed.task.finished_at = format_rfc3339(now_utc() + std::chrono::seconds(1));
  failed.task.last_error = "代理检测最终状态写盘失败，请运行系统诊断";
  for (const auto& id : ids)
    failed.failed_targets.push_back(
        ProxyCheckRetryTarget{id, "2025-03-01T08:00:00.123456789+00:00", ProxyCheckFailureStage::Authentication});
  ProxyCheckTaskStore store;
  store.records.push_back(failed);
  // The new task goes first, ahead of the older ones, as in a newest-first store.
  store.records.insert(store.records.end(), history.begin(), history.end());
  auto bytes = serialize_proxy_check_task_store(store);
  EXPECT_TRUE(bytes) << bytes.error();
}

TEST_F(ProxyTasks, HistoryIsCutTo19AndTheOldestConsumedIdLeaves) {
  store({socks("h", socks_port_)});
  std::vector<ProxyCheckTaskRecord> kept = full_records(20, 2);
  {
    // The braces release the guard before start(), which needs the same lock.
    auto data = *app_.state<ProxyCheckTaskState>().data().lock("x");
    // Seeds 20 finished tasks: one current and 19 in the history. The oldest, kept[19], is also
    // marked as already retried.
    data->current = kept[0];
    data->history.assign(kept.begin() + 1, kept.end());
    data->consumed_retry_task_ids = {kept[19].task.id, };
  }
  auto receipt = start(std::nullopt, 1);
  ASSERT_TRUE(receipt) << receipt.error();
  wait_end();
  // Locked only after the worker is idle, and released at the end of the body, before TearDown
  // waits on the tasks.
  auto data = *app_.state<ProxyCheckTaskState>().data().lock("x");
  // The new task pushes the former current one to the front, making 20, and the cut to 19 drops
  // kept[19]. Its consumed id goes with it, so the list of ids does not outgrow the history.
  ASSERT_EQ(data->history.size(), 19u);
  EXPECT_EQ(data->history[0].task.id, kept[0].task.id);
  EXPECT_EQ(data->history[18].task.id, kept[18].task.id);
  EXPECT_TRUE(data->consumed_retry_task_ids.empty());
  EXPECT_LE(fs::file_size(workspace_ / kTaskStoreName), kTaskStoreMaxBytes);
}

TEST_F(ProxyTasks, APoisonedStateFailsTheCommandsButNotTheExitOrTheTaskCentre) {
  // The temporary guard ends with this statement, so the lock itself is free afterwards and only
  // the poison mark remains.
  app_.state<ProxyCheckTaskState>().data().lock("x")->poison();
  EXPECT_EQ(get_proxy_check_task(app_, new_uuid_v4()).error(), kTaskStateLockMessage);
  auto readiness = shutdown_guard::summarize_exit_readiness(app_, true);
  ASSERT_TRUE(readiness) << readiness.error();
  // With the state unreadable, a running task cannot be ruled out, so the exit is reported as
  // unsafe under the task's usual label instead of failing.
  EXPECT_FALSE(readiness->safe);
  EXPECT_EQ(readiness->active_task_labels, std::vector<std::string>{"代理批量检测"});
  auto centre = operation_history::get_task_center_snapshot(app_, app_.state<operation_history::OperationHistoryState>());
  ASSERT_TRUE(centre);
  // The snapshot still succeeds and reports the unreadable state as a single warning.
  EXPECT_EQ(centre->warnings, std::vector<std::string>{std::string(kTaskCenterWarning)});
  // The wait before a tool's exit does not hang on it.
  app_.state<ProxyCheckTaskState>().data().lock_even_if_poisoned().clear_poison();
}

}  // namespace
}  // namespace dovevid::proxies
