/*
 * Drives the start-up gate, the recorded stages and the start-up maintenance through one
 * StartupState that the fixture shares with the command context. Commands go through a helper that
 * tells apart a refusal, a real answer and a call nobody claimed. The maintenance tests start the
 * work, wait for the state to settle and then look at the flags, the written file and the emitted
 * event. The last test holds up the creation of one state on another thread and checks that a
 * status poll still gets through.
 */
#include "app/startup_state.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/shared_states.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::app;

namespace {

// Keeps its defaults when the call is not found: answered == false means the reply callback never
// ran, while ok == false together with answered is a refusal.
struct Answer {
  bool answered = false;
  bool ok = false;
  Json payload;
};

class StartupStateTest : public dovevid::testing::IsolatedTest {
 protected:
  // The test keeps its own pointer to the state it provides, so flags set through state_ are the
  // ones the gate and the maintenance work with.
  StartupStateTest() : state_(std::make_shared<StartupState>(false)) { app_.provide(state_); }

  // The gate as the shell calls it: handled (answered) or not found.
  bool gate(const std::string& name, Json args, Answer& answer) {
    // The callback writes into the caller's Answer by reference, so that object must outlive the
    // call. The tests read it as soon as the gate returns, which relies on the reply being made
    // before then.
    command::Call call{name, std::move(args), [&answer](bool ok, Json payload) {
                         answer.answered = true;
                         answer.ok = ok;
                         answer.payload = std::move(payload);
                       }};
    return gate_command_until_kernel_ready(call, app_, state_->ready);
  }

  Json gate_status() {
    Answer answer;
    gate("app_startup_status", Json::object(), answer);
    return answer.payload;
  }

  command::AppContext app_;
  std::shared_ptr<StartupState> state_;
};

TEST_F(StartupStateTest, GateBeforeReadyPassesOnlyTheThreeNames) {
  struct Case {
    const char* name;
    Json args;
  };
  // Real commands, an invented name and a wrong-case spelling all get the same refusal: names are
  // compared exactly, and an unknown name is not reported as not found while the gate is shut.
  const Case refused[] = {{"list_profiles", Json{{"includeDeleted", false}}},
                          {"list_profiles", Json::object()},
                          {"launch_profile", Json{{"id", "x"}}},
                          {"no_such_command_at_all", Json::object()},
                          {"App_startup_status", Json::object()},
                          {"get_shutdown_readiness", Json{{"requestId", "x"}}}};
  for (const auto& c : refused) {
    Answer answer;
    EXPECT_TRUE(gate(c.name, c.args, answer)) << c.name;
    EXPECT_TRUE(answer.answered && !answer.ok) << c.name;
    EXPECT_EQ(answer.payload, Json(std::string(kGateMessage))) << c.name;
  }

  Answer status;
  ASSERT_TRUE(gate("app_startup_status", Json::object(), status));
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.payload["ready"], false);
  EXPECT_EQ(status.payload["failed"], false);
  std::vector<std::string> keys;
  for (auto& [key, value] : status.payload.items()) keys.push_back(key);
  // Comparing the whole key list also fails on an extra, missing or reordered member.
  EXPECT_EQ(keys, (std::vector<std::string>{"elapsedMs", "failed", "ready"}));

  Answer rendered;
  // A null payload with ok set is the success reply here; the stage count below shows that the
  // report took effect before the kernel was ready.
  ASSERT_TRUE(gate("app_startup_rendered", Json{{"stage", "shell-frame"}}, rendered));
  EXPECT_TRUE(rendered.ok);
  EXPECT_TRUE(rendered.payload.is_null());
  ASSERT_EQ(state_->stages_snapshot().size(), 1u);

  // cloud_status reaches the dispatcher; its module is not in this build, so the shell's not-found follows.
  Answer cloud;
  EXPECT_FALSE(gate("cloud_status", Json::object(), cloud));
  EXPECT_FALSE(cloud.answered);

  // A failed maintenance does not open the gate.
  state_->failed = true;
  Answer after_failure;
  EXPECT_TRUE(gate("list_profiles", Json::object(), after_failure));
  EXPECT_EQ(after_failure.payload, Json(std::string(kGateMessage)));

  // Once ready every name reaches the dispatcher: unknown names are simply not found.
  state_->ready = true;
  Answer open;
  EXPECT_FALSE(gate("unknown_page_command", Json::object(), open));
  EXPECT_FALSE(open.answered);
  // The same arguments got the gate message before. Now the command's own error text comes back,
  // so the call reached it; the true result only says that it was answered.
  Answer readiness;
  EXPECT_TRUE(gate("get_shutdown_readiness", Json{{"requestId", "x"}}, readiness));
  EXPECT_EQ(readiness.payload, Json("退出安全检查请求身份无效"));
}

// A repeated report succeeds but adds nothing: four good calls leave three entries in order of
// first arrival. Two of the refused names are stages that the maintenance records itself, so a
// page cannot report them.
TEST_F(StartupStateTest, RenderedStagesAreTheThreeFramesOnce) {
  for (const char* bad : {"Shell-frame", "", "native-ready", "shell-frame ", "kernel-bootstrap-finished"})
    EXPECT_EQ(record_rendered_stage(app_, bad).error(), "启动阶段无效") << bad;
  EXPECT_TRUE(state_->stages_snapshot().empty());
  for (const char* good : {"shell-frame", "shell-frame", "login-frame", "workspace-frame"})
    EXPECT_TRUE(record_rendered_stage(app_, good)) << good;
  auto stages = state_->stages_snapshot();
  ASSERT_EQ(stages.size(), 3u);
  EXPECT_EQ(stages[0].stage, "shell-frame");
  EXPECT_EQ(stages[2].stage, "workspace-frame");
}

// The cap keeps the earliest stages: of stage-0 to stage-24 the first twenty stay, so the list
// ends with stage-19 and the last five are dropped.
TEST_F(StartupStateTest, AtMostTwentyStages) {
  for (int i = 0; i < 25; ++i) state_->record_stage("stage-" + std::to_string(i));
  auto stages = state_->stages_snapshot();
  ASSERT_EQ(stages.size(), kMaxStartupStages);
  EXPECT_EQ(stages.back().stage, "stage-19");
}

TEST_F(StartupStateTest, MaintenanceOpensTheGateAndWritesEveryStage) {
  std::vector<std::string> events;
  // Only events with a null payload are collected, so the comparison at the end also fails if the
  // kernel event carries data.
  app_.set_emitter([&](std::string_view name, const Json& payload) {
    if (payload.is_null()) events.emplace_back(name);
  });
  // Reported by the page before the workspace is known: kept in memory, written with "native-ready".
  ASSERT_TRUE(record_rendered_stage(app_, "shell-frame"));
  auto file = root() / "workspace" / std::string(kStartupPerformanceFile);
  std::filesystem::create_directories(root() / "workspace");

  ASSERT_TRUE(start_startup_maintenance(app_, root() / "workspace"));
  ASSERT_TRUE(wait_until_startup_settled(*state_, std::chrono::seconds(30)));
  EXPECT_FALSE(state_->failed.load());
  // The kernel steps ran inside the exclusive maintenance, which ended before the gate opened.
  EXPECT_FALSE(app_.state<profiles::RuntimeState>().exclusive_maintenance_active());
  // The file is written while the stage list is locked, so once the last stage is in the list it is on disk.
  for (int i = 0; i < 200 && state_->stages_snapshot().size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto document = parse_json_strict(dovevid::testing::read_file(file), "bad");
  ASSERT_TRUE(document);
  // The file must equal the compact dump of its own content, which rules out indentation and a
  // final newline.
  EXPECT_EQ(dump_json_compact(*document).value(), dovevid::testing::read_file(file));
  std::vector<std::string> keys;
  for (auto& [key, value] : document->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "formatVersion", "privateInputsOmitted", "stages"}));
  EXPECT_EQ((*document)["appVersion"], "11.0.28");
  std::vector<std::string> stages;
  for (const auto& entry : (*document)["stages"]) {
    EXPECT_TRUE(entry["elapsedMs"].is_number_unsigned());
    stages.push_back(entry["stage"]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"shell-frame", "native-ready", "kernel-bootstrap-started",
                                              "kernel-bootstrap-finished"}));
  // The event may arrive after the last stage is recorded, so it gets its own wait of up to 200
  // steps of 5 ms, about one second.
  for (int i = 0; i < 200 && events.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(events, (std::vector<std::string>{"vodu-kernel-changed"}));
}

TEST_F(StartupStateTest, MaintenanceRefusedWhileAnotherExclusiveMaintenanceRuns) {
  // The result is kept in a local until the test ends, so the exclusive maintenance is still held
  // when start-up asks for its own.
  auto other = app_.state<profiles::RuntimeState>().begin_exclusive_maintenance(false);
  ASSERT_TRUE(other) << other.error();
  auto started = start_startup_maintenance(app_, root() / "workspace");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "应用已有独占维护正在执行");
  // A refused start sets failed as well as returning the error, and ready stays false, so the gate
  // remains shut.
  EXPECT_TRUE(state_->failed.load());
  EXPECT_FALSE(state_->ready.load());
}

TEST_F(StartupStateTest, UnwritableRootLosesOnlyTheFile) {
  // The "root" is a file: nothing can be written below it, and start-up goes on all the same.
  dovevid::testing::write_file(root() / "not-a-folder", "x");
  ASSERT_TRUE(start_startup_maintenance(app_, root() / "not-a-folder"));
  EXPECT_TRUE(wait_until_startup_settled(*state_, std::chrono::seconds(30)));
  EXPECT_EQ(startup_status_snapshot(app_)["ready"], true);
}

}  // namespace

namespace {

// A state whose creation waits until it is let go: it holds the handle's lock meanwhile.
std::promise<void>* g_inside = nullptr;
// Both pointers are globals because the context creates the state by its default constructor,
// which leaves no way to pass the promises in.
std::promise<void>* g_let_go = nullptr;
// Reports that construction has begun, then blocks until the test lets it go. Both pointers must
// be set before this type is first requested.
struct SlowToCreate {
  SlowToCreate() {
    g_inside->set_value();
    g_let_go->get_future().wait();
  }
};

}  // namespace

TEST_F(StartupStateTest, StatusPollTakesNoLockOnceTheStatesAreRegistered) {
  // The states the poll reads must exist already; creating one would need the lock that the
  // blocked creator holds.
  register_shared_states(app_);
  std::promise<void> inside, let_go;
  g_inside = &inside;
  g_let_go = &let_go;
  std::thread creator([this] { app_.state<SlowToCreate>(); });
  // Only after this wait is the creator known to be inside the constructor, so the poll really
  // overlaps it.
  inside.get_future().wait();
  auto poll = std::async(std::launch::async, [this] { return gate_status(); });
  // The result is stored and asserted only after the release and the join. Leaving the test here
  // would destroy a joinable thread, which terminates the process.
  bool answered = poll.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  let_go.set_value();
  creator.join();
  ASSERT_TRUE(answered) << "the status poll waited behind the creation of another state";
  EXPECT_EQ(poll.get()["ready"], false);
  // The promises are locals of this test, so the globals must not keep pointing at them.
  g_inside = g_let_go = nullptr;
}
