// Target bench_audit, linked with benchmark::benchmark and dovevid_audit.
//
// Every append re-reads and verifies both chain files and rewrites the current file whole. This measures one
// append to a log just below the rotation size, and one append that rotates it, against the bare write +
// fsync + rename of a file of the same size in the same run (ratios.py prints the ratio).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "audit/audit_format.hpp"
#include "audit/audit_log.hpp"
#include "storage/atomic_json.hpp"

namespace fs = std::filesystem;
using namespace dovevid::audit;

namespace {

// The log's size in every benchmark: one ordinary record still fits below the 2 MiB cap, a long one does not.
constexpr std::int64_t kLogBytes = static_cast<std::int64_t>(kChainFileCap) - 1000;

fs::path bench_dir() {
  static fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "dovevid-audit-bench-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    return fs::path(made ? made : "/tmp");
  }();
  return dir;
}

AuditEvent sample_event(std::uint64_t n, std::string message) {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
  return AuditEvent{id, "2026-01-02T03:04:05.123+00:00", "desktop", "launch-profile", "profile-1", true,
                    std::move(message)};
}

// A valid chain of about `size` bytes, built directly (appending one by one would take minutes).
std::string chain_of_size(std::size_t size) {
  std::string text;
  std::string previous(kZeroHash);
  std::uint64_t sequence = 1;
  while (text.size() < size) {
    AuditRecordV2 r;
    r.sequence = sequence;
    r.previous_hash = previous;
    std::size_t left = size - text.size();
    // Ordinary messages, with the last record sized to land on `size` where it can.
    r.event = sample_event(sequence, std::string(left > 900 ? 120 : 1, 'm'));
    r.entry_hash = *compute_audit_entry_hash(r);
    std::string line = audit_record_line(r) + "\n";
    if (left <= 900 && left > line.size() && left - line.size() <= 299) {
      r.event.message.append(left - line.size(), 'm');
      r.entry_hash = *compute_audit_entry_hash(r);
      line = audit_record_line(r) + "\n";
    }
    text += line;
    previous = r.entry_hash;
    ++sequence;
  }
  return text;
}

const std::string& log_text() {
  static std::string text = chain_of_size(static_cast<std::size_t>(kLogBytes));
  return text;
}

void reset_log(benchmark::State& state, const fs::path& root) {
  std::error_code ec;
  fs::remove(root / kRotatedLogName, ec);
  if (auto r = dovevid::storage::write_json_atomically(root / kCurrentLogName, log_text()); !r)
    state.SkipWithError(r.error().c_str());
}

void append_once(benchmark::State& state, bool rotates) {
  fs::path root = bench_dir() / (rotates ? "rotate" : "append");
  // About 390 bytes as a line, or about 1,240 (290 three-byte characters), more than the room left.
  std::string message;
  for (int i = 0; i < (rotates ? 290 : 20); ++i) message += rotates ? "汉" : "n";
  AuditEvent event = sample_event(999'999, message);
  for (auto _ : state) {
    state.PauseTiming();
    reset_log(state, root);
    state.ResumeTiming();
    auto r = write_audit_record(root, event);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  bool rotated = fs::exists(root / kRotatedLogName);
  if (rotated != rotates) state.SkipWithError("the append did not do what it measures");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// An ordinary record: read, classify and verify both files twice, then rewrite the current file.
void BM_AuditAppendNearRotation(benchmark::State& state) { append_once(state, false); }
// A record that no longer fits: the same reading, then two whole-file writes.
void BM_AuditRotation(benchmark::State& state) { append_once(state, true); }

void BM_BareWriteFsyncRename(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  fs::path target = bench_dir() / "bare.jsonl";
  fs::path temp = bench_dir() / ".bare.jsonl.tmp";
  for (auto _ : state) {
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(fd) != 0)
      state.SkipWithError("bare write failed");
    if (fd >= 0) close(fd);
    if (rename(temp.c_str(), target.c_str()) != 0) state.SkipWithError("bare rename failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_AuditAppendNearRotation)->Arg(kLogBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AuditRotation)->Arg(kLogBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareWriteFsyncRename)->Arg(kLogBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
