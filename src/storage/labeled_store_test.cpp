/*
 * Checks a store kept as a main file, a last-good copy and, while a commit runs, an intent file,
 * using real files in an isolated folder. The fixture provides the paths, a listing of the folder
 * and hand-made intents, and the tests recognise a document by comparing file bytes with its
 * canonical rendering. The repair table arranges a folder, runs the start-up repair and, where the
 * repair goes on, commits once more to show the store is usable. The other tests follow a commit
 * step by step, check which damage load and commit refuse, fill the message templates and record
 * the order of flushes and renames.
 */
#include "storage/labeled_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "platform/process.hpp"
#include "storage/sample_store.hpp"
#include "support/syscall_recorder.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::storage;
namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

namespace {

// The old and the new document of most cases. Their renderings must differ, because a file's state
// is told from its bytes and an intent's progress from its digests.
const sample::Notes kA{{"first"}};
const sample::Notes kB{{"second", "first"}};

// Dereferences the rendering without a check, so it is meant for notes known to render.
std::string bytes_of(const sample::Notes& n) { return *sample::render_notes(n); }

// A compact rendering of the same notes: sound, same document, not canonical.
std::string compact_of(const sample::Notes& n) {
  // For kA this gives {"formatVersion":1,"notes":["first"]}. The table uses it as a copy that
  // parses to the same notes but must be rewritten, since its bytes differ from bytes_of(kA).
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["notes"] = n.notes;
  return j.dump();
}

// The members are public because table rows receive the fixture as LabeledStore&; a test class
// derived from it could not reach protected members through that reference.
class LabeledStore : public dovevid::testing::IsolatedTest {
 public:
  void SetUp() override {
    dir_ = root() / "store";
    fs::create_directories(dir_);
  }
  // The paths are worked out from decl_ on each call, so they follow when the table swaps the
  // declaration.
  fs::path main() const { return decl_.main_path(dir_); }
  fs::path copy() const { return decl_.copy_path(dir_); }
  fs::path intent() const { return decl_.intent_path(dir_); }
  // The names in the folder, each with its bytes.
  std::map<std::string, std::string> listing() const {
    std::map<std::string, std::string> out;
    // symlink_status looks at the entry itself, so a link or a folder is listed as "?" instead of
    // being read. Its name still takes part when two listings are compared.
    for (const auto& e : fs::directory_iterator(dir_))
      out[e.path().filename().string()] = fs::is_regular_file(e.symlink_status()) ? read_file(e.path()) : "?";
    return out;
  }
  int quarantined(const std::string& pattern) const {
    int n = 0;
    // regex_match needs the whole name to fit, so the store's ordinary files do not count as
    // quarantined ones.
    std::regex re(pattern);
    for (const auto& e : fs::directory_iterator(dir_))
      if (std::regex_match(e.path().filename().string(), re)) ++n;
    return n;
  }
  // An intent of a commit from `old_doc` to `new_doc`; by default its writer has ended.
  std::string intent_bytes(const std::optional<sample::Notes>& old_doc, const sample::Notes& new_doc,
                           std::function<void(CommitIntent&)> tweak = {}) {
    auto self = platform::read_live_process(platform::current_pid());
    CommitIntent i;
    i.intent_id = new_uuid_v4();
    i.app_version = "11.0.28";
    i.created_at = format_rfc3339(now_utc());
    i.writer_pid = self->pid;
    // The pid is that of this running test, but the creation time is off by one, so the pair names
    // no live process. A check by pid alone would take the writer for a live one.
    i.writer_creation_time = self->creation_time + 1;  // another process, long gone
    i.phase = "prepared";
    // Left unset for a first commit, which has no earlier document to describe.
    if (old_doc) i.old_store_sha256 = sha256_of_bytes(bytes_of(*old_doc));
    i.new_store_sha256 = sha256_of_bytes(bytes_of(new_doc));
    i.new_store_bytes = bytes_of(new_doc).size();
    // Runs last, so a row can override any field filled in above, such as the creation time.
    if (tweak) tweak(i);
    return *dump_json_pretty(commit_intent_to_json(i));
  }

  StoreDeclaration decl_ = sample::sample_declaration();
  fs::path dir_;
};

// A quarantined main file carries a time stamp and then a 36-character id; a quarantined copy,
// matched by the next pattern, carries the id alone.
constexpr const char* kMainQuarantine = R"(sample-notes\.invalid-\d{8}-\d{6}Z-[0-9a-f-]{36}\.json)";
constexpr const char* kCopyQuarantine = R"(sample-notes\.last-good\.corrupt-[0-9a-f-]{36}\.json)";

}  // namespace

// Every state the start-up repair can meet, on one declared store: what it counts, whether it goes on, which
// document it goes on with and what the folder holds after.
TEST_F(LabeledStore, StartupRepairTable) {
  // None on a row that goes on means that neither file exists afterwards. On a stopped row it is a
  // filler, because the loop moves on before looking at it.
  enum class Doc { None, A, B };
  struct Row {
    const char* name;
    std::function<void(LabeledStore&)> arrange;
    StoreDeclaration decl;
    RepairReceipt receipt;  // commit, restored, rebuilt, preserved, divergent, unverifiable
    bool stopped;
    Doc doc;
    // These come last and have defaults, so a row names them only when it expects quarantine or a
    // kept intent.
    int main_quarantined = 0, copy_quarantined = 0;
    bool intent_stays = false;
  };
  // An empty string means that the file is not created at all, which is how rows express a missing
  // copy. The inner lambda captures by value because it runs long after the parameters are gone.
  auto both = [](std::string main, std::string copy) {
    return [=](LabeledStore& t) {
      if (!main.empty()) write_file(t.main(), main);
      if (!copy.empty()) write_file(t.copy(), copy);
    };
  };
  const std::string a = bytes_of(kA), b = bytes_of(kB);
  const StoreDeclaration keep = sample::sample_declaration();
  const StoreDeclaration empty_start = sample::sample_declaration(DamagedAloneRule::QuarantineAndStartEmpty);
  const StoreDeclaration refuse_missing =
      sample::sample_declaration(DamagedAloneRule::KeepAndStop, MissingMainRule::Refuse);
  const StoreDeclaration future_damaged = sample::sample_declaration(
      DamagedAloneRule::KeepAndStop, MissingMainRule::RestoreFromCopy, FutureIntentRule::Damaged);
  // Builds the files an interrupted commit would leave. With main = b, copy = a, from = kA and to
  // = kB, the main file matches the new digest and the copy the old one, so the repair should
  // finish the commit with B. The intent is rendered when the row runs, not when the table is
  // built.
  auto with_intent = [&](std::string main, std::string copy, std::optional<sample::Notes> from, sample::Notes to,
                         std::function<void(CommitIntent&)> tweak = {}) {
    return [=](LabeledStore& t) {
      both(main, copy)(t);
      write_file(t.intent(), t.intent_bytes(from, to, tweak));
    };
  };
  // Reading a row: "main damaged" expects {0, 1, 0, 1, 0, 0}, one restore and one preserved
  // damage, then goes on with A, and its closing 1, 0 asks for one quarantined main file and no
  // quarantined copy. The two rows dated 30 hours ahead arrange the same files and differ only in
  // the declaration: one goes on with B, the other stops and keeps the intent.
  const std::vector<Row> rows = {
      {"both sound and equal", both(a, a), keep, {}, false, Doc::A},
      {"both sound, one not canonical", both(a, compact_of(kA)), keep, {0, 0, 1, 0, 0, 0}, false, Doc::A},
      {"both sound, older layout", both(R"({"formatVersion":0,"entries":["first"]})", a), keep, {0, 0, 1, 0, 0, 0},
       false, Doc::A},
      {"both sound and different", both(a, b), keep, {0, 0, 0, 0, 1, 0}, true, Doc::None},
      {"main missing", both("", a), keep, {0, 1, 0, 0, 0, 0}, false, Doc::A},
      {"main missing, refused", both("", a), refuse_missing, {0, 0, 0, 1, 0, 0}, true, Doc::None},
      {"copy missing", both(a, ""), keep, {0, 0, 1, 0, 0, 0}, false, Doc::A},
      {"main damaged", both("{", a), keep, {0, 1, 0, 1, 0, 0}, false, Doc::A, 1, 0},
      {"copy damaged", both(a, "[]"), keep, {0, 0, 1, 1, 0, 0}, false, Doc::A, 0, 1},
      {"both damaged, kept", both("{", "[]"), keep, {0, 0, 0, 2, 0, 0}, true, Doc::None},
      {"both damaged, start empty", both("{", "[]"), empty_start, {0, 1, 0, 2, 0, 0}, false, Doc::None, 1, 1},
      {"damaged beside missing, kept", both("", "{"), keep, {0, 0, 0, 1, 0, 0}, true, Doc::None},
      {"damaged beside missing, start empty", both("{", ""), empty_start, {0, 1, 0, 1, 0, 0}, false, Doc::None, 1, 0},
      {"both absent", both("", ""), keep, {}, false, Doc::None},
      {"a folder where the main copy should be",
       [](LabeledStore& t) {
         // Something exists under the main name, so this is unverifiable rather than missing, and
         // the sound copy must not be restored over it.
         fs::create_directory(t.main());
         write_file(t.copy(), bytes_of(kA));
       },
       keep, {0, 0, 0, 0, 0, 1}, true, Doc::None},
      {"a link where the main copy should be",
       [](LabeledStore& t) {
         // The link leads to sound bytes equal to the copy's. Following it would show a healthy
         // store, so the expected stop proves that the link itself is judged.
         write_file(t.dir_ / "elsewhere.json", bytes_of(kA));
         fs::create_symlink(t.dir_ / "elsewhere.json", t.main());
         write_file(t.copy(), bytes_of(kA));
       },
       keep, {0, 0, 0, 0, 0, 1}, true, Doc::None},
      // Intents of a writer that has ended: the digests tell how far the commit came.
      {"intent, nothing written yet", with_intent(a, a, kA, kB), keep, {1, 0, 0, 0, 0, 0}, false, Doc::A},
      {"intent, first commit, nothing written", with_intent("", "", std::nullopt, kA), keep, {1, 0, 0, 0, 0, 0},
       false, Doc::None},
      {"intent, main written", with_intent(b, a, kA, kB), keep, {1, 0, 1, 0, 0, 0}, false, Doc::B},
      {"intent, first commit, main written", with_intent(a, "", std::nullopt, kA), keep, {1, 0, 1, 0, 0, 0}, false,
       Doc::A},
      {"intent, both written", with_intent(b, b, kA, kB), keep, {1, 0, 0, 0, 0, 0}, false, Doc::B},
      {"intent, copies it does not explain", with_intent(b, b, kA, sample::Notes{{"third"}}), keep,
       {0, 0, 0, 0, 1, 0}, true, Doc::None, 0, 0, true},
      {"intent, a damaged copy", with_intent(b, "{", kA, kB), keep, {0, 0, 0, 1, 0, 0}, true, Doc::None, 0, 0, true},
      {"intent damaged", [both](LabeledStore& t) {
         // The two copies are sound and equal, yet an intent that holds nothing but its version
         // must still stop the repair.
         both(bytes_of(kA), bytes_of(kA))(t);
         write_file(t.intent(), "{\"formatVersion\": 1}");
       },
       keep, {0, 0, 0, 1, 0, 0}, true, Doc::None, 0, 0, true},
      {"intent of a live writer",
       with_intent(b, a, kA, kB,
                   [](CommitIntent& i) {
                     // Takes back the offset from intent_bytes, so pid and creation time now match
                     // this process. The same files under an ended writer are settled as B in
                     // "intent, main written".
                     i.writer_creation_time = platform::read_live_process(platform::current_pid())->creation_time;
                   }),
       keep, {0, 0, 0, 0, 0, 1}, true, Doc::None, 0, 0, true},
      {"intent dated ahead, settled by its digests",
       with_intent(b, a, kA, kB,
                   [](CommitIntent& i) { i.created_at = format_rfc3339(now_utc() + std::chrono::hours(30)); }),
       keep, {1, 0, 1, 0, 0, 0}, false, Doc::B},
      {"intent dated ahead, damaged where the store says so",
       with_intent(b, a, kA, kB,
                   [](CommitIntent& i) { i.created_at = format_rfc3339(now_utc() + std::chrono::hours(30)); }),
       future_damaged, {0, 0, 0, 1, 0, 0}, true, Doc::None, 0, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Quarantined files and the closing commit of the previous row would otherwise be counted in
    // this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Must come before arrange, which writes to paths derived from decl_.
    decl_ = row.decl;
    row.arrange(*this);
    // Taken after arrange and before the repair, so a stopped row can be compared name by name and
    // byte by byte.
    auto before = listing();
    auto repaired = repair_store_at_startup(decl_, dir_);
    // A failed ASSERT leaves the whole test, so the rows after it do not run; the EXPECT checks
    // below let the table continue.
    ASSERT_TRUE(repaired) << repaired.error();
    const RepairReceipt& r = repaired->receipt;
    EXPECT_EQ(r.commit_recoveries, row.receipt.commit_recoveries);
    EXPECT_EQ(r.restored, row.receipt.restored);
    EXPECT_EQ(r.rebuilt_copies, row.receipt.rebuilt_copies);
    EXPECT_EQ(r.preserved_damage, row.receipt.preserved_damage);
    EXPECT_EQ(r.divergent, row.receipt.divergent);
    EXPECT_EQ(r.unverifiable, row.receipt.unverifiable);
    EXPECT_EQ(repaired->stopped, row.stopped);
    EXPECT_EQ(fs::exists(intent()), row.intent_stays);
    EXPECT_EQ(quarantined(kMainQuarantine), row.main_quarantined);
    EXPECT_EQ(quarantined(kCopyQuarantine), row.copy_quarantined);
    if (row.stopped) {
      // Nothing is written or moved when the repair stops.
      EXPECT_EQ(listing(), before);
      continue;
    }
    switch (row.doc) {
      case Doc::None:
        EXPECT_FALSE(repaired->document);
        EXPECT_FALSE(fs::exists(main()));
        EXPECT_FALSE(fs::exists(copy()));
        break;
      case Doc::A:
      case Doc::B: {
        const sample::Notes& want = row.doc == Doc::A ? kA : kB;
        ASSERT_TRUE(repaired->document);
        EXPECT_EQ(sample::notes_of(*repaired->document), want);
        // Both copies hold the canonical bytes, and the store reads and commits normally again.
        EXPECT_EQ(read_file(main()), bytes_of(want));
        EXPECT_EQ(read_file(copy()), bytes_of(want));
        auto loaded = load_store(decl_, dir_);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(sample::notes_of(*loaded->document), want);
        break;
      }
    }
    // A row that went on must leave a store that accepts a commit, including one that ended with
    // no files. The writer lives until the end of the loop body, so each row takes its own.
    auto writer = acquire_store_writer(decl_, dir_);
    ASSERT_TRUE(writer) << writer.error();
    auto next = sample::rendering_of(sample::Notes{{"after repair"}});
    auto committed = commit_store(decl_, dir_, next);
    EXPECT_TRUE(committed) << committed.error();
  }
}

TEST_F(LabeledStore, CommitWritesIntentMainCopyInOrderAndRemovesTheIntent) {
  auto writer = acquire_store_writer(decl_, dir_);
  ASSERT_TRUE(writer) << writer.error();
  // The first writer is still held, so a second one is refused even within the same process.
  EXPECT_EQ(acquire_store_writer(decl_, dir_).error(), "SAMPLE_NOTES_WRITER_ACTIVE: 示例笔记已有活动写入者");

  std::vector<std::string> seen;
  CommitOptions options;
  options.after_step = [&](CommitStep step) -> Status {
    std::string state = std::to_string(int(step)) + ":" + (fs::exists(intent()) ? "I" : "-") +
                        (fs::exists(main()) ? read_file(main()) == bytes_of(kB) ? "N" : "O" : "-") +
                        (fs::exists(copy()) ? read_file(copy()) == bytes_of(kB) ? "N" : "O" : "-");
    seen.push_back(state);
    return ok();
  };
  // Runs without the hook, so the recorded commit starts from two files that hold kA.
  ASSERT_TRUE(commit_store(decl_, dir_, sample::rendering_of(kA)));
  ASSERT_TRUE(commit_store(decl_, dir_, sample::rendering_of(kB), options));
  EXPECT_EQ(seen, (std::vector<std::string>{"0:IOO", "1:INO", "2:INN"}));
  EXPECT_FALSE(fs::exists(intent()));
  EXPECT_EQ(read_file(main()), bytes_of(kB));
  EXPECT_EQ(read_file(copy()), bytes_of(kB));

  // The same document again: written without an intent.
  seen.clear();
  ASSERT_TRUE(commit_store(decl_, dir_, sample::rendering_of(kB), options));
  EXPECT_TRUE(seen.empty());

  // A step that fails leaves the intent for the repair, and nothing commits past it.
  options.after_step = [](CommitStep step) -> Status {
    // Failing here leaves main with kA and the copy with kB, the half-way state that an intent
    // exists to explain.
    if (step == CommitStep::MainWritten) return fail("stopped here");
    return ok();
  };
  EXPECT_EQ(commit_store(decl_, dir_, sample::rendering_of(kA), options).error(), "stopped here");
  EXPECT_TRUE(fs::exists(intent()));
  EXPECT_EQ(commit_store(decl_, dir_, sample::rendering_of(kB)).error(),
            "示例笔记存在未完成提交意图，请重启应用并运行系统诊断");
  EXPECT_EQ(load_store(decl_, dir_).error(), "示例笔记存在未完成提交意图，请重启应用并运行系统诊断");

  // Copies that disagree are not written over.
  fs::remove(intent());
  // Main still holds kA from the stopped commit. With the intent gone nothing explains the
  // difference, so even a commit of the document the copy already holds is refused.
  write_file(copy(), bytes_of(kB));
  EXPECT_EQ(commit_store(decl_, dir_, sample::rendering_of(kB)).error(),
            "示例笔记主副本未处于一致可写状态，请重启应用并运行系统诊断");
}

// Only "no such file" is absence: a copy that cannot be looked at is never taken for a missing one, at run
// time or by a commit.
TEST_F(LabeledStore, OnlyNotFoundIsAbsence) {
  ASSERT_TRUE(acquire_store_writer(decl_, dir_));
  ASSERT_TRUE(commit_store(decl_, dir_, sample::rendering_of(kA)));
  struct Row {
    const char* name;
    std::function<void(LabeledStore&)> spoil;
    std::string load_error;
  };
  // The first three rows leave a main file that exists but is not accepted for reading: a link, a
  // file with two names, and one of 1048577 bytes, one over 1 MiB. They expect the error about
  // identity, while damaged content and a removed file expect the one about a missing or damaged
  // copy.
  const std::vector<Row> rows = {
      {"a link", [](LabeledStore& t) {
         fs::rename(t.main(), t.dir_ / "moved.json");
         fs::create_symlink(t.dir_ / "moved.json", t.main());
       },
       "示例笔记文件身份或并发状态无法确认"},
      {"a second hard link", [](LabeledStore& t) { fs::create_hard_link(t.main(), t.dir_ / "linked.json"); },
       "示例笔记文件身份或并发状态无法确认"},
      {"too large", [](LabeledStore& t) { write_file(t.main(), std::string((1 << 20) + 1, ' ')); },
       "示例笔记文件身份或并发状态无法确认"},
      {"damaged", [](LabeledStore& t) { write_file(t.main(), "{}"); },
       "示例笔记副本缺失或损坏，请重启应用并运行系统诊断"},
      {"missing", [](LabeledStore& t) { fs::remove(t.main()); }, "示例笔记副本缺失或损坏，请重启应用并运行系统诊断"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.spoil(*this);
    EXPECT_EQ(load_store(decl_, dir_).error(), row.load_error);
    EXPECT_FALSE(commit_store(decl_, dir_, sample::rendering_of(kB)));
    // The refused commit must not have touched the sound copy, which may be all that is left to
    // restore from.
    EXPECT_EQ(read_file(copy()), bytes_of(kA));
    // Clears the spoiled main file and helpers such as moved.json, so the next row starts from two
    // equal copies. fs::remove deletes a link itself, not its target.
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path() != copy()) fs::remove(e.path());
    write_file(main(), bytes_of(kA));
  }
  // A store without either copy reads as its defaults.
  fs::remove(main());
  fs::remove(copy());
  auto empty = load_store(decl_, dir_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->document);
  // With this flag off, the same empty folder is an error instead of a store at its defaults.
  decl_.defaults_when_both_absent = false;
  EXPECT_EQ(load_store(decl_, dir_).error(), "示例笔记副本缺失或损坏，请重启应用并运行系统诊断");
}

// The last check passes "{label}" as the error and expects it back literally; putting the error in
// first and the label afterwards would replace it.
TEST_F(LabeledStore, TextsFillTheLabelAndTheError) {
  StoreTexts t = StoreTexts::labelled("代理检测任务", "X");
  EXPECT_EQ(t.say(t.intent_drifted), "代理检测任务提交意图清理前身份漂移");
  EXPECT_EQ(t.say(t.intent_clear_failed, "Permission denied (os error 13)"),
            "无法清理代理检测任务提交意图：Permission denied (os error 13)");
  // An error text is never read as a template.
  EXPECT_EQ(t.say(t.copy_save_failed, "{label}"), "无法保存代理检测任务副本：{label}");
}

// What a commit makes durable and in which order: each file flushed before its rename, the folder flushed after
// each rename and after the intent's removal.
TEST_F(LabeledStore, CommitFlushesEachFileAndTheFolderInOrder) {
  // The folder is recognised below by comparing path text, so the store gets a path whose links
  // are already resolved.
  const fs::path dir = fs::canonical(dir_);
  // Made before the recorder exists, so the recorded commit replaces existing files and its list
  // starts at the intent.
  ASSERT_TRUE(commit_store(decl_, dir, sample::rendering_of(kA)));
  std::vector<std::string> steps;
  {
    dovevid::testing::SysCallRecorder recorder;
    ASSERT_TRUE(commit_store(decl_, dir, sample::rendering_of(kB)));
    for (const auto& call : recorder.calls()) {
      // Temporary names vary from run to run, so they are folded into one word to make the
      // sequence comparable.
      auto name = [&](const std::string& path) {
        if (path == dir.string()) return std::string("folder");
        std::string file = fs::path(path).filename().string();
        return file.find(".tmp-") != std::string::npos ? std::string("temporary") : file;
      };
      steps.push_back(call.name + " " + name(call.path) + (call.to.empty() ? "" : " -> " + name(call.to)));
    }
  }
  // The intent is durable before main changes, and main before the copy. Without the folder flush
  // after the first rename, a crash could leave a new main file with no intent to explain it.
  const std::vector<std::string> want = {
      "fsync temporary", "rename temporary -> sample-notes.commit-intent.json", "fsync folder",
      "fsync temporary", "rename temporary -> sample-notes.json",               "fsync folder",
      "fsync temporary", "rename temporary -> sample-notes.last-good.json",     "fsync folder",
      "unlink sample-notes.commit-intent.json",                                  "fsync folder",
  };
  EXPECT_EQ(steps, want);
}
