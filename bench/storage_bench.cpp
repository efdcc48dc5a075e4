// write_json_atomically against the bare sequence it is made of, for a small and a large document.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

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
void bare_write(benchmark::State& state, const char* name, bool sync_folder) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  fs::path target = bench_dir() / name;
  fs::path temp = bench_dir() / (std::string(".") + name + ".tmp");
  for (auto _ : state) {
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(fd) != 0) {
      state.SkipWithError("bare write failed");
    }
    close(fd);
    if (rename(temp.c_str(), target.c_str()) != 0) state.SkipWithError("bare rename failed");
    if (sync_folder) {
      int dir = open(bench_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      fsync(dir);
      close(dir);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BareWriteFsyncRename(benchmark::State& state) { bare_write(state, "bare.json", false); }
void BM_BareDurableWriteFsyncRename(benchmark::State& state) { bare_write(state, "bare-durable.json", true); }

}  // namespace

BENCHMARK(BM_BareDurableWriteFsyncRename)->Arg(4 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(BM_WriteJsonAtomically)->Arg(4 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(BM_BareWriteFsyncRename)->Arg(4 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK_MAIN();
