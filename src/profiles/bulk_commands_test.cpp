// Bulk launch and stop from the pages: the authorization's acceptance steps as a table on an injected clock,
// the argument reader's forms, the preview rows, and a real commit of launch and stop over Chromium (the
// Edge role) on a desktop of its own, with the authorization consumed once.
#include "profiles/bulk_commands.hpp"

#include <gtest/gtest.h>

#include "cloud_account/account_workspace.hpp"
#include "operation_history/tasks.hpp"
#include "operation_history/test_support.hpp"
#include "profiles/operation_retry.hpp"
#include "profiles/profile_runtime.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"
#include "support/test_env.hpp"

namespace dovevid::profiles {
namespace {

using namespace std::chrono_literals;

// Two different lower-case version 4 UUIDs: kRequest names a preview and kCommit the commit that
// follows it. The tests alter one property at a time, such as case, braces or the version digit,
// to get a refused id.
constexpr std::string_view kRequest = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kCommit = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Dereferences the parse result unchecked, so pass only well-formed RFC 3339 literals. Malformed
// times belong in the authorization's string fields, where the code under test parses them.
UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

// The baseline for a launch, accepted as it stands with an expected count of 2. Each row of the
// table changes a copy of it, so a refusal can be traced to that row's change.
BulkCommitAuthorization sample_authorization() {
  BulkCommitAuthorization a;
  a.formatVersion = 3;
  // Midnight UTC written with a +08:00 offset, while the expiry uses Z. The pair is accepted only
  // if the times are compared as instants and not as text.
  a.generatedAt = "2026-01-01T08:00:00+08:00";
  a.expiresAt = "2026-01-01T00:05:00Z";  // 300 s later as instants
  a.requestId = std::string(kRequest);
  // p2 is requested but is not a target, as with a blocked row. The targets must be a subsequence
  // of this list: p1, p3 passes, while p3, p1 or an id outside the list is refused.
  a.requestedIds = {"p1", "p2", "p3"};
  a.targetIds = {"p1", "p3"};
  a.previewToken = std::string(64, 'A');
  return a;
}

// An empty message means the authorization is accepted. Otherwise the text must match exactly,
// which also fixes which step refuses it when several follow.
TEST(BulkCommitAuthorizationSteps, OneRowPerStep) {
  const UtcTime now = at("2026-01-01T00:01:00Z");
  struct Row {
    const char* name;
    std::function<void(BulkCommitAuthorization&)> change;
    std::string commit_id;
    std::uint64_t expected;
    bool is_stop;
    UtcTime now;
    std::string message;
  };
  auto same = [](BulkCommitAuthorization&) {};
  const std::string launch_expired = "批量启动预检已过期或运行状态发生变化，请重新预览并确认";
  std::vector<std::string> fifty_one;
  // One id more than the limit of 50.
  for (int i = 0; i < 51; ++i) fifty_one.push_back("q" + std::to_string(i));
  // The time rows pin the edges. A window of 300.9 s passes while 299.9 s and 301 s fail, as when
  // whole seconds are cut to 300 and compared for equality. Expiry is inclusive: 00:05:00 passes
  // and one millisecond later fails. A preview generated up to 30 s ahead of the clock passes, and
  // 31 s ahead fails, in line with kBulkClockSkewSeconds.
  const Row rows[] = {
      {"accepted", same, std::string(kCommit), 2, false, now, ""},
      {"commit id upper case", same, "7C9E6679-7425-40DE-944B-E07FC1F90AE7", 2, false, now, "批量环境操作请求身份无效"},
      {"count differs", same, std::string(kCommit), 1, false, now, "批量环境操作目标数量无效"},
      {"empty targets", [](auto& a) { a.targetIds.clear(); }, std::string(kCommit), 1, false, now,
       "批量环境操作目标数量无效"},
      {"stop wants version 1", same, std::string(kCommit), 2, true, now, "批量停止预检授权无效，请重新预览"},
      {"lower-case token", [](auto& a) { a.previewToken = std::string(64, 'a'); }, std::string(kCommit), 2, false,
       now, "批量启动预检授权无效，请重新预览"},
      {"preview id braces", [](auto& a) { a.requestId = "{" + a.requestId + "}"; }, std::string(kCommit), 2, false,
       now, "批量启动预检授权无效，请重新预览"},
      {"51 requested", [&](auto& a) { a.requestedIds = fifty_one; }, std::string(kCommit), 2, false, now,
       "单次需操作 1—50 个环境"},
      {"bad target id", [](auto& a) { a.targetIds = {"p1", "p.3"}; }, std::string(kCommit), 2, false, now,
       "批量请求包含无效环境 ID"},
      {"repeated requested", [](auto& a) { a.requestedIds = {"p1", "P1", "p3"}; }, std::string(kCommit), 2, false,
       now, "批量启动预检授权目标无效，请重新预览"},
      {"target order", [](auto& a) { a.targetIds = {"p3", "p1"}; }, std::string(kCommit), 2, false, now,
       "批量启动预检授权目标顺序无效，请重新预览"},
      {"target not requested", [](auto& a) { a.targetIds = {"p1", "p4"}; }, std::string(kCommit), 2, false, now,
       "批量启动预检授权目标顺序无效，请重新预览"},
      {"bad generatedAt", [](auto& a) { a.generatedAt = "yesterday"; }, std::string(kCommit), 2, false, now,
       "批量启动预检时间无效，请重新预览"},
      {"bad expiresAt", [](auto& a) { a.expiresAt = "2026-02-30T00:00:00Z"; }, std::string(kCommit), 2, false, now,
       "批量启动预检到期时间无效，请重新预览"},
      {"space separator", [](auto& a) { a.generatedAt = "2026-01-01 00:00:00Z"; }, std::string(kCommit), 2, false,
       now, ""},
      {"300.9 s long", [](auto& a) { a.expiresAt = "2026-01-01T00:05:00.9Z"; }, std::string(kCommit), 2, false, now,
       ""},
      {"299.9 s long", [](auto& a) { a.expiresAt = "2026-01-01T00:04:59.9Z"; }, std::string(kCommit), 2, false, now,
       launch_expired},
      {"301 s long", [](auto& a) { a.expiresAt = "2026-01-01T00:05:01Z"; }, std::string(kCommit), 2, false, now,
       launch_expired},
      {"at expiry", same, std::string(kCommit), 2, false, at("2026-01-01T00:05:00Z"), ""},
      {"after expiry", same, std::string(kCommit), 2, false, at("2026-01-01T00:05:00.001Z"), launch_expired},
      {"30 s ahead", same, std::string(kCommit), 2, false, at("2025-12-31T23:59:30Z"), ""},
      {"31 s ahead", same, std::string(kCommit), 2, false, at("2025-12-31T23:59:29Z"), launch_expired},
  };
  for (const Row& row : rows) {
    // A fresh copy for each row, so that one row's change does not leak into the next.
    BulkCommitAuthorization a = sample_authorization();
    row.change(a);
    if (row.is_stop && row.message.empty()) a.formatVersion = 1;
    Status s = check_bulk_commit_authorization(row.is_stop, a, row.commit_id, row.expected, row.now);
    // A successful status has no error to read, so it is mapped to the empty string that marks
    // acceptance in the table.
    EXPECT_EQ(s ? std::string() : s.error(), row.message) << row.name;
  }
}

// Calls the command handlers directly against one AppContext per test. Running browsers, spent
// authorizations and task history therefore carry over between the calls of a test, which the
// commit tests depend on.
class BulkCommands : public testing::IsolatedTest {
 protected:
  void SetUp() override {
    // The selection is cleared before the workspace is resolved. In the other order, ws_ could
    // follow an account selected by an earlier test.
    cloud_account::reset_account_selection_for_tests();
    install_profile_runtime_services();
    ws_ = *cloud_account::resolve_workspace_dir();
  }
  void TearDown() override {
    // The clock is set through a free function and not held by the fixture, so a replacement left
    // in place would outlive the test that installed it.
    set_bulk_clock_for_tests(nullptr);
    // Takes the map even if its lock is marked poisoned, so that the cleanup still reaches the
    // browsers after a failure.
    auto run = app_.state<RuntimeState>().running.lock_even_if_poisoned();
    // The result is dropped on purpose: one browser that fails to stop must not keep the loop from
    // the others. Stopping comes before clear(), which discards the entries needed to do it.
    for (auto& [id, entry] : *run) (void)entry->stop_gracefully();
    run->clear();
    cloud_account::reset_account_selection_for_tests();
  }
  // The handler is given as a pointer, so kBulkCommands is not consulted. The name still matters,
  // because it appears in the reader's argument errors.
  Result<Json> call(Result<Json> (*handler)(const command::Args&, command::AppContext&), std::string_view name,
                    const Json& payload) {
    return handler(command::Args(name, payload), app_);
  }
  // The expected count is the number of requested ids here. For a commit it is the number of
  // targets, which is smaller when a row is blocked.
  Json preview_args(const std::vector<std::string>& ids) {
    return Json{{"ids", ids}, {"requestId", std::string(kRequest)}, {"expectedTargetCount", ids.size()}};
  }
  // Builds the authorization a page would send back from a preview. Only these seven keys are
  // copied, because the reader refuses unknown fields and a preview also carries rows and counts.
  // The targets argument is launchableIds or stoppableIds and is kept as the key name.
  static Json authorization_of(const Json& preview, std::string_view targets) {
    Json a = Json::object();
    for (std::string_view key : {"formatVersion", "generatedAt", "expiresAt", "requestId", "requestedIds"})
      a[std::string(key)] = preview[std::string(key)];
    a[std::string(targets)] = preview[std::string(targets)];
    a["previewToken"] = preview["previewToken"];
    return a;
  }

  command::AppContext app_;
  std::filesystem::path ws_;
};

TEST_F(BulkCommands, TheAuthorizationReaderTakesBothFormsAndNothingElse) {
  // The values are placeholders that no acceptance step would take. Reading checks only the shape,
  // so this object is still read without error.
  Json a = authorization_of(Json{{"formatVersion", 3}, {"generatedAt", "g"}, {"expiresAt", "e"},
                                 {"requestId", "r"}, {"requestedIds", {"p1"}}, {"launchableIds", {"p1"}},
                                 {"previewToken", "t"}},
                            "launchableIds");
  struct Row {
    const char* name;
    Json authorization;
    std::string message;
  };
  Json extra = a;
  extra["appVersion"] = "11.0.28";
  Json missing = a;
  missing.erase("requestId");
  Json big = a;
  // One above what the std::uint8_t field can hold. It must be refused while reading and not wrap
  // to 0.
  big["formatVersion"] = 256;
  // The array form is positional, in the order of the struct's fields. This one lacks the token at
  // the end, and the next one is complete.
  Json six = Json::array({3, "g", "e", "r", {"p1"}, {"p1"}});
  Json seven = Json::array({3, "g", "e", "r", {"p1"}, {"p1"}, "t"});
  const std::string head = "invalid args `authorization` for command `bulk_launch_profiles`: ";
  const Row rows[] = {
      // Read, then refused by the first acceptance step (the commit's request id).
      {"object", a, "批量环境操作请求身份无效"},
      {"array", seven, "批量环境操作请求身份无效"},
      {"extra key", extra, head + "unknown field `appVersion`"},
      {"missing key", missing, head + "missing field `requestId`"},
      {"256", big, head + "invalid value"},
      {"six elements", six, head + "invalid length 6"},
  };
  for (const Row& row : rows) {
    // The commit id "x" is no UUID, so even a well-read authorization ends in an error. Which
    // error comes back tells whether the reading or the first acceptance step refused it.
    Json payload{{"authorization", row.authorization}, {"requestId", "x"}, {"expectedTargetCount", 1}};
    auto result = call(&cmd_bulk_launch_profiles, "bulk_launch_profiles", payload);
    ASSERT_FALSE(result) << row.name;
    // Compares only the start of the message, which leaves room for detail after it.
    EXPECT_TRUE(result.error().starts_with(row.message)) << row.name << ": " << result.error();
  }
}

// Eight running out of ten leaves two slots. In request order, c1 takes the first; c2 has the same
// exit as c1 and is refused without using a slot; c3 takes the second; c4 is over the limit.
TEST_F(BulkCommands, LaunchPreviewRows) {
  std::vector<ProfileView> views;
  auto add = [&](std::string id, bool running, std::optional<std::string> blocker) {
    ProfileView v;
    v.profile = test::sample_profile(id, "名" + id);
    v.profile.running = running;
    if (blocker) v.block(*blocker);
    views.push_back(v);
  };
  add("run", true, std::nullopt);
  add("blk", false, "环境已暂停，请先恢复后再启动");
  for (const char* id : {"c1", "c2", "c3", "c4"}) add(id, false, std::nullopt);
  // c3 and c4 have no confirmed exit, and a profile without one conflicts with nobody.
  const std::map<std::string, std::string> exits{{"c1", "EXIT"}, {"c2", "EXIT"}};
  const PreviewIdentity identity{std::string(kRequest), "2026-01-01T00:00:00+00:00", "2026-01-01T00:05:00+00:00"};
  const std::vector<std::string> ids{"ghost", "run", "blk", "c1", "c2", "c3", "c4"};
  // The count of 8 is an input of its own and is not derived from the views, where only one
  // profile is running. The null backup_due means no automatic snapshot.
  auto preview = build_bulk_launch_preview_core(views, ids, 8, exits, identity, nullptr);
  ASSERT_TRUE(preview) << preview.error();
  std::vector<std::string> reasons;
  for (const auto& row : (*preview)["rows"]) reasons.push_back(row["reason"].is_null() ? "-" : row["reason"].get<std::string>());
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "环境不存在", "已在运行", "环境已暂停，请先恢复后再启动", "-",
                         "代理确认出口已被另一个运行中或本批环境占用，请停止冲突环境或更换代理后重试", "-",
                         "超过同时运行 10 个环境的上限"}));
  EXPECT_EQ((*preview)["rows"][0]["name"], "未知环境");
  EXPECT_EQ((*preview)["launchableIds"], (Json{"c1", "c3"}));
  EXPECT_EQ((*preview)["alreadyRunning"], 1);
  // ghost, blk, c2 and c4. The running profile is counted apart from the blocked ones.
  EXPECT_EQ((*preview)["blocked"], 4);
  EXPECT_EQ((*preview)["capacityAvailable"], 2);
  // Same state, same token; another time window, another token.
  EXPECT_EQ(build_bulk_launch_preview_core(views, ids, 8, exits, identity, nullptr)->at("previewToken"),
            (*preview)["previewToken"]);
  PreviewIdentity later = identity;
  // Moving generatedAt by one second is enough, since the time window is part of the digested
  // content.
  later.generatedAt = "2026-01-01T00:00:01+00:00";
  EXPECT_NE(build_bulk_launch_preview_core(views, ids, 8, exits, later, nullptr)->at("previewToken"),
            (*preview)["previewToken"]);
  // Ids that differ only in case count as duplicates, and they fail the whole preview instead of
  // blocking a row.
  EXPECT_EQ(build_bulk_launch_preview_core(views, {"c1", "C1"}, 0, exits, identity, nullptr).error(),
            "批量启动预检目标包含重复项");
  // A count of exactly 10 would just leave no capacity, but 11 contradicts the limit and gives an
  // error instead of a preview.
  EXPECT_EQ(build_bulk_launch_preview_core(views, {"c1"}, 11, exits, identity, nullptr).error(),
            "批量启动预检运行数量超过上限");
}

// Only the live and the verified recovered profile may be stopped in bulk. The two other recovered
// states and the unknown id x are blocked, which makes three, and idle counts as already stopped.
TEST_F(BulkCommands, StopPreviewRows) {
  std::vector<ProfileView> views;
  std::map<std::string, browser::ProcessIdentity> snapshot;
  auto add = [&](std::string id, ProfileRuntimeRecoveryState state) {
    ProfileView v;
    v.profile = test::sample_profile(id);
    v.runtimeRecoveryState = state;
    v.profile.running = state != ProfileRuntimeRecoveryState::Stopped;
    // Gives every running view a process, with pids from 100 upwards in the order added, so views
    // and snapshot agree. The stopped profile gets none.
    if (v.profile.running) snapshot[id] = browser::ProcessIdentity{100u + static_cast<unsigned>(views.size()), 7, "/usr/bin/x"};
    views.push_back(v);
  };
  add("live", ProfileRuntimeRecoveryState::Live);
  add("verified", ProfileRuntimeRecoveryState::RecoveredVerified);
  add("restart", ProfileRuntimeRecoveryState::RecoveredProxyRestartRequired);
  add("unsure", ProfileRuntimeRecoveryState::RecoveredUnverifiable);
  add("idle", ProfileRuntimeRecoveryState::Stopped);
  const PreviewIdentity identity{std::string(kRequest), "2026-01-01T00:00:00+00:00", "2026-01-01T00:05:00+00:00"};
  auto preview = build_bulk_stop_preview_from(views, snapshot, {"live", "verified", "restart", "unsure", "idle", "x"},
                                              identity);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["stoppableIds"], (Json{"live", "verified"}));
  EXPECT_EQ((*preview)["blocked"], 3);
  EXPECT_EQ((*preview)["alreadyStopped"], 1);
  EXPECT_EQ((*preview)["rows"][1]["recovered"], true);
  EXPECT_EQ((*preview)["rows"][2]["reason"], "代理需重启环境必须逐个安全停止");
  EXPECT_EQ((*preview)["rows"][5]["name"], "环境");
  // The process identities influence the token but are not handed to the page.
  EXPECT_FALSE(preview->contains("identities"));
  // A requested blocked row's process is still bound into the token.
  auto moved = snapshot;
  moved["restart"].pid = 999;
  EXPECT_NE(build_bulk_stop_preview_from(views, moved, {"live", "restart"}, identity)->at("previewToken"),
            build_bulk_stop_preview_from(views, snapshot, {"live", "restart"}, identity)->at("previewToken"));
  auto orphan = snapshot;
  // idle is stopped in its view yet has a process in the snapshot. The contradiction fails the
  // whole preview, although only live was requested.
  orphan["idle"] = browser::ProcessIdentity{5, 5, "/x"};
  EXPECT_EQ(build_bulk_stop_preview_from(views, orphan, {"live"}, identity).error(),
            "批量停止预检进程身份无法确认，请刷新环境列表并运行系统诊断");
}

TEST_F(BulkCommands, LaunchAndStopCommitsOverRealBrowsers) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a desktop";
  auto a = test::sample_profile("a", "甲");
  auto b = test::sample_profile("b", "乙");
  auto paused = test::sample_profile("paused", "停");
  for (auto* p : {&a, &b, &paused}) p->locale = "en-US";
  // Stored between a and b, so that the preview has to leave out a row in the middle and keep the
  // order of the rest.
  paused.launchPaused = true;
  ASSERT_TRUE(write_profile_store(ws_, {a, paused, b}));

  auto preview = call(&cmd_preview_bulk_launch_profiles, "preview_bulk_launch_profiles",
                      preview_args({"a", "paused", "b"}));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["launchableIds"], (Json{"a", "b"}));
  EXPECT_TRUE((*preview)["generatedAt"].get<std::string>().ends_with("+00:00"));
  Json commit{{"authorization", authorization_of(*preview, "launchableIds")},
              {"requestId", std::string(kCommit)},
              {"expectedTargetCount", 2}};
  auto launched = call(&cmd_bulk_launch_profiles, "bulk_launch_profiles", commit);
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ((*launched)["succeededIds"], (Json{"a", "b"}));
  EXPECT_EQ((*launched)["runningProfileCount"], 2);
  EXPECT_EQ((*launched)["requestId"], kCommit);
  EXPECT_EQ(call(&cmd_bulk_launch_profiles, "bulk_launch_profiles", commit).error(),
            "批量启动预检已过期或运行状态发生变化，请重新预览并确认");  // the state moved since that preview

  // A stop preview binds the running browsers; the commit stops them and the authorization is then spent.
  auto stop_preview = call(&cmd_preview_bulk_stop_profiles, "preview_bulk_stop_profiles",
                           preview_args({"b", "paused", "a"}));
  ASSERT_TRUE(stop_preview) << stop_preview.error();
  // The targets follow the order of the request, b before a, and not that of the store.
  EXPECT_EQ((*stop_preview)["stoppableIds"], (Json{"b", "a"}));
  // Uses the same commit id as the launch and is still accepted, so a commit id that was used for
  // a launch does not block a stop.
  Json stop{{"authorization", authorization_of(*stop_preview, "stoppableIds")},
            {"requestId", std::string(kCommit)},
            {"expectedTargetCount", 2}};
  auto stopped = call(&cmd_bulk_stop_profiles, "bulk_stop_profiles", stop);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["succeeded"], 2);
  EXPECT_EQ((*stopped)["runningProfileCount"], 0);
  auto tasks = operation_history::list_profile_operation_tasks(app_);
  ASSERT_TRUE(tasks);
  // One task for the launch and one for the stop, newest first. The repeated launch in between was
  // refused before it could open a third.
  ASSERT_EQ(tasks->tasks.size(), 2u);
  EXPECT_EQ(tasks->tasks[0].action, "bulk-stop");
  EXPECT_EQ(tasks->tasks[0].source, "desktop");
  EXPECT_EQ(tasks->tasks[1].status, "completed");
  // Back in the state the launch preview saw, its authorization gives the same token, but it was spent.
  EXPECT_EQ(call(&cmd_bulk_launch_profiles, "bulk_launch_profiles", commit).error(),
            "批量启动授权已经提交或消费，请重新预览并确认");

  // Expired before the lock is reached: refused, and nothing is consumed or run.
  auto late = call(&cmd_preview_bulk_launch_profiles, "preview_bulk_launch_profiles", preview_args({"a"}));
  ASSERT_TRUE(late) << late.error();
  // The preview is valid for 300 s, so one second more puts the commit past its expiry however
  // quickly the test runs.
  set_bulk_clock_for_tests([] { return now_utc() + 301s; });
  Json late_commit{{"authorization", authorization_of(*late, "launchableIds")},
                   {"requestId", std::string(kCommit)},
                   {"expectedTargetCount", 1}};
  EXPECT_EQ(call(&cmd_bulk_launch_profiles, "bulk_launch_profiles", late_commit).error(),
            "批量启动预检已过期或运行状态发生变化，请重新预览并确认");
  EXPECT_EQ(operation_history::list_profile_operation_tasks(app_)->tasks.size(), 2u);
}

TEST(OperationRetryPlan, Targets) {
  using operation_history::testing::make_task;
  struct Row {
    const char* name;
    operation_history::ProfileOperationTask task;
    std::string expected;  // the targets joined, or the message
  };
  // The items get the ids p0, p1 and p2. Renaming the third to P0 makes it repeat the first, as
  // ids are compared without regard to case.
  auto duplicated = make_task("bulk-launch", "desktop", {"failed", "succeeded", "failed"});
  duplicated.items[2].profile_id = "P0";
  auto miscounted = make_task("stop", "desktop", {"failed"});
  // The task now claims two failures but holds one failed item, and the plan refuses to guess
  // between them.
  miscounted.failed = 2;
  const Row rows[] = {
      {"partial bulk launch", make_task("bulk-launch", "desktop", {"succeeded", "failed", "interrupted"}), "launch:p1,p2"},
      {"failed stop", make_task("stop", "local-api", {"failed"}), "stop:p0"},
      {"completed", make_task("launch", "desktop", {"succeeded"}), "该任务没有可重试的环境目标"},
      {"other action", make_task("bulk-edit", "desktop", {"failed"}), "该任务没有可重试的环境目标"},
      {"count differs", miscounted, "环境操作任务重试目标数量无效"},
      {"a repeated target", duplicated, "环境操作任务重试目标顺序无效"},
  };
  for (const Row& row : rows) {
    // Only failed and interrupted items become targets, in task order: succeeded, failed,
    // interrupted gives p1,p2. The bulk action is reduced to a plain launch or stop.
    auto plan = plan_operation_retry(row.task);
    std::string got;
    if (!plan) {
      got = plan.error();
    } else {
      got = plan->is_stop ? "stop:" : "launch:";
      for (std::size_t i = 0; i < plan->targets.size(); ++i) got += (i ? "," : "") + plan->targets[i];
    }
    EXPECT_EQ(got, row.expected) << row.name;
  }
  // A retryable task of an action that cannot be retried names the action.
  auto edit = make_task("bulk-edit", "desktop", {"failed"});
  // Without this flag the same task ends at the "other action" row's message, so the flag is
  // looked at before the action.
  edit.retryable = true;
  EXPECT_EQ(plan_operation_retry(edit).error(), "该任务类型不支持环境运行重试");
}

// Like the table for bulk commits, but the authorization also names the original task and its
// action, and an empty list of targets needing action is accepted.
TEST(OperationRetryAuthorization, Steps) {
  RetryCommitAuthorization base;
  base.formatVersion = 2;
  base.generatedAt = "2026-01-01T00:00:00Z";
  base.expiresAt = "2026-01-01T00:05:00Z";
  base.requestId = std::string(kRequest);
  base.originalTaskId = std::string(kCommit);
  base.originalTaskAction = "bulk-launch";
  base.requestedIds = {"a", "b"};
  // a is requested but already satisfied, so only b has to run.
  base.actionRequiredIds = {"b"};
  base.previewToken = std::string(64, 'F');
  const UtcTime now = at("2026-01-01T00:00:10Z");
  struct Row {
    const char* name;
    std::function<void(RetryCommitAuthorization&)> change;
    std::string message;
  };
  const std::string expired = "环境任务重试预检已过期或任务、运行状态发生变化，请重新预览并确认";
  const std::string invalid = "环境任务重试预检授权无效，请重新预览";
  const Row rows[] = {
      {"accepted", [](auto&) {}, ""},
      {"nothing needs action", [](auto& a) { a.actionRequiredIds.clear(); }, ""},
      {"version", [](auto& a) { a.formatVersion = 3; }, invalid},
      {"lower-case token", [](auto& a) { a.previewToken = std::string(64, 'f'); }, invalid},
      {"task id not v4", [](auto& a) { a.originalTaskId = "7c9e6679-7425-10de-944b-e07fc1f90ae7"; }, invalid},
      {"other action", [](auto& a) { a.originalTaskAction = "bulk-edit"; }, invalid},
      {"repeat", [](auto& a) { a.requestedIds = {"a", "A"}; }, "环境任务重试预检授权目标无效，请重新预览"},
      {"not a subsequence", [](auto& a) { a.actionRequiredIds = {"c"}; },
       "环境任务重试预检授权执行目标顺序无效，请重新预览"},
      {"bad time", [](auto& a) { a.generatedAt = "x"; }, "环境任务重试预检时间无效，请重新预览"},
      {"bad expiry", [](auto& a) { a.expiresAt = "x"; }, "环境任务重试预检到期时间无效，请重新预览"},
      {"301 s", [](auto& a) { a.expiresAt = "2026-01-01T00:05:01Z"; }, expired},
  };
  for (const Row& row : rows) {
    RetryCommitAuthorization a = base;
    row.change(a);
    // The count of 2 is compared with requestedIds and not with actionRequiredIds. That is why the
    // row that clears the latter still passes.
    Status s = check_retry_authorization(a, kCommit, 2, now);
    EXPECT_EQ(s ? std::string() : s.error(), row.message) << row.name;
  }
  EXPECT_EQ(check_retry_authorization(base, kCommit, 1, now).error(), "批量环境操作目标数量无效");
}

TEST_F(BulkCommands, RetryOfAPartialBulkLaunchRunsOnlyWhatStillNeedsIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a desktop";
  auto a = test::sample_profile("a", "甲");
  auto b = test::sample_profile("b", "乙");
  auto paused = test::sample_profile("paused", "停");
  for (auto* p : {&a, &b, &paused}) p->locale = "en-US";
  paused.launchPaused = true;
  ASSERT_TRUE(write_profile_store(ws_, {a, paused, b}));
  RuntimeState& state = app_.state<RuntimeState>();
  const std::vector<std::string> ids{"a", "paused", "b"};
  auto opened = operation_history::start_operation_task(app_, "bulk-launch", "desktop", ids);
  ASSERT_TRUE(opened) << opened.error();
  {
    // run_bulk_launch is called with the profile-operation lock held. The enclosing block releases
    // it before the retry commands are called.
    auto guard = state.acquire_profile_operation_lock();
    ASSERT_TRUE(guard);
    auto run = run_bulk_launch(app_, state, BulkRunRequest{ids, *opened});
    ASSERT_TRUE(run) << run.error();
    // Each error is the profile's display name followed by the reason. The blocked target does not
    // stop the run, so a and b are launched and the task ends as partial.
    EXPECT_EQ(run->errors, (std::vector<std::string>{"停：环境已暂停，请先恢复后再启动"}));
    EXPECT_EQ(run->task.status, "partial");
    EXPECT_TRUE(run->task.retryable);
  }
  // Still paused: the retry shows the target blocked; resumed, it needs the action.
  Json ask{{"originalTaskId", *opened}, {"requestId", std::string(kRequest)}};
  auto blocked = call(&cmd_preview_profile_operation_retry, "preview_profile_operation_retry", ask);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ((*blocked)["rows"][0]["disposition"], "blocked");
  EXPECT_EQ((*blocked)["actionRequired"], 0);
  paused.launchPaused = false;
  // Loads the stored profiles and changes one flag, instead of writing the test's own copies back,
  // so that anything the launch run stored is kept.
  auto stored = load_workspace_profiles(app_);
  ASSERT_TRUE(stored);
  for (auto& p : *stored)
    if (p.id == "paused") p.launchPaused = false;
  ASSERT_TRUE(write_profile_store(ws_, *stored));
  auto preview = call(&cmd_preview_profile_operation_retry, "preview_profile_operation_retry", ask);
  ASSERT_TRUE(preview) << preview.error();
  // a and b succeeded in the original task, so the retry does not ask for them again.
  EXPECT_EQ((*preview)["requestedIds"], (Json{"paused"}));
  EXPECT_EQ((*preview)["rows"][0]["disposition"], "action-required");
  EXPECT_EQ((*preview)["processIdentityBound"], false);
  Json authorization = Json::object();
  for (const char* key : {"formatVersion", "generatedAt", "expiresAt", "requestId", "originalTaskId",
                          "originalTaskAction", "requestedIds", "actionRequiredIds", "previewToken"})
    authorization[key] = (*preview)[key];
  Json commit{{"authorization", authorization}, {"requestId", std::string(kCommit)}, {"expectedTargetCount", 1}};
  auto receipt = call(&cmd_commit_profile_operation_retry, "commit_profile_operation_retry", commit);
  ASSERT_TRUE(receipt) << receipt.error();
  // The retry opens a task of its own. With a single target its action is launch, although the
  // original was bulk-launch.
  EXPECT_EQ((*receipt)["task"]["action"], "launch");
  EXPECT_EQ((*receipt)["task"]["source"], "retry");
  EXPECT_EQ((*receipt)["task"]["status"], "completed");
  EXPECT_FALSE((*receipt)["task"].contains("items"));
  EXPECT_TRUE(state.snapshot_running_profile_ids()->contains("paused"));
  // The original task is unchanged and can be previewed again; the spent authorization cannot run twice.
  auto again = call(&cmd_preview_profile_operation_retry, "preview_profile_operation_retry", ask);
  ASSERT_TRUE(again) << again.error();
  // The profile is running now, so the original task can still be previewed but has nothing left
  // to do.
  EXPECT_EQ((*again)["rows"][0]["disposition"], "already-satisfied");
  // The launch changed the state that the token was made from, so the refusal speaks of an
  // outdated preview and not of a spent authorization.
  EXPECT_EQ(call(&cmd_commit_profile_operation_retry, "commit_profile_operation_retry", commit).error(),
            "环境任务重试预检已过期或任务、运行状态发生变化，请重新预览并确认");
  const std::string audit = dovevid::testing::read_file(ws_ / "operations.jsonl");
  EXPECT_NE(audit.find("retry-profile-operation"), std::string::npos);
  // The searched text stops before the duration, which differs from run to run.
  EXPECT_NE(audit.find("重试完成：成功 1，失败 0，耗时 "), std::string::npos);
}

}  // namespace
}  // namespace dovevid::profiles
