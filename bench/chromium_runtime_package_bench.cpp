// The runtime package preflight over a package of the nine runtime files (DOVEVID_BENCH_PACKAGE_MIB, default
// 320 MiB in all, most of it in chrome.dll) against a bare read and SHA-256 of the same files in 64 KiB chunks,
// in the same run:
//   1: preflight_runtime_package end to end on a checkout that holds only the package (the GN and artifact
//      stages before it find nothing and stop at once, so nearly all of the time is the package half: the
//      manifest read, two walks of the package and one bounded digest of every declared file);
//   2: the bare reference: open, read and hash the nine files once (and the manifest).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "chromium_build/runtime_package.hpp"

namespace fs = std::filesystem;
using namespace dovevid;
using namespace dovevid::chromium_build;

namespace {

std::uint64_t package_mib() {
  const char* v = std::getenv("DOVEVID_BENCH_PACKAGE_MIB");
  return v ? std::strtoull(v, nullptr, 10) : 320;
}

fs::path scratch() {
  static fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "dovevid-runtime-package-bench.XXXXXX").native();
    return fs::path(::mkdtemp(t.data()));
  }();
  return dir;
}

struct Package {
  fs::path checkout;
  std::vector<fs::path> files;  // the nine files and the manifest
  std::string manifest_sha256;
  std::string chrome_sha256;
};

// The nine runtime files in manifest (byte) order with their share of the package; chrome.exe stays above the
// 1 MiB floor of an executable.
const Package& package() {
  static Package p = [] {
    Package out;
    out.checkout = scratch() / "src";
    const fs::path root = out.checkout / "out" / "Dovevid-package";
    fs::create_directories(root / "locales");
    const std::uint64_t total = package_mib() << 20;
    const std::vector<std::pair<std::string, std::uint64_t>> shares{
        {"chrome.dll", total * 70 / 100},        {"chrome.exe", std::max<std::uint64_t>(total * 2 / 100, 2 << 20)},
        {"chrome_100_percent.pak", total * 3 / 100}, {"chrome_200_percent.pak", total * 4 / 100},
        {"icudtl.dat", total * 4 / 100},         {"locales/en-US.pak", total / 100},
        {"locales/zh-CN.pak", total / 100},      {"resources.pak", total * 13 / 100},
        {"v8_context_snapshot.bin", total / 100}};
    Json files = Json::array();
    std::uint64_t x = 88172645463325252ull;
    std::string bytes;
    for (const auto& [name, size] : shares) {
      bytes.assign(size, '\0');
      for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes.data() + k, &x, 8);
      }
      const fs::path path = root / name;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
      ::close(fd);
      const std::string digest = sha256_upper_hex(bytes);
      if (name == "chrome.exe") out.chrome_sha256 = digest;
      Json entry = Json::object();
      entry["path"] = name;
      entry["bytes"] = size;
      entry["sha256"] = digest;
      files.push_back(std::move(entry));
      out.files.push_back(path);
    }
    Json manifest = Json::object();
    manifest["formatVersion"] = 1;
    manifest["files"] = std::move(files);
    const std::string text = manifest.dump(2) + "\n";
    const fs::path manifest_path = root / std::string(kRuntimeManifestName);
    int fd = ::open(manifest_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
    out.manifest_sha256 = sha256_upper_hex(text);
    out.files.push_back(manifest_path);
    return out;
  }();
  return p;
}

void BM_BareHashPackageFiles(benchmark::State& state) {
  const Package& p = package();
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    for (const fs::path& path : p.files) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      Sha256 sha;
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      benchmark::DoNotOptimize(sha.finish());
      ::close(fd);
    }
  }
}

void BM_RuntimePackagePreflight(benchmark::State& state) {
  const Package& p = package();
  const std::string pin(64, 'A');
  for (auto _ : state) {
    auto r = preflight_runtime_package((scratch() / "w").string(), p.checkout.string(), std::string(40, 'a'), pin, pin,
                                       p.chrome_sha256, p.manifest_sha256);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    if (!r->runtime_package_ready) {
      state.SkipWithError("runtime package not ready");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_BareHashPackageFiles)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RuntimePackagePreflight)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch());
  return 0;
}
