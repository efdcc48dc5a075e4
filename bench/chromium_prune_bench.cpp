// The prune's deletion over a built-tree-sized tree (DOVEVID_BENCH_FILES files, default 100,000 in folders of
// 100, 2 GiB in all): delete_tree_safely (held descriptors, every entry read twice around its removal, each
// folder's identity checked before it goes) against a bare recursive unlinkat walk of the same tree in the
// same run (/1). The tree is made again, untimed, before every pass.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "chromium_build/prune_delete.hpp"

namespace fs = std::filesystem;
using namespace dovevid::chromium_build;

namespace {

// Measures the library's tree deletion next to a plain recursive one. Deleting uses up the tree,
// so each pass first builds a new one with make_tree while the clock is stopped. The two
// benchmarks use separate names under one scratch folder, which main removes at the end.
std::size_t files_wanted() {
  const char* v = std::getenv("DOVEVID_BENCH_FILES");
  return v ? std::strtoull(v, nullptr, 10) : 100000;
}
constexpr std::size_t kTotalBytes = std::size_t{2} << 30;

fs::path scratch() {
  static fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "dovevid-prune-bench.XXXXXX").native();
    return fs::path(::mkdtemp(t.data()));
  }();
  return dir;
}

void make_tree(const fs::path& root) {
  const std::size_t files = files_wanted();
  // The size is rounded down, so the default gives 21,474 bytes a file. The count is the divisor
  // and must be at least 1.
  const std::string bytes(kTotalBytes / files, 'x');
  fs::create_directory(root);
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path folder = root / ("obj" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directory(folder);
    int fd = ::open((folder / (std::to_string(i) + ".obj")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
  }
}

// Removes the contents first and then the folder by its name in `parent`, since a folder must be
// empty to be removed.
void bare_unlink_walk(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) std::abort();
  // The stream takes over the descriptor and closedir closes it, so fd must not be closed
  // separately. It stays valid for the unlinkat calls until then.
  DIR* dir = ::fdopendir(fd);
  while (dirent* e = ::readdir(dir)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    // Relies on the filesystem reporting entry types. A folder that came back as DT_UNKNOWN would
    // go to the plain unlinkat, fail and abort.
    if (e->d_type == DT_DIR)
      bare_unlink_walk(fd, entry.c_str());
    else if (::unlinkat(fd, entry.c_str(), 0) != 0)
      std::abort();
  }
  ::closedir(dir);
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) std::abort();
}

void BM_BareUnlinkatWalk(benchmark::State& state) {
  const fs::path tree = scratch() / "bare";
  for (auto _ : state) {
    state.PauseTiming();
    make_tree(tree);
    // Opened off the clock; the name passed to the walk must match the last part of `tree`.
    int parent = ::open(scratch().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state.ResumeTiming();
    bare_unlink_walk(parent, "bare");
    state.PauseTiming();
    ::close(parent);
    state.ResumeTiming();
  }
}

void BM_DeleteTreeSafely(benchmark::State& state) {
  const fs::path tree = scratch() / "safe";
  for (auto _ : state) {
    state.PauseTiming();
    make_tree(tree);
    state.ResumeTiming();
    // Only this call is timed, and it has to remove the root of the tree as well for the next pass
    // to start afresh.
    if (auto s = delete_tree_safely(tree); !s) state.SkipWithError(s.error().c_str());
  }
}

}  // namespace

// The argument only labels the pair. Two fixed iterations mean two trees built and deleted per
// benchmark.
BENCHMARK(BM_BareUnlinkatWalk)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DeleteTreeSafely)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removes the scratch folder itself, and a tree that a failed pass left behind.
  fs::remove_all(scratch());
  return 0;
}
