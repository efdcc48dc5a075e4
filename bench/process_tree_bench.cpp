// snapshot_process_tree of a running Chromium (the gateway peer check repeats it every 25 ms) against a bare
// read of every /proc/<pid>/stat of the same system in the same run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "browser/browser_stop.hpp"
#include "browser/command_line.hpp"
#include "browser/managed_browser.hpp"
#include "browser/process_tree.hpp"

namespace {

using namespace dovevid;

// The first caller starts the browser and later callers share it. A failed start is stored as an
// empty optional and not tried again.
std::optional<browser::ManagedBrowser>& chromium() {
  static std::optional<browser::ManagedBrowser> running = [] {
    std::optional<browser::ManagedBrowser> out;
    char folder[] = "/tmp/dovevid-tree-bench-XXXXXX";
    if (!mkdtemp(folder)) return out;
    platform::SpawnRequest r;
    r.program = "/usr/lib/chromium/chromium";
    r.arguments = {r.program, std::string("--user-data-dir=") + folder, "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync"};
    // Chromium refuses to start as root with its sandbox on.
    if (browser::running_as_root()) r.arguments.push_back("--no-sandbox");
    browser::push_headless_flags(r.arguments, true);
    auto b = browser::resume_job_bound_main_thread(r);
    if (!b) return out;
    out = std::move(*b);
    // Let it start its helpers.
    for (int i = 0; i < 100; ++i) {
      // Polls up to 100 times, 50 ms apart, so about five seconds of waiting, until the tree has
      // five processes. If it stays smaller, the browser is used as it is.
      auto tree = browser::snapshot_process_tree(*out->launcherIdentity);
      if (tree && tree->size() >= 5) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }();
  return running;
}

void BM_SnapshotProcessTree(benchmark::State& state) {
  // Starting the browser happens here, outside the timed loop.
  auto& b = chromium();
  if (!b) {
    state.SkipWithError("chromium did not start");
    return;
  }
  std::size_t size = 0;
  for (auto _ : state) {
    auto tree = browser::snapshot_process_tree(*b->launcherIdentity);
    if (!tree) {
      state.SkipWithError(tree.error().c_str());
      return;
    }
    size = tree->size();
  }
  // The size of the last snapshot, which tells how large a tree the time stands for.
  state.counters["tree"] = static_cast<double>(size);
}
BENCHMARK(BM_SnapshotProcessTree)->Arg(0);

// Also makes sure the browser is running, so that /proc holds its processes even when this
// benchmark is run alone.
void BM_BareProcStat(benchmark::State& state) {
  (void)chromium();
  char buf[1024];
  for (auto _ : state) {
    DIR* dir = opendir("/proc");
    std::size_t n = 0;
    while (dirent* e = readdir(dir)) {
      // Process folders are named by number; this skips the other entries, such as self and the
      // dot names.
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::string path = std::string(e->d_name) + "/stat";
      int fd = openat(dirfd(dir), path.c_str(), O_RDONLY | O_CLOEXEC);
      // A process can exit between the listing and the open, so a missing file is no error.
      if (fd < 0) continue;
      // read returns -1 on failure; clamping to 0 before the cast keeps that from becoming a huge
      // unsigned number.
      n += static_cast<std::size_t>(std::max<ssize_t>(0, read(fd, buf, sizeof buf)));
      close(fd);
    }
    closedir(dir);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareProcStat)->Arg(0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Comes after the runs because both benchmarks need the browser alive.
  if (chromium()) (void)browser::stop_browser_gracefully(*chromium());
  benchmark::Shutdown();
  return 0;
}
