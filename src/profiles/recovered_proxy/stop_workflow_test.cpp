/*
 * Exercises the stop, restart, batch restart, batch resume and legacy review of recovered proxy
 * browsers, with the start-up pass that settles stop evidence left on disk. Pure checks take the
 * current time as an argument and are tried at exact boundaries; the preview and commit bodies get
 * no time, so their authorizations are built from now_utc(). Evidence tests write intent, receipt
 * and review files into the workspace's evidence folder, run a scan or start-up pass over them,
 * then compare counts, file names and tasks. Where a lock or a dead process matters, a forked
 * child holds the state while the parent calls the code.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "browser/process_identity.hpp"
#include "cloud_account/account_workspace.hpp"
#include "command/app_context.hpp"
#include "operation_history/recovered_proxy.hpp"
#include "operation_history/tasks.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/recovered_proxy/batch_restart.hpp"
#include "profiles/recovered_proxy/evidence_scan.hpp"
#include "profiles/recovered_proxy/legacy_review.hpp"
#include "profiles/recovered_proxy/restart.hpp"
#include "profiles/recovered_proxy/startup_settlement.hpp"
#include "profiles/recovered_proxy/stop_workflow.hpp"
#include "profiles/test_profiles.hpp"
#include "support/stop_evidence_builder.hpp"
#include "support/test_env.hpp"

namespace dovevid::profiles::recovered_proxy {
namespace {
namespace fs = std::filesystem;
using testing::evidence_intent;
using testing::evidence_observation_of;
using testing::put_evidence;

// Dereferences the parse result unchecked, so only text that is certain to parse may be passed.
// Malformed times are tested by placing the text in an authorization instead.
UtcTime at(const char* text) { return *parse_rfc3339(text); }

// Gives each test a workspace with a profile store and one AppContext whose RuntimeState holds no
// recovered browser. A well-formed request for p1 therefore runs through the earlier checks and
// ends in kNoRecoveredBrowser, which the tests use as proof that those checks passed.
class StopWorkflow : public testing::IsolatedTest {
 protected:
  // The account selection is reset before the workspace root is asked for, so that a selection
  // left by an earlier test cannot decide which root this one gets.
  void SetUp() override {
    cloud_account::reset_account_selection_for_tests();
    auto root = recovered_proxy_workspace_root();
    ASSERT_TRUE(root) << root.error();
    ws_ = *root;
    fs::create_directories(ws_);
    // The tests name these four ids directly. The batch ids such as A, B and c are deliberately
    // absent from this store.
    ASSERT_TRUE(write_profile_store(ws_, {test::sample_profile("p1"), test::sample_profile("p2"),
                                          test::sample_profile("p3"), test::sample_profile("p4")}));
  }
  // Hands over an empty clock, so that a clock set during a test would not carry over into the
  // next one.
  void TearDown() override { set_recovered_proxy_clock_for_tests({}); }

  // A failure is recorded without ending the test, and the returned id is then empty.
  std::string open_stop_task(command::AppContext& app, const std::string& profile) {
    auto id = operation_history::start_operation_task(app, "stop", "desktop", {profile});
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  // A missing evidence folder gives an empty list, so an emptiness check holds whether the folder
  // was never created or has nothing in it.
  std::vector<std::string> evidence_names() {
    std::vector<std::string> names;
    if (fs::exists(ws_ / kEvidenceDirName))
      for (const auto& e : fs::directory_iterator(ws_ / kEvidenceDirName)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting lets a test compare the whole list with a
    // literal one.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Lists through a new AppContext and not app_, so the count does not lean on anything the
  // fixture's own context may hold. A failed listing returns 0 but also fails the test, so it
  // cannot pass for an empty history.
  std::size_t task_count() {
    command::AppContext fresh;
    auto list = operation_history::list_profile_operation_tasks(fresh);
    EXPECT_TRUE(list) << list.error();
    return list ? list->tasks.size() : 0;
  }

  command::AppContext app_;
  fs::path ws_;
};

// Builds an authorization that passes the stop check: a window of exactly 120 seconds, a token of
// 64 upper-case hex digits and the stop's confirmation. Callers spoil one field, or shift the
// time, to reach one particular refusal.
RecoveredProxyStopAuthorization authorization_at(UtcTime generated) {
  RecoveredProxyStopAuthorization a;
  a.formatVersion = 1;
  a.generatedAt = format_rfc3339(generated);
  a.expiresAt = format_rfc3339(generated + std::chrono::seconds(120));
  a.expectedProcessTreeCount = 3;
  a.expectedPreviewToken = std::string(64, 'A');
  a.confirmation = std::string(kStopConfirmation);
  return a;
}

// Pins the edges of the time window and of each field. The check gets its time as an argument, so
// a single nanosecond past the expiry can be tested.
TEST_F(StopWorkflow, AuthorizationsAreAcceptedOnlyInsideTheirWindow) {
  const UtcTime t0 = at("2026-12-01T08:00:00+00:00");
  constexpr const char* kInvalid = "恢复代理停止确认内容无效";
  constexpr const char* kWindow = "恢复代理停止预检已过期或时间边界无效，请重新预览";
  using Spoil = std::function<void(RecoveredProxyStopAuthorization&)>;
  // Each case starts from the accepted authorization and changes at most one aspect, so the
  // expected message can be tied to that change.
  struct Case {
    const char* what;
    Spoil spoil;
    UtcTime now;
    const char* message;  // null: accepted
  };
  const Spoil none = [](auto&) {};
  // A preview may lie up to 30 seconds ahead of the clock, and the expiry instant itself still
  // counts. The length of the window is judged in whole seconds: 120.9 s counts as 120 and passes,
  // while 119.9 s counts as 119 and 121 s is too long. Process counts run from 1 to 65536.
  const std::vector<Case> cases = {
      {"at the preview", none, t0, nullptr},
      {"generated 29 s ahead", none, t0 - std::chrono::seconds(29), nullptr},
      {"generated 30 s ahead", none, t0 - std::chrono::seconds(30), nullptr},
      {"generated 31 s ahead", none, t0 - std::chrono::seconds(31), kWindow},
      {"at the expiry", none, t0 + std::chrono::seconds(120), nullptr},
      {"past the expiry", none, t0 + std::chrono::seconds(120) + std::chrono::nanoseconds(1), kWindow},
      {"lower-case confirmation", [](auto& a) { a.confirmation = "bwcu_ghgjnigyy_fecmsyc_xup_lutaw_bhfdlvo"; }, t0, kInvalid},
      {"trailing space", [](auto& a) { a.confirmation += " "; }, t0, kInvalid},
      {"restart text", [](auto& a) { a.confirmation = "FJTGHCJ_LUNGEFIQQ_OUJXVXL_JVHQF"; }, t0, kInvalid},
      {"lower-case token", [](auto& a) { a.expectedPreviewToken = std::string(64, 'a'); }, t0, kInvalid},
      {"63 digits", [](auto& a) { a.expectedPreviewToken.pop_back(); }, t0, kInvalid},
      {"65 digits", [](auto& a) { a.expectedPreviewToken += "A"; }, t0, kInvalid},
      {"format 2", [](auto& a) { a.formatVersion = 2; }, t0, kInvalid},
      {"count 0", [](auto& a) { a.expectedProcessTreeCount = 0; }, t0, kInvalid},
      {"count 65536", [](auto& a) { a.expectedProcessTreeCount = 65536; }, t0, nullptr},
      {"count 65537", [](auto& a) { a.expectedProcessTreeCount = 65537; }, t0, kInvalid},
      {"bad generated", [](auto& a) { a.generatedAt = "yesterday"; }, t0, "恢复代理停止预检时间无效"},
      {"bad expiry", [](auto& a) { a.expiresAt = "2026-13-01T00:00:00Z"; }, t0, "恢复代理停止预检到期时间无效"},
      {"offsets as instants",
       [](auto& a) {
         // Eight o'clock at +08:00 is 00:00Z, so the window ends 120 seconds later at 00:02Z and
         // the case's time of 00:01Z lies inside. Comparing the texts or ignoring the offsets
         // would give another result.
         a.generatedAt = "2026-01-01T08:00:00+08:00";
         a.expiresAt = "2026-01-01T00:02:00Z";
       },
       at("2026-01-01T00:01:00Z"), nullptr},
      {"space and long fraction",
       [](auto& a) {
         // A space or a lower-case t may separate date and time. The fraction is 0.999 ns, finer
         // than a nanosecond; had it shortened the window, the length would have dropped below 120
         // whole seconds and the case would be refused.
         a.generatedAt = "2026-12-01 08:00:00.000000000999+00:00";
         a.expiresAt = "2026-12-01t08:02:00Z";
       },
       t0, nullptr},
      {"121 s", [](auto& a) { a.expiresAt = "2026-12-01T08:02:01+00:00"; }, t0, kWindow},
      {"120.9 s", [](auto& a) { a.expiresAt = "2026-12-01T08:02:00.9+00:00"; }, t0, nullptr},
      {"119.9 s", [](auto& a) { a.expiresAt = "2026-12-01T08:01:59.9+00:00"; }, t0, kWindow},
  };
  for (const auto& c : cases) {
    // A fresh authorization for each case keeps one case's change from leaking into the next.
    auto a = authorization_at(t0);
    c.spoil(a);
    auto checked = check_recovered_proxy_authorization(a, kStopAuthorizationTexts, c.now);
    // The word "accepted" stands in when a case that should be refused passes, since there is then
    // no error to read; the comparison fails and names the case.
    if (c.message)
      EXPECT_EQ(checked ? "accepted" : checked.error(), c.message) << c.what;
    else
      EXPECT_TRUE(checked) << c.what << ": " << checked.error();
  }
}

// Covers what a restart demands beyond a stop: a route it can start again with credentials, a
// matching gateway, a token of its own and its own confirmation text.
TEST_F(StopWorkflow, TheRestartBindsOnlyAuthenticatedRoutesAndItsOwnToken) {
  using Spoil = std::function<void(browser::BrowserRuntimeLeaseBinding&)>;
  // Each entry changes one field of a binding that is accepted as it stands. Mode names are
  // compared with case, and digests need 64 upper-case hex digits.
  const std::vector<std::pair<const char*, Spoil>> refused = {
      {"no credentials", [](auto& b) { b.authenticatedProxy = false; }},
      {"upper-case mode", [](auto& b) { b.proxyMode = "HTTP"; }},
      {"socks4", [](auto& b) { b.proxyMode = "socks4"; }},
      {"direct", [](auto& b) { b.proxyMode = "none"; }},
      {"lower-case digest", [](auto& b) { b.proxyRouteSha256 = std::string(64, 'a'); }},
      {"63 digits", [](auto& b) { b.dataDirectorySha256.pop_back(); }},
  };
  // The unchanged observation must pass first; otherwise the refusals below would prove nothing
  // about the changed fields.
  const auto base = evidence_observation_of({testing::evidence_identity(4000000)});
  auto route = check_recovered_proxy_restart_route(base);
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(route->proxyMode, "socks5");
  for (const auto& [what, spoil] : refused) {
    auto o = base;
    spoil(o.runtimeBinding);
    EXPECT_EQ(check_recovered_proxy_restart_route(o).error(), kRouteRefused) << what;
  }
  // The tuple is mode, HTTP present, SOCKS present, expected result. The gateway must offer
  // exactly the kind the mode needs: socks5 with both present is refused just as socks5 with HTTP
  // alone, while http and https both need the HTTP side.
  for (auto [mode, http, socks, expected] : std::vector<std::tuple<const char*, bool, bool, bool>>{
           {"socks5", false, true, true}, {"socks5", true, true, false}, {"socks5", true, false, false},
           {"http", true, false, true}, {"https", true, false, true}, {"https", false, true, false},
           {"none", false, false, false}})
    EXPECT_EQ(gateway_matches_route(mode, http, socks), expected) << mode << http << socks;
  // The same observation and times give another token under the restart's own label.
  auto restart = build_recovered_proxy_restart_token("p1", "a", "b", base);
  auto stop = build_recovered_proxy_stop_token("11.0.28", "p1", "a", "b", base);
  ASSERT_TRUE(restart && stop);
  EXPECT_NE(*restart, *stop);
  // The stop's confirmation is not the restart's.
  auto a = authorization_at(at("2026-12-01T08:00:00+00:00"));
  EXPECT_EQ(check_recovered_proxy_authorization(a, kRestartAuthorizationTexts, at("2026-12-01T08:00:00+00:00")).error(),
            "恢复代理重启确认内容无效");
  // The restart reads the clock itself, so the times are relative to now. Generated 121 seconds
  // ago with a 120 second window, this authorization ran out one second ago.
  a = authorization_at(now_utc() - std::chrono::seconds(121));
  a.confirmation = std::string(kRestartConfirmation);
  EXPECT_EQ(restart_recovered_proxy_profile(app_, app_.state<RuntimeState>(), "p1", a).error(),
            "恢复代理重启预检已过期或时间边界无效，请重新预览");
  // The same request inside its window gets as far as the browser lookup, which shows that the
  // authorization is judged before the runtime state. Neither refusal may leave a task behind.
  a = authorization_at(now_utc());
  a.confirmation = std::string(kRestartConfirmation);
  EXPECT_EQ(restart_recovered_proxy_profile(app_, app_.state<RuntimeState>(), "p1", a).error(), kNoRecoveredBrowser);
  EXPECT_EQ(task_count(), 0u);
}

// A batch authorization must list its targets in strictly ascending order, so one set of targets
// has one accepted form. The previews take the ids as the user selected them and have checks of
// their own.
TEST_F(StopWorkflow, BatchAuthorizationsKeepTheirOrderAndWindow) {
  const UtcTime t0 = at("2026-12-01T08:00:00+00:00");
  const std::string token(64, 'D');
  // Makes a well-formed batch in the order given, without sorting, so that a test can pass a wrong
  // order on purpose. Every item gets the same count and token because the check looks at their
  // form.
  auto batch = [&](std::vector<std::string> ids) {
    RecoveredProxyRestartBatchAuthorization a;
    a.formatVersion = 1;
    a.generatedAt = format_rfc3339(t0);
    a.expiresAt = format_rfc3339(t0 + std::chrono::seconds(120));
    for (auto& id : ids) a.items.push_back({id, 2, token});
    a.expectedBatchToken = token;
    a.confirmation = std::string(kBatchConfirmation);
    return a;
  };
  constexpr const char* kShape = "恢复代理批量重启确认内容无效";
  constexpr const char* kOrder = "恢复代理批量重启目标顺序、身份或进程证明无效";
  struct Case {
    const char* what;
    RecoveredProxyRestartBatchAuthorization a;
    UtcTime now;
    const char* message;
  };
  // Order goes character by character, so p10 comes before p2. Ids that differ only in case are
  // refused, as are ids with a dot. One target is too few and eleven too many, and both give the
  // shape message and not the order message.
  std::vector<Case> cases = {
      {"A, b", batch({"A", "b"}), t0, nullptr},
      {"p1, p10, p2", batch({"p1", "p10", "p2"}), t0, nullptr},
      {"b, A", batch({"b", "A"}), t0, kOrder},
      {"a, A", batch({"a", "A"}), t0, kOrder},
      {"one", batch({"a"}), t0, kShape},
      {"eleven", batch({"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "b0"}), t0, kShape},
      {"dot", batch({"a", "b.c"}), t0, kOrder},
      {"late", batch({"a", "b"}), t0 + std::chrono::seconds(121), "恢复代理批量重启预检已过期或时间边界无效，请重新预览"},
  };
  // These variants spoil a field inside an item or the batch as a whole. A bad item, even if it is
  // only the first or the second, gives the target message; a wrong confirmation or format gives
  // the shape message.
  auto zero = batch({"a", "b"});
  zero.items[1].processTreeCount = 0;
  cases.push_back({"count 0", zero, t0, kOrder});
  auto lower = batch({"a", "b"});
  lower.items[0].previewToken = std::string(64, 'd');
  cases.push_back({"lower-case item token", lower, t0, kOrder});
  auto restart_text = batch({"a", "b"});
  restart_text.confirmation = std::string(kRestartConfirmation);
  cases.push_back({"restart text", restart_text, t0, kShape});
  auto version = batch({"a", "b"});
  version.formatVersion = 2;
  cases.push_back({"format 2", version, t0, kShape});
  for (const auto& c : cases) {
    auto checked = check_recovered_proxy_restart_batch_authorization(c.a, c.now);
    if (c.message)
      EXPECT_EQ(checked ? "accepted" : checked.error(), c.message) << c.what;
    else
      EXPECT_TRUE(checked) << c.what << ": " << checked.error();
  }

  RuntimeState& state = app_.state<RuntimeState>();
  // Selection errors come out before any browser is looked for: too few ids, then Work-1 and
  // work-1 as duplicates, then an id with a space.
  EXPECT_EQ(preview_recovered_proxy_restart_batch_body(app_, state, {"p1"}).error(), "恢复代理批量重启需选择 2—10 个环境");
  EXPECT_EQ(preview_recovered_proxy_restart_batch_body(app_, state, {"Work-1", "work-1"}).error(), "恢复代理批量重启包含重复环境");
  EXPECT_EQ(preview_recovered_proxy_restart_batch_body(app_, state, {"p1", "p 2"}).error(), "恢复代理批量重启包含无效环境身份");
  // The unsorted p2, p1 is no input error here, unlike in an authorization; the preview goes on to
  // the browser lookup.
  EXPECT_EQ(preview_recovered_proxy_restart_batch_body(app_, state, {"p2", "p1"}).error(), kNoRecoveredBrowser);
  RecoveredProxyRestartBatchContext context{"a", "b", "retry", token, "x", std::nullopt};
  EXPECT_EQ(run_recovered_proxy_restart_batch(app_, state, {}, context).error(), "恢复代理批量重启执行上下文无效");
  // The source is put right before the token is shortened, so the first context's source no longer
  // accounts for the second refusal.
  context.source = "desktop";
  context.batchToken = "short";
  EXPECT_EQ(run_recovered_proxy_restart_batch(app_, state, {}, context).error(), "恢复代理批量重启执行上下文无效");
  EXPECT_EQ(task_count(), 0u);
}

// Follows a batch from its interruption to a resume request. A resume is tied to the original
// task's id, to a token over that task's record, and to exactly the targets that were left
// unfinished.
TEST_F(StopWorkflow, AnInterruptedBatchIsResumedOnlyForItsUnfinishedTargets) {
  // Targets are sorted here and not refused for their order. Duplicates are found without regard
  // to case, and an empty list is an error.
  EXPECT_EQ(*normalize_batch_resume_targets({"c", "B"}), (std::vector<std::string>{"B", "c"}));
  EXPECT_EQ(normalize_batch_resume_targets({"a", "A"}).error(), "恢复代理批量续跑包含无效或重复目标");
  EXPECT_EQ(normalize_batch_resume_targets({}).error(), "恢复代理批量续跑需包含 1—10 个中断目标");

  // A batch of A, c and B whose run died after A: A succeeded, c and B interrupted.
  const std::string task = open_stop_task(app_, "p1");  // a stop task is no batch
  auto batch = operation_history::start_operation_task(app_, std::string(kBatchAction), "desktop", {"A", "c", "B"});
  ASSERT_TRUE(batch) << batch.error();
  // Progress must be recorded before the task is closed, because closing uses it to tell the
  // finished target from the interrupted ones.
  ASSERT_TRUE(operation_history::record_recovered_proxy_batch_progress(app_, *batch, "A"));
  auto closed = operation_history::close_operation_task(ws_, *batch, true, {kBatchAction}, "batch", std::nullopt);
  ASSERT_TRUE(closed) << closed.error();
  // The unfinished ids come back in the task's own order, c then B. The authorization further down
  // needs them sorted as B, c, so the two lists must not be compared position by position without
  // normalizing.
  EXPECT_EQ(interrupted_batch_target_ids(closed->items), (std::vector<std::string>{"c", "B"}));

  RuntimeState& state = app_.state<RuntimeState>();
  // The refusals follow the order of the lookup: a malformed id, a well-formed id without a task,
  // a task that is no interrupted batch, and finally the genuine batch, whose targets c and B are
  // not in a state that allows a resume.
  EXPECT_EQ(preview_interrupted_recovered_proxy_restart_batch_body(app_, state, "task-1").error(), "恢复代理批量续跑任务身份无效");
  EXPECT_EQ(preview_interrupted_recovered_proxy_restart_batch_body(app_, state, "50000000-0000-4000-8000-000000000001").error(),
            "恢复代理批量续跑原任务不存在");
  EXPECT_EQ(preview_interrupted_recovered_proxy_restart_batch_body(app_, state, task).error(),
            "恢复代理批量续跑原任务状态不满足人工续跑要求");
  EXPECT_EQ(preview_interrupted_recovered_proxy_restart_batch_body(app_, state, *batch).error(),
            "中断目标当前状态不再满足安全续跑要求，请刷新环境列表后人工复核");

  // This authorization uses format 2, where the stop and the batch use 1; format 1 is among the
  // refused cases.
  const UtcTime t0 = at("2026-12-01T08:00:00+00:00");
  RecoveredProxyRestartBatchResumeAuthorization a;
  a.formatVersion = 2;
  a.originalTaskId = *batch;
  a.expectedOriginalTaskToken = std::string(64, 'E');
  a.generatedAt = format_rfc3339(t0);
  a.expiresAt = format_rfc3339(t0 + std::chrono::seconds(120));
  // The items stand in sorted order. Swapping them is enough to have the otherwise valid
  // authorization refused.
  a.items = {{"B", 2, std::string(64, 'F')}, {"c", 2, std::string(64, 'F')}};
  a.expectedResumeToken = std::string(64, 'E');
  a.confirmation = std::string(kResumeConfirmation);
  EXPECT_TRUE(check_restart_batch_resume_authorization(a, t0));
  // Each variant starts again from the accepted copy. Bad order and a zero count inside the items
  // give the target message, while a wrong format or an empty item list gives the general one.
  auto spoiled = a;
  std::swap(spoiled.items[0], spoiled.items[1]);
  EXPECT_EQ(check_restart_batch_resume_authorization(spoiled, t0).error(), "恢复代理批量续跑目标确认内容无效");
  spoiled = a;
  spoiled.items[1].processTreeCount = 0;
  EXPECT_EQ(check_restart_batch_resume_authorization(spoiled, t0).error(), "恢复代理批量续跑目标确认内容无效");
  spoiled = a;
  spoiled.formatVersion = 1;
  EXPECT_EQ(check_restart_batch_resume_authorization(spoiled, t0).error(), "恢复代理批量续跑确认内容无效");
  spoiled = a;
  spoiled.items.clear();
  EXPECT_EQ(check_restart_batch_resume_authorization(spoiled, t0).error(), "恢复代理批量续跑确认内容无效");
  // Another set of targets than the task's, and a changed task token, are refused before anything runs.
  a.generatedAt = format_rfc3339(now_utc());
  a.expiresAt = format_rfc3339(now_utc() + std::chrono::seconds(120));
  // The commit compares this token with one for the task as it is stored now, so it has to be
  // built from the closed record and not from a made-up value.
  a.expectedOriginalTaskToken = *build_interrupted_batch_task_token(*closed);
  auto other = a;
  // B alone is well formed but leaves out c. A resume of only part of the unfinished targets is
  // refused.
  other.items = {{"B", 2, std::string(64, 'F')}};
  EXPECT_EQ(commit_interrupted_recovered_proxy_restart_batch_body(app_, state, other).error(),
            "恢复代理批量续跑目标与原中断任务不一致");
  other = a;
  other.expectedOriginalTaskToken = std::string(64, 'E');
  EXPECT_EQ(commit_interrupted_recovered_proxy_restart_batch_body(app_, state, other).error(),
            "恢复代理批量续跑原任务在确认前发生变化，请重新预览");
  // With task token and targets both right, the commit still looks at the targets' present state
  // and refuses as the preview did.
  EXPECT_EQ(commit_interrupted_recovered_proxy_restart_batch_body(app_, state, a).error(),
            "中断目标当前状态不再满足安全续跑要求，请刷新环境列表后人工复核");
  // The two tasks are the stop and the batch opened above; no preview or refused commit added
  // another.
  EXPECT_EQ(task_count(), 2u);
}

// Reading accepts exactly the expected fields with fitting types. Whether the values make sense is
// left to the authorization check.
TEST_F(StopWorkflow, TheAuthorizationIsReadStrictly) {
  const Json good = {{"formatVersion", 1},
                     {"generatedAt", "2026-12-01T08:00:00+00:00"},
                     {"expiresAt", "2026-12-01T08:02:00+00:00"},
                     {"expectedProcessTreeCount", 2},
                     {"expectedPreviewToken", std::string(64, 'B')},
                     {"confirmation", kStopConfirmation}};
  auto read = read_recovered_proxy_stop_authorization(good);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->expectedProcessTreeCount, 2u);
  // The same six values are also accepted as a plain array, where position takes the place of the
  // key.
  Json array = Json::array();
  for (const auto& [k, v] : good.items()) array.push_back(v);
  EXPECT_TRUE(read_recovered_proxy_stop_authorization(array));
  std::vector<std::pair<const char*, Json>> refused;
  Json extra = good;
  extra["appVersion"] = "11.0.28";
  refused.emplace_back("extra key", extra);
  Json renamed = good;
  renamed.erase("expectedPreviewToken");
  // Key names are matched with case, so the renamed key counts neither as the required one nor as
  // one to be ignored.
  renamed["ExpectedPreviewToken"] = std::string(64, 'B');
  refused.emplace_back("case-changed key", renamed);
  Json wide = good;
  // 256 is the first number that no longer fits in one byte. It has to be refused while reading,
  // since a silent narrowing would turn it into 0.
  wide["formatVersion"] = 256;
  refused.emplace_back("format 256", wide);
  Json negative = good;
  // A negative count must fail and not turn into a large unsigned number.
  negative["expectedProcessTreeCount"] = -1;
  refused.emplace_back("negative count", negative);
  Json nulled = good;
  nulled["confirmation"] = nullptr;
  refused.emplace_back("null", nulled);
  Json five = array;
  // Dropping the last element leaves one value missing; the array form has no defaults for absent
  // positions.
  five.erase(five.size() - 1);
  refused.emplace_back("five elements", five);
  for (const auto& [what, value] : refused) EXPECT_FALSE(read_recovered_proxy_stop_authorization(value)) << what;
}

// Goes through the refusals that come before any action and checks at the end that neither a task
// nor an evidence file was left.
TEST_F(StopWorkflow, RefusalsBeforeTheBodyActsWriteNothing) {
  RuntimeState& state = app_.state<RuntimeState>();
  EXPECT_EQ(preview_recovered_proxy_stop_body(app_, state, "p1").error(), kNoRecoveredBrowser);
  EXPECT_EQ(preview_recovered_proxy_stop_body(app_, state, "p 1").error(), "环境 ID 无效");
  const UtcTime now = now_utc();
  EXPECT_EQ(commit_recovered_proxy_stop_body(app_, state, "p1", authorization_at(now)).error(), kNoRecoveredBrowser);
  auto lower = authorization_at(now);
  lower.confirmation = "bwcu_ghgjnigyy_fecmsyc_xup_lutaw_bhfdlvo";
  EXPECT_EQ(commit_recovered_proxy_stop_body(app_, state, "p1", lower).error(), kStopAuthorizationInvalid);
  // 121 seconds old with a window of 120: the authorization is well formed but has run out, so the
  // window message is expected and not the one for invalid content.
  EXPECT_EQ(commit_recovered_proxy_stop_body(app_, state, "p1", authorization_at(now - std::chrono::seconds(121))).error(),
            kStopWindowInvalid);
  EXPECT_EQ(task_count(), 0u);
  EXPECT_TRUE(evidence_names().empty());
}

// Forks a process that runs `body` and then waits until the returned descriptor is closed or it is killed.
struct Holder {
  // The child's process id; finish() must be called to reap it.
  pid_t pid = -1;
  // Write end of the release pipe. Nothing is ever written to it: closing it gives the waiting
  // child an end of file.
  int release_fd = -1;
  // True only if the child's body ran to its end and returned true.
  bool ready = false;
};
// Two pipes order the processes: the child reports on one when its body is done, and waits on the
// other. The parent returns only after the report, so whatever the body acquired is already held
// when the caller goes on.
Holder hold_in_child(const std::function<bool()>& body) {
  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) return {};
  pid_t pid = ::fork();
  // The child closes its own copy of the release pipe's write end. If it stayed open, the child's
  // read would never see the end of file and the child would wait forever.
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // The body's result crosses the process boundary as a single byte, since the child's variables
    // are not visible to the parent.
    const char answer = body() ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    // Blocks until the parent closes its end. The child then leaves through _exit, which skips
    // destructors and exit handlers, so it never runs the fixture's teardown or the rest of the
    // test program.
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  // Starts as 'n', so a child that dies before answering counts as not ready. The parent has
  // closed its copy of the write end, which is why the read ends in that case and does not hang.
  char answer = 'n';
  (void)!::read(ready[0], &answer, 1);
  ::close(ready[0]);
  return {pid, release[1], answer == 'y'};
}
// Ends the child and waits for it, so on return the process is gone and the kernel has released
// what it held open.
int finish(Holder& h, bool kill_it) {
  // The kill comes before the close; in the other order the child could wake up and exit normally
  // first.
  if (kill_it) ::kill(h.pid, SIGKILL);
  ::close(h.release_fd);
  int status = 0;
  ::waitpid(h.pid, &status, 0);
  return status;
}

// The writer lock works across processes, so the holder has to be a real second process.
TEST_F(StopWorkflow, ACommitFailsWhileAnotherProcessHoldsTheWriterLock) {
  Holder holder = hold_in_child([&] {
    static auto writer = acquire_recovered_proxy_stop_evidence_writer(ws_);  // kept until the process ends
    return static_cast<bool>(writer);
  });
  ASSERT_TRUE(holder.ready);
  RuntimeState& state = app_.state<RuntimeState>();
  // Without the lock this same request ends in kNoRecoveredBrowser. Getting kWriterActive shows
  // that the lock is taken before the browser is looked up.
  EXPECT_EQ(commit_recovered_proxy_stop_body(app_, state, "p1", authorization_at(now_utc())).error(), kWriterActive);
  // The start-up pass needs the same lock and fails as a whole, without settling part of the
  // evidence.
  EXPECT_EQ(recover_stop_evidence_at_startup(app_, state).error(), kWriterActive);
  finish(holder, false);
  EXPECT_EQ(task_count(), 0u);
  EXPECT_TRUE(evidence_names().empty());
}

// Puts one evidence set of each kind side by side, runs the start-up pass twice and checks that it
// settles only what can be proven and that a second run changes nothing more.
TEST_F(StopWorkflow, TheStartUpSettlementClassifiesEachSet) {
  const UtcTime now = now_utc();
  const std::string a = open_stop_task(app_, "p1");  // interrupted, browser and lease gone: settled
  const std::string b = "10000000-0000-4000-8000-000000000002";  // format 2: completed
  const std::string c = "10000000-0000-4000-8000-000000000003";  // format 1 without review: completed
  const std::string d = "10000000-0000-4000-8000-000000000004";  // format 2 with a review: invalid
  const std::string e = "10000000-0000-4000-8000-000000000005";  // browser still alive: manual
  const std::string f = "10000000-0000-4000-8000-000000000006";  // receipt without intent: invalid
  const std::string g = "10000000-0000-4000-8000-000000000007";  // named after another task: invalid

  const auto ia = evidence_intent(a, "p1", now);
  put_evidence(ws_, a, "intent", ia);
  const auto ib = evidence_intent(b, "p2", now);
  // put_evidence returns the digest of what it wrote. The receipt is built from it, which ties the
  // receipt to this very intent; a review is tied to both the intent and the receipt in the same
  // way.
  const std::string sb = put_evidence(ws_, b, "intent", ib);
  put_evidence(ws_, b, "receipt", build_recovered_proxy_stop_receipt(ib, sb, now));
  const auto ic = evidence_intent(c, "p3", now);
  const std::string sc = put_evidence(ws_, c, "intent", ic);
  put_evidence(ws_, c, "receipt", testing::legacy_receipt(ic, sc, now));
  const auto id = evidence_intent(d, "p4", now);
  const std::string sd = put_evidence(ws_, d, "intent", id);
  const std::string rd = put_evidence(ws_, d, "receipt", build_recovered_proxy_stop_receipt(id, sd, now));
  put_evidence(ws_, d, "review", testing::legacy_review(id, sd, rd, now));
  // The test's own process plays the browser, so the pass is sure to find it alive.
  auto me = browser::read_process_identity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(me) << me.error();
  put_evidence(ws_, e, "intent", evidence_intent(e, "p2", now, evidence_observation_of({*me})));
  const auto i_f = evidence_intent(f, "p3", now);
  // No intent file exists for this task, so the digest can be any well-formed value.
  put_evidence(ws_, f, "receipt", build_recovered_proxy_stop_receipt(i_f, std::string(64, 'C'), now));
  // The file is named after the task ending in 7 while its content names the one ending in 8.
  put_evidence(ws_, g, "intent", evidence_intent("10000000-0000-4000-8000-000000000008", "p4", now));
  // Unrelated entries: another name, a folder, an upper-case and a hyphen-less task id.
  const fs::path dir = ws_ / kEvidenceDirName;
  // None of these names has the expected form, and each one counts as an invalid entry. The folder
  // and the two odd ids show that neither the kind of entry nor a nearly right name is passed over
  // silently.
  testing::write_file(dir / "notes.txt", "x");
  fs::create_directory(dir / "sub");
  testing::write_file(dir / "10000000-0000-4000-8000-00000000000A.intent.json", "{}");
  testing::write_file(dir / "10000000000040008000000000000009.intent.json", "{}");

  RuntimeState& state = app_.state<RuntimeState>();
  auto first = recover_stop_evidence_at_startup(app_, state);
  ASSERT_TRUE(first) << first.error();
  // In order: completed, settled, lease cleanups recovered, cleanups pending, manual, invalid.
  // Completed are b and c, settled is a, manual is e. The seven invalid ones are d, f and g plus
  // the four unrelated entries.
  EXPECT_EQ(*first, (RecoveredProxyStopStartupOutcome{2, 1, 0, 0, 1, 7}));
  EXPECT_TRUE(fs::exists(dir / (a + ".receipt.json")));
  // The living browser keeps its set open: no receipt may be written for it.
  EXPECT_FALSE(fs::exists(dir / (e + ".receipt.json")));
  auto task = operation_history::check_recovered_proxy_stop_task_identity(ws_, a, "p1");
  EXPECT_TRUE(task) << task.error();
  auto line = stop_evidence_startup_audit_line(*first);
  ASSERT_TRUE(line);
  // One manual and seven invalid entries make the line a failure, although a set was settled in
  // the same pass.
  EXPECT_FALSE(line->success);
  EXPECT_EQ(line->message,
            "恢复代理停止证据：已完成 2；强证明结算 1；自动化租约清理恢复 0；自动化租约清理待重试 0；仍需人工处理 1；无效现场 7");

  // The next start counts the settled set as complete and settles nothing.
  auto second = recover_stop_evidence_at_startup(app_, state);
  // a moves from settled to completed, giving 2 + 1 = 3, while the manual and invalid counts stay
  // as they were.
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (RecoveredProxyStopStartupOutcome{3, 0, 0, 0, 1, 7}));
}

// Checks when the audit line appears and whether it reports success, then the number of folder
// entries a scan will take.
TEST_F(StopWorkflow, TheAuditLineAndTheBounds) {
  auto line = stop_evidence_startup_audit_line({3, 1, 0, 0, 0, 0});
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->success);
  EXPECT_EQ(line->message,
            "恢复代理停止证据：已完成 3；强证明结算 1；自动化租约清理恢复 0；自动化租约清理待重试 0；仍需人工处理 0；无效现场 0");
  // With every count at zero there is nothing to report and no line at all. A single pending
  // cleanup is enough for a line that reports failure.
  EXPECT_FALSE(stop_evidence_startup_audit_line({}));
  EXPECT_FALSE(stop_evidence_startup_audit_line({0, 0, 0, 1, 0, 0})->success);

  RuntimeState& state = app_.state<RuntimeState>();
  auto empty = recover_stop_evidence_at_startup(app_, state);  // creates the missing folder
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, RecoveredProxyStopStartupOutcome{});
  EXPECT_TRUE(fs::is_directory(ws_ / kEvidenceDirName));
  // 4096 entries are the most a scan takes. Their names fit no evidence file, so all of them count
  // as invalid, yet the scan itself succeeds.
  for (int i = 0; i < 4096; ++i) testing::write_file(ws_ / kEvidenceDirName / ("n" + std::to_string(i)), "");
  auto full = recover_stop_evidence_at_startup(app_, state);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->invalidEvidence, 4096u);
  // Entry 4097 turns the result from a count into an error.
  testing::write_file(ws_ / kEvidenceDirName / "one-more", "");
  EXPECT_EQ(recover_stop_evidence_at_startup(app_, state).error(), kScanLimitExceeded);
}

// Compares the dumped text, which pins the key names and their order along with the values, and
// would show any added field such as a task or profile id.
TEST_F(StopWorkflow, TheSummariesCarryCountsOnly) {
  const UtcTime now = now_utc();
  const std::string t = "40000000-0000-4000-8000-000000000001";
  const auto intent = evidence_intent(t, "p1", now);
  // The inner call writes the intent first, since the receipt needs its digest.
  put_evidence(ws_, t, "receipt", build_recovered_proxy_stop_receipt(intent, put_evidence(ws_, t, "intent", intent), now));
  testing::write_file(ws_ / kEvidenceDirName / "stray", "");
  auto scan = summarize_recovered_proxy_stop_evidence(ws_);
  ASSERT_TRUE(scan) << scan.error();
  const Json counts = recovered_proxy_stop_evidence_counts_json(*scan);
  // Intent, receipt and stray file make 3 entries, leaving 4096 - 3 = 4093 slots. The stray counts
  // as a set of its own, hence 2 sets with 1 completed and 1 invalid, the latter without a profile
  // to assign it to.
  EXPECT_EQ(counts.dump(),
            R"({"entryCount":3,"evidenceSetCount":2,"completed":1,"strongCompleted":1,"legacyReviewRequired":0,)"
            R"("legacyReviewProfileCount":0,"legacyReviewCompleted":0,"incomplete":0,"invalid":1,"scopedInvalid":0,)"
            R"("scopedInvalidProfileCount":0,"unscopedInvalid":1,"freshCompleted":1,"reviewDueCompleted":0,)"
            R"("futureClockAnomalies":0,"remainingFileSlots":4093})");

  const UtcTime t0 = at("2026-12-01T08:00:00+00:00");
  // 4095 + 1 gives 4096 attempts, the largest total allowed. The one pending cleanup sets the
  // status to action-required.
  auto cleanup = count_automation_lease_cleanups(4095, 1, t0);
  ASSERT_TRUE(cleanup) << cleanup.error();
  EXPECT_EQ(to_json(*cleanup).dump(),
            R"({"formatVersion":1,"appVersion":"11.0.28","generatedAt":"2026-12-01T08:00:00+00:00",)"
            R"("status":"action-required","operatorAction":"unblock-lease-writer-and-restart-desktop","attempted":4096,)"
            R"("recovered":4095,"pending":1,"observationStable":true,"readOnly":true,"privateInputsOmitted":true})");
  EXPECT_EQ(to_json(*count_automation_lease_cleanups(0, 0, t0))["operatorAction"], "none");
  // 4097 is over the limit. UINT64_MAX + 1 would wrap to 0 and look like a small total, so the
  // overflow is caught separately and has its own message.
  EXPECT_EQ(count_automation_lease_cleanups(4096, 1, t0).error(), "恢复代理停止自动化租约清理计数超出上限");
  EXPECT_EQ(count_automation_lease_cleanups(UINT64_MAX, 1, t0).error(), "恢复代理停止自动化租约清理计数溢出");
}

// Start times of processes can be compared with a review only if they belong to the running boot.
// For another boot the answer is false, even where the ticks alone would say later.
TEST_F(StopWorkflow, ALeaseCountsAsLaterThanAReviewOnlyWithinThisBoot) {
  auto me = browser::read_process_identity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(me) << me.error();
  EXPECT_FALSE(lease_started_after(me->creationTime, now_utc()));
  EXPECT_TRUE(lease_started_after(me->creationTime, at("2000-01-01T00:00:00Z")));
  // Keeps the start ticks and flips every other bit, so only the part that tells boots apart
  // differs from the real value.
  const std::uint64_t other_boot = (me->creationTime & kStartTickMask) | (~me->creationTime & ~kStartTickMask);
  EXPECT_FALSE(lease_started_after(other_boot, at("2000-01-01T00:00:00Z")));
  // With those other bits cleared altogether, the value does not match this boot either.
  EXPECT_FALSE(lease_started_after(me->creationTime & kStartTickMask, at("2000-01-01T00:00:00Z")));
}

// A stop killed after its intent and before its receipt: while it lives it holds the writer, once it is gone
// the next start finds its tree and lease gone, settles its task and writes the receipt.
TEST_F(StopWorkflow, AKilledStopIsSettledByTheNextStart) {
  std::string task;
  // Carries the task id out of the child, which creates it in its own memory after the fork.
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  Holder stopper = hold_in_child([&] {
    command::AppContext app;
    auto id = operation_history::start_operation_task(app, "stop", "desktop", {"p1"});
    auto writer = acquire_recovered_proxy_stop_evidence_writer(ws_);
    auto me = browser::read_process_identity(static_cast<std::uint32_t>(::getpid()));
    if (!id || !writer || !me) return false;
    (void)!::write(ids[1], id->data(), id->size());
    // The child names itself as the observed browser, so the kill removes the lock holder and the
    // observed process in one step.
    auto intent = evidence_intent(*id, "p1", now_utc(), evidence_observation_of({*me}));
    auto path = recovered_proxy_stop_evidence_path(ws_, *id, "intent");
    if (!ensure_recovered_proxy_stop_evidence_dir(ws_) || !path) return false;
    static auto held = std::move(*writer);  // kept until the process dies
    return static_cast<bool>(write_recovered_proxy_stop_evidence(*path, intent));
  });
  // The child writes the id before it reports ready, so once this holds the read below finds the
  // id waiting in the pipe.
  ASSERT_TRUE(stopper.ready);
  // 36 is the length of a hyphenated id: 32 hex digits and 4 hyphens.
  task.resize(36);
  ASSERT_EQ(::read(ids[0], task.data(), task.size()), 36);
  RuntimeState& state = app_.state<RuntimeState>();
  EXPECT_EQ(recover_stop_evidence_at_startup(app_, state).error(), kWriterActive);
  // A kill runs no destructor; the lock becomes free only because the process is gone. finish()
  // also reaps the child before the next pass looks for it.
  finish(stopper, true);
  auto settled = recover_stop_evidence_at_startup(app_, state);
  ASSERT_TRUE(settled) << settled.error();
  // Nothing was complete beforehand and one set was settled, so the outcome holds a single 1.
  EXPECT_EQ(*settled, (RecoveredProxyStopStartupOutcome{0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(evidence_names(), (std::vector<std::string>{task + ".intent.json", task + ".receipt.json"}));
  auto persisted = operation_history::check_recovered_proxy_stop_task_identity(ws_, task, "p1");
  EXPECT_TRUE(persisted) << persisted.error();
}

// Takes old-format sets from preview to commit. The review only adds files next to the intents and
// receipts and can be committed once.
TEST_F(StopWorkflow, TheLegacyReviewAddsOneReviewPerOldSetAndNothingElse) {
  const UtcTime now = now_utc();
  const std::vector<std::string> tasks = {"20000000-0000-4000-8000-000000000002", "20000000-0000-4000-8000-000000000001"};
  for (const auto& t : tasks) {
    const auto intent = evidence_intent(t, "p1", now);
    const std::string sha = put_evidence(ws_, t, "intent", intent);
    put_evidence(ws_, t, "receipt", testing::legacy_receipt(intent, sha, now));
  }
  RuntimeState& state = app_.state<RuntimeState>();
  EXPECT_EQ(preview_recovered_proxy_stop_legacy_review_body(app_, state, "p2").error(), kNoLegacyEvidence);
  EXPECT_EQ(preview_recovered_proxy_stop_legacy_review_body(app_, state, "p.1").error(), "环境 ID 无效");
  auto preview = preview_recovered_proxy_stop_legacy_review_body(app_, state, "p1");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["legacyEvidenceSetCount"], 2);
  RecoveredProxyStopAuthorization a;
  a.formatVersion = 1;
  // Times and token come from the preview, since the commit compares them with the evidence it
  // finds.
  a.generatedAt = (*preview)["generatedAt"];
  a.expiresAt = (*preview)["expiresAt"];
  // For this review the field holds the number of evidence sets, here 2, and not a number of
  // processes.
  a.expectedProcessTreeCount = 2;
  a.expectedPreviewToken = (*preview)["reviewToken"];
  a.confirmation = std::string(kLegacyReviewConfirmation);
  auto wrong = a;
  // 1 is a permitted count but does not match the 2 sets found, so the evidence is reported as
  // changed. 257 already fails the check of the authorization's content.
  wrong.expectedProcessTreeCount = 1;
  EXPECT_EQ(commit_recovered_proxy_stop_legacy_review_body(app_, state, "p1", wrong).error(),
            "恢复代理停止旧证据集合在确认前发生变化，请重新预览");
  wrong = a;
  wrong.expectedProcessTreeCount = 257;
  EXPECT_EQ(commit_recovered_proxy_stop_legacy_review_body(app_, state, "p1", wrong).error(),
            "恢复代理停止旧证据复核确认内容无效");
  // Two intents and two receipts: the refused commits wrote nothing. The accepted one adds two
  // reviews, making six.
  EXPECT_EQ(evidence_names().size(), 4u);

  auto committed = commit_recovered_proxy_stop_legacy_review_body(app_, state, "p1", a);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ((*committed)["reviewedEvidenceSetCount"], 2);
  EXPECT_EQ(evidence_names().size(), 6u);
  for (const auto& t : tasks) EXPECT_TRUE(fs::exists(ws_ / kEvidenceDirName / (t + ".review.json"))) << t;
  auto scan = scan_recovered_proxy_stop_evidence_now(ws_);
  ASSERT_TRUE(scan) << scan.error();
  // Once its old sets are reviewed, the profile no longer has stop evidence that blocks a launch.
  EXPECT_FALSE(recovered_proxy_stop_launch_blocker(*scan, "p1"));
  // The authorization is still within its window, but nothing is left to review, so a repeated
  // commit cannot write a second set of reviews.
  EXPECT_EQ(commit_recovered_proxy_stop_legacy_review_body(app_, state, "p1", a).error(), kNoLegacyEvidence);
  // The start-up counts both reviewed sets as complete.
  auto settled = recover_stop_evidence_at_startup(app_, state);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(*settled, (RecoveredProxyStopStartupOutcome{2, 0, 0, 0, 0, 0}));

  // One stray entry refuses every review.
  const std::string t3 = "20000000-0000-4000-8000-000000000003";
  const auto other = evidence_intent(t3, "p2", now);
  put_evidence(ws_, t3, "receipt", testing::legacy_receipt(other, put_evidence(ws_, t3, "intent", other), now));
  // The preview has to succeed before the stray file is added, so that the refusal after it can
  // only come from that file.
  EXPECT_TRUE(preview_recovered_proxy_stop_legacy_review_body(app_, state, "p2"));
  testing::write_file(ws_ / kEvidenceDirName / "stray", "");
  EXPECT_EQ(preview_recovered_proxy_stop_legacy_review_body(app_, state, "p2").error(), kLegacyReviewDamaged);
}

// The test's own living process is recorded as the browser. A review would close a set whose
// process still exists, so even the preview is refused.
TEST_F(StopWorkflow, AnOldSetWhoseBrowserStillRunsIsNotReviewed) {
  auto me = browser::read_process_identity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(me) << me.error();
  const std::string t = "30000000-0000-4000-8000-000000000001";
  const auto intent = evidence_intent(t, "p1", now_utc(), evidence_observation_of({*me}));
  put_evidence(ws_, t, "receipt", testing::legacy_receipt(intent, put_evidence(ws_, t, "intent", intent), now_utc()));
  EXPECT_EQ(preview_recovered_proxy_stop_legacy_review_body(app_, app_.state<RuntimeState>(), "p1").error(),
            "旧格式停止证据对应的历史进程或租约仍存在，已拒绝人工结算");
}

}  // namespace
}  // namespace dovevid::profiles::recovered_proxy
