// Target bench_audit, linked with benchmark::benchmark and dovevid_audit.
//
// Every append re-reads both chain files (verifying in full what the writer did not verify or write itself)
// and rewrites the current file whole. This measures one append to a log just below the rotation size with
// the rotated segment also near the cap, one append that rotates it, and an append that verifies both files
// in full, against the bare write + fsync + rename of a file of the same size in the same run (ratios.py
// prints the ratio).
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

// Builds a valid chain directly (appending one by one would take minutes), continuing from any position.
struct ChainBuilder {
  std::string previous{kZeroHash};
  std::uint64_t sequence = 1;

  // About `size` bytes of records, the last one sized to land on `size` where it can.
  std::string segment(std::size_t size) {
    std::string text;
    while (text.size() < size) {
      AuditRecordV2 r;
      r.sequence = sequence;
      r.previous_hash = previous;
      std::size_t left = size - text.size();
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
};

// Both segments near the cap: the rotated one, and the current one that continues it.
struct Segments {
  std::string rotated;
  std::string current;
};
const Segments& segments() {
  static Segments both = [] {
    ChainBuilder chain;
    Segments s;
    s.rotated = chain.segment(static_cast<std::size_t>(kLogBytes));
    s.current = chain.segment(static_cast<std::size_t>(kLogBytes));
    return s;
  }();
  return both;
}

void reset_log(benchmark::State& state, const fs::path& root) {
  const std::pair<std::string_view, const std::string*> files[] = {{kRotatedLogName, &segments().rotated},
                                                                    {kCurrentLogName, &segments().current}};
  for (auto [name, text] : files)
    if (auto r = dovevid::storage::write_json_atomically(root / name, *text); !r) state.SkipWithError(r.error().c_str());
}

// One append as a running program makes it: the writer's cache knows both segments as it last verified or
// wrote them (here they are put back with exactly those bytes before each append), so the append reads both
// files and compares them, then writes.
void append_once(benchmark::State& state, bool rotates) {
  fs::path root = bench_dir() / (rotates ? "rotate" : "append");
  // About 390 bytes as a line, or about 1,240 (290 three-byte characters), more than the room left.
  std::string message;
  for (int i = 0; i < (rotates ? 290 : 20); ++i) message += rotates ? "汉" : "n";
  AuditEvent event = sample_event(999'999, message);
  VerifiedChainCache cache;
  reset_log(state, root);
  // The first append of a run verifies both files in full; it is not what this measures.
  if (!verify_audit_chain(segments().rotated, kLabelRotatedLog, &cache) ||
      !verify_audit_chain(segments().current, kLabelCurrentLog, &cache))
    state.SkipWithError("the bench chain does not verify");
  for (auto _ : state) {
    state.PauseTiming();
    reset_log(state, root);
    state.ResumeTiming();
    auto r = write_audit_record(root, event, &cache);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  bool rotated = fs::file_size(root / kCurrentLogName) < segments().current.size();
  if (rotated != rotates) state.SkipWithError("the append did not do what it measures");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// An ordinary record: read both files and compare them with what the writer knows, then rewrite the current
// file.
void BM_AuditAppendNearRotation(benchmark::State& state) { append_once(state, false); }
// A record that no longer fits: the same reading, then two whole-file writes.
void BM_AuditRotation(benchmark::State& state) { append_once(state, true); }
// The first append of a process (or one after a change behind the writer's back): both files verified in full.
void BM_AuditAppendFullVerification(benchmark::State& state) {
  fs::path root = bench_dir() / "full";
  AuditEvent event = sample_event(999'999, "n");
  for (auto _ : state) {
    state.PauseTiming();
    reset_log(state, root);
    state.ResumeTiming();
    auto r = write_audit_record(root, event);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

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
BENCHMARK(BM_AuditAppendFullVerification)->Arg(kLogBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareWriteFsyncRename)->Arg(kLogBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
