// The proxy check task store: the layouts and their recognition, the record and history rules, the canonical
// bytes, the safe read, the commit with its intent, the start-up recovery row by row, and the inspection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/digest.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "platform/process.hpp"
#include "proxies/proxy_check_task.hpp"
#include "proxies/proxy_check_task_store.hpp"
#include "proxies/test_fixture.hpp"
#include "support/test_env.hpp"

namespace dovevid::proxies {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// A finished task with `failed` failures, each offered for retry, of the stages given in turn.
ProxyCheckTaskRecord finished_record(std::string id, std::string started_at, std::uint64_t total = 3,
                                     std::vector<ProxyCheckFailureStage> failures = {}) {
  // Builds a record that passes the record rules as long as there are no more failures than
  // `total`, since the online count is an unsigned subtraction. With total 3 and the stages
  // Handshake and Unknown it gives failed 2, online 1, one failure in each of the two stage
  // counters and a retry target count of 2. Start and end are the same instant.
  ProxyCheckTaskRecord r;
  r.task.id = std::move(id);
  r.task.status = "completed";
  r.task.total = total;
  r.task.completed = total;
  r.task.failed = failures.size();
  r.task.online = total - failures.size();
  r.task.started_at = started_at;
  r.task.finished_at = started_at;
  // Each failure adds a target and raises the counter of its own stage in the same pass. The
  // record rules compare the two, so a stage added here without its counter would make the fixture
  // itself invalid.
  for (std::size_t i = 0; i < failures.size(); ++i) {
    r.failed_targets.push_back(ProxyCheckRetryTarget{"proxy-" + std::to_string(i), started_at, failures[i]});
    switch (failures[i]) {
      case ProxyCheckFailureStage::Connection: ++r.task.connection_failed; break;
      case ProxyCheckFailureStage::Authentication: ++r.task.authentication_failed; break;
      case ProxyCheckFailureStage::Handshake: ++r.task.handshake_failed; break;
      case ProxyCheckFailureStage::ExitService: ++r.task.exit_service_failed; break;
      case ProxyCheckFailureStage::Unknown: ++r.task.unknown_failed; break;
    }
  }
  r.task.retry_target_count = failures.size();
  r.task.retry_available = !failures.empty();
  return r;
}

// The task is unfinished: no end time is set, and everything done so far counts as online, so
// there are no failures and no retry targets. Progress of 4 out of 10 leaves 6 proxies unchecked.
ProxyCheckTaskRecord running_record(std::string id, std::string started_at, std::uint64_t total, std::uint64_t done) {
  ProxyCheckTaskRecord r;
  r.task.id = std::move(id);
  r.task.status = "running";
  r.task.total = total;
  r.task.completed = done;
  r.task.online = done;
  r.task.started_at = std::move(started_at);
  return r;
}

// Lower-case version 4 UUIDs, each led by its own letter. The history rows use the upper-case
// spelling of the second one to test how case is treated.
constexpr const char* kA = "aaaaaaaa-1111-4111-8111-111111111111";
constexpr const char* kB = "bbbbbbbb-2222-4222-8222-222222222222";
constexpr const char* kC = "cccccccc-3333-4333-8333-333333333333";

// Every row starts from the same valid record, makes one change and compares the whole message, so
// a refusal for a different reason fails the row too.
TEST(TaskRecords, RecordRules) {
  using S = ProxyCheckFailureStage;
  struct Row {
    const char* name;
    std::function<void(ProxyCheckTaskRecord&)> change;
    const char* message;  // nullptr: valid
  };
  // Several rows break one rule while leaving its neighbours intact. Giving the first target the
  // stage Connection keeps two targets for two failures, but the counters still say one handshake
  // failure and no connection failure, so the stage relation is refused. Dropping a target leaves
  // one against a stored count of two, which is the count rule. `PROXY-0` collides with `proxy-0`
  // because target ids are compared without regard to case.
  const std::vector<Row> rows = {
      {"two stages", [](auto&) {}, nullptr},
      {"record version", [](auto& r) { r.format_version = 3; }, "代理检测任务私有重试记录结构或计数无效"},
      {"incomplete with targets", [](auto& r) { r.retry_targets_complete = false; },
       "代理检测任务私有重试记录结构或计数无效"},
      {"count differs", [](auto& r) { r.failed_targets.pop_back(); }, "代理检测任务私有重试记录结构或计数无效"},
      {"stage relation", [](auto& r) { r.failed_targets[0].stage = S::Connection; },
       "代理检测任务私有重试阶段关系无效"},
      {"ids differ in case only", [](auto& r) { r.failed_targets[1].proxy_id = "PROXY-0"; },
       "代理检测任务私有重试目标无效"},
      {"id of 65 bytes", [](auto& r) { r.failed_targets[1].proxy_id = std::string(65, 'a'); },
       "代理检测任务私有重试目标无效"},
      {"id with a dot", [](auto& r) { r.failed_targets[1].proxy_id = "a.b"; }, "代理检测任务私有重试目标无效"},
      {"updatedAt no time", [](auto& r) { r.failed_targets[1].expected_updated_at = "yesterday"; },
       "代理检测任务私有重试目标无效"},
      {"snapshot broken", [](auto& r) { r.task.total = 0; }, "代理检测任务记录结构或计数无效"},
  };
  for (const auto& row : rows) {
    auto rec = finished_record(kA, "2025-03-01T08:00:00+00:00", 3, {S::Handshake, S::Unknown});
    row.change(rec);
    auto checked = validate_proxy_check_task_record(rec);
    // A null message marks a row that has to be accepted. The error text is streamed only when the
    // expectation fails, so it is not asked of a successful result.
    if (!row.message) EXPECT_TRUE(checked) << row.name << ": " << checked.error();
    else EXPECT_EQ(checked ? std::string("ok") : checked.error(), row.message) << row.name;
  }
}

TEST(TaskRecords, HistoryRules) {
  // The valid history: three finished tasks, newest first at 09:00, 08:00 and 07:00, the later two
  // with a failure each. Their ids are consumed in the order of the records.
  auto base = [] {
    ProxyCheckTaskStore s;
    s.records = {finished_record(kA, "2025-03-01T09:00:00+00:00"),
                 finished_record(kB, "2025-03-01T08:00:00+00:00", 3, {ProxyCheckFailureStage::Connection}),
                 finished_record(kC, "2025-03-01T07:00:00+00:00", 3, {ProxyCheckFailureStage::Unknown})};
    s.consumed_retry_task_ids = {kB, kC};
    return s;
  };
  struct Row {
    const char* name;
    std::function<void(ProxyCheckTaskStore&)> change;
    const char* message;
  };
  // A change often needs a second one so that the intended rule is what refuses it. The `order`
  // row swaps the last two records, giving 09:00, 07:00, 08:00, and swaps the consumed ids with
  // them; otherwise the consumption order would be wrong as well. The first record can't be
  // consumed, and that holds for a history of one record too.
  const std::vector<Row> rows = {
      {"valid", [](auto&) {}, nullptr},
      {"first may run", [](auto& s) { s.records[0] = running_record(kA, "2025-03-01T09:00:00+00:00", 3, 1); }, nullptr},
      {"equal start times", [](auto& s) { s.records[1].task.started_at = s.records[0].task.started_at;
                                          // The end moves along with the start. Left at 08:00 it
                                          // would lie before the new start of 09:00, and the
                                          // history refuses a task that ends before it begins.
                                          s.records[1].task.finished_at = s.records[0].task.started_at;
                                          s.records[1].failed_targets[0].expected_updated_at = s.records[0].task.started_at; },
       nullptr},
      {"store version", [](auto& s) { s.format_version = 2; }, "代理检测任务历史结构或数量无效"},
      {"no records", [](auto& s) { s.records.clear(); s.consumed_retry_task_ids.clear(); }, "代理检测任务历史结构或数量无效"},
      {"21 records", [](auto& s) { s.records.resize(21, s.records[0]); }, "代理检测任务历史结构或数量无效"},
      {"ids differ in case", [](auto& s) { s.records[0].task.id = "BBBBBBBB-2222-4222-8222-222222222222"; },
       "代理检测任务历史身份或活动状态无效"},
      {"second runs", [](auto& s) { s.records[2] = running_record(kC, "2025-03-01T07:00:00+00:00", 3, 0);
                                    // Only the second record stays consumed, so the list does not
                                    // name the task that now runs and the row is about the running
                                    // task alone. A running task is accepted in the first position
                                    // and nowhere after it.
                                    s.consumed_retry_task_ids = {kB}; },
       "代理检测任务历史身份或活动状态无效"},
      {"order", [](auto& s) { std::swap(s.records[1], s.records[2]); s.consumed_retry_task_ids = {kC, kB}; },
       "代理检测任务历史顺序无效"},
      {"finished before start", [](auto& s) { s.records[0].task.finished_at = "2025-03-01T08:59:59+00:00"; },
       "代理检测任务历史结束时间无效"},
      {"consumed upper case", [](auto& s) { s.consumed_retry_task_ids = {"BBBBBBBB-2222-4222-8222-222222222222"}; },
       "代理检测任务历史重试消费记录无效"},
      {"consumed first record", [](auto& s) { s.consumed_retry_task_ids = {kA}; }, "代理检测任务历史重试消费记录无效"},
      {"consumed in reverse", [](auto& s) { s.consumed_retry_task_ids = {kC, kB}; }, "代理检测任务历史重试消费顺序无效"},
      {"consumed one record", [](auto& s) { s.records.resize(1); s.consumed_retry_task_ids = {kA}; },
       "代理检测任务历史重试消费记录无效"},
  };
  for (const auto& row : rows) {
    auto s = base();
    row.change(s);
    auto checked = validate_proxy_check_task_history(s);
    if (!row.message) EXPECT_TRUE(checked) << row.name << ": " << checked.error();
    else EXPECT_EQ(checked ? std::string("ok") : checked.error(), row.message) << row.name;
  }
}

// Older layouts are accepted only in their exact shape: the version number and the set of keys
// have to agree. A match is brought to a store of one record and marked converted.
TEST(TaskRecords, LayoutsAreRecognisedAndUpgraded) {
  // The oldest layout has a single failure total and no breakdown by stage. The counts add up: 6
  // online, 3 failed and 1 skipped make 10.
  const std::string v1 =
      R"({"formatVersion":1,"id":"aaaaaaaa-1111-4111-8111-111111111111","status":"completed","total":10,)"
      R"("completed":10,"online":6,"failed":3,"skipped":1,"cancelRequested":false,)"
      R"("startedAt":"2025-03-01T08:00:00+00:00","finishedAt":"2025-03-01T08:01:00+00:00","lastError":null})";
  auto doc = parse_proxy_check_task_document(v1);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_TRUE(doc->converted);
  ASSERT_EQ(doc->store.records.size(), 1u);
  const auto& t = doc->store.records[0].task;
  EXPECT_EQ(t.format_version, 3);
  // With no stages to go by, all 3 failures are booked as unknown and the breakdown is marked
  // incomplete. The retry targets are marked incomplete as well, because the old document does not
  // list which proxies failed.
  EXPECT_EQ(t.unknown_failed, 3u);
  EXPECT_FALSE(t.failure_breakdown_complete);
  EXPECT_FALSE(doc->store.records[0].retry_targets_complete);
  EXPECT_TRUE(doc->store.consumed_retry_task_ids.empty());

  // A V2 document: the breakdown comes along.
  std::string v2 = v1;
  // The 17 characters replaced are the quoted key, the colon and the digit, so only the version
  // changes.
  v2.replace(v2.find("\"formatVersion\":1"), 17, "\"formatVersion\":2");
  // A replacement of length 0 is an insertion in front of the key. The stages inserted, 1
  // connection and 2 handshake, add up to the 3 failures already in the document.
  v2.replace(v2.find("\"skipped\""), 0,
             R"("failureBreakdownComplete":true,"connectionFailed":1,"authenticationFailed":0,"handshakeFailed":2,"exitServiceFailed":0,"unknownFailed":0,)");
  doc = parse_proxy_check_task_document(v2);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->store.records[0].task.handshake_failed, 2u);

  struct Row {
    const char* name;
    std::string bytes;
  };
  // Marked as version 2 but without the breakdown keys, so neither older snapshot layout fits it.
  std::string v1_as_2 = v1;
  v1_as_2.replace(v1_as_2.find("\"formatVersion\":1"), 17, "\"formatVersion\":2");
  std::string v1_extra = v1;
  // Position 1 is just behind the opening brace. One key of the second layout is enough to spoil a
  // document of the first, even though all its own keys are there.
  v1_extra.insert(1, R"("failureBreakdownComplete":false,)");
  std::string v1_float = v1;
  // The value is still ten, but a count written with a fraction is refused.
  v1_float.replace(v1_float.find("\"total\":10"), 10, "\"total\":10.0");
  ProxyCheckTaskStore store;
  store.records = {finished_record(kA, "2025-03-01T08:00:00+00:00")};
  std::string current = *render_proxy_check_task_store(store);
  std::string twice = current;
  // The document now has the key `records` twice. It is refused, where a lenient reader would
  // quietly take one of the two.
  twice.insert(1, R"("records":[],)");
  // The bare snapshot is valid inside a record, but alone it is not one of the stored layouts.
  // Empty and blank input are errors here as well and do not stand for an empty store.
  const std::vector<Row> refused = {
      {"V1 marked 2", v1_as_2},
      {"V1 with one V2 key", v1_extra},
      {"fraction", v1_float},
      {"bare current snapshot", *dump_json_compact(proxy_check_task_snapshot_to_json(store.records[0].task))},
      {"records twice", twice},
      {"empty", ""},
      {"white space", "  \n"},
  };
  for (const auto& row : refused) EXPECT_FALSE(parse_proxy_check_task_document(row.bytes)) << row.name;

  // The positional form of the store reads like the object form.
  Json positional = Json::array({1, Json::array({proxy_check_task_record_to_json(store.records[0])}), Json::array()});
  // The array holds the version, the records and the consumed ids by position, in the order of the
  // fields of the store. It counts as the current layout, so nothing is marked converted.
  doc = parse_proxy_check_task_document(positional.dump());
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_FALSE(doc->converted);
  EXPECT_EQ(doc->store, store);
}

// The exact bytes matter beyond looks: a commit compares copies and records digests by them. A
// change in key order, indentation or escaping would make copies already on disk stop being
// canonical.
TEST(TaskRecords, CanonicalBytesOfAGoldenStore) {
  ProxyCheckTaskStore store;
  store.records = {finished_record(kA, "2025-03-01T08:00:00+00:00", 1, {ProxyCheckFailureStage::ExitService})};
  // Text outside ASCII has to come out as plain UTF-8 and not as escape sequences.
  store.records[0].task.last_error = "代理检测";
  auto bytes = serialize_proxy_check_task_store(store);
  ASSERT_TRUE(bytes) << bytes.error();
  // The text ends at the closing brace without a line break, and an empty list is printed on one
  // line.
  const std::string golden = R"({
  "formatVersion": 1,
  "records": [
    {
      "formatVersion": 4,
      "task": {
        "formatVersion": 3,
        "id": "aaaaaaaa-1111-4111-8111-111111111111",
        "status": "completed",
        "total": 1,
        "completed": 1,
        "online": 0,
        "failed": 1,
        "failureBreakdownComplete": true,
        "connectionFailed": 0,
        "authenticationFailed": 0,
        "handshakeFailed": 0,
        "exitServiceFailed": 1,
        "unknownFailed": 0,
        "retryAvailable": true,
        "retryTargetCount": 1,
        "skipped": 0,
        "cancelRequested": false,
        "startedAt": "2025-03-01T08:00:00+00:00",
        "finishedAt": "2025-03-01T08:00:00+00:00",
        "lastError": "代理检测"
      },
      "retryTargetsComplete": true,
      "failedTargets": [
        {
          "proxyId": "proxy-0",
          "expectedUpdatedAt": "2025-03-01T08:00:00+00:00",
          "stage": "exitService"
        }
      ]
    }
  ],
  "consumedRetryTaskIds": []
})";
  EXPECT_EQ(*bytes, golden);
}

TEST(TaskRecords, IntentValidation) {
  // A valid intent of a first commit: the digest of the old store is left unset. The time is taken
  // at the moment of the call, because an intent from the future is refused.
  auto valid = [] {
    ProxyCheckTaskCommitIntent i;
    i.intent_id = "44444444-4444-4444-8444-444444444444";
    i.app_version = "11.0.28";
    i.created_at = format_rfc3339(now_utc());
    i.writer_pid = 10;
    i.writer_creation_time = 20;
    i.phase = "prepared";
    i.new_store_sha256 = std::string(64, 'A');
    i.new_store_bytes = 10;
    return i;
  };
  struct Row {
    const char* name;
    std::function<void(ProxyCheckTaskCommitIntent&)> change;
    const char* message;
  };
  // Values that can't be parsed get a message of their own, while values that parse but break a
  // rule share the general one. So `11.0` fails as a version and `10.375.9` as a field, and `x`
  // fails as an identity while a version 1 UUID fails as a field. Times need a numeric offset:
  // `+09:00` passes and `Z` does not. 11.0.28 is accepted and 11.0.29 is too new, so these rows
  // depend on the version of the application.
  const std::vector<Row> rows = {
      {"valid", [](auto&) {}, nullptr},
      {"oldest version", [](auto& i) { i.app_version = "10.376.0"; }, nullptr},
      {"local offset", [](auto& i) { i.created_at = "2025-03-01T17:00:00+09:00"; }, nullptr},
      {"future", [](auto& i) { i.created_at = format_rfc3339(now_utc() + std::chrono::minutes(10)); },
       "代理检测任务提交意图字段无效"},
      {"lower-case digest", [](auto& i) { i.new_store_sha256 = std::string(64, 'a'); }, "代理检测任务提交意图字段无效"},
      {"too old", [](auto& i) { i.app_version = "10.375.9"; }, "代理检测任务提交意图字段无效"},
      {"newer", [](auto& i) { i.app_version = "11.0.29"; }, "代理检测任务提交意图字段无效"},
      {"Z", [](auto& i) { i.created_at = "2025-03-01T08:00:00Z"; }, "代理检测任务提交意图字段无效"},
      {"phase", [](auto& i) { i.phase = "committed"; }, "代理检测任务提交意图字段无效"},
      {"no semver", [](auto& i) { i.app_version = "11.0"; }, "代理检测任务提交意图来源版本无效"},
      {"no uuid", [](auto& i) { i.intent_id = "x"; }, "代理检测任务提交意图身份无效"},
      {"no time", [](auto& i) { i.created_at = "now"; }, "代理检测任务提交意图时间无效"},
      {"version 1 uuid", [](auto& i) { i.intent_id = "44444444-4444-1444-8444-444444444444"; },
       "代理检测任务提交意图字段无效"},
  };
  for (const auto& row : rows) {
    auto i = valid();
    row.change(i);
    auto checked = validate_proxy_check_task_commit_intent(i);
    if (!row.message) EXPECT_TRUE(checked) << row.name << ": " << checked.error();
    else EXPECT_EQ(checked ? std::string("ok") : checked.error(), row.message) << row.name;
  }
}

// ----- files -----

class TaskFiles : public testing::ProxyTest {
 protected:
  // The hooks are set through free functions and outlive the fixture, and the lambdas hold
  // references to locals of a test. They are dropped here so that a test that ended early can't
  // leave one behind for the next.
  void TearDown() override {
    set_task_file_read_hook_for_tests(nullptr);
    set_task_commit_hook_for_tests(nullptr);
    testing::ProxyTest::TearDown();
  }
  fs::path primary() const { return workspace_ / kTaskStoreName; }
  fs::path last_good() const { return workspace_ / kTaskLastGoodName; }
  fs::path intent() const { return workspace_ / kTaskIntentName; }
  // The caller passes the records newest first, as the history rules demand. Nothing is marked
  // consumed.
  ProxyCheckTaskStore store_of(std::vector<ProxyCheckTaskRecord> records) {
    ProxyCheckTaskStore s;
    s.records = std::move(records);
    return s;
  }
  // The guard lives until the return, so the lock covers the whole write and is free again
  // afterwards. A test can therefore commit several times in a row.
  Status commit(const ProxyCheckTaskStore& s) {
    auto guard = lock_proxy_check_task_writer(workspace_);
    if (!guard) return fail(guard.error());
    return write_proxy_check_task_store(workspace_, s);
  }
  // Name, size and modification time of each entry, sorted because a directory is listed in no
  // fixed order. Comparing two listings also shows a rewrite with the same bytes, through the
  // time.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(workspace_))
      out.push_back(e.path().filename().string() + ":" + std::to_string(fs::file_size(e.path())) + ":" +
                    std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The intent left by a stopped commit names this very process, which recovery leaves alone: the writer is
  // made another (gone) process, as after a crash.
  void orphan_intent() {
    Json v = Json::parse(read_file(intent()));
    // A process is identified by its pid and creation time together. Moving the time by one names
    // a process that is gone, although the pid is still in use.
    v["writerCreationTime"] = v["writerCreationTime"].get<std::uint64_t>() + 1;
    write_file(intent(), *dump_json_pretty(v));
  }
  // A fatal assertion needs a function without a return value, so a failed recovery is reported as
  // an ordinary failure and an all-zero report goes back to the caller.
  ProxyCheckTaskRecoveryReport recover(ProxyCheckTaskState& state) {
    auto report = recover_proxy_check_task_store(workspace_, state);
    EXPECT_TRUE(report) << report.error();
    return report ? *report : ProxyCheckTaskRecoveryReport{};
  }
};

TEST_F(TaskFiles, SafeRead) {
  fs::path f = workspace_ / "probe.json";
  // Folds the three results of a read into one string: `missing` for no file, `bytes:` with the
  // size for a success, and otherwise the message of the refusal.
  auto error = [&] {
    auto r = read_proxy_check_task_file(f);
    return r ? (*r ? "bytes:" + std::to_string((*r)->size()) : std::string("missing")) : r.error();
  };
  EXPECT_EQ(error(), "missing");
  fs::create_directory(f);
  EXPECT_EQ(error(), "代理检测任务文件不是安全的有界普通文件");
  fs::remove(f);
  write_file(workspace_ / "real.json", "{}");
  // The target is an ordinary small file, so the link itself is what gets refused.
  fs::create_symlink(workspace_ / "real.json", f);
  EXPECT_EQ(error(), "代理检测任务文件不是安全的有界普通文件");
  fs::remove(f);
  // The limit is inclusive: 4194304 bytes are still read and one byte more is refused.
  write_file(f, std::string(kTaskStoreMaxBytes, ' '));
  EXPECT_EQ(error(), "bytes:4194304");
  write_file(f, std::string(kTaskStoreMaxBytes + 1, ' '));
  EXPECT_EQ(error(), "代理检测任务文件不是安全的有界普通文件");
  write_file(f, "{}");
  // The content and size are fine. The second name alone is the reason, as the bytes could then be
  // changed through another path.
  fs::create_hard_link(f, workspace_ / "second-link.json");
  EXPECT_EQ(error(), "代理检测任务文件必须是单硬链接普通文件");
  fs::remove(workspace_ / "second-link.json");
  // Changed between the read and the second look: a new link, new bytes of the same size, a replacement.
  for (int variant = 0; variant < 3; ++variant) {
    // The hook runs once the bytes are in memory, so the read has already succeeded when the file
    // changes. `[]` is as long as `{}`, which means a comparison of sizes would miss it, and the
    // renamed file has the very same content but is another file.
    set_task_file_read_hook_for_tests([&, variant](const fs::path& p) {
      if (variant == 0) fs::create_hard_link(p, workspace_ / "late-link.json");
      if (variant == 1) write_file(p, "[]");
      if (variant == 2) {
        write_file(workspace_ / "other.json", "{}");
        fs::rename(workspace_ / "other.json", p);
      }
    });
    EXPECT_EQ(error(), "代理检测任务文件在读取期间发生变化") << variant;
    set_task_file_read_hook_for_tests(nullptr);
    // Only the first variant makes this link; removing a path that does not exist is not an error.
    fs::remove(workspace_ / "late-link.json");
    write_file(f, "{}");
  }
  // After the changes are undone the same path reads normally, so a refusal leaves nothing behind.
  EXPECT_EQ(error(), "bytes:2");
}

TEST_F(TaskFiles, CommitWritesBothCopiesAndRemovesTheIntent) {
  auto s1 = store_of({finished_record(kA, "2025-03-01T08:00:00+00:00")});
  std::optional<std::string> first_intent;
  // The intent is gone by the time a commit returns, so its text is captured while the commit is
  // under way. Returning true lets the commit go on.
  set_task_commit_hook_for_tests([&](TaskCommitStep step) {
    if (step == TaskCommitStep::IntentWritten) first_intent = read_file(intent());
    return true;
  });
  ASSERT_TRUE(commit(s1));
  ASSERT_TRUE(first_intent);
  // There was no store before this commit, which the intent states as a null digest.
  EXPECT_NE(first_intent->find("\"oldStoreSha256\": null"), std::string::npos);
  EXPECT_FALSE(fs::exists(intent()));
  EXPECT_EQ(read_file(primary()), read_file(last_good()));
  EXPECT_EQ(read_file(primary()), *serialize_proxy_check_task_store(s1));

  // The same store again: no intent at all.
  first_intent.reset();
  // The hook is still in place, so the captured text staying empty shows that the step of writing
  // an intent was not reached.
  ASSERT_TRUE(commit(s1));
  EXPECT_FALSE(first_intent);
  auto s2 = s1;
  s2.records[0].task.last_error = "x";
  ASSERT_TRUE(commit(s2));
  ASSERT_TRUE(first_intent);
  // The second commit names the store it replaces by the digest of its canonical bytes.
  EXPECT_NE(first_intent->find(sha256_upper_hex(*serialize_proxy_check_task_store(s1))), std::string::npos);

  // Refusals: a pending intent (even an empty file), copies that disagree, too many records.
  write_file(intent(), "");
  // The mere presence of an intent blocks the commit, whatever is in it.
  EXPECT_EQ(commit(s1).error(), kTaskPendingIntentMessage);
  fs::remove(intent());
  fs::remove(last_good());
  EXPECT_EQ(commit(s1).error(), "代理检测任务主副本未处于一致可写状态，请重启应用并运行系统诊断");
  // Both copies are now valid stores, but the primary holds the second one. A commit refuses to
  // choose between them and leaves that to recovery.
  write_file(last_good(), *serialize_proxy_check_task_store(s1));
  EXPECT_EQ(commit(s1).error(), "代理检测任务主副本未处于一致可写状态，请重启应用并运行系统诊断");
  // The copies agree again, so the next refusal can only come from the 21 records, one above the
  // limit of 20.
  write_file(last_good(), read_file(primary()));
  auto big = s1;
  big.records.resize(21, s1.records[0]);
  EXPECT_EQ(commit(big).error(), "代理检测任务历史结构或数量无效");
}

TEST_F(TaskFiles, WriterLockIsExclusiveAcrossProcesses) {
  auto held = lock_proxy_check_task_writer(workspace_);
  ASSERT_TRUE(held);
  // The lock also excludes a second attempt inside the process that already holds it.
  EXPECT_EQ(lock_proxy_check_task_writer(workspace_).error(), kTaskWriterActiveMessage);
  pid_t child = fork();
  // The child leaves through `_exit`, so it runs neither destructors nor the rest of the test
  // program, and its inherited copy of the guard is not released. Its exit code, 0 for the
  // expected refusal, is the only thing it reports.
  if (child == 0) {
    auto other = lock_proxy_check_task_writer(workspace_);
    _exit(!other && other.error() == kTaskWriterActiveMessage ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(workspace_ / kTaskWriterLockName));
}

// A commit stopped after each step (as a crash there would leave it), then the start-up recovery.
TEST_F(TaskFiles, RecoveryAfterACommitStoppedAtEachStep) {
  struct Row {
    TaskCommitStep step;
    bool first_commit;
    ProxyCheckTaskRecoveryReport expected;
    bool new_store_stands;
  };
  // The six numbers follow the fields of the report: interrupted, restored primary, rebuilt copy,
  // preserved damage, divergent, unconfirmable. A stop after the intent keeps the old state, since
  // no copy has changed. After the primary is written the new store wins and the last-good copy is
  // rebuilt from it, hence `{0, 1, 1, 0, 0, 0}`. After both copies only the intent is left to
  // clear.
  const std::vector<Row> rows = {
      {TaskCommitStep::IntentWritten, false, {0, 1, 0, 0, 0, 0}, false},
      {TaskCommitStep::PrimaryWritten, false, {0, 1, 1, 0, 0, 0}, true},
      {TaskCommitStep::LastGoodWritten, false, {0, 1, 0, 0, 0, 0}, true},
      {TaskCommitStep::IntentWritten, true, {0, 1, 0, 0, 0, 0}, false},
      {TaskCommitStep::PrimaryWritten, true, {0, 1, 1, 0, 0, 0}, true},
  };
  for (const auto& row : rows) {
    // Each row starts without any of the three files, so an outcome can't come from the row
    // before.
    for (auto name : {kTaskStoreName, kTaskLastGoodName, kTaskIntentName}) fs::remove(workspace_ / name);
    auto old_store = store_of({finished_record(kA, "2025-03-01T08:00:00+00:00")});
    auto new_store = store_of({finished_record(kB, "2025-03-01T09:00:00+00:00"),
                               finished_record(kA, "2025-03-01T08:00:00+00:00")});
    if (!row.first_commit) {
      ASSERT_TRUE(commit(old_store));
    }
    // Returning false at the step of the row abandons the commit there, and the commit reports it
    // as a failure.
    set_task_commit_hook_for_tests([&](TaskCommitStep step) { return step != row.step; });
    ASSERT_FALSE(commit(new_store));
    // The hook goes before recovery starts, so it can't stop a write made there, and before the
    // row it refers to is done with.
    set_task_commit_hook_for_tests(nullptr);
    ASSERT_TRUE(fs::exists(intent()));
    orphan_intent();

    ProxyCheckTaskState state;
    auto report = recover(state);
    EXPECT_EQ(report.restored_primary, row.expected.restored_primary) << int(row.step) << row.first_commit;
    EXPECT_EQ(report.rebuilt_redundant_copy, row.expected.rebuilt_redundant_copy) << int(row.step) << row.first_commit;
    EXPECT_FALSE(report.preserved_damage || report.divergent_copies || report.unconfirmable_copies);
    EXPECT_FALSE(fs::exists(intent()));
    auto data = state.data().lock("x");
    if (row.new_store_stands) {
      ASSERT_TRUE((*data)->current);
      EXPECT_EQ((*data)->current->task.id, kB);
      EXPECT_EQ(read_file(primary()), read_file(last_good()));
    } else if (row.first_commit) {
      // The first commit got no further than its intent, so there is neither an old nor a new
      // store to load and recovery does not create one.
      EXPECT_FALSE((*data)->current);
      EXPECT_FALSE(fs::exists(primary()));
    } else {
      // Both copies still hold the old store, and it is loaded as if the commit had not been
      // tried.
      EXPECT_EQ((*data)->current->task.id, kA);
    }
  }
}

TEST_F(TaskFiles, RecoveryOfTheCopies) {
  auto s = store_of({finished_record(kA, "2025-03-01T08:00:00+00:00")});
  std::string good = *serialize_proxy_check_task_store(s);
  struct Row {
    const char* name;
    std::optional<std::string> primary, last_good;
    ProxyCheckTaskRecoveryReport expected;
    std::vector<std::string> kept;  // prefixes of kept-aside files
    bool loaded;
  };
  // A store that is valid in itself but holds another task, so neither copy can be called damaged.
  std::string other = *serialize_proxy_check_task_store(store_of({finished_record(kB, "2025-03-01T08:00:00+00:00")}));
  // One good copy is enough to restore the other, and a damaged one is kept aside first. Two valid
  // copies with different stores are only reported: without an intent nothing says which is newer,
  // so no task is loaded. The trailing blank in the last row still parses to the same store, but
  // the copy no longer has the canonical bytes and is rewritten, which counts as one rebuilt copy.
  const std::vector<Row> rows = {
      {"none", std::nullopt, std::nullopt, {}, {}, false},
      {"both good", good, good, {}, {}, true},
      {"primary missing", std::nullopt, good, {0, 1, 0, 0, 0, 0}, {}, true},
      {"last-good missing", good, std::nullopt, {0, 0, 1, 0, 0, 0}, {}, true},
      {"last-good damaged", good, "{", {0, 0, 1, 1, 0, 0}, {std::string(kTaskLastGoodInvalidPrefix)}, true},
      {"primary damaged", "{", good, {0, 1, 0, 1, 0, 0}, {std::string(kTaskInvalidPrefix)}, true},
      {"both damaged", "{", "[", {0, 0, 0, 2, 0, 0}, {}, false},
      {"only damaged primary", "{", std::nullopt, {0, 0, 0, 1, 0, 0}, {}, false},
      {"divergent", good, other, {0, 0, 0, 0, 1, 0}, {}, false},
      {"not byte-exact", good + " ", good, {0, 0, 1, 0, 0, 0}, {}, true},
  };
  for (const auto& row : rows) {
    // Copies kept aside share this prefix and go as well. Left in place, they would spoil the
    // count of one per prefix in a later row.
    for (const auto& e : fs::directory_iterator(workspace_))
      if (e.path().filename().string().starts_with("proxy-check-task")) fs::remove(e.path());
    if (row.primary) write_file(primary(), *row.primary);
    if (row.last_good) write_file(last_good(), *row.last_good);
    ProxyCheckTaskState state;
    auto report = recover(state);
    EXPECT_EQ(report.restored_primary, row.expected.restored_primary) << row.name;
    EXPECT_EQ(report.rebuilt_redundant_copy, row.expected.rebuilt_redundant_copy) << row.name;
    EXPECT_EQ(report.preserved_damage, row.expected.preserved_damage) << row.name;
    EXPECT_EQ(report.divergent_copies, row.expected.divergent_copies) << row.name;
    EXPECT_EQ(report.unconfirmable_copies, 0u) << row.name;
    for (const auto& prefix : row.kept) EXPECT_EQ(files_starting(prefix).size(), 1u) << row.name;
    EXPECT_EQ((*state.data().lock("x"))->current.has_value(), row.loaded) << row.name;
    if (row.loaded) {
      // Whichever copy was missing, damaged or inexact, both end with the canonical bytes.
      EXPECT_EQ(read_file(primary()), good) << row.name;
      EXPECT_EQ(read_file(last_good()), good) << row.name;
    }
  }
}

TEST_F(TaskFiles, RecoveryMarksARunningTaskInterrupted) {
  // The running task has to come first, the one position in which the history accepts it.
  auto s = store_of({running_record(kB, "2025-03-01T09:00:00+00:00", 10, 4),
                     finished_record(kA, "2025-03-01T08:00:00+00:00")});
  ASSERT_TRUE(commit(s));
  ProxyCheckTaskState state;
  auto report = recover(state);
  EXPECT_EQ(report.interrupted_tasks, 1u);
  EXPECT_EQ(recovery_report_message(report), "已标记 1 个中断任务；恢复主副本 0；重建冗余副本 0；保留损坏现场 0；副本分歧 0；副本不可确认 0");
  auto data = state.data().lock("x");
  const auto& t = (*data)->current->task;
  EXPECT_EQ(t.status, "interrupted");
  // The 6 proxies that were not reached are counted as skipped, and the completed count rises from
  // 4 to the full 10, so the sums still hold for a task that has ended.
  EXPECT_EQ(t.completed, 10u);
  EXPECT_EQ(t.skipped, 6u);
  EXPECT_EQ(t.last_error, std::string(kInterruptedMessage));
  // Of the two records the first becomes the current task, and the history keeps the other one.
  EXPECT_EQ((*data)->history.size(), 1u);
  // Reading the copy again shows that the new status was saved and not just set in memory.
  EXPECT_EQ(read_proxy_check_task_store(primary()).store.records[0].task.status, "interrupted");
}

TEST_F(TaskFiles, RecoveryLeavesIntentsItCannotSettle) {
  auto s = store_of({finished_record(kA, "2025-03-01T08:00:00+00:00")});
  ASSERT_TRUE(commit(s));
  std::string copy = read_file(primary());
  // The old digest is that of the copies on disk and the new one matches no file here. Once the
  // writer is known to be gone, both copies count as old and the commit as not started.
  auto intent_of = [&](std::uint32_t pid, std::uint64_t created) {
    ProxyCheckTaskCommitIntent i;
    i.intent_id = new_uuid_v4();
    i.app_version = "11.0.28";
    i.created_at = format_rfc3339(now_utc());
    i.writer_pid = pid;
    i.writer_creation_time = created;
    i.phase = "prepared";
    i.old_store_sha256 = sha256_upper_hex(copy);
    i.new_store_sha256 = std::string(64, 'B');
    i.new_store_bytes = 100;
    return *dump_json_pretty(proxy_check_task_commit_intent_to_json(i));
  };
  // A live writer: a child that stays alive while recovery looks.
  pid_t child = fork();
  // The child does nothing but wait for the signal at the end, so there is a real process with a
  // creation time to name as the writer.
  if (child == 0) {
    pause();
    _exit(0);
  }
  auto live = platform::read_live_process(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(live);
  struct Row {
    const char* name;
    std::string bytes;
    ProxyCheckTaskRecoveryReport expected;
    bool intent_stays;
  };
  // An intent that can't be read as one, or is above its 4096 bytes, counts as preserved damage. A
  // live writer makes the copies unconfirmable, as it may still be writing. The last row has the
  // same pid with a creation time one higher, so its writer counts as gone and the intent is
  // settled and removed.
  const std::vector<Row> rows = {
      {"damaged", "{", {0, 0, 0, 1, 0, 0}, true},
      {"5000 bytes", std::string(5000, ' '), {0, 0, 0, 1, 0, 0}, true},
      {"live writer", intent_of(live->pid, live->creation_time), {0, 0, 0, 0, 0, 1}, true},
      {"gone writer, not started", intent_of(live->pid, live->creation_time + 1), {0, 1, 0, 0, 0, 0}, false},
  };
  for (const auto& row : rows) {
    write_file(intent(), row.bytes);
    ProxyCheckTaskState state;
    // Taken after the intent is written, so it shows exactly what recovery finds.
    auto before = listing();
    auto report = recover(state);
    EXPECT_EQ(report.preserved_damage, row.expected.preserved_damage) << row.name;
    EXPECT_EQ(report.unconfirmable_copies, row.expected.unconfirmable_copies) << row.name;
    EXPECT_EQ(report.restored_primary, row.expected.restored_primary) << row.name;
    EXPECT_EQ(fs::exists(intent()), row.intent_stays) << row.name;
    if (row.intent_stays) {
      // Neither the intent nor the copies are touched, not even rewritten with the same bytes. The
      // state stays without a task although both copies are good.
      EXPECT_EQ(listing(), before) << row.name;
      EXPECT_FALSE((*state.data().lock("x"))->current) << row.name;
    }
  }
  kill(child, SIGKILL);
  // The killed child is waited for so that it does not stay behind as a zombie.
  waitpid(child, nullptr, 0);
}

TEST_F(TaskFiles, InspectionStatesAndNothingChanges) {
  auto s = store_of({finished_record(kA, "2025-03-01T08:00:00+00:00", 3, {ProxyCheckFailureStage::Connection})});
  std::string good = *serialize_proxy_check_task_store(s);
  struct Row {
    const char* name;
    std::optional<std::string> primary, last_good, intent;
    const char* state;
    std::uint64_t history;
  };
  // The history is counted only when one store can be relied on. With the last-good copy missing
  // the primary still gives 1, while divergent copies give 0. An intent above its limit makes the
  // whole state damaged even with two good copies.
  const std::vector<Row> rows = {
      {"empty", std::nullopt, std::nullopt, std::nullopt, "empty", 0},
      {"healthy", good, good, std::nullopt, "healthy", 1},
      {"last-good missing", good, std::nullopt, std::nullopt, "recovery-required", 1},
      {"divergent", good, *serialize_proxy_check_task_store(store_of({finished_record(kB, "2025-03-01T08:00:00+00:00")})),
       std::nullopt, "divergent", 0},
      {"both damaged", "{", "{", std::nullopt, "damaged", 0},
      {"intent of 5000 bytes", good, good, std::string(5000, ' '), "damaged", 0},
  };
  for (const auto& row : rows) {
    for (const auto& e : fs::directory_iterator(workspace_))
      if (e.path().filename().string().starts_with("proxy-check-task")) fs::remove(e.path());
    if (row.primary) write_file(primary(), *row.primary);
    if (row.last_good) write_file(last_good(), *row.last_good);
    if (row.intent) write_file(intent(), *row.intent);
    // The listing includes modification times, so the comparison after the call proves that the
    // inspection only reads.
    auto before = listing();
    auto seen = inspect_proxy_check_task_store(workspace_);
    ASSERT_TRUE(seen) << row.name << ": " << seen.error();
    EXPECT_EQ(seen->state, row.state) << row.name;
    EXPECT_EQ(seen->history_tasks, row.history) << row.name;
    EXPECT_EQ(seen->strictly_verified, std::string(row.state) == "healthy") << row.name;
    EXPECT_EQ(listing(), before) << row.name;
  }
  // Kept-aside copies are counted; a bare prefix counts, a name without the hyphen does not.
  write_file(workspace_ / "proxy-check-task.invalid-", "x");
  write_file(workspace_ / "proxy-check-task.invalidx.json", "x");
  auto seen = inspect_proxy_check_task_store(workspace_);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->preserved_damage, 1u);
  // Copies kept aside under either prefix count towards one limit: these 64 and the one from
  // before make 65, and the inspection fails instead of returning a cut-off number.
  for (int i = 0; i < 64; ++i) write_file(workspace_ / ("proxy-check-task.last-good.invalid-" + std::to_string(i)), "x");
  EXPECT_EQ(inspect_proxy_check_task_store(workspace_).error(), "代理检测任务恢复现场超过 64 项上限");
}

}  // namespace
}  // namespace dovevid::proxies
