// Target `bench_proxy_check_task`: links dovevid_proxies and benchmark::benchmark. Runs in its own temporary
// HOME and never touches the real data folder; starts microsocks and the TLS exit-IP fake of the proxy check
// tests on 127.0.0.1.
//
// 1. One progress step of a task (a full commit with intent) on a store of 20 records near its size bound,
//    beside a bare write + fsync + rename of a file of the same size on the same file system.
// 2. A 200-target task through microsocks against the local fake (four checks in flight), beside fifty single
//    checks one after the other (the task's ideal with four in flight); the target is within 1.5x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "command/app_context.hpp"
#include "helper_process.hpp"
#include "platform/loopback_socket.hpp"
#include "proxies/proxy_check_task.hpp"
#include "proxies/proxy_store.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace px = dovevid::proxies;
namespace platform = dovevid::platform;

using Helper = dovevid::bench::HelperProcess;
using dovevid::bench::free_loopback_port;
using dovevid::bench::wait_for_loopback_port;

// Measures proxy check tasks from two sides: the cost of committing one progress step to a large
// task store, and the duration of a whole task over real loopback proxies. One fixture, built on
// first use and kept until exit, redirects the home folders, resolves the workspace, and starts
// the TLS fake, one proxy for the single checks and 200 for the task. The two store benchmarks
// need just the workspace, while the two network benchmarks need all helpers up. Each side has a
// bare counterpart that sets the yardstick.
struct Setup {
  fs::path dir, workspace;
  std::uint16_t socks_port = 0;
  std::unique_ptr<Helper> fake, socks;
  // The store keeps one proxy per host and port: the task's 200 proxies are 200 microsocks.
  std::vector<std::uint16_t> task_ports;
  // Runs parallel to task_ports: entry i listens on port i of that list.
  std::vector<std::unique_ptr<Helper>> task_socks;
  bool ready = false;
  Setup() {
    char pattern[] = "/tmp/dovevid-task-bench-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir = pattern;
    std::string p = dir.string();
    for (const char* d : {"/home", "/data", "/run"}) fs::create_directories(p + d);
    // These must be set before resolve_workspace_dir() is called below, so that the workspace
    // lands in the temporary folder.
    setenv("HOME", (p + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (p + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (p + "/home/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (p + "/home/.cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (p + "/run").c_str(), 1);
    std::string pki = "cd " + p + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                      "-subj /CN=bench-ca >/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout s.key "
                      "-out s.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext "
                      "&& openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
                      "-out s.pem >/dev/null 2>&1 && echo '{}' > script.json";
    // A failed setup step returns early and leaves ready false; workspace is still empty here, so
    // the store benchmarks end with an error too.
    if (std::system(pki.c_str()) != 0) return;
    std::uint16_t fake_port = free_loopback_port();
    socks_port = free_loopback_port();
    fake = std::make_unique<Helper>(std::vector<std::string>{
        "/usr/bin/python3", DOVEVID_SOURCE_DIR "/src/proxies/exit_ip_fake.py", "--cert", p + "/s.pem", "--key",
        p + "/s.key", "--script", p + "/script.json", "--stats", p + "/stats.json", "--port",
        std::to_string(fake_port)});
    socks = std::make_unique<Helper>(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)});
    setenv("DOVEVID_EXIT_IP_LOOKUP_URL", ("https://127.0.0.1:" + std::to_string(fake_port) + "/").c_str(), 1);
    setenv("SSL_CERT_FILE", (p + "/ca.pem").c_str(), 1);
    auto resolved = dovevid::cloud_account::resolve_workspace_dir();
    if (!resolved) return;
    workspace = *resolved;
    fs::create_directories(workspace);
    ready = wait_for_loopback_port(fake_port) && wait_for_loopback_port(socks_port);
    // Starts the proxies without waiting for each in turn, so they come up side by side; the loop
    // after it does the waiting. If the first two helpers are not ready, none of the 200 is
    // started.
    for (int i = 0; i < 200 && ready; ++i) {
      std::uint16_t port = free_loopback_port();
      task_socks.push_back(std::make_unique<Helper>(
          std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}));
      task_ports.push_back(port);
    }
    // Once one port fails, the short-circuit skips the wait for the remaining ones.
    for (auto port : task_ports) ready = ready && wait_for_loopback_port(port);
  }
  ~Setup() {
    // All helper processes are stopped before the folder with their files is deleted.
    fake.reset();
    socks.reset();
    task_socks.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// ----- 1. one progress step on a store near its bound -----

px::ProxyCheckTaskStore near_full_store() {
  px::ProxyCheckTaskStore store;
  for (int i = 0; i < 20; ++i) {
    px::ProxyCheckTaskRecord r;
    r.task.id = dovevid::new_uuid_v4();
    // Start times run from 1 to 20 hours ago, so they are distinct and the list goes from newest
    // to oldest.
    r.task.started_at = dovevid::format_rfc3339(dovevid::now_utc() - std::chrono::hours(i + 1));
    std::uint64_t n = 930;
    if (i == 0) {
      // The first record is the running task that the benchmark advances. With 930 of 1000 targets
      // done it has room for 70 more steps. All its completed targets count as failed, so
      // completed equals failed plus online from the start.
      r.task.status = "running";
      r.task.total = 1000;
      r.task.completed = r.task.failed = r.task.unknown_failed = r.task.retry_target_count = n;
    } else {
      r.task.status = "completed";
      // A finished task has total equal to completed. The failure counts equal the 930 entries
      // added to failed_targets below, and have to change together with n.
      r.task.total = r.task.completed = r.task.failed = r.task.unknown_failed = r.task.retry_target_count = n;
      r.task.retry_available = true;
      r.task.finished_at = r.task.started_at;
    }
    for (std::uint64_t t = 0; t < n; ++t) {
      std::string id = std::to_string(t);
      // Pads the number with 'p' to 64 characters, so target 7 becomes 63 letters and a 7: ids
      // stay unique and equally long. With 20 records of 930 targets, the ids and the 35-character
      // times alone come to 18,600 x 99, about 1.8 million characters.
      r.failed_targets.push_back(px::ProxyCheckRetryTarget{std::string(64 - id.size(), 'p') + id,
                                                           "2025-03-01T08:00:00.123456789+00:00",
                                                           px::ProxyCheckFailureStage::Unknown});
    }
    store.records.push_back(std::move(r));
  }
  return store;
}

void BM_ProgressStepCommit(benchmark::State& state) {
  auto& s = setup();
  // Tests the workspace and not ready, because committing to the store needs no proxy or fake.
  if (s.workspace.empty()) return state.SkipWithError("no workspace");
  px::ProxyCheckTaskStore store = near_full_store();
  {
    // The lock is held in a block of its own, so it is gone before the timed loop takes it again.
    auto writer = px::lock_proxy_check_task_writer(s.workspace);
    if (!writer || !px::write_proxy_check_task_store(s.workspace, store)) return state.SkipWithError("first commit");
  }
  // Shows the real file size next to the timing, for comparison with the bare write.
  state.counters["bytes"] = static_cast<double>(fs::file_size(s.workspace / px::kTaskStoreName));
  for (auto _ : state) {
    // One outcome: one more online target of the running task, committed with its intent.
    store.records[0].task.completed += 1;
    store.records[0].task.online += 1;
    // Winds the counters back before they pass the total. After 70 steps completed is 1000; step
    // 71 makes it 1001 with online at 71, so 1001 - 71 returns it to 930 and online to 0. The sum
    // of failed and online still equals completed, and the size of the store hardly changes.
    if (store.records[0].task.completed > store.records[0].task.total) {
      state.PauseTiming();
      store.records[0].task.completed -= store.records[0].task.online;
      store.records[0].task.online = 0;
      state.ResumeTiming();
    }
    // Taken anew in each iteration, so the cost of locking is part of the measured step.
    auto writer = px::lock_proxy_check_task_writer(s.workspace);
    // Turns a failed lock into the same status type as a failed write, so one test below handles
    // both.
    auto written = writer ? px::write_proxy_check_task_store(s.workspace, store) : dovevid::Status(dovevid::fail(writer.error()));
    if (!written) return state.SkipWithError(written.error().c_str());
  }
}

void BM_BareWriteFsyncRename(benchmark::State& state) {
  auto& s = setup();
  if (s.workspace.empty()) return state.SkipWithError("no workspace");
  // Rendered before the loop: the bare figure leaves out the serialisation that a commit has to
  // do.
  std::string bytes = *px::render_proxy_check_task_store(near_full_store());
  // Both names are in the workspace, because rename works within one file system and the
  // comparison needs the same disk.
  fs::path target = s.workspace / "bare.json", temp = s.workspace / "bare.json.tmp";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      return state.SkipWithError("write");
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) return state.SkipWithError("rename");
  }
}

// ----- 2. a 200-target task against fifty single checks -----

void BM_Task200Targets(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready) return state.SkipWithError("fake or microsocks did not start");
  // Lives across all iterations and is destroyed when the function returns, while the helper
  // processes of the static fixture are still running.
  dovevid::command::AppContext app;
  for (auto _ : state) {
    // The proxy list is written again before each task with the timer off, so each run starts from
    // 200 unchecked proxies and not from the results of the last one.
    state.PauseTiming();
    std::vector<px::ProxyRecord> records;
    for (int i = 0; i < 200; ++i) {
      px::ProxyRecord r;
      r.id = "p" + std::to_string(i);
      r.name = "代理 " + std::to_string(i);
      r.provider = "代理服务";
      r.proxy_mode = "socks5";
      r.host = "127.0.0.1";
      // The index is in range because ready is true only after all 200 ports were added and
      // answered.
      r.port = s.task_ports[i];
      r.status = "unchecked";
      r.created_at = r.updated_at = "2025-02-01T00:00:00+00:00";
      records.push_back(std::move(r));
    }
    if (!px::write_proxy_store(s.workspace, records)) return state.SkipWithError("proxies.json");
    state.ResumeTiming();
    // A new UUID for each start, so no run repeats the request of an earlier one.
    auto receipt = px::start_proxy_check_task(app, std::nullopt, dovevid::new_uuid_v4(), 200);
    if (!receipt) return state.SkipWithError(receipt.error().c_str());
    // Starting returns a receipt while the work goes on, so this wait is what makes the timing
    // cover the whole task. Ten minutes is the limit before the run counts as failed.
    if (!px::wait_for_proxy_check_tasks_idle(app, 10min)) return state.SkipWithError("task did not end");
  }
}

void BM_BareFiftySingleChecks(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready) return state.SkipWithError("fake or microsocks did not start");
  for (auto _ : state) {
    // Fifty is 200 targets divided by four checks in flight. They run one after the other through
    // a single proxy.
    for (int i = 0; i < 50; ++i) {
      auto r = px::run_proxy_connection_check({"socks5", "127.0.0.1", s.socks_port, "", ""});
      if (!r) return state.SkipWithError(r.error().c_str());
    }
  }
}

BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ProgressStepCommit)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Three fixed iterations keep the run short: they already mean 150 single checks here and 600
// checks in the task benchmark.
BENCHMARK(BM_BareFiftySingleChecks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Task200Targets)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
