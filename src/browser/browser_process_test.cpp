// Starts, trees and stops against real Chromium and a stand-in browser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/json.hpp"
#include "browser/browser_stop.hpp"
#include "browser/command_line.hpp"
#include "browser/executable.hpp"
#include "browser/process_tree.hpp"
#include "browser/smoke.hpp"
#include "support/test_env.hpp"

namespace dovevid::browser {
namespace {

using std::chrono::milliseconds;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Binds to loopback with the port left at 0, so the kernel picks a free one, and reads the choice
// back with getsockname. The socket is closed before the return so that the browser can bind the
// port itself.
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

std::string fake(const char* name) { return std::string(DOVEVID_FAKE_BROWSER_DIR) + "/" + name; }

// A stand-in browser with `children` copies below it, started ordinarily and waited for.
ManagedBrowser start_fake(const char* name, int children, bool ignore_term) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  platform::SpawnRequest r;
  r.program = fake(name);
  r.arguments = {r.program, "--children", std::to_string(children)};
  if (ignore_term) r.arguments.push_back("--ignore-term");
  r.stdout_stream.fd = out[1];
  auto browser = start_browser_process(r);
  close(out[1]);
  char buf[8] = {};
  EXPECT_GT(read(out[0], buf, sizeof buf), 0);
  close(out[0]);
  EXPECT_TRUE(browser) << browser.error();
  return std::move(*browser);
}

platform::SpawnRequest chromium_request(const std::filesystem::path& data, std::optional<std::uint16_t> port) {
  platform::SpawnRequest r;
  r.program = kChromium;
  r.arguments = {r.program, "--user-data-dir=" + data.string(), "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync"};
  // Chromium refuses to start as root while its sandbox is on.
  if (running_as_root()) r.arguments.push_back("--no-sandbox");
  push_headless_flags(r.arguments, false);
  if (port) push_debugging_flags(r.arguments, *port, false);
  r.arguments.push_back("about:blank");
  return r;
}

// Waits until the browser has started processes below it.
std::vector<ProcessIdentity> wait_for_tree(const ProcessIdentity& root, std::size_t at_least) {
  // Polls up to 200 times, 25 ms apart, so for about 5 seconds. On a timeout the result is empty
  // rather than a partial tree, which makes the callers' size checks fail.
  for (int i = 0; i < 200; ++i) {
    auto tree = snapshot_process_tree(root);
    if (tree && tree->size() >= at_least) return *tree;
    std::this_thread::sleep_for(milliseconds(25));
  }
  return {};
}

// An indeterminate probe counts as alive, so a false result means that each identity was
// positively seen to be gone.
bool any_alive(const std::vector<ProcessIdentity>& tree) {
  for (const auto& p : tree)
    if (probe_process_identity(p) != IdentityProbe::Gone) return true;
  return false;
}

class BrowserProcess : public testing::IsolatedTest {};

TEST_F(BrowserProcess, HeadlessSmokeProvesIdentityStopsAndCleansUp) {
  auto report = run_edge_headless_smoke(root());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->browserVersion, installed_package_version(kChromium));
  EXPECT_TRUE(report->dataDirectoryCleaned);
  EXPECT_FALSE(std::filesystem::exists(root() / "diagnostics"));
  auto text = serialize_browser_smoke_report(*report);
  ASSERT_TRUE(text);
  auto parsed = Json::parse(*text);
  // The keys are compared in the order in which they are iterated, so the expectation pins the
  // order of the report's members as well as their names.
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"browserVersion", "processIdentityVerified", "stopped",
                                             "dataDirectoryCleaned", "durationMs"}));
}

TEST_F(BrowserProcess, RealChromiumTreeIsOneExecutableAndStopsByTheSignal) {
  auto browser = start_browser_process(chromium_request(root() / "profile", std::nullopt));
  ASSERT_TRUE(browser) << browser.error();
  auto tree = wait_for_tree(*browser->launcherIdentity, 3);
  ASSERT_GE(tree.size(), 3u);
  for (const auto& p : tree) EXPECT_EQ(p.executable, kChromium);
  // Sorted by creation time; the root first, as given.
  EXPECT_EQ(tree.front(), *browser->launcherIdentity);
  auto observed = observe_verified_process_tree(*browser->launcherIdentity);
  ASSERT_TRUE(observed) << observed.error();
  // terminate_tree_against_preview sorts the expected list and compares it element by element with
  // a fresh observation, so it depends on observations coming back sorted.
  EXPECT_TRUE(std::is_sorted(observed->begin(), observed->end()));
  ASSERT_TRUE(stop_browser_gracefully(*browser));
  EXPECT_FALSE(any_alive(tree));
  // The stop has already tried to reap the child. Asking again shows that the ended state can
  // still be read afterwards.
  auto state = browser_try_wait(*browser);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->ended);
}

TEST_F(BrowserProcess, JobBoundChromiumStopsWithConvergedEvidence) {
  // The whole tree must be inside the job, not only the launcher: the loop below asks the job
  // about each pid, so a helper that escaped would be named in the failure.
  auto browser = resume_job_bound_main_thread(chromium_request(root() / "profile", free_port()));
  ASSERT_TRUE(browser) << browser.error();
  ASSERT_TRUE(browser->job);
  auto tree = wait_for_tree(*browser->launcherIdentity, 3);
  ASSERT_GE(tree.size(), 3u);
  for (const auto& p : tree) {
    auto in = browser->job->contains(p.pid);
    ASSERT_TRUE(in);
    EXPECT_TRUE(*in) << p.pid;
  }
  ASSERT_TRUE(stop_browser_gracefully(*browser));
  // The stop moves the job out of the browser before closing it, so an empty job here shows that
  // the job path was taken.
  EXPECT_FALSE(browser->job);
  ASSERT_TRUE(browser->stopEvidence);
  const auto& e = *browser->stopEvidence;
  EXPECT_GE(e.observedProcesses, 3u);
  EXPECT_TRUE(e.jobClosed);
  EXPECT_TRUE(e.finalHandlesConverged);
  EXPECT_FALSE(e.treeCaptureFailed);
  EXPECT_EQ(e.activeIdentitiesAfterWait, 0u);
  EXPECT_FALSE(any_alive(tree));
  Json j = to_json(e);
  // Pins the number of members in the serialized evidence; a field added to or dropped from
  // to_json has to be matched here.
  EXPECT_EQ(j.size(), 20u);
  EXPECT_TRUE(j["privateInputsOmitted"].get<bool>());
}

TEST_F(BrowserProcess, AnEndedJobBoundTreeStopsWithNothingCaptured) {
  auto browser = resume_job_bound_main_thread(chromium_request(root() / "profile", free_port()));
  ASSERT_TRUE(browser) << browser.error();
  auto tree = wait_for_tree(*browser->launcherIdentity, 2);
  // Kills the tree behind the browser object's back while the job is still attached. The stop then
  // finds no live anchor and opens no handles, and an empty set counts as converged (0 of 0)
  // rather than as a failed capture.
  ASSERT_TRUE(terminate_process_tree(*browser->launcherIdentity));
  ASSERT_FALSE(any_alive(tree));
  ASSERT_TRUE(stop_browser_gracefully(*browser));
  ASSERT_TRUE(browser->stopEvidence);
  EXPECT_EQ(browser->stopEvidence->terminationHandles, 0u);
  EXPECT_FALSE(browser->stopEvidence->treeCaptureFailed);
  EXPECT_TRUE(browser->stopEvidence->finalHandlesConverged);
}

TEST_F(BrowserProcess, ReleasingABrowserEndsOnlyAJobBoundTree) {
  std::vector<ProcessIdentity> bound_tree, plain_tree;
  {
    // The inner scope destroys the browser object. The tree is checked straight after it without a
    // wait, so the release itself has to last until the job-bound processes are gone.
    auto bound = resume_job_bound_main_thread(chromium_request(root() / "a", free_port()));
    ASSERT_TRUE(bound) << bound.error();
    bound_tree = wait_for_tree(*bound->launcherIdentity, 3);
    ASSERT_GE(bound_tree.size(), 3u);
  }
  EXPECT_FALSE(any_alive(bound_tree));
  ProcessIdentity plain_root;
  {
    ManagedBrowser plain = start_fake("chromium", 1, false);
    plain_root = *plain.launcherIdentity;
  }
  // Without a job the release leaves the process running, so the test has to end it explicitly.
  EXPECT_TRUE(process_identity_matches(plain_root));
  EXPECT_TRUE(terminate_process_tree(plain_root));
}

TEST_F(BrowserProcess, TheFaultFixturesLeaveNoLauncherAlive) {
  struct Case {
    const char* name;
    std::function<Status(const std::filesystem::path&, std::uint16_t)> run;
  };
  std::vector<Case> cases = {
      {"job-close", inject_job_close_fault},
      {"suspended", inject_suspended_launcher_fault},
      {"pre-cdp",
       [](const std::filesystem::path& f, std::uint16_t p) -> Status {
         // This fixture returns a count instead of a Status. The lambda turns it into one and
         // treats fewer than 2 as a failure, so the three cases fit the same table.
         auto n = inject_post_recovery_pre_cdp_fault(f, p);
         if (!n) return fail(n.error());
         if (*n < 2) return fail("tree too small");
         return ok();
       }},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so the browser's error output printed on a failure belongs to
    // that case alone.
    const auto folder = root() / c.name;
    std::filesystem::create_directories(folder);
    auto result = c.run(folder, free_port());
    EXPECT_TRUE(result) << c.name << ": " << result.error() << "\n" << testing::read_file(folder / "edge-stderr.txt");
  }
  // 1023 is the last privileged port on Linux by default, so this is the value just below the
  // accepted range.
  EXPECT_EQ(inject_job_close_fault(root() / "job-close", 1023).error(), "自动化调试端口必须是非特权端口");
}

TEST_F(BrowserProcess, ChromeIgnoringTheRequestIsRefusedAndTheEdgeRoleIsForced) {
  StopLimits quick;
  // Shortens only the wait after SIGTERM. The refusal text still says 10 seconds because it is a
  // fixed string, not built from the limit.
  quick.close_wait_ms = 300;
  ManagedBrowser chrome = start_fake("chrome", 1, true);
  auto chrome_tree = wait_for_tree(*chrome.launcherIdentity, 2);
  auto refused = stop_browser_gracefully(chrome, quick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Chromium 已发送正常退出请求，但进程树在 10 秒内未完成退出，请检查浏览器窗口后重试");
  for (const auto& p : chrome_tree) EXPECT_EQ(probe_process_identity(p), IdentityProbe::Alive);
  // The refused stop left the tree running on purpose, so it is ended by force here.
  EXPECT_TRUE(terminate_process_tree(*chrome.launcherIdentity));

  ManagedBrowser edge = start_fake("chromium", 2, true);
  auto edge_tree = wait_for_tree(*edge.launcherIdentity, 3);
  ASSERT_EQ(edge_tree.size(), 3u);
  ASSERT_TRUE(stop_browser_gracefully(edge, quick));
  EXPECT_FALSE(any_alive(edge_tree));
}

TEST_F(BrowserProcess, CodedOutcomesOfForcedTermination) {
  ManagedBrowser b = start_fake("chromium", 2, true);
  const ProcessIdentity root_id = *b.launcherIdentity;
  auto tree = wait_for_tree(root_id, 3);
  ASSERT_EQ(tree.size(), 3u);
  // A root whose id now names another process (another creation time): refused, nothing touched.
  ProcessIdentity reused = root_id;
  // Keeping the pid but moving the creation time by one imitates a reused pid without having to
  // provoke a real reuse.
  reused.creationTime += 1;
  EXPECT_EQ(terminate_process_tree(reused).error(),
            "[BSTOP1:TREE_OBSERVATION] 浏览器进程树无法完整复核，已拒绝终止，请重新预览");
  EXPECT_EQ(terminate_verified_root(reused, tree).error(),
            "[BSTOP1:ROOT_IDENTITY] 浏览器根进程身份无法确认，已拒绝终止，请刷新后复核");
  // A preview that no longer equals the live tree: refused.
  std::vector<ProcessIdentity> preview(tree.begin(), tree.end() - 1);
  EXPECT_EQ(terminate_tree_against_preview(root_id, preview).error(),
            "[BSTOP1:TREE_COMMIT] 浏览器确认集合发生变化，已拒绝终止，请重新预览");
  // Repeating the last entry makes four entries of which three are distinct. The set still equals
  // the live tree, yet the duplicate alone must lead to a refusal.
  std::vector<ProcessIdentity> doubled = tree;
  doubled.push_back(tree.back());
  EXPECT_EQ(terminate_tree_against_preview(root_id, doubled).error(),
            "[BSTOP1:TREE_COMMIT] 浏览器确认集合发生变化，已拒绝终止，请重新预览");
  // The refusals above must all come before a signal is sent, so the whole tree is still alive at
  // this point.
  for (const auto& p : tree) EXPECT_EQ(probe_process_identity(p), IdentityProbe::Alive);
  // A descendant that vanished after the observation counts as ended.
  const ProcessIdentity& child = tree.back() == root_id ? tree.front() : tree.back();
  kill(static_cast<pid_t>(child.pid), SIGKILL);
  for (int i = 0; i < 100 && probe_process_identity(child) != IdentityProbe::Gone; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  // The tree passed in still lists the killed child. Its probe answers Gone, so it is skipped
  // instead of being reported as a failed termination.
  EXPECT_TRUE(terminate_verified_root(root_id, tree));
  EXPECT_FALSE(any_alive(tree));
  EXPECT_EQ(known_stop_message("[BSTOP2:DESC:OPEN] 浏览器子树句柄无法打开，请保留现场并人工复核"),
            "[BSTOP2:DESC:OPEN] 浏览器子树句柄无法打开，请保留现场并人工复核");
  // A single trailing space is enough to miss: messages are matched whole, not by their code or
  // prefix.
  EXPECT_FALSE(known_stop_message("[BSTOP2:DESC:OPEN] 浏览器子树句柄无法打开，请保留现场并人工复核 "));
}

TEST_F(BrowserProcess, TreeBoundAndPeerCheck) {
  // 64 children and the launcher make 65 processes, one too many; the 63 children further down
  // make exactly 64, the largest tree that is still accepted.
  ManagedBrowser big = start_fake("chromium", 64, false);
  auto over = snapshot_process_tree(*big.launcherIdentity);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "自动化 Edge 后代进程数量异常");
  // The bound refuses it as a tree, so it goes by its process group.
  kill(-static_cast<pid_t>(big.launcherIdentity->pid), SIGKILL);
  ManagedBrowser fits = start_fake("chromium", 63, false);
  auto tree = wait_for_tree(*fits.launcherIdentity, 64);
  EXPECT_EQ(tree.size(), 64u);

  auto cell = std::make_shared<IdentityCell>();
  PeerCheckLimits quick{100, 100};
  // The cell does not hold the launcher's identity yet, so even a true member of the tree is
  // refused once the short wait is over. After fill() the same pid is accepted.
  EXPECT_FALSE(browser_tree_contains_peer(*cell, tree.back().pid, quick));
  cell->fill(*fits.launcherIdentity);
  EXPECT_TRUE(browser_tree_contains_peer(*cell, tree.back().pid, quick));
  // The test process is an ancestor of the launcher, not a descendant, so being related to the
  // tree is not enough.
  EXPECT_FALSE(browser_tree_contains_peer(*cell, platform::current_pid(), quick));
  // A peer outside the launcher's descendants is refused without the wait for a member still starting (with
  // this wait the call would outlast the test).
  EXPECT_FALSE(browser_tree_contains_peer(*cell, platform::current_pid(), PeerCheckLimits{100, 3600 * 1000}));
  EXPECT_TRUE(terminate_process_tree(*fits.launcherIdentity));
}

TEST_F(BrowserProcess, AnUpgradedProgramIsStillTheSameProcess) {
  const auto bin = root() / "bin";
  std::filesystem::create_directories(bin);
  const auto program = bin / "chromium";
  std::filesystem::copy_file(fake("chromium"), program);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  platform::SpawnRequest r;
  r.program = program.string();
  r.arguments = {r.program, "--children", "1"};
  r.stdout_stream.fd = out[1];
  auto browser = start_browser_process(r);
  close(out[1]);
  char buf[8] = {};
  ASSERT_GT(read(out[0], buf, sizeof buf), 0);
  close(out[0]);
  ASSERT_TRUE(browser) << browser.error();
  const ProcessIdentity before = *browser->launcherIdentity;
  EXPECT_EQ(before.executable, program.string());
  ASSERT_EQ(wait_for_tree(before, 2).size(), 2u);
  // A package upgrade puts a new file in place by a rename; the running program keeps the old one.
  std::filesystem::copy_file(fake("chromium"), bin / "chromium.new");
  // Linux refuses to write into a program file that is being executed, so the new file is made
  // beside it and renamed over it. The running process keeps the old inode.
  std::filesystem::rename(bin / "chromium.new", program);
  EXPECT_TRUE(process_identity_matches(before));
  auto after = read_process_identity(before.pid);
  ASSERT_TRUE(after);
  // For a replaced program the kernel's /proc link gains a " (deleted)" suffix; the identity must
  // still report the path as it was before.
  EXPECT_EQ(after->executable, before.executable);
  auto tree = snapshot_process_tree(before);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->size(), 2u);
  EXPECT_TRUE(terminate_process_tree(before));
}

// A host that starts an ordinary and a job-bound Chromium and is then SIGKILLed: the first survives, the
// second ends with its whole tree.
void browser_host_killed(const std::filesystem::path& root, bool without_cgroup) {
  // exec replaces the shell that popen starts, so the process being read from, and later waited
  // for by pclose, is the host itself.
  std::string command = std::string("exec ") + DOVEVID_JOB_TEST_HOST + (without_cgroup ? " --no-cgroup" : "") +
                        " -- " + kChromium + " --user-data-dir=" + (root / "{n}").string() +
                        " --no-first-run --disable-background-networking --disable-component-update --disable-sync" +
                        (running_as_root() ? " --no-sandbox" : "") + " --headless=new --disable-gpu about:blank";
  FILE* host = popen(command.c_str(), "r");
  ASSERT_NE(host, nullptr);
  unsigned ordinary_pid = 0, bound_pid = 0;
  int cgroup = -1;
  // Blocks until the host has printed its three numbers, and so until both browsers have a pid.
  ASSERT_EQ(fscanf(host, "%u %u %d", &ordinary_pid, &bound_pid, &cgroup), 3);
  auto ordinary = read_process_identity(ordinary_pid);
  auto bound = read_process_identity(bound_pid);
  ASSERT_TRUE(ordinary && bound);
  // Both trees are recorded while the host lives. After the kill, orphaned processes could no
  // longer be found by walking down from their root.
  auto bound_tree = wait_for_tree(*bound, 3);
  auto ordinary_tree = wait_for_tree(*ordinary, 3);
  ASSERT_GE(bound_tree.size(), 3u);
  ASSERT_GE(ordinary_tree.size(), 3u);
  auto host_pid = platform::read_live_process(bound_pid);
  ASSERT_TRUE(host_pid);
  // The record read above is that of the bound browser; the host is its parent. SIGKILL gives the
  // host no chance to clean up, so the bound tree has to end without its help.
  ASSERT_EQ(kill(static_cast<pid_t>(host_pid->parent_pid), SIGKILL), 0);
  pclose(host);
  // Allows the bound tree about 5 seconds (200 times 25 ms) and stops waiting as soon as it is
  // gone.
  for (int i = 0; i < 200 && any_alive(bound_tree); ++i) std::this_thread::sleep_for(milliseconds(25));
  EXPECT_FALSE(any_alive(bound_tree)) << (without_cgroup ? "process group" : "cgroup");
  EXPECT_EQ(probe_process_identity(*ordinary), IdentityProbe::Alive);
  EXPECT_TRUE(terminate_process_tree(*ordinary));
}

TEST_F(BrowserProcess, AJobBoundBrowserEndsWithAKilledHostAnOrdinaryOneSurvives) {
  // The two runs cover both ways of holding a job's members: a cgroup and, with --no-cgroup, a
  // process group.
  browser_host_killed(root() / "cgroup", false);
  browser_host_killed(root() / "group", true);
}

}  // namespace
}  // namespace dovevid::browser
