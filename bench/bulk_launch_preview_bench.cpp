// Target `bench_bulk_launch_preview`: links dovevid_profile_bulk and Google Benchmark. Run it from a build
// without sanitizers; it works in a temporary home of its own and removes it at the end.
//
// The bulk launch preview of 50 ids over 5,000 stored profiles, 10 of them running, through the command a page
// calls (the views with their store read and runtime reconciliation, the running snapshot with its process
// identities, the targets' confirmed exits, every row's verdict and the token digest), beside listing the
// profile views of the same workspace with the same runtime state. The 10 running browsers are real processes
// this program starts and kills (a copy of sleep named "chromium"), held as re-adopted browsers so that their
// identities are read from /proc on every pass.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browser/process_identity.hpp"
#include "cloud_account/account_workspace.hpp"
#include "command/command.hpp"
#include "helper_process.hpp"
#include "profiles/bulk_commands.hpp"
#include "profiles/profile_runtime.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/views.hpp"

namespace fs = std::filesystem;
using namespace dovevid;
using namespace dovevid::profiles;

namespace {

constexpr int kProfiles = 5000;
constexpr int kRunning = 10;
constexpr int kTargets = 50;

std::string id_of(int i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); }

BrowserProfile profile(int i) {
  BrowserProfile p;
  p.id = id_of(i);
  p.name = fmt::format("环境 {:05}", i);
  p.group = "默认分组";
  p.tags = {"shop", "eu"};
  p.color = "#3366CC";
  p.locale = "de-DE";
  p.startUrl = "https://example.com/start";
  p.notes = "备注";
  p.running = i < kRunning;
  p.createdAt = "2025-03-01T08:15:30+00:00";
  p.updatedAt = "2025-03-01T08:15:30.123+00:00";
  return p;
}

struct Setup {
  fs::path home;
  fs::path workspace;
  command::AppContext app;
  std::vector<std::unique_ptr<bench::HelperProcess>> browsers;
  Json args;
};

Setup* g_setup = nullptr;

// Kills the stand-ins and removes the temporary home, so a failed run leaves nothing behind.
void clean_up() {
  if (!g_setup) return;
  g_setup->browsers.clear();
  std::error_code ec;
  fs::remove_all(g_setup->home, ec);
}

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "{}\n", what);
  clean_up();
  std::_Exit(1);
}

Setup& setup() {
  static Setup* s = [] {
    std::string pattern = (fs::temp_directory_path() / "dovevid-bench-bulk-launch-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    auto* out = new Setup;
    g_setup = out;
    out->home = pattern;
    for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(out->home / sub);
    setenv("HOME", (out->home / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (out->home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (out->home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (out->home / "cache").c_str(), 1);
    install_profile_runtime_services();
    out->workspace = *cloud_account::resolve_workspace_dir();
    fs::create_directories(out->workspace);
    std::vector<BrowserProfile> list;
    for (int i = 0; i < kProfiles; ++i) list.push_back(profile(i));
    if (auto saved = write_profile_store(out->workspace, list); !saved) die(saved.error());
    // Every stored profile has its folder, as the store's own create gives it.
    for (const auto& p : list)
      if (auto dir = profile_data_dir(out->workspace, p.id, true); !dir) die(dir.error());
    auto recovered = out->app.state<RuntimeState>().recovered.lock("bench");
    if (!recovered) die(recovered.error());
    // A running browser's identity names a browser image: a copy of sleep under the name "chromium".
    const fs::path image = fs::canonical(out->home) / "bin" / "chromium";
    fs::create_directories(image.parent_path());
    std::error_code copied;
    if (!fs::copy_file("/bin/sleep", image, copied)) die("cannot copy /bin/sleep");
    for (int i = 0; i < kRunning; ++i) {
      out->browsers.push_back(std::make_unique<bench::HelperProcess>(std::vector<std::string>{image.string(), "3600"}));
      auto identity = browser::read_process_identity(static_cast<std::uint32_t>(out->browsers.back()->pid()));
      if (!identity) die(identity.error());
      (*recovered)->emplace(id_of(i), RecoveredBrowser{*identity, std::nullopt});
    }
    // Ten running, ten missing from the store and thirty stopped ones spread over the list; with ten browsers
    // already up there is no capacity left, so each of the thirty is classified down to the capacity check.
    std::vector<std::string> ids;
    for (int i = 0; i < kRunning; ++i) ids.push_back(id_of(i));
    for (int i = 0; i < 10; ++i) ids.push_back(id_of(kProfiles + i));
    for (int i = 0; i < kTargets - 20; ++i) ids.push_back(id_of(100 + i * 160));
    out->args = Json{{"ids", ids}, {"requestId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                     {"expectedTargetCount", ids.size()}};
    return out;
  }();
  return *s;
}

void BM_BareListProfileViews(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto views = list_profile_views(s.workspace, s.app.state<RuntimeState>());
    if (!views) die(views.error());
    if (views->size() != kProfiles) die("the views miss profiles");
    benchmark::DoNotOptimize(views);
  }
}
BENCHMARK(BM_BareListProfileViews)->Arg(kProfiles)->Unit(benchmark::kMillisecond);

void BM_PreviewBulkLaunchProfiles(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto preview = cmd_preview_bulk_launch_profiles(command::Args("preview_bulk_launch_profiles", s.args), s.app);
    if (!preview) die(preview.error());
    if ((*preview)["alreadyRunning"] != kRunning || (*preview)["launchable"] != 0)
      die(fmt::format("the preview does not classify the targets as laid out: {} running, {} launchable",
                      (*preview)["alreadyRunning"].dump(), (*preview)["launchable"].dump()));
    benchmark::DoNotOptimize(preview);
  }
}
BENCHMARK(BM_PreviewBulkLaunchProfiles)->Arg(kProfiles)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  clean_up();
  return 0;
}
