// Target `bench_labeled_store`: links dovevid_operation_history and benchmark::benchmark (Google Benchmark). Run
// it from a build without sanitizers; it works in its own temporary folder.
//
// A commit of the operation history through the store engine, against the same commit as the history wrote it
// by hand before the engine existed (kept below, only here, as the baseline), and against the bare durable
// write sequence of the same files (intent, main, copy, each written, flushed and renamed with its folder
// flushed, then the intent removed). The document is about 4 KiB. Each round measures the three in an order
// that rotates from round to round, so that the load of a shared machine falls on all alike; the summary gives
// the medians of the rounds' ratios.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "operation_history/history_internal.hpp"
#include "platform/files.hpp"
#include "round_ratios.hpp"
#include "storage/atomic_json.hpp"

namespace oh = dovevid::operation_history;
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
using dovevid::Json;
using dovevid::Result;
using dovevid::Status;
using dovevid::fail;
using dovevid::ok;

namespace {

// ----- the hand-written commit as it was, the baseline ---------------------------------------------------

struct OldEntry {
  std::string bytes;
  // old_look empties this copy's own text after classifying it, so the file content is held once,
  // in bytes above.
  oh::OperationHistoryCopy copy;
  // True when bytes came straight from serialize_operation_history, so their digest is also the
  // digest of the store. Entries read from disk keep false, since a file may spell the same store
  // differently.
  bool rendering = false;
  // Left empty for entries built by old_look; old_commit then computes what it needs.
  std::string sha256;
};

// Keyed by the whole file content rather than by path, so both copies share one entry and a file
// changed on disk misses. Entries are const and shared, so a caller's pointer outlives eviction.
class OldCache {
 public:
  std::shared_ptr<const OldEntry> find(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_)
      if (e->bytes == bytes) return e;
    return nullptr;
  }
  void add(std::shared_ptr<const OldEntry> entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Equal content is replaced, not kept twice: an entry parsed from disk gives way to the one
    // old_remember adds with its digest.
    std::erase_if(entries_, [&](const auto& e) { return e->bytes == entry->bytes; });
    entries_.insert(entries_.begin(), std::move(entry));
    // The oldest insertion goes first, as find does not reorder. With documents A and B committed
    // in turn, the list goes [A], [B, A], [A, B], so both stay known.
    if (entries_.size() > 2) entries_.pop_back();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const OldEntry>> entries_;
};
OldCache g_old_cache;

struct OldLook {
  oh::CopyState state = oh::CopyState::Absent;
  std::shared_ptr<const OldEntry> entry;
  bool loaded() const { return state == oh::CopyState::Loaded; }
};

OldLook old_look(const fs::path& path) {
  auto read = oh::read_operation_history_file(path);
  if (!read) {
    // A failed read drops all that was remembered, and the Unverifiable state makes old_commit
    // refuse, because it counts as neither absent nor equal.
    g_old_cache.clear();
    return {oh::CopyState::Unverifiable, nullptr};
  }
  if (!*read) return {oh::CopyState::Absent, nullptr};
  // When both copies hold the same bytes, the second look finds the entry the first one added, so
  // the content is classified once and both looks share one pointer.
  auto known = g_old_cache.find(**read);
  if (!known) {
    auto entry = std::make_shared<OldEntry>();
    // Classification has to come before the move of the bytes below, which empties the buffer it
    // reads.
    entry->copy = oh::classify_operation_history_bytes(**read);
    entry->copy.bytes.clear();
    entry->bytes = std::move(**read);
    g_old_cache.add(entry);
    known = std::move(entry);
  }
  // Content that did not load is cached too, but the caller gets its state alone, with no entry.
  return {known->copy.state, known->copy.loaded() ? known : nullptr};
}

void old_remember(const std::string& bytes, const oh::OperationHistoryStore& store, std::string sha256) {
  auto entry = std::make_shared<OldEntry>();
  entry->bytes = bytes;
  entry->sha256 = std::move(sha256);
  entry->copy.state = oh::CopyState::Loaded;
  entry->copy.store = store;
  entry->rendering = true;
  g_old_cache.add(std::move(entry));
}

Result<oh::OperationHistoryCommitIntent> old_intent_from_bytes(std::string_view bytes) {
  constexpr std::string_view m = "环境操作历史提交意图无效";
  Json v = TRY(dovevid::parse_json_strict(bytes, m, dovevid::StrictJsonLimits{oh::kMaxIntentBytes, 8}));
  if (!v.is_object()) return fail(std::string(m));
  static constexpr std::string_view kNames[] = {"formatVersion", "intentId",         "appVersion",     "createdAt",
                                                "writerPid",     "writerCreationTime", "phase",        "oldStoreSha256",
                                                "newStoreSha256", "newStoreBytes",   "privateInputsOmitted"};
  // A name outside the list rejects the whole intent. The values are judged later, by the
  // validation in old_read_intent.
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool known = false;
    for (auto name : kNames) known = known || name == it.key();
    if (!known) return fail(std::string(m));
  }
  oh::OperationHistoryCommitIntent i;
  i.format_version = TRY(dovevid::json_u64(v, "formatVersion", m));
  i.intent_id = TRY(dovevid::json_string(v, "intentId", m));
  i.app_version = TRY(dovevid::json_string(v, "appVersion", m));
  i.created_at = TRY(dovevid::json_string(v, "createdAt", m));
  i.writer_pid = TRY(dovevid::json_u64(v, "writerPid", m));
  i.writer_creation_time = TRY(dovevid::json_u64(v, "writerCreationTime", m));
  i.phase = TRY(dovevid::json_string(v, "phase", m));
  i.old_store_sha256 = TRY(dovevid::json_optional_string(v, "oldStoreSha256", m));
  i.new_store_sha256 = TRY(dovevid::json_string(v, "newStoreSha256", m));
  i.new_store_bytes = TRY(dovevid::json_u64(v, "newStoreBytes", m));
  i.private_inputs_omitted = TRY(dovevid::json_bool(v, "privateInputsOmitted", m));
  return i;
}

// Sorts the intent file into unreadable, missing, damaged or valid. A missing file returns the
// reading as constructed, which the callers compare with IntentState::None.
oh::IntentReading old_read_intent(const fs::path& root) {
  oh::IntentReading reading;
  auto read = oh::read_operation_history_file(root / oh::kCommitIntentName);
  if (!read) {
    reading.state = oh::IntentState::Unreadable;
    return reading;
  }
  if (!*read) return reading;
  // The size is checked first so that an oversized file is never parsed. The error text is
  // dropped, since each failure here becomes Damaged.
  auto intent = (*read)->size() > oh::kMaxIntentBytes ? Result<oh::OperationHistoryCommitIntent>(fail(""))
                                                       : old_intent_from_bytes(**read);
  if (!intent || !oh::validate_operation_history_commit_intent(*intent)) {
    reading.state = oh::IntentState::Damaged;
    return reading;
  }
  reading.state = oh::IntentState::Valid;
  reading.intent = std::move(*intent);
  // The raw text is kept beside the parsed fields, because old_clear_intent identifies an intent
  // by its exact bytes.
  reading.bytes = std::move(**read);
  return reading;
}

// Removes the intent only while it still holds the bytes this commit wrote. If it is missing,
// damaged or replaced by another writer's, it is left alone and the commit fails.
Status old_clear_intent(const fs::path& root, std::string_view expected) {
  auto before = old_read_intent(root);
  if (before.state != oh::IntentState::Valid || before.bytes != expected) return fail("环境操作历史提交意图清理前身份漂移");
  if (auto removed = pf::remove_file(root / oh::kCommitIntentName); !removed) return fail("无法清理环境操作历史提交意图");
  (void)pf::sync_directory(root);
  // Anything but a missing file fails the commit here, a read error included, although both copies
  // are already written by then.
  if (old_read_intent(root).state != oh::IntentState::None) return fail("环境操作历史提交意图清理后仍然存在");
  return ok();
}

// Writes, reads back and compares byte for byte. Both failures clear the cache, because old_commit
// has already remembered the new content and the next look should start from what the disk holds.
Status old_write_checked_copy(const fs::path& path, std::string_view bytes) {
  if (auto written = dovevid::storage::write_json_atomically(path, bytes); !written) {
    g_old_cache.clear();
    return fail("无法保存环境操作历史副本：" + written.error());
  }
  auto read = oh::read_operation_history_file(path);
  if (!read || !*read || **read != bytes) {
    g_old_cache.clear();
    return fail("环境操作历史副本写后复核未收敛");
  }
  return ok();
}

// The order carries the protocol: check for a pending intent, compare the copies, write the
// intent, then main, then the second copy, and remove the intent last. A commit interrupted after
// the intent is written leaves it behind, and the first check refuses further commits while it is
// there.
Status old_commit(const fs::path& root, const oh::OperationHistoryStore& store) {
  if (old_read_intent(root).state != oh::IntentState::None) return fail(std::string(oh::kPendingIntentMessage));
  OldLook main = old_look(oh::main_copy_path(root));
  OldLook second = old_look(oh::second_copy_path(root));
  // Both copies missing is a first commit. One missing and one present fits neither case and is
  // refused.
  bool no_old = main.state == oh::CopyState::Absent && second.state == oh::CopyState::Absent;
  // Cheapest test first: same cache entry, then same bytes, then equal stores. Two files that
  // differ only in formatting therefore still count as equal.
  bool equal_old = main.loaded() && second.loaded() &&
                   (main.entry == second.entry || main.entry->bytes == second.entry->bytes ||
                    main.entry->copy.store == second.entry->copy.store);
  if (!no_old && !equal_old) return fail("环境操作历史主副本未处于一致可写状态，请重启应用并运行系统诊断");
  std::optional<std::string> old_digest;
  if (equal_old) {
    // An entry parsed from disk is serialized again before hashing, so that the digest describes
    // the store and not the file's formatting. On a first commit old_digest stays empty.
    if (!main.entry->rendering)
      old_digest = dovevid::sha256_upper_hex(TRY(oh::serialize_operation_history(main.entry->copy.store)));
    else
      old_digest = main.entry->sha256.empty() ? dovevid::sha256_upper_hex(main.entry->bytes) : main.entry->sha256;
  }
  std::string new_bytes = TRY(oh::serialize_operation_history(store));
  std::string new_digest = dovevid::sha256_upper_hex(new_bytes);
  // Remembered before the files are written, so the next commit's looks find these bytes without
  // parsing them. The entry held in main stays valid even if this pushes it out of the cache.
  old_remember(new_bytes, store, new_digest);
  // Unchanged content needs no intent, since old and new digests are the same, but both files are
  // still rewritten and checked.
  if (old_digest && *old_digest == new_digest) {
    TRY(old_write_checked_copy(oh::main_copy_path(root), new_bytes));
    return old_write_checked_copy(oh::second_copy_path(root), new_bytes);
  }
  oh::CurrentWriter writer = TRY(oh::read_own_writer_identity());
  oh::OperationHistoryCommitIntent intent;
  intent.intent_id = dovevid::new_uuid_v4();
  intent.app_version = std::string(dovevid::config::kAppVersion);
  intent.created_at = dovevid::format_rfc3339(dovevid::now_utc());
  // The process id alone can be reused by a later process; together with the creation time it
  // identifies this writer.
  intent.writer_pid = writer.pid;
  intent.writer_creation_time = writer.creation_time;
  intent.phase = "prepared";
  intent.old_store_sha256 = old_digest;
  intent.new_store_sha256 = new_digest;
  intent.new_store_bytes = new_bytes.size();
  // Checked again just before writing, as another process may have left an intent while this one
  // was reading and rendering.
  if (old_read_intent(root).state != oh::IntentState::None) return fail("环境操作历史提交意图已存在，必须先运行启动恢复");
  TRY(oh::validate_operation_history_commit_intent(intent));
  std::string intent_bytes = TRY(dovevid::dump_json_pretty(oh::commit_intent_to_json(intent)));
  if (intent_bytes.size() > oh::kMaxIntentBytes) return fail("环境操作历史提交意图超过 4 KiB 上限");
  if (auto written = dovevid::storage::write_json_atomically(root / oh::kCommitIntentName, intent_bytes); !written)
    return fail("无法保存环境操作历史提交意图：" + written.error());
  // The intent must be on disk exactly as meant before either copy changes. The same bytes are
  // what old_clear_intent compares at the end.
  auto back = old_read_intent(root);
  if (back.state != oh::IntentState::Valid || back.intent != intent || back.bytes != intent_bytes)
    return fail("环境操作历史提交意图写后复核未收敛");
  // A failure in either copy returns at once and leaves the intent in place.
  TRY(old_write_checked_copy(oh::main_copy_path(root), new_bytes));
  TRY(old_write_checked_copy(oh::second_copy_path(root), new_bytes));
  return old_clear_intent(root, intent_bytes);
}

// ----- the bare durable write sequence ---------------------------------------------------------------------

bool bare_durable_write(const fs::path& target, const std::string& bytes) {
  // The temporary file sits in the target's folder, so the rename stays within one file system;
  // the fresh id keeps create_new_file from meeting an existing name.
  fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + dovevid::new_uuid_v4());
  auto file = pf::create_new_file(temp);
  // The content is flushed before the rename, so the target name never points at unflushed data,
  // and the folder flush then makes the rename itself durable. The first failing step stops the
  // chain.
  return file && pf::write_all(file->get(), bytes) && pf::sync_fd(file->get()) && file->close() &&
         pf::rename_replace(temp, target) && pf::sync_directory(target.parent_path());
}

bool bare_sequence(const fs::path& dir, const std::string& intent, const std::string& bytes) {
  return bare_durable_write(dir / "intent.json", intent) && bare_durable_write(dir / "main.json", bytes) &&
         bare_durable_write(dir / "copy.json", bytes) && pf::remove_file(dir / "intent.json") &&
         pf::sync_directory(dir);
}

// ----- the run -----------------------------------------------------------------------------------------------

fs::path g_top;
oh::OperationHistoryStore g_docs[2];
// One value per completed round in each, so equal indexes belong to the same round, which the
// ratios rely on. Google Benchmark may call the function several times to settle the iteration
// count, and those rounds are appended too.
std::vector<double> g_engine_ms, g_old_ms, g_bare_ms;
std::size_t g_doc_bytes = 0;

// A closed task of four targets, two of them failed.
oh::ProfileOperationTask small_task(int index) {
  oh::ProfileOperationTask t;
  t.id = dovevid::new_uuid_v4();
  t.action = "bulk-launch";
  t.source = "desktop";
  t.status = "partial";
  // A higher index is a later start: task 0 began 1000 seconds ago, task 1 999 seconds ago.
  t.started_at = dovevid::format_rfc3339(dovevid::now_utc() - std::chrono::seconds(1000 - index));
  t.finished_at = t.started_at;
  t.duration_ms = 1000;
  for (int i = 0; i < 4; ++i) {
    bool ok = i % 2 == 0;
    t.items.push_back({"env-" + std::to_string(i), ok ? "succeeded" : "failed",
                       ok ? std::nullopt : std::optional<std::string>("Edge 未能稳定完成操作")});
  }
  // These totals are not computed; they must match the loop above, where items 0 and 2 succeed and
  // 1 and 3 fail.
  t.total = 4;
  t.succeeded = 2;
  t.failed = 2;
  t.retryable = true;
  return t;
}

// Two documents of about 4 KiB that differ, so that every commit changes the content and writes an intent.
void prepare() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/dovevid-bench-store-XXXXXX";
  g_top = mkdtemp(pattern);
  // Separate folders, so that neither commit meets the other's intent or copies.
  for (const char* sub : {"engine", "old", "bare"}) fs::create_directories(g_top / sub);
  // Tasks are added until the rendering reaches 4096 bytes, so the document ends at that size or
  // up to one task above it.
  oh::OperationHistoryStore doc;
  int i = 0;
  while (oh::render_operation_history_unchecked(doc).size() < 4096) doc.tasks.push_back(small_task(i++));
  g_docs[0] = doc;
  g_docs[1] = doc;
  // 1000 becomes 2000, the same number of digits, so both documents render to the same length and
  // one byte count serves for both.
  g_docs[1].tasks.front().duration_ms = 2000;
  g_doc_bytes = oh::render_operation_history_unchecked(doc).size();
}

double ms_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

void BM_CommitOfAbout4KiB(benchmark::State& state) {
  // The bare writes depend on the length alone; both strings are built before the timed loop.
  const std::string intent(400, 'i');
  const std::string bytes(g_doc_bytes, 'x');
  long round = 0;
  for (auto _ : state) {
    // Even rounds commit the first document and odd rounds the second, so consecutive rounds
    // change the content and old_commit does not take its shorter path for equal digests.
    const oh::OperationHistoryStore& doc = g_docs[round % 2];
    double engine = 0, old = 0, bare = 0;
    bool failed = false;
    std::string failure;
    for (int k = 0; k < 3 && !failed; ++k) {
      auto begin = std::chrono::steady_clock::now();
      // Round 0 runs engine, hand-written, bare; round 1 hand-written, bare, engine; round 2 bare,
      // engine, hand-written.
      switch ((round + k) % 3) {
        case 0: {
          auto done = oh::write_operation_history(g_top / "engine", doc);
          engine = ms_since(begin);
          if (!done) failure = "engine: " + done.error();
          break;
        }
        case 1: {
          auto done = old_commit(g_top / "old", doc);
          old = ms_since(begin);
          if (!done) failure = "hand-written: " + done.error();
          break;
        }
        default:
          if (!bare_sequence(g_top / "bare", intent, bytes)) failure = "bare sequence failed";
          bare = ms_since(begin);
      }
      failed = !failure.empty();
    }
    // A broken round is not recorded, which keeps the three lists the same length. SkipWithError
    // does not leave the loop by itself, hence the break.
    if (failed) {
      state.SkipWithError(failure.c_str());
      break;
    }
    ++round;
    g_engine_ms.push_back(engine);
    g_old_ms.push_back(old);
    g_bare_ms.push_back(bare);
  }
  state.counters["documentBytes"] = static_cast<double>(g_doc_bytes);
}
BENCHMARK(BM_CommitOfAbout4KiB)->Unit(benchmark::kMillisecond)->MinTime(4.0);

double median(const std::vector<double>& v) { return dovevid::bench::quantile(v, 0.5); }

}  // namespace

int main(int argc, char** argv) {
  prepare();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Empty when a filter left the benchmark out or its first round failed; there are no medians to
  // print then.
  if (!g_engine_ms.empty()) {
    std::printf("%zu rounds, document %zu bytes; medians: engine commit %.3f ms, hand-written commit %.3f ms, "
                "bare sequence %.3f ms\n",
                g_engine_ms.size(), g_doc_bytes, median(g_engine_ms), median(g_old_ms), median(g_bare_ms));
    std::printf("engine / hand-written: median %.3f (target <= 1.02); engine / bare sequence: median %.3f "
                "(target <= 1.10)\n",
                median(dovevid::bench::ratios(g_engine_ms, g_old_ms)), median(dovevid::bench::ratios(g_engine_ms, g_bare_ms)));
  }
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  fs::remove_all(g_top, ec);
  return 0;
}
