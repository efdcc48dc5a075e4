// The proxy library against the bare system work it is made of, on 1000 records with 20 health samples each:
// write_proxy_store (validate, keep the current bytes as the last-good copy, replace proxies.json) against a
// bare write + fsync + rename of the same bytes to two files; read_proxy_store (bounded read, strict parse,
// normalise, validate) against a bare read and a plain parse. And, with a Secret Service on the session bus,
// the credential-store cost per entry of a 1000-row import with credentials.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxies/proxy_import.hpp"
#include "proxies/proxy_store.hpp"

namespace fs = std::filesystem;
using namespace dovevid;
using namespace dovevid::proxies;

namespace {

// Measures the proxy store and the proxy import, pairing the store's write and read with plain
// file work on the same generated records. The record count arrives through the benchmark
// argument, and records or bytes are prepared before the timed loop so that generation is not
// measured. Each benchmark works in its own subfolder of one temporary root, which is created on
// the first request and then shared. The import benchmark differs: it takes its own clock readings
// and reports a derived counter.
fs::path bench_dir(const char* name) {
  static fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "dovevid-proxy-bench-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    return fs::path(made ? made : "/tmp");
  }();
  fs::create_directories(root / name);
  return root / name;
}

std::vector<ProxyRecord> library(std::size_t n) {
  std::vector<ProxyRecord> records;
  for (std::size_t i = 0; i < n; ++i) {
    ProxyRecord r;
    // Twelve zero-padded digits complete the 8-4-4-4-12 shape of a UUID: i = 7 gives a last group
    // of 000000000007.
    r.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    r.name = fmt::format("代理服务 {:04}", i + 1);
    r.provider = "代理服务";
    r.tags = {"住宅", "fast"};
    r.proxy_mode = "http";
    // The host carries the index because the port is the same for all records, and host plus port
    // has to differ from record to record.
    r.host = fmt::format("proxy-{}.example.com", i);
    r.port = 8080;
    r.status = "online";
    r.exit_ip = "203.0.113.7";
    r.confirmed_exit_ip = "203.0.113.7";
    r.country = "日本";
    r.region = "东京都";
    r.city = "东京";
    r.latency_ms = 180;
    r.last_check_transport = std::string(kTransportDirect);
    r.created_at = "2025-01-01T00:00:00+00:00";
    // Twenty samples, oldest first: latencies 150 to 169 ms, at 08:00 to 08:19.
    for (int s = 0; s < 20; ++s)
      r.recent_checks.push_back({"online", 150 + static_cast<std::uint64_t>(s), fmt::format("2025-03-01T08:{:02}:00+00:00", s)});
    // Must follow the loop: it copies the time of the newest sample, 08:19, and updated_at then
    // takes the same value, so the record agrees with its own history.
    r.last_checked_at = r.recent_checks.back().checked_at;
    r.updated_at = *r.last_checked_at;
    records.push_back(std::move(r));
  }
  return records;
}

void BM_WriteProxyStore(benchmark::State& state) {
  auto records = library(static_cast<std::size_t>(state.range(0)));
  fs::path dir = bench_dir("write");
  // This untimed first write gives the timed ones a current proxies.json to keep as the last-good
  // copy, so the first iteration does the same work as later ones. If it fails, the timed loop
  // does not run.
  if (auto w = write_proxy_store(dir, records); !w) state.SkipWithError(w.error().c_str());
  for (auto _ : state) {
    auto w = write_proxy_store(dir, records);
    if (!w) state.SkipWithError(w.error().c_str());
  }
}

// Writes a temporary file in the target's folder, syncs it, renames it over the target, then syncs
// the folder so that the rename itself reaches the disk. The temporary file has to share the file
// system with the target, or rename would fail.
void write_durably(const fs::path& dir, const char* name, const std::string& bytes, benchmark::State& state) {
  fs::path temp = dir / (std::string(".") + name + ".tmp");
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(fd) != 0)
    state.SkipWithError("bare write failed");
  close(fd);
  if (rename(temp.c_str(), (dir / name).c_str()) != 0) state.SkipWithError("bare rename failed");
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fsync(d);
  close(d);
}

void BM_BareWriteTwoFiles(benchmark::State& state) {
  // Serialised once, before timing, so the loop measures disk work without the cost of producing
  // the JSON.
  std::string bytes = *serialize_proxy_records(library(static_cast<std::size_t>(state.range(0))));
  fs::path dir = bench_dir("bare-write");
  for (auto _ : state) {
    write_durably(dir, "proxies.last-good.json", bytes, state);
    write_durably(dir, "proxies.json", bytes, state);
  }
}

void BM_ReadProxyStore(benchmark::State& state) {
  fs::path dir = bench_dir("read");
  if (auto w = write_proxy_store(dir, library(static_cast<std::size_t>(state.range(0)))); !w)
    state.SkipWithError(w.error().c_str());
  for (auto _ : state) {
    auto records = read_proxy_store(dir);
    if (!records) state.SkipWithError(records.error().c_str());
    // Keeps the compiler from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(records);
  }
}

void BM_BareReadAndParse(benchmark::State& state) {
  fs::path dir = bench_dir("bare-read");
  std::string bytes = *serialize_proxy_records(library(static_cast<std::size_t>(state.range(0))));
  { std::ofstream(dir / "proxies.json", std::ios::binary) << bytes; }
  for (auto _ : state) {
    std::ifstream in(dir / "proxies.json", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto parsed = nlohmann::json::parse(buffer.str());
    benchmark::DoNotOptimize(parsed);
  }
}

// One import of 1000 new rows with credentials; reports the credential-store time per entry (the import's
// time less that of the same import without credentials, divided by 1000).
void BM_ImportCredentialCostPerEntry(benchmark::State& state) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    state.SkipWithError("no session bus: run under src/platform/linux/with_keyring.sh");
    return;
  }
  // Both texts hold the same 1000 hosts and differ just in the user and password fields, so the
  // difference between the two import times is down to the credentials.
  std::string with, without;
  for (int i = 0; i < 1000; ++i) {
    without += fmt::format("h{}.example:8080\n", i);
    with += fmt::format("h{}.example:8080:user{}:password-{}\n", i, i, i);
  }
  double per_entry_us = 0;
  int round = 0;
  for (auto _ : state) {
    // New folders for each round, so the rows are new each time and do not meet hosts imported by
    // an earlier round.
    fs::path plain = bench_dir(fmt::format("import-plain-{}", round).c_str());
    fs::path secret = bench_dir(fmt::format("import-secret-{}", round).c_str());
    ++round;
    auto t0 = std::chrono::steady_clock::now();
    if (!commit_proxy_import_locked(plain, without, "代理服务", "http", std::nullopt)) state.SkipWithError("plain import failed");
    auto t1 = std::chrono::steady_clock::now();
    if (!commit_proxy_import_locked(secret, with, "代理服务", "http", std::nullopt)) state.SkipWithError("import failed");
    auto t2 = std::chrono::steady_clock::now();
    // Imports of 0.2 s without and 1.2 s with credentials would differ by 1,000,000 microseconds,
    // giving 1000 per entry. The value is overwritten on each round, so the counter shows the last
    // one.
    per_entry_us = std::chrono::duration<double, std::micro>((t2 - t1) - (t1 - t0)).count() / 1000.0;
  }
  state.counters["credential_us_per_entry"] = per_entry_us;
}

}  // namespace

// Wall-clock time is used because waiting for fsync takes hardly any CPU time. Arg(1000) is the
// record count read through state.range(0).
BENCHMARK(BM_WriteProxyStore)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWriteTwoFiles)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadProxyStore)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReadAndParse)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
// The time column covers both imports together; the credential cost is in the
// credential_us_per_entry counter.
BENCHMARK(BM_ImportCredentialCostPerEntry)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
