// Target `bench_trash`: links dovevid_profile_operations and Google Benchmark. Run it from a build without
// sanitizers; it works in its own temporary folder.
//
// list_deleted_profiles over 1,000 trash records of 100 files each, against the bare work of the same tree
// in the same run: a recursive lstat walk of every record plus a read of every trash.json.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "command/app_context.hpp"
#include "profiles/profile_record.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/trash.hpp"
#include "profiles/trash_operations.hpp"

namespace fs = std::filesystem;
using namespace dovevid::profiles;

namespace {

// Empty until setup has run, which makes it both the marker that the fixture exists and the folder
// main removes; a run whose filter picks no benchmark leaves it empty and nothing is deleted.
fs::path g_home;
fs::path g_trash;

// Each benchmark calls this before its timed loop, so whichever runs first builds the tree and the
// other reuses it, under any filter.
void setup() {
  if (!g_home.empty()) return;
  char tmpl[] = "/tmp/dovevid-trash-bench.XXXXXX";
  g_home = mkdtemp(tmpl);
  // Both variables are set before the workspace is resolved and before an AppContext is made, so
  // lookups through them end in the temporary folder and not in the user's real data.
  setenv("HOME", g_home.c_str(), 1);
  setenv("XDG_DATA_HOME", (g_home / "data").c_str(), 1);
  auto workspace = resolve_workspace_dir();
  if (!workspace) std::abort();
  g_trash = *workspace / "trash";
  BrowserProfile p;
  p.name = "环境";
  p.group = "默认分组";
  p.color = "#3366CC";
  p.locale = "zh-CN";
  p.startUrl = "https://example.com/";
  p.createdAt = "2025-03-01T08:15:30+00:00";
  p.updatedAt = p.createdAt;
  for (int i = 0; i < 1000; ++i) {
    char rid[64];
    std::snprintf(rid, sizeof rid, "00000000-0000-4000-8000-%012d", i);
    p.id = "profile-" + std::to_string(i);
    fs::path dir = g_trash / rid;
    fs::create_directories(dir / "data" / "Default");
    std::ofstream(dir / "trash.json") << *write_trash_manifest({rid, p, "2025-06-01T00:00:00+00:00"});
    // Files 0 to 49 go straight into data (appending an empty path adds no level) and 50 to 99
    // into data/Default, so the walk has to recurse. Each record holds 100 * 64 = 6400 bytes
    // besides its manifest.
    for (int f = 0; f < 100; ++f)
      std::ofstream(dir / "data" / (f < 50 ? "" : "Default") / ("file-" + std::to_string(f))) << std::string(64, 'x');
  }
}

// Sums the sizes of all non-directories below path. lstat doesn't follow links, so a symbolic link
// counts with its own size and can't lead the recursion into a loop; a folder that can't be opened
// counts as 0.
std::uint64_t walk(const std::string& path) {
  std::uint64_t total = 0;
  DIR* d = opendir(path.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string child = path + "/" + n;
    struct stat st {};
    if (lstat(child.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += walk(child);
    else total += static_cast<std::uint64_t>(st.st_size);
  }
  closedir(d);
  return total;
}

void BM_BareTrashWalk(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const auto& record : fs::directory_iterator(g_trash)) {
      std::ifstream in(record.path() / "trash.json");
      std::ostringstream s;
      s << in.rdbuf();
      total += s.str().size();
      // The walk starts at data because the manifest's bytes were already counted by reading it.
      total += walk((record.path() / "data").string());
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BareTrashWalk)->Unit(benchmark::kMillisecond);

void BM_ListDeletedProfiles(benchmark::State& state) {
  setup();
  dovevid::command::AppContext app;
  for (auto _ : state) {
    auto listing = list_deleted_profiles(app);
    if (!listing) state.SkipWithError(listing.error().c_str());
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_ListDeletedProfiles)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload doesn't throw on a failed removal, so cleanup leaves the exit code at
  // 0.
  if (!g_home.empty()) fs::remove_all(g_home, ec);
  return 0;
}
