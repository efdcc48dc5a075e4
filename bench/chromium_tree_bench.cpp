// The tree identity and the GN output bound check over a GN-sized tree (60,000 files in 600 folders, 1.5 GB),
// each against its bare sequence on the same tree in the same run: a recursive walk that reads and hashes
// every file once (the stable measurement reads the tree twice), and a bare lstat walk. The argument only pairs
// each benchmark with its reference (1: measurement, 2: bound check).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_walk.hpp"
#include "base/digest.hpp"
#include "chromium_build/tree_identity.hpp"

namespace fs = std::filesystem;
using namespace dovevid;
using namespace dovevid::chromium_build;

namespace {

// Both sides of each pair work on one generated tree, which tree() builds on its first call and
// returns from a static on later calls. Each benchmark fetches the root before its timed loop, so
// building the files stays out of the measured time. The bare walks differ in what they do per
// entry: one opens and hashes contents, the other only adds up sizes. main deletes the tree after
// the last benchmark.
constexpr int kFolders = 600;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileBytes = 25000;

fs::path tree() {
  // The static initialiser runs once per process. It writes 600 x 100 files of 25,000 bytes,
  // 1,500,000,000 bytes in all.
  static fs::path dir = [] {
    // mkdtemp replaces the X characters in place, so it needs this writable string and not a
    // temporary.
    std::string t = (fs::temp_directory_path() / "dovevid-tree-bench.XXXXXX").native();
    fs::path root(::mkdtemp(t.data()));
    std::string bytes(kFileBytes, '\0');
    // The xorshift state must not be zero, as it would then stay zero. The fixed seed repeats the
    // same bytes in every run, and the state carries on from file to file, so files differ from
    // each other.
    std::uint64_t x = 88172645463325252ull;
    for (int d = 0; d < kFolders; ++d) {
      fs::path folder = root / ("obj" + std::to_string(d));
      fs::create_directory(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        for (auto& c : bytes) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          c = static_cast<char>(x);
        }
        int fd = ::open((folder / (std::to_string(f) + ".ninja")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // A short write counts as a failure too, so a finished tree holds only full-sized files.
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
        ::close(fd);
      }
    }
    return root;
  }();
  return dir;
}

void BM_BareWalkReadSha256(benchmark::State& state) {
  const std::string root = tree().string();
  // At 1 MiB the buffer is larger than a generated file, so one read normally takes a whole file
  // and a second returns 0.
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    bare_walk(root, [&](const std::string& path, const struct stat&) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      Sha256 sha;
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        bytes += static_cast<std::uint64_t>(n);
      }
      // Without a visible use, the compiler could drop the digest work that is being timed.
      benchmark::DoNotOptimize(sha.finish());
      ::close(fd);
    });
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_MeasureTreeStable(benchmark::State& state) {
  const fs::path root = tree();
  for (auto _ : state) {
    auto summary = measure_tree_stable(root, kGnGeneratedTreeEntryLimit, kGnGeneratedTreeByteLimit, kGnGeneratedTreeLabel);
    if (!summary) state.SkipWithError(summary.error().c_str());
    benchmark::DoNotOptimize(summary);
  }
}

void BM_BareLstatWalk(benchmark::State& state) {
  const std::string root = tree().string();
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    bare_walk(root, [&](const std::string&, const struct stat& st) { bytes += static_cast<std::uint64_t>(st.st_size); });
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_CheckGnOutputTreeBounds(benchmark::State& state) {
  const fs::path root = tree();
  for (auto _ : state) {
    auto bounds = check_gn_output_tree_bounds(root);
    if (!bounds) state.SkipWithError(bounds.error().c_str());
    benchmark::DoNotOptimize(bounds);
  }
}

}  // namespace

BENCHMARK(BM_BareWalkReadSha256)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(2);
BENCHMARK(BM_MeasureTreeStable)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(2);
BENCHMARK(BM_BareLstatWalk)->Arg(2)->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(BM_CheckGnOutputTreeBounds)->Arg(2)->Unit(benchmark::kMicrosecond)->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The static path does not clean up after itself, so the folder is removed here, once no
  // benchmark needs it.
  fs::remove_all(tree());
  return 0;
}
