/*
 * Exercises the history files against real files in a test workspace: strict reads and writes, the
 * writer lock, the reading of commit intents, and the repair at start-up. The small builders at
 * the top produce two differing documents and an intent between them, whose digests are computed
 * from the same renderings that the tests put on disk. A table then arranges files as a crash or
 * damage would leave them, runs the start-up repair once and compares its report, the resulting
 * files and the later observation. The closing tests cover interrupted tasks, a history almost at
 * its size limit and the audit message.
 */
#include "operation_history/history_files.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/digest.hpp"
#include "operation_history/startup_repair.hpp"
#include "operation_history/test_support.hpp"
#include "platform/process.hpp"

namespace dovevid::operation_history {
namespace {
using namespace testing;
namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

OperationHistoryStore store_a() {
  OperationHistoryStore s;
  s.tasks.push_back(make_task("stop", "desktop", {"succeeded"}));
  return s;
}

// Adds a newer task in front, keeping the newest-first order, so b continues a the way one
// ordinary commit would.
OperationHistoryStore store_b(const OperationHistoryStore& a) {
  OperationHistoryStore s = a;
  s.tasks.insert(s.tasks.begin(), make_task("launch", "desktop", {"failed"}));
  return s;
}

// Uses the serializer of the write path, so comparisons with files are exact to the byte and
// digests match those of a real commit.
std::string render(const OperationHistoryStore& s) { return *serialize_operation_history(s); }

// An intent of a commit from `old_bytes` to `new_bytes` whose writer has ended (or, with `alive`, is us).
std::string intent_bytes(const std::optional<std::string>& old_bytes, const std::string& new_bytes, bool alive,
                         std::function<void(OperationHistoryCommitIntent&)> tweak = {}) {
  auto self = platform::read_current_process();
  OperationHistoryCommitIntent i;
  i.intent_id = new_uuid_v4();
  i.app_version = "11.0.28";
  i.created_at = format_rfc3339(now_utc());
  i.writer_pid = self->pid;
  // The pid is that of the running test in both cases. One added to the creation time makes it
  // name a process that no longer exists, as if the id had been reused.
  i.writer_creation_time = alive ? self->creation_time : self->creation_time + 1;
  i.phase = "prepared";
  // Left unset when there was no history before the commit, as with the very first write.
  if (old_bytes) i.old_store_sha256 = sha256_upper_hex(*old_bytes);
  i.new_store_sha256 = sha256_upper_hex(new_bytes);
  i.new_store_bytes = new_bytes.size();
  // Applied last, so a case can override any of the valid values set above.
  if (tweak) tweak(i);
  return *dump_json_pretty(commit_intent_to_json(i));
}

TEST_F(HistoryTest, StrictReadAndWriteKeepTwoEqualCopies) {
  // No files: an empty history, and the first write creates both copies and leaves no intent.
  auto empty = load_operation_history(ws());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tasks.empty());
  OperationHistoryStore a = store_a();
  ASSERT_TRUE(write_operation_history(ws(), a));
  // Both files are compared with the rendering itself, which proves the exact bytes and not merely
  // an equal document.
  EXPECT_EQ(read_file(main_copy()), render(a));
  EXPECT_EQ(read_file(second_copy()), render(a));
  EXPECT_FALSE(fs::exists(intent_file()));
  EXPECT_EQ(stored(), a);

  // A leftover intent of any kind blocks both the strict read and the write.
  write_file(intent_file(), "");
  EXPECT_EQ(load_operation_history(ws()).error(), kPendingIntentMessage);
  EXPECT_EQ(write_operation_history(ws(), a).error(), kPendingIntentMessage);
  // Removed again so that the next steps meet the checks on the copies; the pending intent is
  // reported first and would hide them.
  fs::remove(intent_file());

  // One missing copy is enough to refuse. The read and the write word it differently, so each
  // message is checked on its own.
  fs::remove(second_copy());
  EXPECT_EQ(load_operation_history(ws()).error(), "环境操作历史副本缺失或损坏，请重启应用并运行系统诊断");
  EXPECT_EQ(write_operation_history(ws(), a).error(), "环境操作历史主副本未处于一致可写状态，请重启应用并运行系统诊断");

  // Each copy is valid by itself here; only the comparison between them can fail.
  write_file(second_copy(), render(store_b(a)));
  EXPECT_EQ(load_operation_history(ws()).error(), "环境操作历史主副本有效但内容分歧，已失败关闭");
}

TEST_F(HistoryTest, OlderLayoutIsRewrittenInTheCurrentOne) {
  OperationHistoryStore a = store_a();
  Json v2 = store_to_json(a);
  v2["formatVersion"] = 2;
  // Layout 2 is imitated by lowering the version and leaving out the receipts. The sample has no
  // receipts, so the converted document still equals a.
  v2.erase("actionIdempotencyReceipts");
  write_file(main_copy(), v2.dump());
  write_file(second_copy(), v2.dump());
  EXPECT_EQ(stored(), a);
  // Writing the same document is not skipped as a change of nothing: the bytes on disk are in the
  // old layout and have to be replaced.
  ASSERT_TRUE(write_operation_history(ws(), a));
  EXPECT_EQ(read_file(main_copy()), render(a));
  EXPECT_EQ(read_file(second_copy()), render(a));
}

TEST_F(HistoryTest, WriterLockExcludesASecondHolderInTheSameProcess) {
  auto first = acquire_operation_history_writer(ws());
  ASSERT_TRUE(first) << first.error();
  auto second = acquire_operation_history_writer(ws());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kWriterActiveMessage);
  // The first guard is still in scope, so it must be released by hand before the lock can be taken
  // again.
  first->release();
  // The guard acquired here is a temporary and gives the lock back at the end of the statement.
  EXPECT_TRUE(acquire_operation_history_writer(ws()));
  EXPECT_FALSE(fs::exists(ws() / kWriterLockName));
}

// Each row starts from an otherwise valid intent and changes one thing, so the expected state can
// be traced to that change. The rows of blanks are about size alone.
TEST_F(HistoryTest, CommitIntentReading) {
  const std::string body = render(store_a());
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    IntentState state;
  } cases[] = {
      {"valid", [&] { return intent_bytes(std::nullopt, body, false); }, IntentState::Valid},
      {"valid_with_line_feed", [&] { return intent_bytes(std::nullopt, body, false) + "\n"; }, IntentState::Valid},
      {"old_digest_missing",
       [&] {
         Json j = Json::parse(intent_bytes(std::nullopt, body, false));
         // The old digest is optional: an intent without the member is as valid as one that
         // records no earlier history.
         j.erase("oldStoreSha256");
         return j.dump(2);
       },
       IntentState::Valid},
      {"second_object", [&] { return intent_bytes(std::nullopt, body, false) + "{}"; }, IntentState::Damaged},
      {"repeated_member",
       [&] {
         std::string t = intent_bytes(std::nullopt, body, false);
         // Cuts off the closing brace and appends a second newStoreBytes member with a new brace.
         // The text remains well-formed JSON, so it takes a check for repeated names to refuse it.
         return t.substr(0, t.size() - 1) + ",\"newStoreBytes\": 1}";
       },
       IntentState::Damaged},
      {"too_old_version",
       [&] { return intent_bytes(std::nullopt, body, false, [](auto& i) { i.app_version = "10.387.9"; }); },
       IntentState::Damaged},
      {"newer_version",
       [&] { return intent_bytes(std::nullopt, body, false, [](auto& i) { i.app_version = "11.0.29"; }); },
       IntentState::Damaged},
      {"six_minutes_ahead",
       [&] {
         return intent_bytes(std::nullopt, body, false, [](auto& i) {
           // The declaration tolerates five minutes ahead of the clock; six is past that limit
           // with a minute to spare for a slow test run.
           i.created_at = format_rfc3339(now_utc() + std::chrono::minutes(6));
         });
       },
       IntentState::Damaged},
      {"other_phase", [&] { return intent_bytes(std::nullopt, body, false, [](auto& i) { i.phase = "committed"; }); },
       IntentState::Damaged},
      {"lower_case_digest",
       [&] {
         return intent_bytes(std::nullopt, body, false, [](auto& i) { i.new_store_sha256 = digest_of('a'); });
       },
       IntentState::Damaged},
      {"upper_case_id",
       [&] { return intent_bytes(std::nullopt, body, false, [](auto& i) { i.intent_id = ascii_upper(i.intent_id); }); },
       IntentState::Damaged},
      {"4097_bytes", [] { return std::string(4097, ' '); }, IntentState::Damaged},
      {"over_the_history_limit", [] { return std::string(kMaxHistoryBytes + 1, ' '); }, IntentState::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the intent of the previous row, so the rows do not depend on one another.
    write_file(intent_file(), c.bytes());
    EXPECT_EQ(read_operation_history_commit_intent(ws()).state, c.state);
  }
}

// One row of the start-up table: how the files are arranged, and what the repair must report and
// leave behind.
struct StartupCase {
  const char* name;
  // Arranges the files; a, b are two different valid documents.
  std::function<void(HistoryTest&, const OperationHistoryStore& a, const OperationHistoryStore& b)> arrange;
  OperationHistoryStartupReport report;
  // The expected success flag of the audit row. In this table it is true for plain rebuilds and
  // settled commits, and false once damage, migration, divergence or a live writer is involved.
  bool audit_success;
  // Afterwards: the content both copies must hold ('a', 'b', 'e' empty, '-' untouched), whether the intent
  // is still there, the number of preserved files, and what the observation says.
  char content;
  bool intent_left;
  int preserved;
  const char* observed;
};

// GoogleTest finds this by its name and prints the case name; without it a failure would show the
// raw bytes of the struct.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class StartupRepair : public HistoryTest, public ::testing::WithParamInterface<StartupCase> {};

// Builds an expected report from named counts. Counters that are not named keep their defaults,
// and a key must be spelled as in one of the branches to have an effect.
OperationHistoryStartupReport report_of(std::initializer_list<std::pair<const char*, std::uint64_t>> counts) {
  OperationHistoryStartupReport r;
  for (auto [k, v] : counts) {
    std::string key = k;
    if (key == "interrupted") r.interrupted_tasks = v;
    if (key == "preserved") r.preserved_damage = v;
    if (key == "migrated") r.migrated = v;
    if (key == "restored") r.restored = v;
    if (key == "rebuilt") r.rebuilt_copies = v;
    if (key == "commit") r.commit_recoveries = v;
    if (key == "divergent") r.divergent = v;
    if (key == "unverifiable") r.unverifiable = v;
    // The barrier is a flag, so any count other than zero sets it.
    if (key == "barrier") r.barrier_active = v != 0;
  }
  return r;
}

TEST_P(StartupRepair, RepairsOrReports) {
  const StartupCase& c = GetParam();
  OperationHistoryStore a = store_a();
  OperationHistoryStore b = store_b(a);
  c.arrange(*this, a, b);
  // An empty string stands for a missing file, which lets the untouched case compare the two
  // states without a special branch.
  const std::string main_before = fs::exists(main_copy()) ? read_file(main_copy()) : "";
  auto row = recover_operation_history_at_startup(ws());
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->report, c.report);
  EXPECT_EQ(row->success, c.audit_success);
  // A row is written to the audit exactly when the repair had something to report; an all-default
  // report stays silent.
  EXPECT_EQ(row->audit, !(c.report == OperationHistoryStartupReport{}));
  EXPECT_EQ(fs::exists(intent_file()), c.intent_left);
  EXPECT_EQ(preserved_files(), c.preserved);
  if (c.content == '-') {
    EXPECT_EQ(fs::exists(main_copy()) ? read_file(main_copy()) : "", main_before);
  } else {
    // For 'e' the expected document is a freshly constructed store, without tasks or receipts.
    OperationHistoryStore expected = c.content == 'a' ? a : (c.content == 'b' ? b : OperationHistoryStore{});
    auto loaded = load_operation_history(ws());
    ASSERT_TRUE(loaded) << loaded.error();
    // The end of the barrier depends on the time of the run, so it is taken over from the result.
    // Whether a barrier exists is checked by the report above and the observation below.
    expected.authorization_recovery_blocked_until = loaded->authorization_recovery_blocked_until;
    EXPECT_EQ(*loaded, expected);
    EXPECT_EQ(read_file(main_copy()), read_file(second_copy()));
  }
  // Observed after the repair, so this is the condition the application would go on running in.
  auto health = observe_operation_history(ws());
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, c.observed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupRepair,
    ::testing::Values(
        StartupCase{"nothing_there", [](auto&, auto&, auto&) {}, {}, true, 'e', false, 0, "healthy"},
        StartupCase{"main_copy_only",
                    [](auto& t, auto& a, auto&) { write_file(t.main_copy(), render(a)); },
                    report_of({{"rebuilt", 1}}), true, 'a', false, 0, "healthy"},
        StartupCase{"both_copies_damaged",
                    [](auto& t, auto&, auto&) {
                      // Each file is unusable in its own way, so two files are set aside. With no
                      // sound copy left, the history restarts empty and the barrier goes up.
                      write_file(t.main_copy(), "{");
                      write_file(t.second_copy(), "not json");
                    },
                    report_of({{"preserved", 2}, {"restored", 1}, {"barrier", 1}}), false, 'e', false, 2,
                    "replay-blocked"},
        StartupCase{"main_damaged_second_valid",
                    [](auto& t, auto& a, auto&) {
                      // The good second copy is the source here: one damaged file is kept aside,
                      // the main copy is restored from it, and a barrier is raised although no
                      // task was lost from a.
                      write_file(t.main_copy(), "{");
                      write_file(t.second_copy(), render(a));
                    },
                    report_of({{"preserved", 1}, {"restored", 1}, {"barrier", 1}}), false, 'a', false, 1,
                    "replay-blocked"},
        StartupCase{"copies_diverge",
                    [](auto& t, auto& a, auto& b) {
                      // Both documents are valid and no intent says which is newer, so the repair
                      // chooses neither and changes nothing.
                      write_file(t.main_copy(), render(a));
                      write_file(t.second_copy(), render(b));
                    },
                    report_of({{"divergent", 1}}), false, '-', false, 0, "divergent"},
        StartupCase{"only_layout_1_main_copy",
                    [](auto& t, auto& a, auto&) {
                      // Layout 1 is represented by the version and the tasks alone. Converting it
                      // counts as a migration and creating the second copy as a rebuild, hence one
                      // of each.
                      Json v1 = Json::object({{"formatVersion", 1}, {"tasks", store_to_json(a)["tasks"]}});
                      write_file(t.main_copy(), v1.dump());
                    },
                    report_of({{"migrated", 1}, {"rebuilt", 1}, {"barrier", 1}}), false, 'a', false, 0,
                    "replay-blocked"},
        StartupCase{"crash_after_intent",
                    [](auto& t, auto& a, auto& b) {
                      // The crash came before either copy was replaced. Both still match the old
                      // digest, so the commit is dropped, a remains and only the intent has to go.
                      t.put(a);
                      write_file(t.intent_file(), intent_bytes(render(a), render(b), false));
                    },
                    report_of({{"commit", 1}}), true, 'a', false, 0, "healthy"},
        StartupCase{"crash_between_the_copies",
                    [](auto& t, auto& a, auto& b) {
                      t.put(a);
                      write_file(t.intent_file(), intent_bytes(render(a), render(b), false));
                      // Now the main copy matches the new digest and the second one the old. The
                      // commit is carried forward to b, which means rebuilding one copy.
                      write_file(t.main_copy(), render(b));
                    },
                    report_of({{"commit", 1}, {"rebuilt", 1}}), true, 'b', false, 0, "healthy"},
        StartupCase{"crash_before_clearing_the_intent",
                    [](auto& t, auto& a, auto& b) {
                      // Both copies already match the new digest, so the content was complete and
                      // clearing the intent is all that is left.
                      t.put(b);
                      write_file(t.intent_file(), intent_bytes(render(a), render(b), false));
                    },
                    report_of({{"commit", 1}}), true, 'b', false, 0, "healthy"},
        StartupCase{"first_write_interrupted",
                    [](auto& t, auto& a, auto&) {
                      // There is neither a file nor an old digest, so the absence of copies is
                      // itself the old state and the result is the empty history.
                      write_file(t.intent_file(), intent_bytes(std::nullopt, render(a), false));
                    },
                    report_of({{"commit", 1}}), true, 'e', false, 0, "healthy"},
        StartupCase{"writer_still_alive",
                    [](auto& t, auto& a, auto& b) {
                      // With alive set, pid and creation time are those of this test process. The
                      // commit might still be going on, so nothing is changed and the intent
                      // stays.
                      t.put(a);
                      write_file(t.intent_file(), intent_bytes(render(a), render(b), true));
                    },
                    report_of({{"unverifiable", 1}}), false, '-', true, 0, "writer-active"},
        // After a reboot the writer's id may belong to a process we may not look at (here the first
        // process, usually another user's); its creation time still names the boot it was written in.
        StartupCase{"writer_of_an_earlier_boot_whose_id_is_reused",
                    [](auto& t, auto& a, auto& b) {
                      t.put(a);
                      write_file(t.intent_file(), intent_bytes(render(a), render(b), false, [](auto& i) {
                        const std::uint64_t boot = platform::boot_id_mix();
                        // Picks a boot value that is certain to differ from the current one:
                        // normally 0xABCD in the top 16 bits, or 0x1234 should the machine happen
                        // to have the first. The 4242 then fills in the lower bits.
                        const std::uint64_t earlier = boot == (0xABCDull << 48) ? (0x1234ull << 48) : (0xABCDull << 48);
                        i.writer_pid = 1;
                        i.writer_creation_time = earlier | 4242;
                      }));
                    },
                    report_of({{"commit", 1}}), true, 'a', false, 0, "healthy"},
        StartupCase{"empty_intent_file",
                    [](auto& t, auto& a, auto&) {
                      // The copies are sound, but an empty intent cannot tell what was being
                      // committed. It is counted as preserved by staying where it is, which is why
                      // no file set aside is expected.
                      t.put(a);
                      write_file(t.intent_file(), "");
                    },
                    report_of({{"preserved", 1}}), false, '-', true, 0, "damaged"},
        StartupCase{"intent_matching_neither_copy",
                    [](auto& t, auto& a, auto& b) {
                      t.put(a);
                      // Old and new are both built from b, and the added blank gives the new state
                      // a digest of its own. The copies hold a, which matches neither, so the
                      // intent settles nothing.
                      write_file(t.intent_file(), intent_bytes(render(b), render(b) + " ", false));
                    },
                    report_of({{"divergent", 1}}), false, '-', true, 0, "divergent"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the start-up load over a mix of finished and unfinished tasks and checks which are closed,
// how their counts are derived and which receipts survive.
TEST_F(HistoryTest, StartupClosesTasksLeftRunningAndPrunesReceipts) {
  OperationHistoryStore s;
  auto launch = make_task("bulk-launch", "desktop", {"succeeded", "pending", "pending"});
  auto restart = make_task("bulk-restart-recovered-proxy", "desktop", {"succeeded", "pending", "pending"});
  auto settled = make_task("stop", "local-api", {"succeeded"});
  auto api = make_task("launch", "local-api", {"pending"});
  // The order matters below, where launch is read back as index 0 and restart as index 1.
  s.tasks = {launch, restart, settled, api};
  // Both idempotency receipts expired long ago: the settled one goes, the prepared one stays.
  s.action_idempotency_receipts = {
      ActionIdempotencyReceipt{digest_of('1'), digest_of('2'), "stop", "local-api", "p0", at(0), at(60), "succeeded",
                               settled.id, true},
      ActionIdempotencyReceipt{digest_of('3'), digest_of('4'), "launch", "local-api", "p0", at(0), at(60), "prepared",
                               api.id, true}};
  put(s);
  auto report = load_operation_history_at_startup(ws());
  ASSERT_TRUE(report) << report.error();
  // launch, restart and api each have pending targets; settled has none and is left alone.
  EXPECT_EQ(report->interrupted_tasks, 3u);
  OperationHistoryStore after = stored();
  for (const auto& t : after.tasks) {
    if (t.id == settled.id) continue;
    EXPECT_EQ(t.status, "interrupted");
    EXPECT_TRUE(t.finished_at && t.duration_ms);
  }
  EXPECT_EQ(after.tasks[0].succeeded, 1u);
  // Targets still pending are closed as failed: of the three in launch one had succeeded, so the
  // counts become 1 and 2.
  EXPECT_EQ(after.tasks[0].failed, 2u);
  EXPECT_TRUE(after.tasks[0].retryable);
  // The two bulk tasks have the same target states and differ only in their action, so it is the
  // action that rules out a retry here.
  EXPECT_FALSE(after.tasks[1].retryable);
  // Index 1 was pending in the restart task; index 0 had already succeeded.
  EXPECT_EQ(after.tasks[1].items[1].error, kInterruptedTargetError);
  // Expiry alone does not remove a receipt. The prepared one belongs to an action whose outcome
  // was never recorded, so it is kept.
  ASSERT_EQ(after.action_idempotency_receipts.size(), 1u);
  EXPECT_EQ(after.action_idempotency_receipts[0].state, "prepared");
}

// A valid history 10 bytes below its size limit with a damaged main copy: the repair preserves the damage
// and must then write the replay barrier, which does not fit without making room.
TEST_F(HistoryTest, RepairOfANearlyFullHistoryStillWritesTheBarrier) {
  const std::size_t target = kMaxHistoryBytes - 10;
  OperationHistoryStore s;
  auto size = [&] { return render_operation_history_unchecked(s).size(); };
  while (s.tasks.size() < kMaxTasks) {
    // The start time grows with the number of tasks and each new one goes in front, so the list
    // stays newest first.
    auto task = make_task("stop", "desktop", rows_of(kMaxTargets, "failed"), at(static_cast<int>(s.tasks.size())));
    // One-byte errors keep the tasks small at first and leave room to grow them to the exact size
    // later.
    for (auto& item : task.items) item.error = "x";
    s.tasks.insert(s.tasks.begin(), task);
    if (size() > target) {
      // The last task went past the target, so it is taken out again; the gap that remains is
      // filled through the errors.
      s.tasks.erase(s.tasks.begin());
      break;
    }
  }
  // Grow the errors (1 to 96 characters, three bytes for each Chinese one) until the size is exact; each byte
  // of an error is one byte of the document.
  std::size_t current = size();
  for (auto& task : s.tasks) {
    for (auto& item : task.items) {
      std::size_t gap = target - current;
      if (gap == 0) break;
      // An error already has one byte, so filling a gap of 100 takes an error of 101 bytes. The
      // cap of 3 * kMaxErrorChars bytes is an error made of Chinese characters only.
      std::size_t bytes = 1 + std::min<std::size_t>(gap, 3 * kMaxErrorChars - 1);
      // Each Chinese character saves two characters against the same bytes in ASCII, rounded up.
      // With a limit of 96, 101 bytes need (101 - 96 + 1) / 2 = 3 of them: 9 bytes plus 92
      // letters, 95 characters in all.
      std::size_t wide = bytes > kMaxErrorChars ? (bytes - kMaxErrorChars + 1) / 2 : 0;
      std::string error;
      for (std::size_t i = 0; i < wide; ++i) error += "错";
      error += std::string(bytes - 3 * wide, 'x');
      item.error = error;
      // The single byte that was there before is already part of current.
      current += bytes - 1;
    }
  }
  // Proves the construction before the repair runs; a shorter document could take the barrier
  // without dropping anything, and the test would show nothing.
  ASSERT_EQ(size(), target);
  put(s);
  // Only the main copy is spoiled, so the repair has to work from the nearly full second one.
  write_file(main_copy(), "{damaged");

  auto report = load_operation_history_at_startup(ws());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->preserved_damage, 1u);
  EXPECT_TRUE(report->barrier_active);
  OperationHistoryStore after = stored();
  EXPECT_TRUE(after.authorization_recovery_blocked_until);
  // The barrier needs more than the 10 bytes left, so tasks must have been dropped to fit it in.
  EXPECT_LT(after.tasks.size(), s.tasks.size());
  EXPECT_EQ(after.tasks.front().id, s.tasks.front().id) << "the oldest tasks make room, the newest stay";
  // The next start still sees the barrier.
  auto next = load_operation_history_at_startup(ws());
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->barrier_active);
}

// A single rebuilt copy is enough to call for an audit row, yet counts as a success. The message
// lists every counter, zeros included, and ends with the barrier flag as a word.
TEST_F(HistoryTest, StartupRowMessage) {
  OperationHistoryStartupReport r = report_of({{"rebuilt", 1}});
  auto row = startup_row_from_report(r);
  EXPECT_TRUE(row.audit);
  EXPECT_TRUE(row.success);
  EXPECT_EQ(row.message,
            "已标记 0 个中断环境任务；保留 0 个损坏历史现场；迁移 0 个旧版历史；恢复 0 次；重建副本 1 次；提交恢复 0 "
            "次；有效分歧 0 次；不可确认 0 次；清理 0 个过期授权收据；授权恢复屏障 false");
}

}  // namespace
}  // namespace dovevid::operation_history
