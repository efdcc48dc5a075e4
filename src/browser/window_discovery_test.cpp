// Window discovery on a real desktop (Xvfb with openbox): the stand-in X client for the filters, real Chromium
// for the discovery. What the X server says is read back independently with xprop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "browser/browser_stop.hpp"
#include "browser/command_line.hpp"
#include "browser/window_discovery.hpp"
#include "platform/child_process.hpp"
#include "support/test_env.hpp"

namespace dovevid::browser {
namespace {

using std::chrono::milliseconds;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

std::string run_tool(const std::string& program, std::vector<std::string> arguments) {
  platform::CaptureOptions options;
  options.max_bytes = 1 << 16;
  arguments.insert(arguments.begin(), program);
  auto run = platform::run_captured(program, arguments, platform::current_environment(), options);
  return run ? run->stdout_bytes : std::string();
}

std::string xprop(std::uint64_t window, const std::string& property) {
  return run_tool("/usr/bin/xprop", {"-id", std::to_string(window), property});
}

// The managed clients, topmost first, as xprop reads them.
std::vector<std::uint64_t> stacking_topmost_first() {
  std::string text = run_tool("/usr/bin/xprop", {"-root", "_NET_CLIENT_LIST_STACKING"});
  std::vector<std::uint64_t> ids;
  for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
    ids.push_back(std::stoull(text.substr(at), nullptr, 16));
  }
  return {ids.rbegin(), ids.rend()};
}

struct Fixture {
  ManagedBrowser browser;
  std::vector<std::uint64_t> windows;
  ProcessIdentity identity() const { return *browser.launcherIdentity; }
  ~Fixture() {
    if (browser.child.process) {
      (void)platform::signal_process(browser.child.process, SIGKILL);
      (void)platform::wait_process_end(browser.child.process, 60000);
      (void)platform::try_reap_child(browser.child);
    }
  }
};

std::unique_ptr<Fixture> start_fixture(std::vector<std::string> specs) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  platform::SpawnRequest r;
  r.program = DOVEVID_WINDOW_FIXTURE;
  r.arguments = {r.program};
  r.arguments.insert(r.arguments.end(), specs.begin(), specs.end());
  r.stdout_stream.fd = out[1];
  auto browser = start_browser_process(r);
  close(out[1]);
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  close(out[0]);
  EXPECT_TRUE(browser) << browser.error();
  auto fixture = std::make_unique<Fixture>();
  if (!browser) return fixture;
  fixture->browser = std::move(*browser);
  std::istringstream words(line);
  std::string word;
  words >> word;
  EXPECT_EQ(word, "ready");
  std::uint64_t id;
  while (words >> id) fixture->windows.push_back(id);
  return fixture;
}

// The window manager takes the fixture's windows in on its own time: wait until it lists every shown one and
// has framed each (its frame extents are part of what the enumeration reports), so the enumeration below sees
// what the server will show.
void wait_until_managed(const Fixture& fixture, const std::vector<std::string>& specs) {
  std::size_t shown = 0;
  for (const std::string& spec : specs) shown += spec.find("hidden") == std::string::npos ? 1 : 0;
  bool managed = testing::eventually([&] {
    std::size_t listed = 0;
    for (std::uint64_t id : stacking_topmost_first()) {
      if (std::find(fixture.windows.begin(), fixture.windows.end(), id) == fixture.windows.end()) continue;
      if (xprop(id, "_NET_FRAME_EXTENTS").find('=') == std::string::npos) return false;
      ++listed;
    }
    return listed >= shown;
  });
  EXPECT_TRUE(managed) << "the window manager did not take in the fixture's windows";
}

class WindowDiscovery : public testing::IsolatedTest {};

TEST_F(WindowDiscovery, FiltersAgreeWithTheServer) {
  struct Case {
    std::vector<std::string> specs;
    int strict;   // index of the expected window, -1 none
    int relaxed;  // -2: the topmost of the shown windows
  };
  const std::vector<Case> cases = {
      {{"150x400", "300x200,transient", "400x300,hidden"}, -1, -2},  // too small, owned, never shown
      {{"400x300", "500x400"}, 1, -2},                                 // the larger one wins
      {{"500x400", "400x300"}, 0, -2},
      {{"400x300", "400x300"}, -2, -2},                                // equal: the one met first (topmost)
      {{"400x300,pid=1"}, -1, -1},                                     // a claimed pid the server denies
      {{"400x300,class=Other"}, -1, -1},                               // not the browser's class
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.specs.front() + " …" + std::to_string(c.specs.size()));
    auto fixture = start_fixture(c.specs);
    ASSERT_EQ(fixture->windows.size(), c.specs.size());
    wait_until_managed(*fixture, c.specs);
    std::uint64_t topmost = 0;
    for (std::uint64_t id : stacking_topmost_first()) {
      if (std::find(fixture->windows.begin(), fixture->windows.end(), id) != fixture->windows.end()) {
        topmost = id;
        break;
      }
    }
    auto expect = [&](int index) -> std::optional<std::uint64_t> {
      if (index == -1) return std::nullopt;
      if (index == -2) return topmost;
      return fixture->windows[static_cast<std::size_t>(index)];
    };
    auto strict = enumerate_browser_windows({fixture->identity()}, false, false);
    ASSERT_TRUE(strict) << strict.error();
    auto relaxed = enumerate_browser_windows({fixture->identity()}, false, true);
    ASSERT_TRUE(relaxed) << relaxed.error();
    if (auto want = expect(c.strict)) {
      ASSERT_EQ(strict->size(), 1u);
      EXPECT_EQ(strict->front().window, *want);
      EXPECT_EQ(strict->front().identity, fixture->identity());
      // The outer frame: the client plus what the window manager drew around it.
      std::string extents = xprop(*want, "_NET_FRAME_EXTENTS");
      unsigned l = 0, r = 0, t = 0, b = 0;
      std::sscanf(extents.c_str() + extents.find('=') + 1, " %u, %u, %u, %u", &l, &r, &t, &b);
      int client_width = c.strict >= 0 ? std::stoi(c.specs[static_cast<std::size_t>(c.strict)]) : 400;
      EXPECT_EQ(strict->front().width, client_width + static_cast<int>(l + r));
      EXPECT_GT(strict->front().height, 0);
    } else {
      EXPECT_TRUE(strict->empty());
    }
    if (auto want = expect(c.relaxed)) {
      ASSERT_EQ(relaxed->size(), 1u);
      EXPECT_EQ(relaxed->front().window, *want);
      EXPECT_EQ(relaxed->front().width, 0);
      EXPECT_EQ(relaxed->front().height, 0);
      EXPECT_EQ(relaxed->front().x, 0);
    } else {
      EXPECT_TRUE(relaxed->empty());
    }
  }
}

TEST_F(WindowDiscovery, RepeatedAndEndedProcesses) {
  auto fixture = start_fixture({"400x300"});
  ProcessIdentity id = fixture->identity();
  auto twice = enumerate_browser_windows({id, id}, false, false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "窗口编排包含重复进程 ID");

  ManagedBrowser record;
  record.windowIdentity = id;
  auto still = require_verified_window_identity(record);
  ASSERT_TRUE(still) << still.error();
  EXPECT_TRUE(*still);

  fixture.reset();
  auto skipped = enumerate_browser_windows({id}, true, false);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_TRUE(skipped->empty());
  auto refused = enumerate_browser_windows({id}, false, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error() == "浏览器进程已结束，已拒绝窗口操作" || refused.error() == "运行中的环境进程已结束或无法读取")
      << refused.error();
  EXPECT_FALSE(require_verified_window_identity(record));
  EXPECT_EQ(require_verified_window_identity(ManagedBrowser{}).error(), "缺少已验证的浏览器窗口身份");
}

// Run on a display without a window manager (see CMakeLists.txt): no managed-client list, a plain refusal.
TEST_F(WindowDiscovery, NoWindowManagerMeansNoEnumeration) {
  auto fixture = start_fixture({"400x300,hidden"});
  auto listed = enumerate_browser_windows({fixture->identity()}, false, false);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("无法枚举 Windows 窗口：")) << listed.error();
  EXPECT_NE(listed.error().find("_NET_CLIENT_LIST_STACKING"), std::string::npos) << listed.error();

  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  auto without = enumerate_browser_windows({fixture->identity()}, false, false);
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(without);
  EXPECT_NE(without.error().find("DISPLAY"), std::string::npos) << without.error();
}

platform::SpawnRequest visible_chromium(const std::filesystem::path& data, bool new_window = false) {
  platform::SpawnRequest r;
  r.program = kChromium;
  r.arguments = {r.program,
                 "--user-data-dir=" + data.string(),
                 "--no-first-run",
                 "--disable-background-networking",
                 "--disable-component-update",
                 "--disable-sync",
                 "--ozone-platform=x11",
                 "--window-size=800,600",
                 "--window-position=40,40"};
  if (testing::running_as_root()) r.arguments.push_back("--no-sandbox");
  if (new_window) r.arguments.push_back("--new-window");
  r.arguments.push_back("about:blank");
  return r;
}

TEST_F(WindowDiscovery, RealChromiumMainWindowIsFoundThroughItsRootProcess) {
  auto browser = start_browser_process(visible_chromium(root() / "profile"));
  ASSERT_TRUE(browser) << browser.error();
  auto found = discover_visible_browser_window(*browser, kBrowserWindowDiscoveryLimit);
  ASSERT_TRUE(found) << found.error();
  // The launcher itself shows the window, and the server and the window agree on it.
  EXPECT_EQ(found->identity, *browser->launcherIdentity);
  ASSERT_TRUE(browser->windowIdentity);
  EXPECT_EQ(*browser->windowIdentity, found->identity);
  EXPECT_NE(xprop(found->window.window, "_NET_WM_PID").find("= " + std::to_string(found->identity.pid)),
            std::string::npos);
  EXPECT_NE(xprop(found->window.window, "WM_CLASS").find("\"Chromium-browser\""), std::string::npos);
  EXPECT_GE(found->window.width, 160);
  EXPECT_EQ(require_verified_window_identity(*browser).value_or(false), true);

  // A second start on the same folder hands its window to the running browser and ends: the browser now has
  // two windows (still one reported), and the second launch never shows one of its own.
  auto second = start_browser_process(visible_chromium(root() / "profile", true));
  ASSERT_TRUE(second) << second.error();
  // The hand-over takes its time on a loaded machine: the second launch has ended before its wait is judged.
  auto handed_over = platform::wait_process_end(second->child.process, 60000);
  ASSERT_TRUE(handed_over && *handed_over) << "the second launch did not end";
  auto none = discover_visible_browser_window(*second, milliseconds(2500));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("等待浏览器主窗口就绪超时："), std::string::npos) << none.error();
  EXPECT_NE(none.error().find("启动器观察格式=1，状态=exited，退出码=0"), std::string::npos) << none.error();
  EXPECT_NE(none.error().find("启动阶段观察格式=1，范围=window-wait-point-samples，状态="), std::string::npos);
  EXPECT_FALSE(second->windowIdentity);
  std::size_t chromium_windows = 0;
  auto count_windows = [&] {
    chromium_windows = 0;
    for (std::uint64_t id : stacking_topmost_first()) {
      if (xprop(id, "_NET_WM_PID").find("= " + std::to_string(found->identity.pid)) != std::string::npos) {
        ++chromium_windows;
      }
    }
    return chromium_windows >= 2;
  };
  (void)testing::eventually(count_windows);
  EXPECT_EQ(chromium_windows, 2u);
  auto windows = enumerate_browser_windows({found->identity}, false, false);
  ASSERT_TRUE(windows) << windows.error();
  EXPECT_EQ(windows->size(), 1u);

  ASSERT_TRUE(stop_browser_gracefully(*browser));
  auto after = require_verified_window_identity(*browser);
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace dovevid::browser
