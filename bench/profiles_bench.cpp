// Target `bench_profiles`: links dovevid_profiles and Google Benchmark. Run it from a build without
// sanitizers; it works in its own temporary folder.
//
// A save of profiles.json reads and checks the stored document, then writes the last-good copy and the
// store (each write + fsync + rename). With 5000 profiles this is compared with the bare sequence of the same
// bytes: read, nlohmann parse and two write + fsync + rename. Listing the profile views is compared with the
// bare read and parse.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/views.hpp"

namespace fs = std::filesystem;
using namespace dovevid::profiles;

namespace {

fs::path g_dir;
std::vector<BrowserProfile> g_profiles;

BrowserProfile profile(int i) {
  BrowserProfile p;
  p.id = "profile-" + std::to_string(i);
  p.name = "环境 " + std::to_string(i);
  p.group = "默认分组";
  p.tags = {"shop", "eu"};
  p.color = "#3366CC";
  p.proxyMode = i % 3 == 0 ? "http" : "none";
  if (i % 3 == 0) {
    p.proxyHost = "proxy.example.test";
    p.proxyPort = 8080;
  }
  p.fingerprintTimezone = "Europe/Berlin";
  p.locale = "de-DE";
  p.startUrl = "https://example.com/start\nhttps://shop.example.com/";
  p.notes = "备注";
  p.createdAt = "2025-03-01T08:15:30+00:00";
  p.updatedAt = "2025-03-01T08:15:30.123+00:00";
  return p;
}

void setup() {
  if (!g_dir.empty()) return;
  char tmpl[] = "/tmp/dovevid-profiles-bench.XXXXXX";
  g_dir = mkdtemp(tmpl);
  for (int i = 0; i < 5000; ++i) g_profiles.push_back(profile(i));
  if (!write_profile_store(g_dir, g_profiles)) std::abort();
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_sync_rename(const fs::path& target, const std::string& bytes) {
  fs::path tmp = target;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
    std::abort();
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) std::abort();
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dir);
  ::close(dir);
}

void BM_BareReadParseTwoWrites(benchmark::State& state) {
  setup();
  const fs::path bare = g_dir / "bare";
  fs::create_directories(bare);
  for (auto _ : state) {
    std::string bytes = read_all(g_dir / "profiles.json");
    auto parsed = nlohmann::ordered_json::parse(bytes);
    benchmark::DoNotOptimize(parsed);
    write_sync_rename(bare / "a.json", bytes);
    write_sync_rename(bare / "b.json", bytes);
  }
}
BENCHMARK(BM_BareReadParseTwoWrites)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ProfileStoreReadValidateSave(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    auto list = read_profile_store(g_dir);
    if (!list || !write_profile_store(g_dir, *list)) std::abort();
  }
}
BENCHMARK(BM_ProfileStoreReadValidateSave)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_BareReadParse(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    std::string bytes = read_all(g_dir / "profiles.json");
    auto parsed = nlohmann::ordered_json::parse(bytes);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_BareReadParse)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ListProfileViews(benchmark::State& state) {
  setup();
  RuntimeState runtime;
  for (auto _ : state) {
    auto views = list_profile_views(g_dir, runtime);
    if (!views) std::abort();
    benchmark::DoNotOptimize(views);
  }
}
BENCHMARK(BM_ListProfileViews)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
