// The saved-view store's load and verified write of the largest legal list (50 views, each with 50 fixed
// profile ids of 64 bytes, near 256 KiB once indented) against a bare strict parse of the same bytes plus
// their write, fsync and rename. Target: within 2x of the bare sequence.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "presets/view_store.hpp"

namespace fs = std::filesystem;
using namespace dovevid;
using namespace dovevid::presets;

namespace {

fs::path bench_dir() {
  // Made on the first call and kept, so both benchmarks work in the same folder.
  static fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "dovevid-presets-bench-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    return fs::path(made ? made : "/tmp");
  }();
  return dir;
}

std::vector<SavedView> largest_list() {
  std::vector<SavedView> views;
  for (int i = 0; i < 50; ++i) {
    SavedView v;
    // The index fills the last twelve hex digits, so ids are unique: view 49 ends in 000000000031.
    v.id = fmt::format("0b6f4a8e-7c1d-4c2a-9f5e-{:012x}", i);
    v.name = fmt::format("视图{:02}", i);
    v.query = std::string(150, 'q');
    v.group = std::string(60, 'g');
    v.tag = std::string(24, 't');
    // Two digits plus 62 letters give 64 bytes, and the digits keep the 50 ids of a view distinct.
    for (int k = 0; k < 50; ++k) v.profileIds.push_back(fmt::format("{:02}", k) + std::string(62, 'p'));
    v.createdAt = "2020-08-25T07:56:00+00:00";
    v.updatedAt = "2020-08-25T07:56:00+00:00";
    views.push_back(std::move(v));
  }
  return views;
}

void BM_LoadAndVerifiedWrite(benchmark::State& state) {
  const fs::path root = bench_dir() / "store";
  const auto views = largest_list();
  // Written once outside the timing, so the first load finds a file. Each iteration then writes
  // back what it loaded, and the content stays the same throughout.
  if (auto w = write_saved_views_verified(root, views); !w) return state.SkipWithError(w.error().c_str());
  for (auto _ : state) {
    auto loaded = load_saved_views(root);
    if (!loaded) return state.SkipWithError(loaded.error().c_str());
    if (auto w = write_saved_views_verified(root, *loaded); !w) return state.SkipWithError(w.error().c_str());
  }
  state.SetLabel(fmt::format("{} bytes", fs::file_size(root / kSavedViewsFileName)));
}

void BM_BareParseAndDurableWrite(benchmark::State& state) {
  // Serialized before the loop, so the baseline pays for parsing and writing but not for
  // rendering.
  const std::string bytes = *serialize_view_store_indented(largest_list());
  const fs::path target = bench_dir() / "bare.json";
  const fs::path temp = bench_dir() / ".bare.json.tmp";
  for (auto _ : state) {
    auto parsed = parse_json_strict(bytes, "x");
    // The parsed value is not used otherwise; this keeps the compiler from dropping the work.
    benchmark::DoNotOptimize(parsed);
    // The temporary name is reused in each iteration, so O_TRUNC clears anything left under it.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure, and fsync comes before the rename so that the target name
    // receives flushed content.
    bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok || rename(temp.c_str(), target.c_str()) != 0) return state.SkipWithError("bare write failed");
  }
}

// The report shows the two times side by side; the ratio for the target has to be worked out from
// them.
BENCHMARK(BM_LoadAndVerifiedWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParseAndDurableWrite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
