/*
 * Checks the exit guard in two settings. One fixture replaces the summary and the clock, so that a
 * case can move the work, the state digest or the time between a preview and its confirmation; the
 * other lets the summary read the real operation history and runtime state. Most cases follow one
 * path: ask for the readiness, turn the reply into an authorization, confirm it, then look at the
 * error text and at whether an exit was requested. Both calls must share one app object, because
 * the pending authorizations live in its state.
 */
#include "shutdown_guard/shutdown_guard.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "command/command.hpp"
#include "operation_history/tasks.hpp"
#include "profiles/runtime_state.hpp"
#include "storage/data_root.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::shutdown_guard;

namespace {

// Work that is still running, as a source would report it; `digest` stands for the sources' state.
struct FakeWork {
  // Equals the first label's 2 plus one for the second. Cases below rely on the number: the
  // receipt must repeat 3, and a confirmation that expects 2 is refused.
  std::uint64_t active_tasks = 3;
  std::vector<std::string> labels{"环境操作（2）", "代理批量检测"};
  // As long as a real digest, 64 upper-case hex digits. Swapping it for 64 times B is how a case
  // makes the state move.
  std::string digest = std::string(64, 'A');
};

// Fixture with a scripted summary and clock. A case must pass environment_ to the guard's
// functions; a call without it falls back to the real summary and clock.
class ShutdownGuardTest : public dovevid::testing::IsolatedTest {
 protected:
  ShutdownGuardTest() {
    // Reads work_ at the time of the call, so a change made after the preview is seen by the
    // confirmation. The flag for update and maintenance is ignored, and the running profiles stay
    // 0.
    environment_.summarize = [this](command::AppContext&, bool) -> Result<ExitReadinessSummary> {
      ExitReadinessSummary summary;
      summary.active_tasks = work_.active_tasks;
      summary.active_task_labels = work_.labels;
      // Setting active_tasks to 0 is enough to make the summary safe; the labels and the digest
      // keep their values.
      summary.safe = work_.active_tasks == 0;
      summary.state_digest = work_.digest;
      return summary;
    };
    // Time stands still unless a case adds to now_, so an expiry does not depend on how fast the
    // run is.
    environment_.steady_now = [this] { return now_; };
  }

  // Asks for the readiness and leaves its authorization in app_ for a later confirmation. A
  // refusal fails the case without ending it and yields a null value.
  Json preview(const std::string& request_id) {
    auto reply = get_shutdown_readiness(app_, request_id, environment_);
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply ? *reply : Json();
  }

  // Builds the answer of a page that confirms exactly what it was shown: the counts and labels
  // come back under their "expected" names. The readiness is not altered, so the right
  // authorization can be built again after a changed copy was refused.
  static Json authorization_for(const Json& readiness) {
    Json a = Json::object();
    a["requestId"] = readiness["requestId"];
    a["previewToken"] = readiness["previewToken"];
    a["expectedActiveTasks"] = readiness["activeTasks"];
    a["expectedRunningProfiles"] = readiness["runningProfiles"];
    a["expectedActiveTaskLabels"] = readiness["activeTaskLabels"];
    a["confirmation"] = "CONFIRM_UNSAFE_SHUTDOWN";
    return a;
  }

  // Gives a success a text of its own, so one comparison covers both outcomes. A success is not
  // free of effects: it uses up the authorization and requests the exit.
  std::string confirm_error(const Json& authorization) {
    auto receipt = confirm_unsafe_shutdown(app_, authorization, environment_);
    return receipt ? std::string("<confirmed>") : receipt.error();
  }

 public:
  // Public because the cases of ConfirmationRefusals reach work_ and now_ through a
  // ShutdownGuardTest reference, which protected access does not allow from a derived test class.
  command::AppContext app_;
  GuardEnvironment environment_;
  FakeWork work_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(ShutdownGuardTest, NothingRunningIsSafeAndExitsAtOnce) {
  // No environment is passed, so the real summary has to find nothing running.
  auto readiness = get_shutdown_readiness(app_, new_uuid_v4());
  ASSERT_TRUE(readiness) << readiness.error();
  EXPECT_EQ((*readiness)["safe"], true);
  EXPECT_EQ((*readiness)["activeTasks"], 0);
  EXPECT_EQ((*readiness)["runningProfiles"], 0);
  // A safe exit needs no confirmation, hence neither a token nor an expiry, and no stored entry
  // further down.
  EXPECT_TRUE((*readiness)["previewToken"].is_null());
  EXPECT_TRUE((*readiness)["expiresAt"].is_null());
  EXPECT_EQ((*readiness)["activeTaskLabels"], Json::array());
  std::vector<std::string> keys;
  for (auto& [key, value] : readiness->items()) keys.push_back(key);
  // The comparison covers the order as well as the names: the reply has to keep its keys in the
  // order they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion", "appVersion", "generatedAt", "requestId", "previewToken",
                                            "expiresAt", "safe", "activeTasks", "runningProfiles",
                                            "activeTaskLabels", "runtimeStateVerified"}));
  EXPECT_TRUE(app_.state<ShutdownAuthorizationState>().entries.lock("x").value()->empty());

  // Starts at -1 because 0 is the expected exit code and could not be told from a requester that
  // was not called.
  int exited = -1;
  install_exit_requester(app_, [&](int code) { exited = code; });
  ASSERT_TRUE(exit_application_if_safe(app_));
  EXPECT_EQ(exited, 0);
}

TEST_F(ShutdownGuardTest, RunningWorkRefusesTheSafeExitAndTheTrayTellsThePages) {
  std::vector<std::string> events;
  // Records whether a payload came along, since the tray event has to arrive with a null one.
  app_.set_emitter([&](std::string_view name, const Json& payload) {
    events.push_back(std::string(name) + (payload.is_null() ? ":null" : ":value"));
  });
  EXPECT_EQ(exit_application_if_safe(app_, environment_).error(),
            "后台任务或浏览环境状态已变化，请返回应用处理后重新退出");
  int shown = 0;
  handle_tray_exit(app_, [&] { ++shown; }, environment_);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(events, (std::vector<std::string>{"tray-exit-requested:null"}));
  // Neither the refused exit nor the tray request may leave an exit code behind.
  EXPECT_EQ(requested_exit_code(app_), std::nullopt);

  // Once the work has ended the same tray item ends the run.
  work_.active_tasks = 0;
  // No requester is installed here, so the exit only records itself; the window is not shown again
  // and the code reads 0.
  handle_tray_exit(app_, [&] { ++shown; }, environment_);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(requested_exit_code(app_), 0);
}

TEST_F(ShutdownGuardTest, RequestIdMustBeCanonicalVersionFour) {
  std::string good = new_uuid_v4();
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = good;
  std::erase(bare, '-');
  std::string version_one = good;
  // Eight digits, a hyphen, four digits and another hyphen take the indexes 0 to 13, so index 14
  // is the version digit.
  version_one[14] = '1';
  for (const std::string& id : {upper, bare, version_one, std::string(), good + " "})
    EXPECT_EQ(get_shutdown_readiness(app_, id, environment_).error(), "退出安全检查请求身份无效") << id;
}

TEST_F(ShutdownGuardTest, TypedConfirmationWithTheTokenExitsOnce) {
  int exited = -1;
  install_exit_requester(app_, [&](int code) { exited = code; });
  Json readiness = preview(new_uuid_v4());
  EXPECT_EQ(readiness["safe"], false);
  std::string token = readiness["previewToken"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The page gets the expiry as text, while the stored authorization keeps a steady-clock time.
  EXPECT_TRUE(readiness["expiresAt"].is_string());

  auto receipt = confirm_unsafe_shutdown(app_, authorization_for(readiness), environment_);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ((*receipt)["authorizationConsumed"], true);
  EXPECT_EQ((*receipt)["shutdownRequested"], true);
  EXPECT_EQ((*receipt)["activeTasks"], 3);
  // A confirmed unsafe exit ends with code 0, the same as a safe one.
  EXPECT_EQ(exited, 0);
  // The same authorization again: it was used up.
  EXPECT_EQ(confirm_error(authorization_for(readiness)), "退出授权已过期、已使用或不存在，请重新关闭窗口");
}

TEST_F(ShutdownGuardTest, ConfirmationRefusals) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;  // on the authorization
    // Runs between the preview and the confirmation and changes the run's state or clock, not what
    // is sent.
    std::function<void(ShutdownGuardTest&)> meanwhile;
    const char* message;
  };
  // The first two cases break the form of the authorization and share one message. The others are
  // well formed: 64 times F could be a token but is not the one issued, and 91 seconds is one more
  // than the lifetime of 90.
  const Case cases[] = {
      {"confirmation text", [](Json& a) { a["confirmation"] = "confirm_unsafe_shutdown"; }, nullptr,
       "退出确认授权无效，请重新关闭窗口"},
      {"lower-case token",
       [](Json& a) {
         std::string t = a["previewToken"];
         for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         a["previewToken"] = t;
       },
       nullptr, "退出确认授权无效，请重新关闭窗口"},
      {"other token", [](Json& a) { a["previewToken"] = std::string(64, 'F'); }, nullptr,
       "退出授权令牌不匹配，请重新关闭窗口"},
      {"counts shown", [](Json& a) { a["expectedActiveTasks"] = 2; }, nullptr,
       "退出确认与已显示的风险状态不一致，请重新关闭窗口"},
      {"labels shown", [](Json& a) { a["expectedActiveTaskLabels"] = Json::array({"代理批量检测"}); }, nullptr,
       "退出确认与已显示的风险状态不一致，请重新关闭窗口"},
      {"state moved", nullptr, [](ShutdownGuardTest& t) { t.work_.digest = std::string(64, 'B'); },
       "后台任务或浏览环境状态已变化，请重新关闭窗口并再次确认"},
      {"expired", nullptr, [](ShutdownGuardTest& t) { t.now_ += std::chrono::seconds(91); },
       "退出授权已过期、已使用或不存在，请重新关闭窗口"},
  };
  for (const auto& c : cases) {
    FakeWork original = work_;
    Json readiness = preview(new_uuid_v4());
    // A fresh preview for each case, because a refusal can use up the authorization it was aimed
    // at.
    Json authorization = authorization_for(readiness);
    if (c.change) c.change(authorization);
    if (c.meanwhile) c.meanwhile(*this);
    EXPECT_EQ(confirm_error(authorization), c.message) << c.what;
    // Put back before the second attempt, so that a moved digest cannot be the reason for that
    // refusal. The clock is not put back; the case that moves it comes last.
    work_ = original;
    // Whatever was refused after the shape checks, the right authorization no longer works either.
    if (std::string(c.message) != "退出确认授权无效，请重新关闭窗口") {
      // Built from the unchanged readiness, so this one is correct in each field and can only fail
      // because its entry is gone.
      EXPECT_EQ(confirm_error(authorization_for(readiness)), "退出授权已过期、已使用或不存在，请重新关闭窗口")
          << c.what;
    }
  }
  EXPECT_EQ(requested_exit_code(app_), std::nullopt);
}

TEST_F(ShutdownGuardTest, MalformedAuthorizationIsAnInvalidArgument) {
  Json readiness = preview(new_uuid_v4());
  Json extra = authorization_for(readiness);
  extra["more"] = 1;
  Json missing = authorization_for(readiness);
  missing.erase("confirmation");
  Json typed = authorization_for(readiness);
  typed["expectedActiveTasks"] = "3";
  // Covers an unknown key, an absent one, a number sent as text and no object at all. Finding the
  // prefix at position 0 means that the message starts with it.
  for (const Json& a : {extra, missing, typed, Json(nullptr)})
    EXPECT_EQ(confirm_error(a).rfind("invalid args `authorization` for command `confirm_unsafe_shutdown`: ", 0), 0u)
        << confirm_error(a);
  // Here the whole text counts: it names the value received and the type expected.
  EXPECT_EQ(confirm_error(typed), "invalid args `authorization` for command `confirm_unsafe_shutdown`: invalid type: "
                                  "string \"3\", expected u64");
}

// The limit is 16 pending authorizations, so the 17th preview pushes out the first and leaves the
// other 16 usable.
TEST_F(ShutdownGuardTest, SeventeenthPreviewEvictsTheOldest) {
  std::vector<Json> previews;
  for (int i = 0; i < 17; ++i) {
    // Gives each preview a later time, which makes the first one clearly the oldest. The 17
    // milliseconds in total stay far below the lifetime, so none expires.
    now_ += std::chrono::milliseconds(1);
    previews.push_back(preview(new_uuid_v4()));
  }
  // An evicted authorization is answered like an expired or used one.
  EXPECT_EQ(confirm_error(authorization_for(previews[0])), "退出授权已过期、已使用或不存在，请重新关闭窗口");
  install_exit_requester(app_, [](int) {});
  for (int i = 1; i < 17; ++i) {
    // A confirmed exit leaves exclusive maintenance on until its process ends; each confirmation here stands
    // for the run that would have ended, with a runtime of its own.
    app_.provide(std::make_shared<profiles::RuntimeState>());
    EXPECT_EQ(confirm_error(authorization_for(previews[i])), "<confirmed>") << i;
  }
}

TEST(ShutdownGuard, ActiveTaskStatuses) {
  EXPECT_TRUE(is_task_status_active("running"));
  EXPECT_TRUE(is_task_status_active("cancelling"));
  // The match is exact: a capital letter, a trailing space or an empty text is not active.
  for (auto s : {"Running", "completed", "", "running "}) EXPECT_FALSE(is_task_status_active(s)) << s;
}

}  // namespace

// The real summary over the account workspace: the operation history is a source of running work.
class ExitReadinessSources : public dovevid::testing::IsolatedTest {
 protected:
  command::AppContext app_;
};

TEST_F(ExitReadinessSources, RunningOrUnreadableHistoryIsActiveWork) {
  auto idle = summarize_exit_readiness(app_, true);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_TRUE(idle->safe);
  EXPECT_TRUE(idle->active_task_labels.empty());

  // One started task has to give a count of 1 and the running label with 1 in place of its braces.
  auto task = operation_history::start_operation_task(app_, "launch", "desktop", {new_uuid_v4()});
  ASSERT_TRUE(task) << task.error();
  auto running = summarize_exit_readiness(app_, true);
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(running->safe);
  EXPECT_EQ(running->active_tasks, 1u);
  EXPECT_EQ(running->active_task_labels, std::vector<std::string>{"环境操作（1）"});
  // The digest has to move with the work, because a confirmation compares it to notice a change
  // since the preview.
  EXPECT_NE(running->state_digest, idle->state_digest);

  // Both the history and its last-good copy get text that is not valid JSON, so neither can be
  // read.
  auto root = *storage::resolve_app_data_dir();
  for (const char* name : {"profile-operation-history.json", "profile-operation-history.last-good.json"})
    dovevid::testing::write_file(root / name, "{damaged");
  // An unreadable history is not an error of the summary. It counts as work, so the exit is held
  // back, and its own label takes the place of the running one.
  auto unreadable = summarize_exit_readiness(app_, true);
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_FALSE(unreadable->safe);
  EXPECT_EQ(unreadable->active_task_labels, std::vector<std::string>{"环境操作历史无法确认"});
}

TEST(ShutdownLabels, ThePageReadsEveryLabelTheSummaryCanGive) {
  // Read from the source tree, so the test needs that tree at the path it was built with.
  std::ifstream in(std::string(DOVEVID_SOURCE_DIR) + "/ui/src/commands/shutdownTaskLabels.json");
  ASSERT_TRUE(in) << "the page's label list is missing";
  std::stringstream text;
  text << in.rdbuf();
  auto list = parse_json_strict(text.str(), "bad list");
  ASSERT_TRUE(list && list->is_array());
  std::vector<std::string> page;
  for (const auto& entry : *list) page.push_back(entry.at("label").get<std::string>());
  std::vector<std::string> native(std::begin(kActiveWorkLabels), std::end(kActiveWorkLabels));
  // Compares order and length too, so a label added or moved on one side has to change on the
  // other.
  EXPECT_EQ(page, native);
}


TEST_F(ExitReadinessSources, ExclusiveMaintenanceAndManagedBrowsers) {
  auto& runtime = app_.state<profiles::RuntimeState>();
  auto idle = summarize_exit_readiness(app_, true);
  ASSERT_TRUE(idle);
  // The maintenance stays on while the returned object lives: through the next two summaries,
  // until it is moved into a scope that ends at once.
  auto maintenance = runtime.begin_exclusive_maintenance(false);
  ASSERT_TRUE(maintenance);
  auto busy = summarize_exit_readiness(app_, true);
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(busy->active_task_labels, std::vector<std::string>{"独占维护"});
  EXPECT_FALSE(busy->safe);
  EXPECT_NE(busy->state_digest, idle->state_digest);
  // The update installation holds the maintenance itself: neither counted nor in the digest.
  auto for_install = summarize_exit_readiness(app_, false);
  ASSERT_TRUE(for_install);
  EXPECT_TRUE(for_install->safe);
  { auto done = std::move(*maintenance); }

  // A re-adopted browser counts, with its identity in the snapshot.
  auto me = *browser::read_process_identity(static_cast<std::uint32_t>(::getpid()));
  (*runtime.recovered.lock("x"))->emplace("p1", profiles::RecoveredBrowser{me, std::nullopt});
  // The test's own process stands in for the browser: it is sure to be running, and its identity
  // can be read from the system.
  auto running = summarize_exit_readiness(app_, true);
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(running->running_profiles, 1u);
  EXPECT_FALSE(running->safe);
  ASSERT_EQ(running->running_profile_snapshot.size(), 1u);
  EXPECT_EQ(running->running_profile_snapshot[0].profile_id, "p1");
  EXPECT_EQ(running->running_profile_snapshot[0].process_id, me.pid);
  // The same count has to reach the page's reply, here through the guard's default environment.
  auto reply = get_shutdown_readiness(app_, new_uuid_v4());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->at("runningProfiles"), 1);
}

TEST_F(ShutdownGuardTest, AnExitWhoseAuditCannotBeWrittenDoesNotHappen) {
  // The log replaced by a link: nothing is written through it, both exits answer with the log's refusal and
  // the application keeps running.
  auto workspace = cloud_account::resolve_workspace_dir();
  ASSERT_TRUE(workspace) << workspace.error();
  std::filesystem::create_directories(*workspace);
  // The link's target exists and is empty, so its size at the end shows whether anything was
  // written through the link.
  const auto elsewhere = root() / "elsewhere.jsonl";
  { std::ofstream(elsewhere) << ""; }
  // Creating a link fails where a file already exists; removing a file that is not there is no
  // error.
  std::filesystem::remove(*workspace / "operations.jsonl");
  std::filesystem::create_symlink(elsewhere, *workspace / "operations.jsonl");
  int exited = -1;
  install_exit_requester(app_, [&](int code) { exited = code; });

  // The preview still succeeds with the log replaced; only the two exits are refused because of
  // it.
  Json readiness = preview(new_uuid_v4());
  auto receipt = confirm_unsafe_shutdown(app_, authorization_for(readiness), environment_);
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error(), "审计日志不是安全的普通文件");
  // With no work left the summary allows the safe exit, so the log is the only thing in its way.
  work_.active_tasks = 0;
  auto safe = exit_application_if_safe(app_, environment_);
  ASSERT_FALSE(safe);
  EXPECT_EQ(safe.error(), "审计日志不是安全的普通文件");
  // The refusal has to come before the exit is requested: the requester was not called and no code
  // was recorded.
  EXPECT_EQ(exited, -1);
  EXPECT_EQ(requested_exit_code(app_), std::nullopt);
  EXPECT_EQ(std::filesystem::file_size(elsewhere), 0u);
}
