// Kernel verification at launch against a bare read and SHA-256 of the same files, in the same run: the
// active kernel resolved cold (every file hashed) and warm (verified digests reused), and a pin cold. The
// kernel is Debian's Chromium (/usr/lib/chromium) packed and imported once; without it, a 64 MiB tree.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "browser_kernel/activation.hpp"
#include "browser_kernel/policy.hpp"
#include "browser_kernel/publish.hpp"
#include "browser_kernel/store.hpp"
#include "browser_kernel/tree.hpp"

namespace fs = std::filesystem;
namespace bk = dovevid::browser_kernel;

namespace {

// Times the checking of one published kernel version, which store() prepares once and all
// benchmarks share. store() runs a Python script through run(), takes the package paths and
// digests from the JSON it prints, writes a publisher policy and publishes the version. A failed
// step leaves an error text, which each benchmark looks at first and turns into a skip. The cold
// benchmarks forget the verified digests in every iteration, while the warm one makes an untimed
// call first.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  std::size_t n;
  while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pipe) pclose(pipe);
  return out;
}

// An empty error means the store is usable. Otherwise label and version were not filled in and
// must not be used.
struct Store {
  fs::path root;
  std::string label;
  fs::path version;
  std::string error;
};

const Store& store() {
  static Store s = [] {
    Store out;
    std::string pattern = (fs::temp_directory_path() / "dovevid-kernel-bench-XXXXXX").string();
    // mkdtemp fills in the X characters inside pattern and returns a pointer to that same buffer.
    out.root = mkdtemp(pattern.data());
    fs::path work = out.root / "workspace";
    fs::create_directories(work);
    // The installed program is called chromium, and the rename gives it the name chrome, which the
    // generated tree below uses as well.
    std::string tree = "--tree /usr/lib/chromium --rename chromium=chrome";
    if (!fs::exists("/usr/lib/chromium/chromium")) {
      fs::create_directories(out.root / "tree" / "lib");
      std::ofstream(out.root / "tree" / "chrome") << std::string(1 << 20, 'c');
      // Together with the chrome file this makes 64 files of 1 MiB. The fill letter repeats after
      // 26 files: number 27 is filled with 'b' again.
      for (int i = 0; i < 63; ++i) std::ofstream(out.root / "tree" / "lib" / std::to_string(i)) << std::string(1 << 20, 'a' + i % 26);
      tree = "--tree " + (out.root / "tree").string();
    }
    // DOVEVID_SOURCE_DIR has to be a string literal, as it is joined with its neighbours at
    // compile time. The script is then found from any working directory.
    std::string printed = run("python3 " DOVEVID_SOURCE_DIR "/tests/support/make_kernel_package.py --stored --version 1.0.0.1 --out " +
                              (out.root / "pkg").string() + " --key " + (out.root / "key.pem").string() + " " + tree);
    // The exit status of the script is not looked at. A script that fails without printing JSON is
    // noticed here, since empty output does not parse.
    auto j = dovevid::parse_json_strict(printed, "fixture");
    if (!j) {
      out.error = "fixture failed";
      return out;
    }
    bk::ChromiumKernelImportInput in{(*j)["archivePath"], (*j)["expectedArchiveSha256"], (*j)["expectedPackageVersion"],
                                     (*j)["signaturePath"], (*j)["expectedSignatureSha256"],
                                     (*j)["expectedSigningPublicKeySpkiSha256"]};
    // The policy carries the digest of the key that signed this fixture, and it is written before
    // the publish step runs.
    if (auto w = bk::write_publisher_policy(work, {"", "", in.expectedSigningPublicKeySpkiSha256, ""}, std::nullopt); !w) {
      out.error = w.error();
      return out;
    }
    auto label = bk::publish_kernel_version_atomically(work, in, true);
    if (!label) {
      out.error = label.error();
      return out;
    }
    // Until here root was the temporary folder. The benchmarks pass it on as the workspace, so it
    // now changes to that.
    out.root = work;
    out.label = *label;
    out.version = bk::versions_folder(work) / *label;
    return out;
  }();
  return s;
}

// The baseline covers the files of the published version folder. Folders and other entries that
// are not regular files are skipped, and each file gets its own digest.
void BM_BareHashKernel(benchmark::State& state) {
  const Store& s = store();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    for (const auto& e : fs::recursive_directory_iterator(s.version)) {
      if (!e.is_regular_file()) continue;
      dovevid::Sha256 h;
      std::FILE* f = std::fopen(e.path().c_str(), "rb");
      std::size_t n;
      while (f && (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) h.update(std::string_view(buffer.data(), n));
      if (f) std::fclose(f);
      benchmark::DoNotOptimize(h.finish());
    }
  }
}

void BM_ResolveActiveKernelCold(benchmark::State& state) {
  const Store& s = store();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    // Has to be inside the loop: digests remembered from one iteration would make the next one
    // warm.
    bk::forget_verified_file_digests();
    auto r = bk::resolve_active_kernel(s.root);
    if (!r) return state.SkipWithError(r.error().c_str());
  }
}

void BM_PinProfileKernelVersionCold(benchmark::State& state) {
  const Store& s = store();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    bk::forget_verified_file_digests();
    // Names the version by its label, where the benchmark above resolves whichever version is
    // active.
    auto r = bk::pin_profile_kernel_version(s.root, s.label);
    if (!r) return state.SkipWithError(r.error().c_str());
  }
}

void BM_ResolveActiveKernelWarm(benchmark::State& state) {
  const Store& s = store();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  (void)bk::resolve_active_kernel(s.root);
  // The call before the loop leaves the verified digests in place. Its result is ignored because a
  // lasting failure shows up in the first timed iteration.
  for (auto _ : state) {
    auto r = bk::resolve_active_kernel(s.root);
    if (!r) return state.SkipWithError(r.error().c_str());
  }
}

}  // namespace

BENCHMARK(BM_BareHashKernel)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResolveActiveKernelCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PinProfileKernelVersionCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResolveActiveKernelWarm)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
