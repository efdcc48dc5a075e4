// Target `bench_recovered_proxy_scan`: links dovevid_recovered_proxy and Google Benchmark. Run it from a
// build without sanitizers; it works in its own temporary folder.
//
// The stop-evidence scan that runs before every launch and in every listing, over an empty folder, 100
// complete evidence sets (intent and format-2 receipt) and a full folder (4096 entries: 2048 complete sets;
// the folder holds at most 4096 entries, so 4096 two-file sets cannot exist), against the bare work of the
// same files in the same run: two listings and every file read twice. A scan keeps its judgements of unchanged
// files for the next one (BM_EvidenceScan, as repeated listings and launches see it); BM_EvidenceScanCold drops
// them before each run (the first scan of a process).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "base/time.hpp"
#include "browser/labeled_digests.hpp"
#include "browser/lease_binding.hpp"
#include "profiles/recovered_proxy/evidence_scan.hpp"
#include "profiles/recovered_proxy/stop_evidence.hpp"

namespace fs = std::filesystem;
namespace rp = dovevid::profiles::recovered_proxy;

namespace {

std::map<int, fs::path> g_roots;

// An intent as a stop writes it: a proven binding and a matching token.
rp::RecoveredProxyStopIntent intent_for(const std::string& task, const std::string& profile, dovevid::UtcTime at) {
  rp::RecoveredProxyStopObservation o;
  o.identity = {4000000, 0x7FFF000000001234ULL, "/usr/lib/chromium/chromium"};
  o.treeIdentities = {o.identity, {4000001, 0x7FFF000000001240ULL, "/usr/lib/chromium/chromium"}};
  dovevid::browser::LaunchIsolationBinding launch;
  launch.dataDirectory = "/home/u/.local/share/dovevid/profiles/" + profile;
  launch.proxyMode = "socks5";
  launch.proxyRouteSha256 = dovevid::browser::proxy_route_digest("socks5", "127.0.0.1", 1080, true);
  launch.authenticatedProxy = true;
  o.runtimeBinding = dovevid::browser::build_runtime_lease_binding(o.identity, launch);
  const std::string generated = dovevid::format_rfc3339(at);
  const std::string expires = dovevid::format_rfc3339(at + std::chrono::seconds(120));
  auto token = rp::build_recovered_proxy_stop_token("11.0.28", profile, generated, expires, o);
  if (!token) std::abort();
  return rp::build_recovered_proxy_stop_intent(task, profile, generated, expires, *token, o);
}

const fs::path& root_with(int sets) {
  auto& root = g_roots[sets];
  if (!root.empty()) return root;
  char tmpl[] = "/tmp/dovevid-evidence-bench.XXXXXX";
  root = mkdtemp(tmpl);
  if (!rp::ensure_recovered_proxy_stop_evidence_dir(root)) std::abort();
  const dovevid::UtcTime now = dovevid::now_utc();
  for (int i = 0; i < sets; ++i) {
    char task[64];
    std::snprintf(task, sizeof task, "00000000-0000-4000-8000-%012d", i);
    auto intent = intent_for(task, "profile-" + std::to_string(i % 50), now);
    auto intent_path = rp::recovered_proxy_stop_evidence_path(root, task, "intent");
    auto sha = rp::write_recovered_proxy_stop_evidence(*intent_path, intent);
    if (!sha) std::abort();
    auto receipt_path = rp::recovered_proxy_stop_evidence_path(root, task, "receipt");
    if (!rp::write_recovered_proxy_stop_evidence(*receipt_path, rp::build_recovered_proxy_stop_receipt(intent, *sha, now)))
      std::abort();
  }
  return root;
}

std::uint64_t bare_pass(const fs::path& dir) {
  std::uint64_t bytes = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  char buffer[65536];
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes += static_cast<std::uint64_t>(n);
    ::close(fd);
  }
  ::closedir(d);
  return bytes;
}

void BM_BareEvidenceReads(benchmark::State& state) {
  const fs::path dir = root_with(static_cast<int>(state.range(0))) / rp::kEvidenceDirName;
  for (auto _ : state) benchmark::DoNotOptimize(bare_pass(dir) + bare_pass(dir));
}

void BM_EvidenceScan(benchmark::State& state) {
  const fs::path& root = root_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto scan = rp::scan_recovered_proxy_stop_evidence_now(root);
    if (!scan) state.SkipWithError(scan.error().c_str());
    benchmark::DoNotOptimize(scan);
  }
}

// The same scan with its kept judgements dropped before each run: what the first scan of a process costs, when
// every file is parsed and judged.
void BM_EvidenceScanCold(benchmark::State& state) {
  const fs::path& root = root_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rp::forget_recovered_proxy_stop_judgements();
    auto scan = rp::scan_recovered_proxy_stop_evidence_now(root);
    if (!scan) state.SkipWithError(scan.error().c_str());
    benchmark::DoNotOptimize(scan);
  }
}

}  // namespace

BENCHMARK(BM_BareEvidenceReads)->Arg(0)->Arg(100)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvidenceScan)->Arg(0)->Arg(100)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvidenceScanCold)->Arg(0)->Arg(100)->Arg(2048)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [sets, root] : g_roots) fs::remove_all(root);
  return 0;
}
