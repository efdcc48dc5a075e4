// The shared bulk checks as tables, and the runners over fake single-profile steps: every target recorded
// before the next, failures as rows, the history failing mid-run, and re-check mode.
#include "profiles/bulk_runs.hpp"

#include <gtest/gtest.h>

#include <set>

#include "cloud_account/account_workspace.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"
#include "support/test_env.hpp"

namespace dovevid::profiles {
namespace {

// Flattens either outcome into one string, so a table row can expect the kept ids joined by commas
// or the error text.
std::string checked(const std::vector<std::string>& ids) {
  auto out = validate_bulk_profile_ids(ids);
  if (!out) return out.error();
  std::string joined;
  for (const auto& id : *out) joined += (joined.empty() ? "" : ",") + id;
  return joined;
}

TEST(BulkChecks, ProfileIds) {
  std::vector<std::string> fifty, fifty_one;
  // Indexes 0 to 49 fill the first list and only p50 goes to the second; putting the first fifty
  // in front then gives 51 distinct ids, one over the limit.
  for (int i = 0; i < 51; ++i) (i < 50 ? fifty : fifty_one).push_back("p" + std::to_string(i));
  fifty_one.insert(fifty_one.begin(), fifty.begin(), fifty.end());
  struct Row {
    std::vector<std::string> ids;
    std::string expected;
  };
  // The 65 and 64 character rows pin the length limit from both sides. The last row shows that
  // non-ASCII letters are refused outright, so case folding never has to pair them.
  const Row rows[] = {
      {{}, "单次需操作 1—50 个环境"},
      {fifty_one, "单次需操作 1—50 个环境"},
      {{"a", "A", "b", "a"}, "a,b"},  // ASCII case folded for the comparison only; first spelling kept
      {{"b", "a"}, "b,a"},
      {{"ok", "a b"}, "批量请求包含无效环境 ID"},
      {{"a.b"}, "批量请求包含无效环境 ID"},
      {{""}, "批量请求包含无效环境 ID"},
      {{std::string(65, 'x')}, "批量请求包含无效环境 ID"},
      {{std::string(64, 'x'), "_-9"}, std::string(64, 'x') + ",_-9"},
      {{"É", "é"}, "批量请求包含无效环境 ID"},
  };
  for (const Row& row : rows) EXPECT_EQ(checked(row.ids), row.expected) << row.ids.size();
  // Exactly fifty is still accepted, the other side of the 51-id row.
  EXPECT_EQ(validate_bulk_profile_ids(fifty)->size(), 50u);
}

TEST(BulkChecks, RequestIdentity) {
  const std::string v4 = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // An empty message means the request is accepted.
  struct Row {
    std::string id;
    std::size_t sent;
    std::uint64_t expected;
    std::string message;
  };
  const std::string bad_id = "批量环境操作请求身份无效", bad_count = "批量环境操作目标数量无效";
  const Row rows[] = {
      {v4, 2, 2, ""},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", 2, 2, bad_id},
      {"{" + v4 + "}", 2, 2, bad_id},
      {"0f8fad5bd9cb469fa16570867728950e", 2, 2, bad_id},
      {"0f8fad5b-d9cb-169f-a165-70867728950e", 2, 2, bad_id},  // version 1
      {"0f8fad5b-d9cb-469f-0165-70867728950e", 1, 1, ""},      // only the version nibble is asked
      {v4, 2, 3, bad_count},
      {v4, 0, 0, bad_count},
      {v4, 51, 51, bad_count},
      {"not a uuid", 51, 51, bad_id},  // the identity is judged first
  };
  for (const Row& row : rows) {
    Status s = validate_bulk_request(row.id, row.sent, row.expected);
    EXPECT_EQ(s ? std::string() : s.error(), row.message) << row.id << " " << row.sent;
  }
}

TEST(BulkChecks, ResultMembers) {
  BulkActionResult result{{"名：坏"}, {"b"}, 2, 1};
  // Comparing the whole text pins member names and order together, and the unequal counts 2 and 1
  // would expose a swap.
  EXPECT_EQ(dump_json_compact(serialize_bulk_action_result(result)).value(),
            R"({"errors":["名：坏"],"failed":1,"failedIds":["b"],"succeeded":2})");
}

// Uses a real profile store and real task history; only launch, stop and receipt are faked, so
// recorded rows and final statuses come from the production code.
class BulkRun : public testing::IsolatedTest {
 protected:
  void SetUp() override {
    // The selection is reset before the workspace is resolved and again in TearDown, so neither
    // side of a test relies on what another left selected.
    cloud_account::reset_account_selection_for_tests();
    ws_ = *cloud_account::resolve_workspace_dir();
    std::vector<BrowserProfile> stored;
    // The stored name differs from the id, which lets a launch row prove that the name was looked
    // up.
    for (const char* id : {"p1", "p2", "p3", "p4", "p5"}) stored.push_back(test::sample_profile(id, std::string("名") + id));
    ASSERT_TRUE(write_profile_store(ws_, stored));
    cores_ = default_bulk_run_cores();
    // The id is logged before the failure is decided, so acted_ holds failed targets as well as
    // successful ones, in call order.
    cores_.launch = [this](command::AppContext&, RuntimeState&, std::string_view id) -> Status {
      acted_.emplace_back(id);
      if (failing_.contains(std::string(id))) return fail("启动失败 " + std::string(id));
      return ok();
    };
    // Stop is a copy of the same fake, which is why a failed stop also reads 启动失败 in the expected
    // rows.
    cores_.stop = cores_.launch;
    // Receipts succeed so that a target's result depends on failing_ alone.
    cores_.receipt = [](RuntimeState&, std::string_view, bool) -> Status { return ok(); };
  }
  void TearDown() override { cloud_account::reset_account_selection_for_tests(); }
  // Opens the running task the runners expect, with the given ids as its items. On failure it
  // reports and returns an empty id instead of dereferencing an error.
  std::string open(std::string_view action, const std::vector<std::string>& ids) {
    auto task = operation_history::start_operation_task(app_, action, "desktop", ids);
    EXPECT_TRUE(task) << task.error();
    return task ? *task : std::string();
  }
  // Reads the task back from the history list, so a test can compare what was stored with what the
  // runner returned.
  operation_history::ProfileOperationTask task(const std::string& id) {
    auto list = operation_history::list_profile_operation_tasks(app_);
    EXPECT_TRUE(list) << list.error();
    for (const auto& t : list->tasks)
      if (t.id == id) return t;
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  RuntimeState& state() { return app_.state<RuntimeState>(); }

  command::AppContext app_;
  std::filesystem::path ws_;
  BulkRunCores cores_;
  std::vector<std::string> acted_;
  // Looked up at each call, so a test can fill it after SetUp has installed the fakes.
  std::set<std::string> failing_;
};

TEST_F(BulkRun, AFailedTargetIsARowAndTheWalkGoesOn) {
  // "ghost" is not in the store, so its row has to fall back to the unknown-profile label.
  failing_ = {"p2", "ghost"};
  const std::vector<std::string> ids{"p3", "p2", "ghost", "p1"};
  const std::string id = open("bulk-launch", ids);
  auto outcome = run_bulk_launch(app_, state(), BulkRunRequest{ids, id}, cores_);
  ASSERT_TRUE(outcome) << outcome.error();
  // Equality with ids shows that the request's order is kept and that a failure in second place
  // did not stop the third and fourth.
  EXPECT_EQ(acted_, ids);
  EXPECT_EQ(outcome->succeeded, 2u);
  EXPECT_EQ(outcome->failed, 2u);
  EXPECT_EQ(outcome->failedIds, (std::vector<std::string>{"p2", "ghost"}));
  EXPECT_EQ(outcome->errors, (std::vector<std::string>{"名p2：启动失败 p2", "未知环境：启动失败 ghost"}));
  EXPECT_EQ(outcome->task.status, "partial");
  EXPECT_EQ(task(id), outcome->task);

  // A stop's row is the message alone.
  acted_.clear();
  const std::string stop_id = open("bulk-stop", {"p2", "p4"});
  auto stopped = run_bulk_stop(app_, state(), BulkRunRequest{{"p2", "p4"}, stop_id}, cores_);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->errors, (std::vector<std::string>{"启动失败 p2"}));
  EXPECT_EQ(stopped->task.status, "partial");
}

TEST_F(BulkRun, TheHistoryFailingAfterTheThirdOfFiveTargetsInterruptsTheRest) {
  const std::vector<std::string> ids{"p1", "p2", "p3", "p4", "p5"};
  const std::string id = open("bulk-launch", ids);
  int recorded = 0;
  // Copied before the replacement is assigned; calling cores_.record from inside the new function
  // would call itself.
  auto real_record = cores_.record;
  cores_.record = [&](command::AppContext& app, std::string_view task_id, std::string_view target,
                      const std::optional<std::string>& failure, bool is_stop)
      -> Result<operation_history::ProfileOperationTask> {
    // Calls 1 to 3 reach the history and call 4 fails, so p4 has been acted on when the run breaks
    // off and p5 is never reached.
    if (++recorded > 3) return fail(std::string("写入失败"));
    return real_record(app, task_id, target, failure, is_stop);
  };
  auto outcome = run_bulk_launch(app_, state(), BulkRunRequest{ids, id}, cores_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "批量启动进度未能安全持久化，请刷新任务中心核对");
  EXPECT_EQ(acted_, (std::vector<std::string>{"p1", "p2", "p3", "p4"}));  // the fourth ran, its row was lost
  const auto stored = task(id);
  EXPECT_EQ(stored.status, "interrupted");
  std::vector<std::string> statuses;
  for (const auto& item : stored.items) statuses.push_back(item.status);
  // p4 ends as interrupted like p5, since the history has no result for it.
  EXPECT_EQ(statuses, (std::vector<std::string>{"succeeded", "succeeded", "succeeded", "interrupted", "interrupted"}));
}

TEST_F(BulkRun, RecheckModeActsOnlyWhereTheStateAsksForIt) {
  // Every stored profile is stopped: a re-checked stop touches none and counts each as done; unknown ids fail.
  const std::vector<std::string> ids{"p1", "ghost", "p2"};
  const std::string id = open("bulk-stop", ids);
  auto stopped = run_bulk_stop(app_, state(), BulkRunRequest{ids, id, true}, cores_);
  ASSERT_TRUE(stopped) << stopped.error();
  // Empty proves that no core was called; the two successes come from the receipt step alone.
  EXPECT_TRUE(acted_.empty());
  EXPECT_EQ(stopped->succeeded, 2u);
  EXPECT_EQ(stopped->errors, (std::vector<std::string>{"环境不存在"}));
  // A re-checked launch of stopped profiles launches them.
  const std::string launch_id = open("bulk-launch", {"p1", "p2"});
  // The same stopped state now means act. acted_ is still empty from the stop, so it lists just
  // these launches.
  auto launched = run_bulk_launch(app_, state(), BulkRunRequest{{"p1", "p2"}, launch_id, true}, cores_);
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(acted_, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(launched->task.status, "completed");
}

TEST_F(BulkRun, RepeatedIdsActOnce) {
  const std::string id = open("bulk-launch", {"p1", "p2"});
  // "P1" folds to "p1" and is dropped, leaving two targets. That matches the two items of the
  // opened task, so the closing count check passes.
  auto outcome = run_bulk_launch(app_, state(), BulkRunRequest{{"p1", "P1", "p2"}, id}, cores_);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(acted_, (std::vector<std::string>{"p1", "p2"}));
}

}  // namespace
}  // namespace dovevid::profiles
