/*
 * Tests the dispatcher and the gate in front of it. Most dispatcher cases run on a small table of
 * stub handlers, so the outcome depends on lookup and reply handling alone, while the gate cases
 * go through the real table. Replies are captured in an Answer, or in a promise where the handler
 * runs on another thread. The remaining cases drive the context's command threads directly to
 * check how a run closes.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "app/command_table.hpp"

using namespace dovevid;
using namespace dovevid::app;
using command::Execution;

namespace {

struct Answer {
  bool answered = false;
  bool ok = false;
  Json payload;
};

// The reply callback keeps a reference to the answer, so the answer must outlive the call. There
// is no locking, so it suits only replies made on the test's own thread.
command::Call call_of(std::string name, Json args, Answer& answer) {
  return command::Call{std::move(name), std::move(args), [&answer](bool ok, Json payload) {
                         answer.answered = true;
                         answer.ok = ok;
                         answer.payload = std::move(payload);
                       }};
}

Result<Json> echo_id(const command::Args& args, command::AppContext&) {
  std::string id = TRY(args.string("id"));
  return Json(id);
}
Result<Json> failing(const command::Args&, command::AppContext&) { return fail("环境不存在"); }
// Parsing the unfinished object throws, which takes run_handler through its catch and leaves the
// internal-error answer it prepared beforehand.
Result<Json> throwing(const command::Args&, command::AppContext&) { return Json(Json::parse("{").dump()); }

constexpr std::array<command::CommandEntry, 5> kTestTable = [] {
  std::array<command::CommandEntry, 5> t{{
      {"throwing_command", Execution::Synchronous, &throwing},
      {"cloud_sync", Execution::Asynchronous, &echo_id},
      {"list_profiles", Execution::Synchronous, &echo_id},
      {"launch_profile", Execution::Synchronous, &failing},
      {"app_startup_status", Execution::Synchronous, &echo_id},
  }};
  // The entries above are not in lookup order. The binary search needs them sorted by the same
  // comparison as the real table, which puts cloud_sync first and app_startup_status last.
  std::sort(t.begin(), t.end(), [](auto& a, auto& b) { return command_name_less(a.name, b.name); });
  return t;
}();

}  // namespace

TEST(Dispatcher, MatchesWholeNamesExactly) {
  // Comparing addresses shows that each name leads to its own entry and not merely to some entry.
  for (const auto& entry : command_table()) EXPECT_EQ(find_command(entry.name), &entry) << entry.name;
  struct Case {
    const char* name;
    bool found;
  };
  // The misses fail at different points. The 9-byte and 50-byte names fall outside the 10 to 49
  // range and are never searched; "Cloud_sync" has a valid length and lands on cloud_sync, where
  // the final comparison rejects it.
  const Case cases[] = {{"cloud_sync", true},  {"cloud_syn", false},        {"cloud_sync ", false},
                        {"Cloud_sync", false}, {"list_profiles", true},      {"list_profile", false},
                        {"", false},           {"123456789", false},         {"a_very_long_name_that_is_fifty_bytes_long_abcdefgh", false}};
  for (const auto& c : cases) EXPECT_EQ(find_command_in(kTestTable, c.name) != nullptr, c.found) << c.name;
}

TEST(Dispatcher, RepliesWithValueMessageOrInvalidArgument) {
  command::AppContext app;
  Answer a;
  auto c1 = call_of("list_profiles", Json{{"id", "p1"}}, a);
  EXPECT_TRUE(dispatch_command_in(kTestTable, c1, app));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.payload, "p1");

  Answer b;
  // Without an id the handler returns early through TRY, and its error becomes the payload of a
  // negative reply.
  auto c2 = call_of("list_profiles", Json::object(), b);
  EXPECT_TRUE(dispatch_command_in(kTestTable, c2, app));
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.payload, command::invalid_argument_message("list_profiles", "id"));

  Answer c;
  auto c3 = call_of("launch_profile", Json::object(), c);
  EXPECT_TRUE(dispatch_command_in(kTestTable, c3, app));
  EXPECT_EQ(c.payload, "环境不存在");

  Answer thrown;
  auto c5 = call_of("throwing_command", Json::object(), thrown);
  EXPECT_TRUE(dispatch_command_in(kTestTable, c5, app));
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.payload, "命令 throwing_command 执行失败：内部错误");

  Answer d;
  // An unknown name returns false and leaves the call unanswered, so the caller still has to
  // reply.
  auto c4 = call_of("no_such_command", Json::object(), d);
  EXPECT_FALSE(dispatch_command_in(kTestTable, c4, app));
  EXPECT_FALSE(d.answered);
}

TEST(Dispatcher, AsynchronousCommandsAnswerFromTheirTask) {
  command::AppContext app;
  // The replies come from command threads, so promises carry them over and make the test wait for
  // each one.
  std::promise<std::pair<bool, Json>> first, second;
  command::Call c1{"cloud_sync", Json{{"id", "a"}}, [&](bool ok, Json p) { first.set_value({ok, p}); }};
  command::Call c2{"cloud_sync", Json::object(), [&](bool ok, Json p) { second.set_value({ok, p}); }};
  EXPECT_TRUE(dispatch_command_in(kTestTable, c1, app));
  EXPECT_TRUE(dispatch_command_in(kTestTable, c2, app));
  auto r1 = first.get_future().get();
  auto r2 = second.get_future().get();
  EXPECT_TRUE(r1.first);
  EXPECT_EQ(r1.second, "a");
  EXPECT_FALSE(r2.first);
  EXPECT_EQ(r2.second, command::invalid_argument_message("cloud_sync", "id"));
}

TEST(Dispatcher, TheEndOfARunWaitsForCommandsUnderWayAndRefusesLaterOnes) {
  command::AppContext app;
  // A task that holds its thread until the test lets it go.
  std::promise<void> entered, release;
  // A shared future can be copied, so the task holds its own handle to the release signal.
  auto release_future = release.get_future().share();
  ASSERT_TRUE(app.spawn([&entered, release_future] {
    entered.set_value();
    release_future.wait();
  }));
  // Without this wait the close below could come before the task is running, and there might be no
  // busy thread to report.
  entered.get_future().wait();
  // The task is still blocked when the 50 ms run out, so the join reports false. The threads stay
  // closed to new work from here on.
  EXPECT_FALSE(app.command_threads().close_and_join(std::chrono::milliseconds(50)))
      << "a thread still under way is reported, never left behind unnoticed";
  EXPECT_EQ(app.command_threads().running(), 1u);

  Answer late;
  auto call = call_of("cloud_sync", Json{{"id", "b"}}, late);
  // Dispatch still returns true because the command exists. The refused spawn is answered on this
  // thread, so the answer can be read straight away.
  EXPECT_TRUE(dispatch_command_in(kTestTable, call, app));
  EXPECT_TRUE(late.answered) << "a command that arrives while the run ends is answered at once";
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.payload, "应用正在退出，命令 cloud_sync 未执行");

  // The task has to be let go before the second join, which would otherwise wait out its limit and
  // fail.
  release.set_value();
  EXPECT_TRUE(app.command_threads().close_and_join(std::chrono::seconds(30)));
  EXPECT_EQ(app.command_threads().running(), 0u);
}

TEST(Dispatcher, FinishedCommandThreadsAreJoinedAsNewOnesStart) {
  command::AppContext app;
  for (int i = 0; i < 200; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(app.spawn([&done] { done.set_value(); }));
    // Waiting in each round keeps the promise alive until the task has signalled it, and lets the
    // tasks run one after another.
    done.get_future().wait();
  }
  EXPECT_TRUE(app.command_threads().close_and_join(std::chrono::seconds(30)));
}

TEST(Gate, OnlyThreeNamesPassBeforeReady) {
  command::AppContext app;
  std::atomic<bool> ready{false};
  // The unknown name and the capitalised one get the same gate message as real commands, since the
  // gate compares exact names and does not look in the table.
  for (const char* name : {"list_profiles", "no_such_command", "App_startup_status", "launch_profile"}) {
    Answer a;
    auto call = call_of(name, Json{{"id", "x"}}, a);
    EXPECT_TRUE(gate_command_until_kernel_ready(call, app, ready)) << name;
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, kGateMessage) << name;
  }
  ready = true;
  Answer a;
  auto call = call_of("App_startup_status", Json::object(), a);
  // Once the gate is open the capitalised name reaches the lookup, which finds nothing and leaves
  // the call unanswered.
  EXPECT_FALSE(gate_command_until_kernel_ready(call, app, ready));
  EXPECT_FALSE(a.answered);
}

TEST(Gate, ArgumentsThatAreNotAnObjectMeetTheGateFirst) {
  command::AppContext app;
  std::atomic<bool> ready{false};
  for (const Json& args : {Json::array({1}), Json("a"), Json(7)}) {
    Answer before;
    // With the gate closed, the array, the string and the number all get the gate's message,
    // because the arguments are not examined yet.
    auto call = call_of("get_shutdown_readiness", args, before);
    EXPECT_TRUE(gate_command_until_kernel_ready(call, app, ready));
    EXPECT_EQ(before.payload, kGateMessage);
  }
  ready = true;
  Answer after;
  auto call = call_of("get_shutdown_readiness", Json::array({1}), after);
  // The same array now reaches the dispatcher, which rejects it before the handler runs, so the
  // bare context is enough here.
  EXPECT_TRUE(gate_command_until_kernel_ready(call, app, ready));
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.payload, command::invalid_argument_message("get_shutdown_readiness", "args"));
}
