// launch_profile of a direct profile until its receipt, against a bare start of the same program with the same
// arguments until its first window maps, in the same run. Needs a desktop (DISPLAY with a window manager):
//   tests/support/with_desktop.sh build-bench/bench/bench_profile_launch
// The launch includes the discovery's fixed 750 ms stability wait; report (launch - 750 ms) / bare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "browser/browser_stop.hpp"
#include "browser/process_tree.hpp"
#include "browser/window_discovery.hpp"
#include "command/app_context.hpp"
#include "platform/job.hpp"
#include "profiles/profile_launch.hpp"
#include "profiles/profile_store.hpp"

namespace fs = std::filesystem;
using namespace dovevid;

namespace {

// Compares the application's own profile launch with a plain Chromium start, each inside a
// throwaway home folder. Building that home creates the folder and redirects HOME and the XDG
// variables, so it has to happen before anything resolves a path from them; destroying it deletes
// the folder again. Both benchmarks skip when DISPLAY is unset, time the start, and stop the
// browser with the timer paused. The folder is named after the process id, so the two benchmarks
// use the same path one after the other.
struct Home {
  fs::path root;
  Home() {
    root = fs::temp_directory_path() / ("dovevid-launch-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    for (auto [name, sub] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "cfg"},
                             {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}})
      ::setenv(name, (root / sub).c_str(), 1);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The id must stay equal to the "bench" string that the launch and stop calls pass, because they
// pick the profile by it.
profiles::BrowserProfile direct_profile() {
  profiles::BrowserProfile p;
  p.id = "bench";
  p.name = "bench";
  p.group = "g";
  p.color = "#000000";
  p.locale = "en-US";
  // A loopback page nobody serves: the browser opens its window and nothing leaves the machine.
  p.startUrl = "http://127.0.0.1:9/";
  p.createdAt = p.updatedAt = "2025-01-01T00:00:00+00:00";
  return p;
}

void BM_LaunchProfileUntilReceipt(benchmark::State& s) {
  if (!std::getenv("DISPLAY")) {
    s.SkipWithError("needs a desktop");
    return;
  }
  // Declared before app and therefore destroyed after it, so the folder is removed last.
  Home home;
  command::AppContext app;
  profiles::install_profile_runtime_services();
  auto workspace = profiles::resolve_workspace_dir().value();
  if (auto written = profiles::write_profile_store(workspace, {direct_profile()}); !written) {
    s.SkipWithError(written.error().c_str());
    return;
  }
  for (auto _ : s) {
    auto receipt = profiles::launch_profile(app, "bench");
    if (!receipt) {
      // SkipWithError records the failure but does not leave the loop, hence the break.
      s.SkipWithError(receipt.error().c_str());
      break;
    }
    // Stopping is kept out of the measured time, so the figure covers the launch alone.
    s.PauseTiming();
    (void)profiles::stop_profile(app, "bench");
    s.ResumeTiming();
  }
}

void BM_BareStartUntilFirstWindow(benchmark::State& s) {
  if (!std::getenv("DISPLAY")) {
    s.SkipWithError("needs a desktop");
    return;
  }
  Home home;
  const fs::path data = home.root / "bare";
  fs::create_directories(data);
  platform::SpawnRequest r;
  r.program = "/usr/lib/chromium/chromium";
  r.arguments = {r.program, "--user-data-dir=" + data.string(), "--no-first-run", "--no-default-browser-check",
                 "--new-window", "--ozone-platform=x11", "--lang=en-US", "--no-proxy-server", "http://127.0.0.1:9/"};
  // Chromium refuses to run as root with its sandbox on. Position 2 is just after the program name
  // and --user-data-dir.
  if (::geteuid() == 0) r.arguments.insert(r.arguments.begin() + 2, "--no-sandbox");
  for (auto _ : s) {
    auto browser = browser::start_browser_process(r);
    if (!browser) {
      s.SkipWithError(browser.error().c_str());
      break;
    }
    std::vector<browser::ProcessIdentity> tree;
    // Polls until the process tree owns a window. The tree is snapshotted again on each pass
    // because Chromium adds processes while it starts; a failed snapshot or listing simply leads
    // to another pass. With the 10 ms sleep, the result can lag the real moment by about one pass.
    for (;;) {
      auto members = browser::snapshot_process_tree(*browser->launcherIdentity);
      if (members) {
        auto windows = browser::enumerate_browser_windows(*members, true, false);
        if (windows && !windows->empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.PauseTiming();
    (void)browser::stop_browser_gracefully(*browser);
    s.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_LaunchProfileUntilReceipt)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareStartUntilFirstWindow)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
