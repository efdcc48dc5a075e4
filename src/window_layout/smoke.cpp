/*
 * Starts two real browsers with fresh profiles, arranges their windows as a grid, measures where
 * they landed and takes everything down again. run_visible_window_smoke picks the monitor and
 * makes the folder, then uses start_one for each browser and arrange_and_verify for the pair; the
 * lists of started browsers and their identities link these steps. Once the folder exists, a
 * failed start or check is kept in a status instead of being returned, so that stopping and
 * deleting still follow. The browsers are stopped before their folder is deleted, and a report is
 * built only after every step succeeded.
 */
#include "window_layout/smoke.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "base/uuid.hpp"
#include "browser/browser_stop.hpp"
#include "browser/command_line.hpp"
#include "browser/executable.hpp"
#include "browser/managed_browser.hpp"
#include "browser/window_discovery.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"
#include "window_layout/commit.hpp"
#include "window_layout/layout.hpp"
#include "window_layout/monitors.hpp"

namespace dovevid::window_layout {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kBrowsers = 2;
// Browser windows start at 40 + 32 × index from the corner of the work area: 40 for the first, 72
// for the second.
constexpr std::int32_t kFirstOffset = 40, kStep = 32;
constexpr auto kWindowWait = milliseconds(12000);
constexpr auto kWindowPoll = milliseconds(125);
constexpr auto kVerifyWait = milliseconds(5000);
constexpr auto kVerifyPoll = milliseconds(150);
constexpr int kMaxRemoves = 2;
constexpr std::int32_t kTolerance = 4;

// A folder that is not there counts as removed. Other errors go back to the caller, which tries
// again after a pause.
std::error_code remove_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

// Both ends of the tolerance count: a target of 8 accepts 4 to 12. The difference is taken in 64
// bits, since two 32-bit coordinates can lie further apart than 32 bits can hold.
bool within(std::int32_t a, std::int32_t b) {
  std::int64_t d = static_cast<std::int64_t>(a) - b;
  return d >= -kTolerance && d <= kTolerance;
}

std::string exit_code_text(int code) { return fmt::format("Some({})", code); }

// Step 4 of one browser: its folder, its command line, the start and the discovery of its window.
Status start_one(int index, const std::filesystem::path& folder, const DisplayMonitor& monitor,
                 std::vector<browser::ManagedBrowser>& started, std::vector<browser::ProcessIdentity>& identities) {
  const auto profile = folder / fmt::format("profile-{}", index + 1);
  if (auto made = platform::create_directories_private(profile); !made) {
    return fail(with_os_error("无法创建可见窗口隔离目录：{}", made.error()));
  }
  browser::BrowserExecutable edge = TRY(browser::locate_edge_executable());
  auto canonical = platform::final_path(profile);
  if (!canonical) return fail(with_os_error("无法规范化可见窗口隔离目录：{}", canonical.error()));
  std::int32_t x, y;
  // A monitor may be placed near the end of the coordinate range, so the additions are checked.
  // This browser has not been started yet when they fail.
  if (__builtin_add_overflow(monitor.x, kFirstOffset + kStep * index, &x) ||
      __builtin_add_overflow(monitor.y, kFirstOffset + kStep * index, &y)) {
    return fail("窗口冒烟坐标溢出");
  }
  platform::SpawnRequest request;
  request.program = edge.executable.string();
  request.arguments = {request.program, "--edge-skip-compat-layer-relaunch", TRY(browser::user_data_dir_argument(*canonical))};
  // The Linux rows: an X11 window, and Chromium's sandbox off only where it cannot run (as root).
  request.arguments.emplace_back("--ozone-platform=x11");
  if (browser::running_as_root()) request.arguments.emplace_back("--no-sandbox");
  for (const char* a : {"--disable-background-networking", "--disable-component-update", "--disable-default-apps",
                        "--disable-extensions", "--disable-sync", "--metrics-recording-only", "--no-first-run",
                        "--no-default-browser-check", "--no-pings", "--new-window", "--window-size=760,560"}) {
    request.arguments.emplace_back(a);
  }
  // The first window starts 40 pixels from the corner while its grid cell starts at 8, which is
  // far outside the tolerance of 4. The later check therefore cannot pass on the start position;
  // the window has to have moved.
  request.arguments.push_back(fmt::format("--window-position={},{}", x, y));
  request.arguments.emplace_back("about:blank");
  request.stdin_stream.fd = 0;
  auto spawned = platform::spawn_started(request, platform::SpawnKind::Ordinary);
  if (!spawned) {
    return fail(format_message("无法启动可见 Edge 窗口冒烟测试：{}", os_error_text(spawned.error().error_number)));
  }
  // Stored before the window is looked for: a browser whose window is not found is then already in
  // the list, and the caller stops it.
  started.push_back(TRY(browser::record_launcher_identity(std::move(spawned->child), request.arguments)));
  auto found = TRY(browser::discover_visible_browser_window(started.back(), browser::kBrowserWindowDiscoveryLimit));
  identities.push_back(found.identity);
  return ok();
}

// Step 5.1 and 8.1: every started browser still runs.
Status check_browsers(std::vector<browser::ManagedBrowser>& started, std::string_view ended_template) {
  for (std::size_t n = 0; n < started.size(); ++n) {
    auto state = browser::browser_try_wait(started[n]);
    if (!state) return fail(format_message("无法读取可见 Edge 冒烟进程：{}", state.error()));
    if (state->ended) {
      return fail(format_message(ended_template, n + 1, started[n].child.process.pid(), exit_code_text(state->exit_code)));
    }
  }
  return ok();
}

struct Arrangement {
  std::size_t windows = 0;
  std::size_t arranged = 0;
};

Result<Arrangement> arrange_and_verify(std::vector<browser::ManagedBrowser>& started,
                                       const std::vector<browser::ProcessIdentity>& identities,
                                       const DisplayMonitor& monitor) {
  std::vector<browser::BrowserWindow> windows;
  const auto window_deadline = Clock::now() + kWindowWait;
  for (;;) {
    // Asked before the windows are listed, so a browser that died is reported with its exit code
    // at once instead of as a timeout after 12 seconds.
    TRY(check_browsers(started, "第 {} 个可见 Edge 冒烟进程在窗口识别前退出（PID {}，退出码 {}）"));
    // A failed listing is not final and is repeated until the deadline. The deadline is looked at
    // after the listing, so at least one attempt is made.
    auto listed = browser::enumerate_browser_windows(identities, false, false);
    if (!listed) {
      if (Clock::now() >= window_deadline) return fail(format_message("等待 Edge 主窗口失败：{}", listed.error()));
    } else if (listed->size() == identities.size()) {
      // Complete means as many windows as browsers; with fewer or more the loop goes on waiting.
      windows = std::move(*listed);
      break;
    } else if (Clock::now() >= window_deadline) {
      return fail(format_message("等待 Edge 主窗口超时：识别 {}/{} 个", listed->size(), identities.size()));
    }
    std::this_thread::sleep_for(kWindowPoll);
  }
  const WindowPlacement area{monitor.x, monitor.y, monitor.width, monitor.height};
  // On a 1920×1032 work area two windows with gap 8 get 948×1016 at (8, 8) and (964, 8). From here
  // on window i belongs to placement i.
  auto placements = TRY(compute_layout_placements(area, windows.size(), "grid", 8));
  auto move_all = [&]() -> Status {
    for (std::size_t i = 0; i < windows.size(); ++i) {
      TRY(move_browser_window(windows[i].identity, windows[i].window, placements[i]));
    }
    return ok();
  };
  TRY(move_all());
  const auto verify_deadline = Clock::now() + kVerifyWait;
  int removes = 0;
  for (;;) {
    TRY(check_browsers(started, "第 {} 个可见 Edge 冒烟进程在位置复核前退出（PID {}，退出码 {}）"));
    auto listed = browser::enumerate_browser_windows(identities, false, false);
    if (!listed) {
      if (Clock::now() >= verify_deadline) return fail(format_message("复核 Edge 窗口位置失败：{}", listed.error()));
    } else {
      bool in_place = true;
      for (std::size_t i = 0; i < windows.size() && in_place; ++i) {
        // Windows are matched by PID, so the new listing may come in another order than the first.
        // A window missing from it leaves this false and counts as out of place.
        bool seen = false;
        for (const auto& w : *listed) {
          if (w.identity.pid != windows[i].identity.pid) continue;
          seen = within(w.x, placements[i].x) && within(w.y, placements[i].y) && within(w.width, placements[i].width) &&
                 within(w.height, placements[i].height);
        }
        in_place = seen;
      }
      if (in_place) break;
      if (Clock::now() >= verify_deadline) return fail("Edge 窗口移动后的位置或尺寸与目标布局不一致");
      // Two repeats at most, so three moves in all; after that the loop only watches until the 5
      // seconds are over. A window manager can still shift or resize a window after a move.
      if (removes < kMaxRemoves) {
        ++removes;
        TRY(move_all());
      }
    }
    std::this_thread::sleep_for(kVerifyPoll);
  }
  return Arrangement{windows.size(), placements.size()};
}

}  // namespace

Json to_json(const WindowLayoutSmokeReport& r) {
  Json o = Json::object();
  o["browserVersion"] = r.browserVersion ? Json(*r.browserVersion) : Json(nullptr);
  o["monitorId"] = r.monitorId;
  o["monitorLabel"] = r.monitorLabel;
  o["workAreaWidth"] = r.workAreaWidth;
  o["workAreaHeight"] = r.workAreaHeight;
  o["launched"] = r.launched;
  o["processIdentitiesVerified"] = r.processIdentitiesVerified;
  o["windowsDiscovered"] = r.windowsDiscovered;
  o["arranged"] = r.arranged;
  o["positionsVerified"] = r.positionsVerified;
  o["stopped"] = r.stopped;
  o["dataDirectoryCleaned"] = r.dataDirectoryCleaned;
  o["durationMs"] = r.durationMs;
  return o;
}

Result<WindowLayoutSmokeReport> run_visible_window_smoke(const std::filesystem::path& root) {
  const auto start = Clock::now();
  // Until the folder is made, errors can be returned directly, since there is nothing to stop or
  // delete yet.
  browser::BrowserExecutable edge = TRY(browser::locate_edge_executable());
  auto monitors = TRY(enumerate_monitors());
  const DisplayMonitor* chosen = nullptr;
  for (const auto& m : monitors) {
    if (m.primary) {
      chosen = &m;
      break;
    }
  }
  // When no monitor is primary, the first of the sorted list is taken, which is the topmost one
  // and, at equal height, the leftmost.
  if (!chosen && !monitors.empty()) chosen = &monitors.front();
  if (!chosen) return fail("未找到可用显示器工作区");
  const DisplayMonitor monitor = *chosen;

  const auto diagnostics = root / "diagnostics";
  // The new UUID keeps this run's folder apart from those of other runs, so the removal below
  // touches its own files alone.
  const auto folder = diagnostics / ("window-layout-smoke-" + new_uuid_v4());
  if (auto made = platform::create_directories_private(folder); !made) {
    return fail(with_os_error("无法创建可见窗口冒烟测试目录：{}", made.error()));
  }

  std::vector<browser::ManagedBrowser> started;
  std::vector<browser::ProcessIdentity> identities;
  Status run = ok();
  for (int i = 0; i < kBrowsers && run; ++i) run = start_one(i, folder, monitor, started, identities);
  Arrangement arrangement;
  if (run) {
    if (auto arranged = arrange_and_verify(started, identities, monitor)) {
      arrangement = *arranged;
    } else {
      run = fail(arranged.error());
    }
  }

  std::size_t stop_failures = 0;
  // Last started, first stopped. A failure is counted and the loop goes on, so one stuck browser
  // does not leave the others running.
  for (auto it = started.rbegin(); it != started.rend(); ++it) {
    if (!browser::stop_browser_gracefully(*it)) ++stop_failures;
  }
  std::error_code removal;
  bool removed = false;
  // The first try is immediate; the pauses before the later ones add up to 3.85 seconds. A process
  // that is just ending may still write into its profile, so a single try may not be enough.
  for (int wait : {0, 100, 250, 500, 1000, 2000}) {
    std::this_thread::sleep_for(milliseconds(wait));
    removal = remove_tree(folder);
    if (!removal) {
      removed = true;
      break;
    }
  }
  std::optional<std::string> cleanup_failure;
  if (!removed) {
    cleanup_failure = format_message("可见窗口冒烟进程已停止，但临时目录清理失败：{}",
                                     removal ? removal.message() : std::string("未知错误"));
  }
  ::rmdir(diagnostics.c_str());

  // The error of the run comes first; a cleanup failure is added to it and does not replace it.
  if (!run) {
    if (cleanup_failure) return fail(format_message("{}；{}", run.error(), *cleanup_failure));
    return fail(run.error());
  }
  if (stop_failures > 0) return fail(format_message("可见窗口验证完成，但有 {} 个 Edge 进程停止失败", stop_failures));
  // A stop that reported success is checked once more against the recorded identities.
  for (const auto& identity : identities) {
    if (browser::process_identity_matches(identity)) return fail("可见窗口冒烟进程在停止后仍然存在");
  }
  if (cleanup_failure) return fail(*cleanup_failure);

  // Reached only without a failure, so positionsVerified and stopped can keep their default of
  // true.
  WindowLayoutSmokeReport report;
  report.browserVersion = edge.version;
  report.monitorId = monitor.id;
  report.monitorLabel = monitor.label;
  report.workAreaWidth = monitor.width;
  report.workAreaHeight = monitor.height;
  report.launched = static_cast<std::uint64_t>(started.size());
  report.processIdentitiesVerified = identities.size();
  report.windowsDiscovered = arrangement.windows;
  report.arranged = arrangement.arranged;
  report.dataDirectoryCleaned = !platform::stat_no_follow(folder).has_value();
  report.durationMs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
  return report;
}

Result<WindowLayoutSmokeReport> run_window_layout_smoke_in_directory(const std::filesystem::path& data_dir) {
  // Has to be read before the folder is made; afterwards it would be true in every successful
  // case.
  const bool existed = platform::stat_no_follow(data_dir).has_value();
  if (auto made = platform::create_directories_private(data_dir); !made) {
    return fail(with_os_error("无法创建诊断数据目录：{}", made.error()));
  }
  auto report = run_visible_window_smoke(data_dir);
  if (!existed) ::rmdir(data_dir.c_str());
  return report;
}

Result<WindowLayoutSmokeReport> run_window_layout_smoke_test_for_cli() {
  auto workspace = TRY(cloud_account::resolve_workspace_dir());
  return run_window_layout_smoke_in_directory(workspace);
}

}  // namespace dovevid::window_layout
