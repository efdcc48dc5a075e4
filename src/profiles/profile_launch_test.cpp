// The launch core over real Chromium (the Edge role) on a desktop of its own: refusals in their order, the
// rollback when the leases cannot be written, a host killed with SIGKILL (an ordinary browser survives and is
// re-adopted; an automation browser with a port ends with it), and the audit of a running profile.
#include "profiles/profile_launch.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/uuid.hpp"
#include "browser/debugging_listener.hpp"
#include "browser/process_tree.hpp"
#include "profiles/isolation_audit.hpp"
#include "profiles/process_leases.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"
#include "shutdown_guard/shutdown_guard.hpp"
#include "support/test_env.hpp"
#include "window_layout/commit.hpp"
#include "window_layout/layout.hpp"

namespace dovevid::profiles {
namespace {

namespace fs = std::filesystem;

// Binding to loopback with port 0, from the zeroed address, makes the kernel pick an unused port,
// and getsockname reads back which one. The socket is closed before returning so that the browser
// can bind the port itself.
std::uint16_t free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Writes a sample record under the given id with the locale fixed to en-US. A record built this
// way can start a browser unless a test adds a pause, a proxy or a proxy requirement.
BrowserProfile profile(std::string id) {
  BrowserProfile p = test::sample_profile(std::move(id));
  p.locale = "en-US";
  return p;
}

// Polls, because a process may take a moment to go after its host or its stop request. It compares
// the whole identity, with creation time and executable, and not the pid alone, so a reused pid
// does not pass for the old browser.
bool ends(const browser::ProcessIdentity& identity) {
  return testing::eventually([&] { return !browser::process_identity_matches(identity); });
}

// Gives each test its own AppContext and a workspace storing the profiles "a" and "b". The launch
// helper, the entry points and the teardown all work on the one RuntimeState kept in that context,
// so a browser started through any of them is visible to the others.
class ProfileLaunch : public testing::IsolatedTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before anything is stored. TearDown still runs after it and then
    // finds an empty running map.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a desktop";
    install_profile_runtime_services();
    workspace_ = resolve_workspace_dir().value();
    auto stored = write_profile_store(workspace_, {profile("a"), profile("b")});
    ASSERT_TRUE(stored) << stored.error();
  }
  // Stops what a test left running and takes the lock even if poisoned, so an earlier failure does
  // not keep browsers alive. Only the running map is walked: a test that re-adopts a browser into
  // the recovered map has to stop it itself.
  void TearDown() override {
    auto run = state().running.lock_even_if_poisoned();
    for (auto& [id, entry] : *run) (void)entry->stop_gracefully();
    run->clear();
  }
  RuntimeState& state() { return app_.state<RuntimeState>(); }
  Status launch(std::string_view id, LaunchOptions options = {}) {
    // The core expects its caller to hold the profile-operation lock. The guard lives until the
    // return, so the whole launch runs under it, and failing to get the lock comes back as the
    // launch's own error.
    auto guard = state().acquire_profile_operation_lock();
    if (!guard) return fail(guard.error());
    return launch_profile_core(app_, state(), id, options);
  }

  // Runs `host` in a child process that reports one line on a pipe and then waits to be killed.
  template <class F>
  std::pair<pid_t, std::string> start_host(F host) {
    int fds[2];
    // Close-on-exec keeps a browser started by the child from inheriting the pipe. An inherited
    // write end would stay open after the child's death, and a parent waiting for end of file
    // would hang.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The child works on a copy of the fixture's memory, so what it launches never appears in the
    // parent's RuntimeState. The parent learns of it only through the reported line and the files
    // in the workspace.
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      std::string line = host() + "\n";
      (void)!::write(fds[1], line.data(), line.size());
      // The child must not return into the test framework, where it would run the rest of the test
      // and the teardown a second time. It stays here until kill_host ends it.
      for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    return {child, line};
  }
  // SIGKILL cannot be caught, so the host gets no chance to stop browsers or tidy its files.
  // Waiting for the child makes sure it is really gone before the test looks at what survived.
  void kill_host(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }

  command::AppContext app_;
  fs::path workspace_;
};

TEST_F(ProfileLaunch, RefusalsComeInTheOrderOfTheChecks) {
  // Fails two checks at once, so the pause message it gets shows that the pause is checked before
  // the direct-connection guard. Profile "d" fails the guard alone.
  BrowserProfile both = profile("c");
  both.launchPaused = true;
  both.requireProxy = true;
  BrowserProfile guarded = profile("d");
  guarded.requireProxy = true;
  BrowserProfile bound = profile("e");
  bound.proxyId = "p1";
  bound.proxyMode = "http";
  BrowserProfile manual = profile("f");
  manual.proxyMode = "http";
  manual.proxyHost = "127.0.0.1";
  manual.proxyPort = 9;
  BrowserProfile authenticated = manual;
  authenticated.id = "g";
  authenticated.proxyUsername = "user";
  ASSERT_TRUE(write_profile_store(workspace_, {profile("a"), both, guarded, bound, manual, authenticated}));
  // The file is compared byte for byte after the refusals, so a refused launch may not even
  // rewrite it with equal content.
  const std::string before = testing::read_file(workspace_ / "profiles.json");
  EXPECT_EQ(launch("zz").error(), kProfileMissing);
  EXPECT_EQ(launch("c").error(), kLaunchPaused);
  EXPECT_EQ(launch("d").error(), kDirectConnectionGuard);
  EXPECT_EQ(launch("e").error(), kBoundProxyMissing);
  EXPECT_EQ(launch("f").error(), "启动前代理检测失败：代理检测尚不可用；已拒绝启动且未回退直连");
  // Port 80 lies below 1024, in the privileged range. Profile "a" is launchable otherwise, so the
  // port alone causes the refusal.
  EXPECT_EQ(launch("a", LaunchOptions{80, false, std::nullopt}).error(), "自动化调试端口必须是非特权端口");
  EXPECT_EQ(testing::read_file(workspace_ / "profiles.json"), before);

  // Ten browsers at once, all of them re-adopted ones, leave no room for an eleventh; one that is only in the
  // recovered map is already running.
  {
    // The inner block releases the map's lock before the launches below, which have to look at
    // this map themselves.
    auto rec = state().recovered.lock("x").value();
    for (int i = 0; i < 10; ++i) (*rec)["r" + std::to_string(i)] = RecoveredBrowser{{1, 1, "/x"}, std::nullopt};
  }
  EXPECT_EQ(launch("a").error(), "同时最多运行 10 个环境");
  // "r3" is not in profiles.json and the limit is already reached, yet the answer is that it is
  // running. That check therefore comes before both the record lookup and the count.
  EXPECT_EQ(launch("r3").error(), kAlreadyRunning);
  state().recovered.lock("x").value()->clear();
}

TEST_F(ProfileLaunch, ALaunchWhoseLeasesCannotBeWrittenLeavesNoBrowserAndTheRecordAsItWas) {
  const auto records_before = read_profile_store(workspace_).value();
  // A folder where the lease file goes: the write after the start fails.
  fs::create_directories(process_leases_path(workspace_));
  auto failed = launch("a");
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix; the rest of the message depends on the system's
  // error.
  EXPECT_EQ(failed.error().rfind("无法保存进程租约：", 0), 0u) << failed.error();
  EXPECT_TRUE(state().running.lock("x").value()->empty());
  EXPECT_EQ(read_profile_store(workspace_).value(), records_before);
  // Nothing of the started browser is left running from the profile's folder.
  fs::remove(process_leases_path(workspace_));
  // With the folder gone the same profile launches, so the failed attempt left neither a running
  // entry nor a browser that blocks a second start.
  auto again = launch("a");
  ASSERT_TRUE(again) << again.error();
  auto stored = read_profile_store(workspace_).value();
  EXPECT_TRUE(stored[0].lastOpenedAt.has_value());
  EXPECT_NE(stored[0].updatedAt, records_before[0].updatedAt);
}

TEST_F(ProfileLaunch, ARunningProfileAuditsHealthy) {
  ASSERT_TRUE(launch("a"));
  // A just-started browser still adds processes; the audit refuses a tree that moved between its passes.
  Result<RuntimeIsolationAuditReport> report = fail(std::string("not run"));
  (void)testing::eventually([&] {
    // Polling ends on a report or on any error other than drift. Only a tree still changing is
    // worth another try, and a real failure reaches the assertion below at once.
    report = build_runtime_isolation_audit(workspace_, state());
    return report || report.error() != kIsolationDrift;
  });
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->status, "healthy");
  EXPECT_EQ(report->activeProfiles, 1u);
  EXPECT_EQ(report->verifiedProfiles, 1u);
  auto receipt = build_runtime_receipt(state(), "a", false);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(to_json(*receipt).at("runningProfileCount"), 1);
}

TEST_F(ProfileLaunch, AnOrdinaryBrowserOutlivesAKilledHostAndIsReadoptedAndStopped) {
  auto [host, line] = start_host([&]() -> std::string {
    auto launched = launch("a");
    return launched ? "ok" : launched.error();
  });
  ASSERT_EQ(line, "ok");
  kill_host(host);
  // The lease written by the killed host is the only link to its browser, since this process never
  // launched one.
  auto leases = read_process_leases(workspace_);
  ASSERT_TRUE(leases) << leases.error();
  ASSERT_EQ(leases->size(), 1u);
  const browser::ProcessIdentity identity = (*leases)[0].identity;
  EXPECT_TRUE(browser::process_identity_matches(identity));

  // One lease with a live browser gives one entry written and none dropped. The stop below then
  // finds "a" through this restored state, and stopping the last browser also removes the lease
  // file.
  auto restored = restore_runtime_from_leases(workspace_, state());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->written, 1u);
  EXPECT_EQ(restored->dropped, 0u);
  ASSERT_TRUE(stop_profile_core(app_, state(), "a", StopOptions{true, true}));
  EXPECT_TRUE(ends(identity));
  EXPECT_FALSE(fs::exists(process_leases_path(workspace_)));
}

TEST_F(ProfileLaunch, AnAutomationBrowserWithAPortIsJobBoundAndEndsWithItsHost) {
  const std::uint16_t port = free_port();
  auto [host, line] = start_host([&]() -> std::string {
    auto identity = launch_profile_for_app(app_, "a", port, false);
    if (!identity) return identity.error();
    // The identity crosses the pipe as pid, creation time and executable separated by blanks, and
    // the parent reads it back in that order. An error text in its place gives no matching
    // identity, and the assertion prints the line.
    return std::to_string(identity->pid) + " " + std::to_string(identity->creationTime) + " " + identity->executable;
  });
  std::istringstream parsed(line);
  browser::ProcessIdentity identity;
  parsed >> identity.pid >> identity.creationTime >> identity.executable;
  ASSERT_TRUE(browser::process_identity_matches(identity)) << line;
  // The debugging port's listener belongs to the browser's own tree.
  Result<browser::ProcessIdentity> owner = fail(std::string("no listener"));
  (void)testing::eventually([&] {
    // The tree still grows while the browser starts: read it again with each look.
    auto tree = browser::snapshot_process_tree(identity);
    if (!tree) return false;
    std::vector<std::uint32_t> pids;
    for (const auto& p : *tree) pids.push_back(p.pid);
    // Looks for the port's listener among the pids of the browser's tree only, so a listener in an
    // unrelated process would not be accepted. Until the browser listens this fails and is tried
    // again.
    owner = browser::read_tcp_listen_table(port, pids);
    return owner.has_value();
  });
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_TRUE(browser::is_same_or_later_browser_process(*owner, identity));
  kill_host(host);
  EXPECT_TRUE(ends(identity));
}

TEST_F(ProfileLaunch, DesktopCommandsAndLocalApiEntryPoints) {
  auto launched = launch_profile(app_, "a");
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(launched->at("action"), "launch");
  EXPECT_EQ(launched->at("running"), true);
  EXPECT_EQ(launched->at("maxRunningProfiles"), 10);
  EXPECT_EQ(launched->at("runtimeStateVerified"), true);
  EXPECT_EQ(launch_profile(app_, "a").error(), kAlreadyRunning);
  auto stopped = stop_profile(app_, "a");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->at("running"), false);
  EXPECT_EQ(stop_profile(app_, "a").error(), kNotRunning);

  // The local API without a key records its own task; with a key, a repeated request replays the outcome
  // without launching again.
  ASSERT_TRUE(launch_profile_via_local_api(app_, state(), "b"));
  ASSERT_TRUE(stop_profile_via_local_api(app_, state(), "b"));
  operation_history::IdempotentActionRequest request{"launch", "local-api", {"b"}, sha256_upper_hex("key-1"),
                                                     sha256_upper_hex("request-1"), true};
  auto first = run_idempotent_local_api_profile_action(app_, state(), request);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->outcome, operation_history::IdempotentOutcome::Started);
  EXPECT_FALSE(first->failure);
  // The identity is kept so that the replay can be told from a relaunch: a second browser would
  // have another pid or creation time.
  const auto identity = state().snapshot_running_profile_ids().value().at("b");
  auto again = run_idempotent_local_api_profile_action(app_, state(), request);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->outcome, operation_history::IdempotentOutcome::ReplaySucceeded);
  EXPECT_EQ(state().snapshot_running_profile_ids().value().at("b"), identity);
  request.action = "stop";
  // The first key already belongs to the settled launch, so the stop needs one of its own to count
  // as a new action.
  request.key_sha256 = sha256_upper_hex("key-2");
  auto stop = run_idempotent_local_api_profile_action(app_, state(), request);
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_FALSE(stop->failure);
  // Checked once without polling: the stop has to have ended the process by the time it returns.
  EXPECT_FALSE(browser::process_identity_matches(identity));
}

TEST_F(ProfileLaunch, AConfirmedExitStopsEveryBrowserOfItsSummaryFirst) {
  ASSERT_TRUE(launch("a"));
  ASSERT_TRUE(launch("b"));
  // Taken before the confirmation, because the exit handler needs the identities after the
  // browsers have been stopped.
  const auto running = state().snapshot_running_profile_ids().value();
  auto readiness = shutdown_guard::get_shutdown_readiness(app_, new_uuid_v4());
  ASSERT_TRUE(readiness) << readiness.error();
  EXPECT_EQ(readiness->at("runningProfiles"), 2);
  // The confirmation repeats the readiness answer's id, token, counts and labels, which ties it to
  // the summary that was shown.
  Json a = Json::object();
  a["requestId"] = (*readiness)["requestId"];
  a["previewToken"] = (*readiness)["previewToken"];
  a["expectedActiveTasks"] = (*readiness)["activeTasks"];
  a["expectedRunningProfiles"] = (*readiness)["runningProfiles"];
  a["expectedActiveTaskLabels"] = (*readiness)["activeTaskLabels"];
  a["confirmation"] = "CONFIRM_UNSAFE_SHUTDOWN";
  std::optional<int> exited;
  bool stopped_before_exit = false;
  // Stands in for the real exit, so the test process lives on. It looks at the browsers at the
  // moment the exit is requested, which proves the order and not just the final state.
  shutdown_guard::install_exit_requester(app_, [&](int code) {
    exited = code;
    stopped_before_exit = std::none_of(running.begin(), running.end(),
                                       [](const auto& r) { return browser::process_identity_matches(r.second); });
  });
  auto receipt = shutdown_guard::confirm_unsafe_shutdown(app_, a);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(exited, 0);
  EXPECT_TRUE(stopped_before_exit);
  EXPECT_FALSE(fs::exists(process_leases_path(workspace_)));
}

TEST_F(ProfileLaunch, TheWindowsOfTwoLaunchedProfilesAreLaidOutInOneCommit) {
  ASSERT_TRUE(launch("a"));
  ASSERT_TRUE(launch("b"));
  window_layout::WindowLayoutRequest request{"0f0e5d6c-4b3a-4c29-8817-a6b5c4d3e2f1", {"a", "b"}, "grid", 8, std::nullopt};
  auto preview = window_layout::preview_window_layout(app_, request);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->arrangeable, 2u);
  // Repeats the previewed request and adds the token from its preview, so the commit applies to
  // exactly the layout that was previewed.
  window_layout::WindowLayoutCommitAuthorization authorization{request.requestId, request.requestedIds, "grid", 8,
                                                               std::nullopt, 2, preview->previewToken};
  auto receipt = window_layout::commit_window_layout(app_, authorization);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->arranged, 2u);
  EXPECT_EQ(receipt->failed, 0u);
}

}  // namespace
}  // namespace dovevid::profiles
