// The autoninja stages' tree work over a built-tree-sized tree (DOVEVID_BENCH_FILES files, default 100,000 in
// folders of 100, 2 GiB in all), each against its bare sequence on the same tree in the same run:
//   1: the baseline step's copy and its four measurement passes (copy_tree_exact, then measure_tree_stable on
//      the source and on the copy) against a bare recursive copy plus four bare read-and-hash passes;
//   2: one stable measurement of an archived tree (the completion-state proof reads the tree twice) against a
//      bare walk that reads and hashes every file twice;
//   3: one stable measurement of a tree just under 1,000,000 entries of empty files (absolute time; no reference).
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
#include "chromium_build/tree_copy.hpp"
#include "chromium_build/tree_identity.hpp"

namespace fs = std::filesystem;
using namespace dovevid;
using namespace dovevid::chromium_build;

namespace {

// Builds two trees of generated files under one scratch folder, each on first use, and times
// copying and hashing them with plain system calls and with the project's own tree functions.
// make_tree() fills both trees and the loops only read them, so the bare and the measured runs see
// the same bytes. The copy loops write to separate folders, which they clear before each pass.
// main() deletes the whole scratch folder after the last benchmark.
std::size_t files_wanted() {
  const char* v = std::getenv("DOVEVID_BENCH_FILES");
  return v ? std::strtoull(v, nullptr, 10) : 100000;
}
// Shared out by integer division: with 100,000 files each gets 21,474 bytes, so the tree ends
// 83,648 bytes short of 2 GiB.
constexpr std::size_t kTotalBytes = std::size_t{2} << 30;

fs::path scratch() {
  static fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "dovevid-archive-bench.XXXXXX").native();
    return fs::path(::mkdtemp(t.data()));
  }();
  return dir;
}

// Creates root, whose parent must exist, and puts 100 files in each folder: file 250 goes to
// obj2/250.obj. A folder is made when its first file comes up, here file 200.
void make_tree(const fs::path& root, std::size_t files, std::size_t file_bytes) {
  fs::create_directory(root);
  std::string bytes(file_bytes, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path folder = root / ("obj" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directory(folder);
    // Sets bytes 0, 8, 16 and so on from a xorshift generator and leaves the rest zero. x carries
    // over from file to file, so the sequence does not restart for each one. With a file size of 0
    // the loop does nothing.
    for (std::size_t k = 0; k < bytes.size(); k += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      bytes[k] = static_cast<char>(x);
    }
    int fd = ::open((folder / (std::to_string(i) + ".obj")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // This also catches a failed open: write() on descriptor -1 returns -1, which differs from the
    // size even when that is 0.
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
  }
}

const fs::path& tree() {
  static fs::path dir = [] {
    const std::size_t n = files_wanted();
    make_tree(scratch() / "tree", n, kTotalBytes / n);
    return scratch() / "tree";
  }();
  return dir;
}

const fs::path& wide_tree() {
  static fs::path dir = [] {
    make_tree(scratch() / "wide", 990000, 0);  // and 9,900 folders: just under the entry limit
    return scratch() / "wide";
  }();
  return dir;
}

// The caller's buffer is reused for each file. DoNotOptimize keeps the otherwise unused digest
// from being optimized away.
void bare_hash_pass(const std::string& root, std::vector<char>& buffer) {
  bare_walk(root, [&](const std::string& path, const struct stat&) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Sha256 sha;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
      sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    benchmark::DoNotOptimize(sha.finish());
    ::close(fd);
  });
}

// Makes the target folder, then copies its files and calls itself for subfolders. The target files
// must not exist yet, because O_EXCL refuses to open an existing one.
void bare_copy(const std::string& from, const std::string& to) {
  ::mkdir(to.c_str(), 0700);
  DIR* dir = ::opendir(from.c_str());
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    ::lstat((from + "/" + name).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      bare_copy(from + "/" + name, to + "/" + name);
      continue;
    }
    int in = ::open((from + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open((to + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Null offsets make the kernel advance both file positions, so each call goes on where the
    // last one stopped, by up to 1 GiB. A return of 0 at the end of the source ends the loop.
    while (::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0) > 0) {
    }
    ::close(in);
    ::close(out);
  }
  ::closedir(dir);
}

constexpr TreeCopyRules kRules{kGnGeneratedTreeEntryLimit * 10, kAutoninjaOutputTreeByteLimit,
                               "e", "m", "c", "r", "d", "so", "sl", "f", "i"};

void BM_BareCopyAndFourHashPasses(benchmark::State& state) {
  std::vector<char> buffer(1 << 20);
  const fs::path copy = scratch() / "bare-copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(copy);
    state.ResumeTiming();
    bare_copy(tree().string(), copy.string());
    // Two rounds of source then copy make four passes, to match two stable measurements that read
    // their tree twice each.
    for (int i = 0; i < 2; ++i) {
      bare_hash_pass(tree().string(), buffer);
      bare_hash_pass(copy.string(), buffer);
    }
  }
  fs::remove_all(copy);
}

void BM_BaselineCopyAndMeasure(benchmark::State& state) {
  const fs::path copy = scratch() / "copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(copy);
    fs::create_directory(copy);
    state.ResumeTiming();
    if (auto s = copy_tree_exact(tree(), copy, kRules); !s) state.SkipWithError(s.error().c_str());
    for (const fs::path& p : {tree(), copy}) {
      auto m = measure_tree_stable(p, kAutoninjaOutputTreeEntryLimit, kAutoninjaOutputTreeByteLimit, kAutoninjaOutputTreeLabel);
      if (!m) state.SkipWithError(m.error().c_str());
    }
  }
  fs::remove_all(copy);
}

void BM_BareTwoHashPasses(benchmark::State& state) {
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    bare_hash_pass(tree().string(), buffer);
    bare_hash_pass(tree().string(), buffer);
  }
}

void BM_MeasureBuiltTreeStable(benchmark::State& state) {
  for (auto _ : state) {
    auto m = measure_tree_stable(tree(), kAutoninjaOutputTreeEntryLimit, kAutoninjaOutputTreeByteLimit, kAutoninjaOutputTreeLabel);
    if (!m) state.SkipWithError(m.error().c_str());
    benchmark::DoNotOptimize(m);
  }
}

void BM_MeasureMillionEntryTree(benchmark::State& state) {
  for (auto _ : state) {
    auto m = measure_tree_stable(wide_tree(), kAutoninjaOutputTreeEntryLimit, kAutoninjaOutputTreeByteLimit, kAutoninjaOutputTreeLabel);
    if (!m) state.SkipWithError(m.error().c_str());
    benchmark::DoNotOptimize(m);
  }
}

}  // namespace

// The benchmark functions do not read the argument. It shows in the reported name and pairs a run
// with its reference: 1 for copying, 2 for measuring, 3 for the wide tree. The fixed counts stop
// the library from choosing its own number of iterations.
BENCHMARK(BM_BareCopyAndFourHashPasses)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BaselineCopyAndMeasure)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BareTwoHashPasses)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MeasureBuiltTreeStable)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MeasureMillionEntryTree)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a filter skipped every benchmark, this call to scratch() makes an empty folder and removes
  // it again.
  fs::remove_all(scratch());
  return 0;
}
