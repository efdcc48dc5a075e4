// Target `bench_operation_history`: links dovevid_operation_history and benchmark::benchmark (Google
// Benchmark). Run it from a build without sanitizers; it works in its own temporary HOME and never touches
// the real data folder.
//
// One step of a bulk run (recording one target of a 50-target task) rewrites the whole history through its
// commit protocol. This compares that step on a near-full history with a bare write + fsync + rename of a
// file of the same size on the same file system, and with the protocol's own durable writes done bare;
// the three are measured in turn in every round and the summary gives the medians of the rounds' ratios.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "command/app_context.hpp"
#include "operation_history/history_internal.hpp"
#include "operation_history/tasks.hpp"
#include "platform/files.hpp"
#include "round_ratios.hpp"

namespace oh = dovevid::operation_history;
namespace fs = std::filesystem;
using dovevid::bench::quantile;
using dovevid::bench::ratios;

namespace {

std::size_t g_history_bytes = 0;

fs::path g_root;
dovevid::command::AppContext g_app;

std::vector<std::string> targets() {
  std::vector<std::string> out;
  for (int i = 0; i < 50; ++i) out.push_back("env-" + std::to_string(i));
  return out;
}

oh::ProfileOperationTask closed_task(int age_seconds) {
  oh::ProfileOperationTask t;
  t.id = dovevid::new_uuid_v4();
  t.action = "bulk-launch";
  t.source = "desktop";
  t.status = "partial";
  t.started_at = dovevid::format_rfc3339(dovevid::now_utc() - std::chrono::seconds(age_seconds));
  t.finished_at = t.started_at;
  t.duration_ms = 1000;
  for (int i = 0; i < 50; ++i) {
    bool ok = i % 2 == 0;
    t.items.push_back({"env-" + std::to_string(i), ok ? "succeeded" : "failed",
                       ok ? std::nullopt : std::optional<std::string>("Edge 未能稳定完成操作")});
  }
  t.total = 50;
  t.succeeded = 25;
  t.failed = 25;
  t.retryable = true;
  return t;
}

// A workspace whose history sits just under its byte limit, made of closed 50-target tasks.
void prepare_history() {
  char pattern[] = "/tmp/dovevid-bench-XXXXXX";
  fs::path home = mkdtemp(pattern);
  for (const char* sub : {"home", "data", "config", "cache", "run", "tmp"}) fs::create_directories(home / sub);
  fs::permissions(home / "run", fs::perms::owner_all);
  setenv("HOME", (home / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  setenv("TMPDIR", (home / "tmp").c_str(), 1);
  g_root = *dovevid::cloud_account::resolve_workspace_dir();
  oh::OperationHistoryStore store;
  int age = 100'000;
  while (oh::render_operation_history_unchecked(store).size() < oh::kMaxHistoryBytes - 30'000)
    store.tasks.push_back(closed_task(age--));
  store.tasks.pop_back();
  if (auto w = oh::write_operation_history_copies(g_root, store); !w) std::fprintf(stderr, "%s\n", w.error().c_str());
}

// The durable writes the commit protocol cannot do without, as bare system calls: the small intent, both
// copies, and the removal of the intent, each made durable in the folder. What the step costs above this is
// reading, checking and rendering.
bool bare_durable_write(const fs::path& target, const std::string& bytes) {
  namespace pf = dovevid::platform;
  fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + dovevid::new_uuid_v4());
  auto file = pf::create_new_file(temp);
  return file && pf::write_all(file->get(), bytes) && pf::sync_fd(file->get()) && file->close() &&
         pf::rename_replace(temp, target) && pf::sync_directory(target.parent_path());
}

bool bare_write(const fs::path& target, const std::string& bytes) {
  namespace pf = dovevid::platform;
  fs::path temp = g_root / ("bare-write.tmp-" + dovevid::new_uuid_v4());
  auto file = pf::create_new_file(temp);
  return file && pf::write_all(file->get(), bytes) && pf::sync_fd(file->get()) && file->close() &&
         pf::rename_replace(temp, target);
}

bool bare_protocol(const std::string& bytes) {
  namespace pf = dovevid::platform;
  const std::string intent(400, 'i');
  const fs::path floor = g_root / "floor";
  return bare_durable_write(floor / "intent.json", intent) && bare_durable_write(floor / "main.json", bytes) &&
         bare_durable_write(floor / "second.json", bytes) && pf::remove_file(floor / "intent.json") &&
         pf::sync_directory(floor);
}

std::vector<double> g_step_ms, g_bare_ms, g_floor_ms, g_step_cpu_ms, g_bare_cpu_ms;

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

// Each round measures one task step, one bare write of the same size and the bare protocol, in an order
// that rotates from round to round, so that the load of a shared machine falls on all three alike; the
// report is built from the rounds' own ratios.
void BM_TaskStepOnNearFullHistory(benchmark::State& state) {
  std::string task_id;
  int next = 50;
  std::string bytes;
  fs::create_directories(g_root / "floor");
  long round = 0;
  for (auto _ : state) {
    if (next == 50) {
      if (!task_id.empty()) (void)oh::interrupt_launch_task(g_app, task_id);
      auto opened = oh::start_operation_task(g_app, "bulk-launch", "desktop", targets());
      if (!opened) {
        state.SkipWithError(opened.error().c_str());
        break;
      }
      task_id = *opened;
      next = 0;
      auto size = dovevid::platform::stat_no_follow(oh::main_copy_path(g_root));
      bytes.assign(size ? size->size : oh::kMaxHistoryBytes, 'x');
    }
    double step = 0, bare = 0, floor = 0, step_cpu = 0, bare_cpu = 0;
    bool failed = false;
    for (int k = 0; k < 3; ++k) {
      auto begin = std::chrono::steady_clock::now();
      double cpu = thread_cpu_ms();
      switch ((round + k) % 3) {
        case 0: {
          const int target = next++;
          std::optional<std::string> failure;
          if (target % 3 == 0) failure = "浏览器退出";
          auto recorded = oh::record_launch_target_result(g_app, task_id, "env-" + std::to_string(target), failure);
          step = ms_since(begin);
          step_cpu = thread_cpu_ms() - cpu;
          if (!recorded) {
            state.SkipWithError(recorded.error().c_str());
            failed = true;
          }
          break;
        }
        case 1:
          failed |= !bare_write(g_root / "bare-write.json", bytes);
          bare = ms_since(begin);
          bare_cpu = thread_cpu_ms() - cpu;
          break;
        default:
          failed |= !bare_protocol(bytes);
          floor = ms_since(begin);
      }
      if (failed) break;
    }
    if (failed) {
      state.SkipWithError("a round failed");
      break;
    }
    ++round;
    g_step_ms.push_back(step);
    g_bare_ms.push_back(bare);
    g_floor_ms.push_back(floor);
    g_step_cpu_ms.push_back(step_cpu);
    g_bare_cpu_ms.push_back(bare_cpu);
  }
  if (auto size = dovevid::platform::stat_no_follow(oh::main_copy_path(g_root))) g_history_bytes = size->size;
  state.counters["historyBytes"] = static_cast<double>(g_history_bytes);
}

BENCHMARK(BM_TaskStepOnNearFullHistory)->Unit(benchmark::kMillisecond)->MinTime(6.0);

}  // namespace

int main(int argc, char** argv) {
  prepare_history();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_step_ms.empty()) {
    auto step = ratios(g_step_ms, g_bare_ms), floor = ratios(g_floor_ms, g_bare_ms), over = ratios(g_step_ms, g_floor_ms);
    std::printf("%zu rounds, history %zu bytes; medians: task step %.3f ms, bare write %.3f ms, bare protocol %.3f ms\n",
                g_step_ms.size(), g_history_bytes, quantile(g_step_ms, 0.5), quantile(g_bare_ms, 0.5),
                quantile(g_floor_ms, 0.5));
    std::printf("task step / bare write: median %.2f (quartiles %.2f-%.2f); bare protocol / bare write: median %.2f; "
                "task step / bare protocol: median %.2f\n",
                quantile(step, 0.5), quantile(step, 0.25), quantile(step, 0.75), quantile(floor, 0.5),
                quantile(over, 0.5));
    std::printf("CPU time (medians): task step %.3f ms, bare write %.3f ms\n", quantile(g_step_cpu_ms, 0.5),
                quantile(g_bare_cpu_ms, 0.5));
  }
  std::error_code ec;
  fs::remove_all(fs::path(getenv("HOME")).parent_path(), ec);
  return 0;
}
