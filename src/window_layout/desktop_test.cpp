// Monitors, preview and commit on a real desktop (Xvfb with openbox) with real Chromium windows; where the
// windows landed is read back independently with xwininfo and xprop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audit/audit_log.hpp"
#include "audit/audit_reading.hpp"
#include "base/digest.hpp"
#include "base/uuid.hpp"
#include "browser/browser_stop.hpp"
#include "browser/running_browser.hpp"
#include "browser/window_discovery.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/child_process.hpp"
#include "platform/windows.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/services.hpp"
#include "profiles/test_profiles.hpp"
#include "support/test_env.hpp"
#include "window_layout/commit.hpp"
#include "window_layout/layout.hpp"
#include "window_layout/monitors.hpp"

namespace dovevid::window_layout {
namespace {

using std::chrono::milliseconds;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Runs a tool with its path put in front as the first argument and returns its standard output, at
// most 65536 bytes. A tool that can't be run gives an empty text and status -1, so callers that
// only search the output see nothing found instead of an error.
std::string run_tool(const std::string& program, std::vector<std::string> arguments, int* status = nullptr) {
  platform::CaptureOptions options;
  options.max_bytes = 1 << 16;
  arguments.insert(arguments.begin(), program);
  auto run = platform::run_captured(program, arguments, platform::current_environment(), options);
  if (status) *status = run && run->exit_code ? *run->exit_code : -1;
  return run ? run->stdout_bytes : std::string();
}

// Builds the expected id by hand instead of asking monitor_id_for_device_name, so a change in that
// derivation shows up. The zero byte is pushed on its own because appending it inside a literal
// would stop at it. Sixteen hex digits after the eight characters of the prefix give the 24
// characters select_layout_monitor asks for.
std::string screen_id() {
  std::string bytes = "dovevid/display/v1";
  bytes.push_back('\0');
  bytes += "SCREEN";
  return "display-" + sha256_upper_hex(bytes).substr(0, 16);
}

TEST(Monitors, OneScreenThenTwoSetByHand) {
  auto one = enumerate_monitors();
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().id, screen_id());
  EXPECT_EQ(one->front().label, "主显示器 · 1920×1080");
  EXPECT_TRUE(one->front().primary);
  // Two enumerations of an unchanged screen must be equal, since the preview token hashes the
  // whole monitor list and would otherwise differ from call to call.
  EXPECT_EQ(*enumerate_monitors(), *one);

  int status = -1;
  // The geometry is pixels/millimetres for width and height, then the offset. The first monitor
  // takes over the real output.
  run_tool("/usr/bin/xrandr", {"--setmonitor", "main", "1920/508x1080/286+0+0", "screen"}, &status);
  ASSERT_EQ(status, 0);
  // This one has no output ("none") and exists only as a logical monitor. It starts at -1280 and
  // is 1280 wide, so it ends at 0, where the first begins, and covers the case of negative
  // coordinates.
  run_tool("/usr/bin/xrandr", {"--setmonitor", "Left-1", "1280/338x1024/270+-1280+0", "none"}, &status);
  ASSERT_EQ(status, 0);
  auto two = enumerate_monitors();
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  // Neither is marked primary: the one that holds (0, 0) is.
  EXPECT_EQ((*two)[0].label, "主显示器 · 1920×1080");
  // Both ids are derived from a spelling whose case differs from the name given to xrandr, so this
  // also checks that case doesn't change the id.
  EXPECT_EQ((*two)[0].id, monitor_id_for_device_name("MAIN"));
  EXPECT_EQ((*two)[1].label, "显示器 2 · 1280×1024");
  EXPECT_EQ((*two)[1].id, monitor_id_for_device_name("left-1"));
  EXPECT_EQ((*two)[1].x, -1280);
  EXPECT_EQ((*two)[1].y, 0);
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The outer frame as xwininfo and the frame extents tell it.
Geometry read_back(std::uint64_t window) {
  std::string info = run_tool("/usr/bin/xwininfo", {"-id", std::to_string(window)});
  auto number = [&](const std::string& label) {
    auto at = info.find(label);
    // A missing label gives -99999, far outside the tolerance of near, so a window that is gone
    // fails the comparison instead of throwing in stoi.
    return at == std::string::npos ? -99999 : std::stoi(info.substr(at + label.size()));
  };
  Geometry g{number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Width:"), number("Height:")};
  std::string extents = run_tool("/usr/bin/xprop", {"-id", std::to_string(window), "_NET_FRAME_EXTENTS"});
  // The property lists left, right, top and bottom in that order. Without it the zeros stay and
  // the client area counts as the frame. For example, a client of 946×1040 at (9, 31) with extents
  // 1, 1, 23, 1 has a frame of 948×1064 at (8, 8).
  unsigned l = 0, r = 0, t = 0, b = 0;
  if (auto eq = extents.find('='); eq != std::string::npos) {
    std::sscanf(extents.c_str() + eq + 1, " %u, %u, %u, %u", &l, &r, &t, &b);
  }
  return {g.x - static_cast<int>(l), g.y - static_cast<int>(t), g.width + static_cast<int>(l + r),
          g.height + static_cast<int>(t + b)};
}

// Position and size may each be off by 4 pixels, inclusive. That is tight enough to catch a window
// that never moved: the browsers are asked to start at x 60, which is 52 away from a target of 8.
bool near(const Geometry& g, const WindowPlacement& p) {
  return std::abs(g.x - p.x) <= 4 && std::abs(g.y - p.y) <= 4 && std::abs(g.width - p.width) <= 4 &&
         std::abs(g.height - p.height) <= 4;
}

// The data directory decides which browser answers: a new one starts a separate process, while one
// already in use makes Chromium pass the request to the running browser, which is how new_window
// adds a window to it. The X11 platform is forced because xwininfo and xprop see only X windows.
platform::SpawnRequest visible_chromium(const std::filesystem::path& data, bool new_window = false) {
  platform::SpawnRequest r;
  r.program = kChromium;
  r.arguments = {r.program, "--user-data-dir=" + data.string(), "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--ozone-platform=x11", "--window-size=700,500",
                 "--window-position=60,60"};
  // Chromium refuses to start as root with its sandbox on.
  if (testing::running_as_root()) r.arguments.push_back("--no-sandbox");
  if (new_window) r.arguments.push_back("--new-window");
  r.arguments.push_back("about:blank");
  return r;
}

// Gives each test a workspace with profiles a, b and c. The tests start browsers for a and b only,
// so c stands for the profile that isn't running.
class WindowLayoutDesktop : public testing::IsolatedTest {
 protected:
  void SetUp() override {
    cloud_account::reset_account_selection_for_tests();
    profiles::install_profile_store_services();
    workspace_ = *cloud_account::resolve_workspace_dir();
    // The directory has to exist before the profile store is written into it.
    std::filesystem::create_directories(workspace_);
    ASSERT_TRUE(audit::initialize_audit_log());
    ASSERT_TRUE(profiles::write_profile_store(
        workspace_, {profiles::test::sample_profile("a", "甲"), profiles::test::sample_profile("b", "乙"),
                     profiles::test::sample_profile("c", "丙")}));
  }
  void TearDown() override {
    auto running = app_.state<profiles::RuntimeState>().running.lock("test");
    if (running) {
      for (auto& [id, entry] : **running) {
        // The cast holds because launch puts nothing but RunningBrowser objects into this map.
        auto* browser = static_cast<browser::RunningBrowser*>(entry.get());
        browser->with_browser([](browser::ManagedBrowser& b) { (void)browser::stop_browser_gracefully(b); });
      }
      (*running)->clear();
    }
    cloud_account::reset_account_selection_for_tests();
  }

  // A visible browser for a profile, its main window found and the browser put into the running map.
  browser::DiscoveredBrowserWindow launch(const std::string& id) {
    // EXPECT is used here because gtest's ASSERT macros return without a value, which a function
    // returning a window can't do. Discovery comes before the browser is put into the map, since
    // that step moves the process object away.
    auto started = browser::start_browser_process(visible_chromium(root() / ("data-" + id)));
    EXPECT_TRUE(started) << started.error();
    auto found = browser::discover_visible_browser_window(*started, browser::kBrowserWindowDiscoveryLimit);
    EXPECT_TRUE(found) << found.error();
    (*app_.state<profiles::RuntimeState>().running.lock("test"))
        ->emplace(id, std::make_shared<browser::RunningBrowser>(std::move(*started)));
    return *found;
  }

  WindowLayoutCommitAuthorization authorize(const WindowLayoutPreview& p) {
    // The values follow the field order of the struct. A new request id is fine because the token
    // doesn't cover it, and no monitor means the primary one.
    return {new_uuid_v4(), p.requestedIds, p.layoutMode, p.gap, std::nullopt, p.arrangeable, p.previewToken};
  }

  command::AppContext app_;
  std::filesystem::path workspace_;
};

TEST_F(WindowLayoutDesktop, PreviewAndCommitMoveOnlyWhatWasPreviewed) {
  auto a = launch("a");
  auto b = launch("b");
  // Profile c is asked for although it has no browser: it must come back as a blocked row, not
  // fail the whole preview.
  const WindowLayoutRequest request{new_uuid_v4(), {"a", "b", "c"}, "grid", 8, std::nullopt};
  auto preview = preview_window_layout(app_, request);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->arrangeable, 2u);
  EXPECT_EQ(preview->blocked, 1u);
  EXPECT_EQ(preview->monitorId, screen_id());
  EXPECT_EQ(preview->monitorLabel, "主显示器 · 1920×1080");
  ASSERT_EQ(preview->rows.size(), 3u);
  EXPECT_EQ(preview->rows[1].name, "乙");
  EXPECT_EQ(preview->rows[2].blocker, std::optional<std::string>("环境未运行"));
  // Two windows in a grid make two columns and one row. Three gaps of 8 leave 1896 of 1920, so
  // each is 948 wide and the second starts at 8 + 948 + 8 = 964. Two gaps leave 1064 of the
  // height.
  EXPECT_EQ(preview->rows[0].placement, (WindowPlacement{8, 8, 948, 1064}));
  EXPECT_EQ(preview->rows[1].placement, (WindowPlacement{964, 8, 948, 1064}));
  Json json = to_json(*preview);
  // A blocked row keeps its coordinate keys, with null as the value.
  EXPECT_EQ(json["rows"][2]["x"], nullptr);
  EXPECT_EQ(json.begin().key(), "formatVersion");
  // Nothing changed: the same token.
  auto again = preview_window_layout(app_, {new_uuid_v4(), {"a", "b", "c"}, "grid", 8, std::nullopt});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->previewToken, preview->previewToken);
  EXPECT_EQ(again->profileStateSha256, preview->profileStateSha256);

  // Only stopped profiles: nothing to arrange, still a preview with a token, and a commit that refuses.
  auto stopped = preview_window_layout(app_, {new_uuid_v4(), {"c"}, "horizontal", 0, std::nullopt});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->arrangeable, 0u);
  // A SHA-256 digest is 32 bytes, so 64 hex digits.
  EXPECT_EQ(stopped->previewToken.size(), 64u);
  EXPECT_EQ(commit_window_layout(app_, authorize(*stopped)).error(), "当前没有可排列的 Edge 窗口");

  // Taken before the refused commits, so that the later reading can show that none of them moved a
  // window.
  const Geometry before_a = read_back(a.window.window), before_b = read_back(b.window.window);
  struct Refusal {
    std::function<void(WindowLayoutCommitAuthorization&)> change;
    std::string message;
  };
  // Each case changes one field of an otherwise valid authorization. A gap of 4 and the swapped
  // ids are acceptable requests in themselves, but gap and row order both go into the token, so
  // the plan made again no longer matches.
  const std::vector<Refusal> refusals = {
      {[](auto& z) { z.gap = 4; }, "浏览器进程或窗口状态已变化，请重新预览后确认"},
      {[](auto& z) { z.requestedIds = {"b", "a", "c"}; }, "浏览器进程或窗口状态已变化，请重新预览后确认"},
      {[](auto& z) { z.expectedArrangeable = 3; }, "当前没有可排列的 Edge 窗口"},
      {[](auto& z) {
         // The digest is still the same number, only in lower case; it must be refused for its
         // form, not reported as a changed state.
         for (char& c : z.expectedPreviewToken) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
       },
       "窗口布局预览令牌无效，请重新预览"},
      {[](auto& z) { z.requestId = "not-a-uuid"; }, "窗口布局预览令牌无效，请重新预览"},
  };
  for (const Refusal& r : refusals) {
    auto authorization = authorize(*preview);
    r.change(authorization);
    auto refused = commit_window_layout(app_, authorization);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), r.message);
  }
  // Nothing moved.
  const Geometry still_a = read_back(a.window.window), still_b = read_back(b.window.window);
  EXPECT_EQ(still_a.x, before_a.x);
  EXPECT_EQ(still_b.y, before_b.y);

  // A maximised window is restored and placed like the other.
  run_tool(DOVEVID_WINDOW_FIXTURE, {"--maximize", std::to_string(a.window.window)});
  // The window manager maximises in its own time, so this waits up to about 5 seconds for the
  // state to appear. Without the wait the commit could run on a window that isn't maximised yet.
  for (int i = 0; i < 100; ++i) {
    if (run_tool("/usr/bin/xprop", {"-id", std::to_string(a.window.window), "_NET_WM_STATE"}).find("MAXIMIZED") !=
        std::string::npos)
      break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  // The primary monitor named by its id is the same plan as none.
  auto authorization = authorize(*preview);
  // The token hashes the id of the monitor that was chosen, not whether the request named it. Nor
  // does it hash where windows currently are, so maximising one leaves the previewed token valid.
  authorization.monitorId = screen_id();
  auto receipt = commit_window_layout(app_, authorization);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->arrangedIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(receipt->failed, 0u);
  EXPECT_EQ(receipt->requestId, authorization.requestId);
  EXPECT_TRUE(near(read_back(a.window.window), *preview->rows[0].placement));
  EXPECT_TRUE(near(read_back(b.window.window), *preview->rows[1].placement));
  EXPECT_EQ(run_tool("/usr/bin/xprop", {"-id", std::to_string(a.window.window), "_NET_WM_STATE"}).find("MAXIMIZED"),
            std::string::npos);
  auto page = audit::list_audit_events(std::nullopt);
  ASSERT_TRUE(page) << page.error();
  // Each matching event overwrites the flag, so the last one in the page decides.
  bool recorded = false;
  for (const auto& event : page->events) {
    if (event.action == "arrange-browser-windows") {
      recorded = event.success && event.actor == "desktop" && event.message == "已排列 2 个已验证窗口；0 个窗口失败";
    }
  }
  EXPECT_TRUE(recorded);
}

TEST_F(WindowLayoutDesktop, AClosedWindowFailsAloneAndTheOtherIsArranged) {
  auto a = launch("a");
  auto b = launch("b");
  // A second window of browser a, closed again before the layout reaches it.
  auto second = browser::start_browser_process(visible_chromium(root() / "data-a", true));
  ASSERT_TRUE(second) << second.error();
  std::uint64_t extra = 0;
  // Looks for up to about 5 seconds for a visible window of the same process whose handle isn't
  // the main one. The second start used the data directory of browser a, so its window belongs to
  // that process.
  for (int i = 0; i < 100 && extra == 0; ++i) {
    std::uint32_t pid = a.identity.pid;
    auto windows = platform::list_client_windows({&pid, 1}, false);
    ASSERT_TRUE(windows) << windows.error();
    for (const auto& w : *windows) {
      if (w.handle != a.window.window && w.visible) extra = w.handle;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_NE(extra, 0u);
  run_tool(DOVEVID_WINDOW_FIXTURE, {"--delete", std::to_string(extra)});
  for (int i = 0; i < 100; ++i) {
    auto facts = platform::read_client_window(extra);
    // Two layers are checked: the outer one says the read worked, the empty inner one that the
    // window no longer exists. A failed read just leads to another try.
    if (facts && !*facts) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  // The list is built by hand because a fresh plan would look up live windows and not pick the
  // closed one. The places are the two halves from the grid of gap 8.
  const std::vector<ArrangeableWindow> windows = {
      {"a", a.identity, extra, {8, 8, 948, 1064}},
      {"b", b.identity, b.window.window, {964, 8, 948, 1064}},
  };
  auto rows = apply_window_layout(windows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].arranged);
  // The dead window is reported in its own row and doesn't keep the second entry from being moved.
  EXPECT_EQ(rows[0].error, std::optional<std::string>("目标窗口已关闭"));
  EXPECT_TRUE(rows[1].arranged);
  EXPECT_TRUE(near(read_back(b.window.window), windows[1].placement));
  // A place smaller than a browser window may be.
  EXPECT_EQ(move_browser_window(b.identity, b.window.window, {0, 0, 159, 500}).error(), "目标窗口尺寸过小");
  // Another process's window is never moved for this identity.
  EXPECT_EQ(move_browser_window(b.identity, a.window.window, {8, 8, 948, 1064}).error(), "目标窗口身份已变化，已拒绝移动");
}

}  // namespace
}  // namespace dovevid::window_layout
