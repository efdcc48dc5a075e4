// Leases, stops, receipts, the isolation audit and the exit stop over real Chromium (the Edge role), started
// the way the launch core starts it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "browser/browser_stop.hpp"
#include "browser/process_tree.hpp"
#include "browser/profile_launch.hpp"
#include "browser/running_browser.hpp"
#include "browser/smoke.hpp"
#include "command/app_context.hpp"
#include "profiles/isolation_audit.hpp"
#include "profiles/process_leases.hpp"
#include "profiles/profile_runtime.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"
#include "support/test_env.hpp"

namespace dovevid::profiles {
namespace {

namespace fs = std::filesystem;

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

std::vector<std::string> proc_list(std::uint32_t pid, std::string_view file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + std::string(file), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> out;
  std::string item;
  for (char c : ss.str()) {
    if (c == '\0') {
      out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) out.push_back(item);
  return out;
}

// A just-started browser still adds processes for a while; the audit refuses a tree that moves between its
// passes, so the tests wait until it holds still.
void wait_until_tree_settles(const browser::ProcessIdentity& root) {
  auto last = browser::snapshot_process_tree(root);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto now = browser::snapshot_process_tree(root);
    if (now && last && *now == *last) return;
    last = std::move(now);
  }
}

class ProfileRuntime : public testing::IsolatedTest {
 protected:
  void SetUp() override {
    install_process_lease_services();
    workspace_ = resolve_workspace_dir().value();
    ASSERT_TRUE(write_profile_store(workspace_, {test::sample_profile("a"), test::sample_profile("b")}));
  }
  void TearDown() override {
    // Whatever a failed test left running goes with the test.
    auto run = app_.state<RuntimeState>().running.lock_even_if_poisoned();
    for (auto& [id, entry] : *run) (void)entry->stop_gracefully();
    run->clear();
  }

  // A headless browser with a debugging port (job-bound), as the launcher starts it.
  browser::ManagedBrowser start(std::string_view id) {
    browser::ProfileLaunchRequest r;
    r.profile = test::sample_profile(std::string(id));
    r.profile.startUrl = "about:blank";
    r.dataDirectory = profile_data_dir(workspace_, id, true).value();
    r.debuggingPort = free_port();
    r.headless = true;
    auto started = browser::launch_profile_browser(r);
    EXPECT_TRUE(started) << started.error();
    return std::move(*started);
  }
  void run(std::string_view id) {
    auto entry = std::make_shared<browser::RunningBrowser>(start(id));
    (*app_.state<RuntimeState>().running.lock("x").value())[std::string(id)] = entry;
  }

  command::AppContext app_;
  fs::path workspace_;
};

TEST_F(ProfileRuntime, LeaseReceiptAndStopOfALaunchedBrowser) {
  RuntimeState& state = app_.state<RuntimeState>();
  run("a");
  const auto identity = state.snapshot_running_profile_ids().value().at("a");
  // The browser runs from its own folder with its own temporary folder.
  const fs::path data = fs::canonical(workspace_ / "profiles" / "a");
  const auto environment = proc_list(identity.pid, "environ");
  // The profile's own temporary folder, in the form the browser's sockets fit in (a short link to it when its
  // path is long, as in this test's home).
  for (std::string_view name : {"TEMP=", "TMP=", "TMPDIR="}) {
    auto it = std::find_if(environment.begin(), environment.end(),
                           [&](const std::string& e) { return e.starts_with(name); });
    ASSERT_NE(it, environment.end()) << name;
    EXPECT_EQ(fs::canonical(it->substr(name.size())), data / ".vodu-runtime-tmp") << *it;
  }
  ASSERT_TRUE(persist_process_leases_for_app(app_));
  auto leases = read_process_leases(workspace_);
  ASSERT_TRUE(leases) << leases.error();
  ASSERT_EQ(leases->size(), 1u);
  EXPECT_EQ((*leases)[0].identity, identity);
  ASSERT_TRUE((*leases)[0].runtimeBinding);
  EXPECT_EQ((*leases)[0].runtimeBinding->formatVersion, 3);
  EXPECT_EQ((*leases)[0].runtimeBinding->dataDirectorySha256, browser::data_directory_digest(data));

  auto receipt = build_runtime_receipt(state, "a", false);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_TRUE(receipt->running);
  EXPECT_EQ(receipt->runningProfileCount, 1u);
  EXPECT_EQ(to_json(*receipt).dump(), to_json(*receipt).dump());
  EXPECT_EQ(build_runtime_receipt(state, "a", true).error(), "环境停止后仍存在受控运行进程");
  EXPECT_EQ(build_runtime_receipt(state, "a.b", true).error(), "环境 ID 无效");

  EXPECT_EQ(stop_profile_core(app_, state, "b", StopOptions{true, true}).error(), kNotRunning);
  ASSERT_TRUE(stop_profile_core(app_, state, "a", StopOptions{true, true}));
  EXPECT_FALSE(browser::process_identity_matches(identity));
  EXPECT_FALSE(fs::exists(process_leases_path(workspace_)));
  EXPECT_TRUE(build_runtime_receipt(state, "a", true).value().runningProfileCount == 0);
}

TEST_F(ProfileRuntime, ReadoptedBrowserIsStoppedByItsTreeAndADegradedOneIsRefused) {
  // A browser of an earlier run: started directly (it outlives its starter), its lease on disk.
  const fs::path data = profile_data_dir(workspace_, "a", true).value();
  auto fixture = browser::launch_lease_fixture_edge(data, free_port());
  ASSERT_TRUE(fixture) << fixture.error();
  const browser::ProcessIdentity identity = *fixture->launcherIdentity;
  browser::LaunchIsolationBinding launch;
  launch.dataDirectory = fs::canonical(data);
  launch.proxyMode = "none";
  launch.proxyRouteSha256 = browser::proxy_route_digest("none", "", std::nullopt, false);
  ASSERT_TRUE(write_process_leases_file(
      workspace_, {ProcessLease{"a", identity, browser::build_runtime_lease_binding(identity, launch)},
                   ProcessLease{"b", identity, std::nullopt}, ProcessLease{"gone", identity, std::nullopt}}));
  fixture->child = platform::SpawnedChild();  // let go of it, as a run that ended would

  RuntimeState& state = app_.state<RuntimeState>();
  auto restored = restore_runtime_from_leases(workspace_, state);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->written, 2u);
  EXPECT_EQ(restored->dropped, 1u);
  EXPECT_EQ(read_process_leases(workspace_).value().size(), 2u);

  // "b" has no binding: the desktop stop refuses it and keeps its lease.
  EXPECT_EQ(stop_profile_core(app_, state, "b", StopOptions{true, true}).error(), kDegradedStopRefused);
  EXPECT_EQ(read_process_leases(workspace_).value().size(), 2u);
  {
    auto rec = state.recovered.lock("x").value();
    rec->erase("b");
  }
  ASSERT_TRUE(stop_profile_core(app_, state, "a", StopOptions{true, true}));
  EXPECT_FALSE(browser::process_identity_matches(identity));
  EXPECT_FALSE(fs::exists(process_leases_path(workspace_)));
}

TEST_F(ProfileRuntime, IsolationAudit) {
  RuntimeState& state = app_.state<RuntimeState>();
  auto healthy = build_runtime_isolation_audit(workspace_, state);
  ASSERT_TRUE(healthy) << healthy.error();
  Json shown = serialize_runtime_isolation_audit_report(*healthy);
  EXPECT_EQ(shown.at("status"), "healthy");
  for (auto it = shown.begin(); it != shown.end(); ++it)
    if (it->is_number()) EXPECT_EQ(*it, it.key() == "formatVersion" ? 1 : 0) << it.key();

  // A re-adopted browser whose lease carries no binding cannot be verified.
  auto entry = std::make_shared<browser::RunningBrowser>(start("a"));
  const auto identity = entry->recorded_identity();
  (*state.recovered.lock("x").value())["a"] = RecoveredBrowser{identity, std::nullopt};
  ASSERT_TRUE(write_process_leases_file(workspace_, {ProcessLease{"a", identity, std::nullopt}}));
  wait_until_tree_settles(identity);
  auto unverifiable = build_runtime_isolation_audit(workspace_, state);
  ASSERT_TRUE(unverifiable) << unverifiable.error();
  EXPECT_EQ(unverifiable->status, "unverifiable");
  EXPECT_EQ(unverifiable->activeProfiles, 1u);
  EXPECT_EQ(unverifiable->unverifiableManagedTrees, 1u);
  EXPECT_EQ(unverifiable->verifiedProfiles, 0u);

  // The lease file rewritten between the two passes: no answer.
  auto changed = build_runtime_isolation_audit(workspace_, state, [&] {
    ASSERT_TRUE(write_process_leases_file(workspace_, {ProcessLease{"a", identity, std::nullopt},
                                                       ProcessLease{"b", identity, std::nullopt}}));
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), kIsolationDrift);
  state.recovered.lock("x").value()->clear();
  (void)entry->stop_gracefully();
}

TEST_F(ProfileRuntime, ExitStopsTheConfirmedSetAndRefusesAChangedOne) {
  RuntimeState& state = app_.state<RuntimeState>();
  run("a");
  run("b");
  ASSERT_TRUE(persist_process_leases_for_app(app_));
  auto snapshot = state.snapshot_running_profile_ids().value();
  ExpectedRunningProfiles expected(snapshot.begin(), snapshot.end());
  // One browser fewer than running now: the set changed since the user looked.
  ExpectedRunningProfiles partial = expected;
  partial.erase("b");
  EXPECT_EQ(stop_profiles_for_app_exit(app_, partial).error(), kExitSetChanged);
  EXPECT_FALSE(state.exclusive_maintenance_active());
  EXPECT_TRUE(browser::process_identity_matches(snapshot.at("a")));
  ASSERT_TRUE(stop_profiles_for_app_exit(app_, expected));
  for (const auto& [id, identity] : snapshot) EXPECT_FALSE(browser::process_identity_matches(identity)) << id;
  EXPECT_TRUE(state.exclusive_maintenance_active());
  EXPECT_FALSE(fs::exists(process_leases_path(workspace_)));
  EXPECT_EQ(state.acquire_profile_operation_lock().error(), kMaintenanceRefusal);
}

TEST_F(ProfileRuntime, SessionPreferencesOfANewChromiumProfile) {
  const fs::path fresh = root() / "fresh";
  fs::create_directories(fresh);
  ASSERT_TRUE(browser::ensure_session_preferences(fresh));
  EXPECT_EQ(testing::read_file(fresh / "Default" / "Preferences"), R"({"session":{"restore_on_startup":1}})");
  // An existing file is kept byte for byte.
  testing::write_file(fresh / "Default" / "Preferences", "{}");
  ASSERT_TRUE(browser::ensure_session_preferences(fresh));
  EXPECT_EQ(testing::read_file(fresh / "Default" / "Preferences"), "{}");
  // Browser data without Preferences is never overwritten by a fresh start.
  const fs::path used = root() / "used";
  fs::create_directories(used / "Default");
  testing::write_file(used / "Default" / "History", "x");
  EXPECT_EQ(browser::ensure_session_preferences(used).error(), "环境已有浏览器数据但缺少首选项，已拒绝覆盖初始化");
  EXPECT_FALSE(fs::exists(used / "Default" / "Preferences"));
  const fs::path odd = root() / "odd";
  fs::create_directories(odd / "Default" / "Preferences");
  EXPECT_EQ(browser::ensure_session_preferences(odd).error(), "浏览器首选项不是普通文件，已拒绝初始化");
  const fs::path linked = root() / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(fresh / "Default", linked / "Default");
  EXPECT_EQ(browser::ensure_session_preferences(linked).error(), "浏览器默认环境目录不是普通本地目录，已拒绝初始化");
}

}  // namespace
}  // namespace dovevid::profiles
