// Target `bench_operation_history`: links dovevid_operation_history and benchmark::benchmark (Google
// Benchmark). Run it from a build without sanitizers; it works in its own temporary HOME and never touches
// the real data folder.
//
// One step of a bulk run (recording one target of a 50-target task) rewrites the whole history through its
// commit protocol. This compares that step on a near-full history with a bare write + fsync + rename of a
// file of the same size on the same file system, and prints the ratio of the two means at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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

namespace oh = dovevid::operation_history;
namespace fs = std::filesystem;

namespace {

struct Totals {
  double seconds = 0;
  long long steps = 0;
  double mean() const { return steps ? seconds / static_cast<double>(steps) : 0; }
};
Totals g_task_step;
Totals g_bare_write;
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

void BM_TaskStepOnNearFullHistory(benchmark::State& state) {
  std::string task_id;
  int next = 50;
  for (auto _ : state) {
    if (next == 50) {
      state.PauseTiming();
      if (!task_id.empty()) (void)oh::interrupt_launch_task(g_app, task_id);
      auto opened = oh::start_operation_task(g_app, "bulk-launch", "desktop", targets());
      if (!opened) {
        state.SkipWithError(opened.error().c_str());
        break;
      }
      task_id = *opened;
      next = 0;
      state.ResumeTiming();
    }
    const int target = next++;
    std::optional<std::string> failure;
    if (target % 3 == 0) failure = "浏览器退出";
    auto begin = std::chrono::steady_clock::now();
    auto recorded = oh::record_launch_target_result(g_app, task_id, "env-" + std::to_string(target), failure);
    g_task_step.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ++g_task_step.steps;
    if (!recorded) {
      state.SkipWithError(recorded.error().c_str());
      break;
    }
  }
  if (auto bytes = dovevid::platform::stat_no_follow(oh::main_copy_path(g_root))) g_history_bytes = bytes->size;
  state.counters["historyBytes"] = static_cast<double>(g_history_bytes);
}

void BM_BareWriteFsyncRename(benchmark::State& state) {
  namespace pf = dovevid::platform;
  const std::string bytes(g_history_bytes ? g_history_bytes : oh::kMaxHistoryBytes, 'x');
  const fs::path target = g_root / "bare-write.json";
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    fs::path temp = g_root / ("bare-write.tmp-" + dovevid::new_uuid_v4());
    auto file = pf::create_new_file(temp);
    if (!file || !pf::write_all(file->get(), bytes) || !pf::sync_fd(file->get()) || !file->close() ||
        !pf::rename_replace(temp, target)) {
      state.SkipWithError("bare write failed");
      break;
    }
    g_bare_write.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ++g_bare_write.steps;
  }
  state.counters["fileBytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(BM_TaskStepOnNearFullHistory)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  prepare_history();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_task_step.steps && g_bare_write.steps) {
    std::printf("task step %.3f ms, bare write %.3f ms, history %zu bytes: ratio %.1f\n", g_task_step.mean() * 1e3,
                g_bare_write.mean() * 1e3, g_history_bytes, g_task_step.mean() / g_bare_write.mean());
  }
  std::error_code ec;
  fs::remove_all(fs::path(getenv("HOME")).parent_path(), ec);
  return 0;
}
