// write_json_atomically against the bare sequence it is made of, for a small and a large document.
//
// On a machine whose disk other work shares, fsync times drift by more than the difference being measured,
// so besides the usual separate runs one benchmark measures the writer and the bare durable sequence in
// turn, round after round (the order alternating), and reports the median of the rounds' own ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "storage/atomic_json.hpp"

namespace fs = std::filesystem;

namespace {

fs::path bench_dir() {
  static fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "dovevid-bench-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    return fs::path(made ? made : "/tmp");
  }();
  return dir;
}

void BM_WriteJsonAtomically(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  fs::path target = bench_dir() / "doc.json";
  for (auto _ : state) {
    auto r = dovevid::storage::write_json_atomically(target, bytes);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The bare sequence: write + fsync + rename, and with `sync_folder` the fsync of the folder that makes the
// rename itself durable, which the writer also does.
bool bare_write_once(const std::string& bytes, const fs::path& target, const fs::path& temp, bool sync_folder) {
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  if (ok && sync_folder) {
    int dir = open(bench_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && fsync(dir) == 0;
    if (dir >= 0) close(dir);
  }
  return ok;
}

void bare_write(benchmark::State& state, const char* name, bool sync_folder) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  fs::path target = bench_dir() / name;
  fs::path temp = bench_dir() / (std::string(".") + name + ".tmp");
  for (auto _ : state)
    if (!bare_write_once(bytes, target, temp, sync_folder)) state.SkipWithError("bare write failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BareWriteFsyncRename(benchmark::State& state) { bare_write(state, "bare.json", false); }
void BM_BareDurableWriteFsyncRename(benchmark::State& state) { bare_write(state, "bare-durable.json", true); }

struct Paired {
  std::vector<double> writer_us, bare_us;
};
std::map<std::int64_t, Paired> g_paired;

double micros_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
}

// One round: the writer and the bare durable sequence of the same bytes, in alternating order.
void BM_PairedWriterAndBareDurable(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  fs::path target = bench_dir() / "paired.json";
  fs::path bare_target = bench_dir() / "paired-bare.json";
  fs::path bare_temp = bench_dir() / ".paired-bare.json.tmp";
  auto& paired = g_paired[state.range(0)];
  bool writer_first = true;
  for (auto _ : state) {
    double writer = 0, bare = 0;
    for (int k = 0; k < 2; ++k) {
      auto begin = std::chrono::steady_clock::now();
      if ((k == 0) == writer_first) {
        if (auto r = dovevid::storage::write_json_atomically(target, bytes); !r) state.SkipWithError(r.error().c_str());
        writer = micros_since(begin);
      } else {
        if (!bare_write_once(bytes, bare_target, bare_temp, true)) state.SkipWithError("bare write failed");
        bare = micros_since(begin);
      }
    }
    writer_first = !writer_first;
    paired.writer_us.push_back(writer);
    paired.bare_us.push_back(bare);
  }
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

BENCHMARK(BM_BareDurableWriteFsyncRename)->Arg(4 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(BM_WriteJsonAtomically)->Arg(4 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(BM_BareWriteFsyncRename)->Arg(4 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(BM_PairedWriterAndBareDurable)->Arg(4 << 10)->Arg(512 << 10)->UseRealTime()->MinTime(3.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [size, p] : g_paired) {
    std::vector<double> ratio;
    for (std::size_t i = 0; i < p.writer_us.size(); ++i)
      if (p.bare_us[i] > 0) ratio.push_back(p.writer_us[i] / p.bare_us[i]);
    std::printf("%lld bytes, %zu rounds: writer median %.0f us, bare durable median %.0f us; writer / bare durable "
                "per round: median %.3f (quartiles %.3f-%.3f)\n",
                static_cast<long long>(size), ratio.size(), quantile(p.writer_us, 0.5), quantile(p.bare_us, 0.5),
                quantile(ratio, 0.5), quantile(ratio, 0.25), quantile(ratio, 0.75));
  }
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
