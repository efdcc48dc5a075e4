/*
 * Drives stop evidence through its whole life: naming a file, judging an intent, parsing and
 * checking records, writing them once, and scanning the folder for what blocks a launch. The
 * records form a chain, since a receipt quotes the digest of the intent's bytes and a review
 * quotes both digests, so the tests write intent, receipt and review in that order and pass on
 * each returned digest. Parsing judges structure alone, while the validate and check functions
 * judge meaning. The later tests read the outcome from the counters of a scan and from the launch
 * blocker derived from it. Child processes stand in where a rule has to hold between processes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "profiles/recovered_proxy/evidence_scan.hpp"
#include "profiles/recovered_proxy/stop_evidence.hpp"
#include "support/stop_evidence_builder.hpp"
#include "support/test_env.hpp"

namespace dovevid::profiles::recovered_proxy {
namespace {
namespace fs = std::filesystem;
using testing::evidence_intent;
using testing::put_evidence;

// The ids are lower-case on purpose: the scan refuses an upper-case file name, and the row for
// that rule derives its id from this one, so it needs letters as well as digits.
const std::string kTaskA = "0b5e4c1a-9d2f-4e3b-8a71-2c6d5f4e3a21";
const std::string kTaskB = "7f1c2d3e-4b5a-4c6d-9e8f-0a1b2c3d4e5f";
// The intents' creation time in nearly all tests. Expected results quote instants relative to it
// as literal text, such as 08:02:01 for 121 seconds later, so changing it means changing those
// strings too.
const UtcTime kT0 = *parse_rfc3339("2026-12-01T08:00:00+00:00");

// Supplies a workspace below the test's own root and a way to run code in a second process.
class StopEvidence : public testing::IsolatedTest {
 protected:
  // Creates the workspace on every call, which does no harm when it exists, so tests may call it
  // freely.
  fs::path ws() {
    fs::path p = root() / "ws";
    fs::create_directories(p);
    return p;
  }
  // Only names the evidence folder and never creates it; the scan test depends on that to show
  // that a missing folder stays missing.
  fs::path dir() { return ws() / "recovered-proxy-stop-evidence"; }
  // Runs `body` in a child process and waits for it; its exit status.
  static int in_child(const std::function<int()>& body) {
    // The child leaves through _exit, which skips destructors and exit handlers, so the test
    // runner's state copied by fork is not run down twice. A gtest failure recorded in the child
    // would be lost with it, so the body must report through its return value, of which only the
    // low 8 bits arrive.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which no exit status can equal, so a crash is not
    // mistaken for a result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(StopEvidence, PathsTakeAUuidAndOneOfTheThreeKinds) {
  // Dereferencing the result relies on the path having been accepted.
  EXPECT_EQ(recovered_proxy_stop_evidence_path(ws(), kTaskA, "intent")->filename(), kTaskA + ".intent.json");
  // The form without hyphens also parses as a UUID, and the name keeps it as given instead of
  // rewriting it with hyphens.
  EXPECT_EQ(recovered_proxy_stop_evidence_path(ws(), "0b5e4c1a9d2f4e3b8a712c6d5f4e3a21", "review")->filename(),
            "0b5e4c1a9d2f4e3b8a712c6d5f4e3a21.review.json");
  // The kind is matched with its case, so "Intent" fails like an unknown word, and a bad id and a
  // bad kind share one message.
  for (auto [task, kind] : std::vector<std::pair<std::string, std::string>>{{"not-a-uuid", "intent"}, {kTaskA, "Intent"}, {kTaskA, "log"}})
    EXPECT_EQ(recovered_proxy_stop_evidence_path(ws(), task, kind).error(), "恢复代理停止证据身份无效") << task << kind;
}

// Proves the order of the rules by their messages. The expiry, the profile and the tree also feed
// the token, so a change to them would break the token proof as well; seeing the earlier message
// shows that the earlier rule answered first.
TEST_F(StopEvidence, TheIntentJudgeAppliesEachRuleInOrder) {
  const auto good = evidence_intent(kTaskA, "p1", kT0);
  ASSERT_TRUE(validate_recovered_proxy_stop_intent(good));
  struct Case {
    const char* what;
    std::function<void(RecoveredProxyStopIntent&)> spoil;
    const char* message;  // null: still valid
  };
  // The window must be exactly 120 whole seconds after truncation: 08:02:01 gives 121 and
  // 08:01:59.5 gives 119, and both fail. The tree fixture has two entries with the root first, so
  // swapping them breaks the order and erasing the first loses the root. The last two rows stay
  // well formed, which leaves only the token to notice the change.
  const std::vector<Case> cases = {
      {"created", [](auto& i) { i.createdAt = "yesterday"; }, "恢复代理停止意图时间无效"},
      {"expires", [](auto& i) { i.expiresAt = "2026-13-01T00:00:00Z"; }, "恢复代理停止意图到期时间无效"},
      {"121 s", [](auto& i) { i.expiresAt = "2026-12-01T08:02:01+00:00"; }, "恢复代理停止意图字段无效"},
      {"119.5 s", [](auto& i) { i.expiresAt = "2026-12-01T08:01:59.5+00:00"; }, "恢复代理停止意图字段无效"},
      {"two-part version", [](auto& i) { i.appVersion = "11.0"; }, "恢复代理停止意图字段无效"},
      {"version suffix", [](auto& i) { i.appVersion = "11.0.28b"; }, "恢复代理停止意图字段无效"},
      {"task", [](auto& i) { i.taskId = "task-1"; }, "恢复代理停止意图字段无效"},
      {"profile", [](auto& i) { i.profileId = "p 1"; }, "恢复代理停止意图字段无效"},
      {"lower-case token", [](auto& i) {
         // tolower is undefined for negative values other than EOF, hence the detour through
         // unsigned char.
         for (auto& c : i.previewToken) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
       }, "恢复代理停止意图字段无效"},
      {"root pid 0", [](auto& i) { i.identity.pid = 0; }, "恢复代理停止意图字段无效"},
      {"empty tree", [](auto& i) { i.treeIdentities.clear(); }, "恢复代理停止意图字段无效"},
      {"gateway", [](auto& i) { i.authenticatedGatewayAbsent = false; }, "恢复代理停止意图字段无效"},
      {"private", [](auto& i) { i.privateInputsOmitted = false; }, "恢复代理停止意图字段无效"},
      {"descending tree", [](auto& i) { std::swap(i.treeIdentities[0], i.treeIdentities[1]); }, "恢复代理停止意图进程树无效"},
      {"duplicate", [](auto& i) { i.treeIdentities[1] = i.treeIdentities[0]; }, "恢复代理停止意图进程树无效"},
      {"root missing", [](auto& i) { i.treeIdentities.erase(i.treeIdentities.begin()); }, "恢复代理停止意图进程树无效"},
      {"binding proof", [](auto& i) { i.runtimeBinding.proxyMode = "http"; }, "浏览器进程租约启动绑定证明无效"},
      {"tree entry", [](auto& i) { i.treeIdentities[1].executable += "x"; }, "恢复代理停止意图令牌证明无效"},
      {"profile changed", [](auto& i) { i.profileId = "p2"; }, "恢复代理停止意图令牌证明无效"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy of the valid intent, so exactly one change explains the
    // message.
    auto intent = good;
    c.spoil(intent);
    auto judged = validate_recovered_proxy_stop_intent(intent);
    ASSERT_FALSE(judged) << c.what;
    EXPECT_EQ(judged.error(), c.message) << c.what;
  }
  // Whole seconds, truncated: 120.9 s passes the window rule (and then only the token differs); a window far in the
  // past is as valid as on its day; a one-entry tree equal to the root passes.
  auto long_window = good;
  long_window.expiresAt = "2026-12-01T08:02:00.9+00:00";
  EXPECT_EQ(validate_recovered_proxy_stop_intent(long_window).error(), "恢复代理停止意图令牌证明无效");
  auto o = testing::evidence_observation();
  // The tree is replaced before the intent is built, so the token covers the shortened tree;
  // changing it in a finished intent would fail the token proof instead.
  o.treeIdentities = {o.identity};
  EXPECT_TRUE(validate_recovered_proxy_stop_intent(evidence_intent(kTaskA, "p1", *parse_rfc3339("2001-01-01T00:00:00Z"), o)));
  // A proven binding that is not an authenticated route.
  auto direct = testing::evidence_observation();
  // The binding is built by the real function from a matching identity and route digest, so its
  // own proof holds. What remains to refuse is the mode "none", which shows that a consistent
  // binding is not enough without an authenticated proxy.
  browser::LaunchIsolationBinding launch;
  launch.dataDirectory = "/d";
  launch.proxyMode = "none";
  launch.proxyRouteSha256 = browser::proxy_route_digest("none", "", std::nullopt, false);
  direct.runtimeBinding = browser::build_runtime_lease_binding(direct.identity, launch);
  EXPECT_EQ(validate_recovered_proxy_stop_intent(evidence_intent(kTaskA, "p1", kT0, direct)).error(),
            "恢复代理停止意图不是认证代理运行证明");
}

// Covers the strictness of the parsers: exact key names, no unknown or repeated keys, integer
// ranges, and null only where the field is optional.
TEST_F(StopEvidence, ReadersRefuseAnythingButTheDeclaredRecord) {
  const auto intent = evidence_intent(kTaskA, "p1", kT0);
  const std::string intent_text = *serialize_stop_evidence(intent);
  ASSERT_TRUE(parse_recovered_proxy_stop_intent(intent_text));
  EXPECT_EQ(*parse_recovered_proxy_stop_intent(intent_text), intent);
  EXPECT_EQ(intent_text.back(), '}');
  // The digest "A" is far too short, yet the text parses, because the parser checks types and keys
  // and leaves the digest to check_recovered_proxy_stop_receipt.
  const std::string receipt_text = *serialize_stop_evidence(build_recovered_proxy_stop_receipt(intent, "A", kT0));
  ASSERT_TRUE(parse_recovered_proxy_stop_receipt(receipt_text));
  // Replaces the first occurrence only. If the wanted text is missing, the expectation names it
  // and replace then throws out_of_range, so a change of the file form cannot turn a row into a
  // test of unchanged text.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // The flag says whether the text parses. 256 and -1 do not fit the 8-bit format version, while 3
  // fits and is left to the later check. 18446744073709551616 is 2^64, one more than the count can
  // hold, and 1.0 is refused because it is not written as an integer. An optional key may be
  // absent or null, but the same key in another case is an unknown key. The row that drops the
  // last key also drops the comma before it, so the JSON stays valid and only the missing field is
  // at fault.
  const std::vector<std::pair<std::string, bool>> receipts = {
      {replace(receipt_text, "\"formatVersion\": 2", "\"formatVersion\": 256"), false},
      {replace(receipt_text, "\"formatVersion\": 2", "\"formatVersion\": -1"), false},
      {replace(receipt_text, "\"formatVersion\": 2", "\"formatVersion\": 3"), true},
      {replace(receipt_text, "\"processTreeCount\": 2", "\"processTreeCount\": 1.0"), false},
      {replace(receipt_text, "\"processTreeCount\": 2", "\"processTreeCount\": 18446744073709551616"), false},
      {replace(receipt_text, "\"finalStateReverified\": true,", ""), true},
      {replace(receipt_text, "\"finalStateReverified\": true", "\"finalStateReverified\": null"), true},
      {replace(receipt_text, "\"finalStateReverified\": true", "\"FinalStateReverified\": true"), false},
      {replace(receipt_text, "\"taskId\"", "\"taskId\": \"x\", \"taskId\""), false},
      {replace(receipt_text, "\"privateInputsOmitted\": true", "\"privateInputsOmitted\": true, \"extra\": 1"), false},
      {replace(receipt_text, ",\n  \"privateInputsOmitted\": true", ""), false},
      {receipt_text + " x", false},
  };
  for (const auto& [text, reads] : receipts) {
    auto read = parse_recovered_proxy_stop_receipt(text);
    EXPECT_EQ(static_cast<bool>(read), reads) << text;
    if (!read) { EXPECT_EQ(read.error(), "恢复代理停止证据结构已损坏"); }
  }
  // The field is a plain bool in the intent, so null is refused here although the receipt's
  // optional fields take it.
  EXPECT_FALSE(parse_recovered_proxy_stop_intent(
      replace(intent_text, "\"authenticatedGatewayAbsent\": true", "\"authenticatedGatewayAbsent\": null")));
  EXPECT_FALSE(parse_recovered_proxy_stop_intent(
      replace(intent_text, "\"privateInputsOmitted\": true", "\"privateInputsOmitted\": true, \"more\": true")));
}

// Checks each record against the one it quotes: the receipt against the intent, then the review
// against both.
TEST_F(StopEvidence, ReceiptAndReviewChecksAgainstTheirIntent) {
  const auto intent = evidence_intent(kTaskA, "p1", kT0);
  // The check compares the receipt's digest with the one its caller passes and does not hash the
  // intent, so the caller must pass the digest of the bytes actually read.
  const std::string sha(64, 'A');
  const auto strong = build_recovered_proxy_stop_receipt(intent, sha, kT0 + std::chrono::seconds(5));
  EXPECT_TRUE(check_recovered_proxy_stop_receipt(strong, intent, sha));
  // The clock set back below the intent's time: the receipt takes the intent's time and still passes.
  auto back = build_recovered_proxy_stop_receipt(intent, sha, kT0 - std::chrono::hours(3));
  EXPECT_EQ(back.completedAt, intent.createdAt);
  EXPECT_TRUE(check_recovered_proxy_stop_receipt(back, intent, sha));
  struct Case {
    const char* what;
    std::function<void(RecoveredProxyStopReceipt&)> spoil;
    const char* message;
  };
  const char* kMismatch = "恢复代理停止完成收据与意图不一致";
  // Format 2 needs the three optional proofs present and true, so both false and absent fail.
  // Format 1 must not carry them: the row that relabels the receipt clears two, and the one left
  // over is enough to refuse it. Digests compare with their case, and the count must equal the
  // size of the intent's tree, which is 2.
  const std::vector<Case> cases = {
      {"time", [](auto& r) { r.completedAt = "soon"; }, "恢复代理停止完成收据时间无效"},
      {"final false", [](auto& r) { r.finalStateReverified = false; }, kMismatch},
      {"final absent", [](auto& r) { r.finalStateReverified.reset(); }, kMismatch},
      {"legacy with runtime", [](auto& r) { r.formatVersion = 1; r.authoritativeProfileStopped.reset(); r.finalStateReverified.reset(); }, kMismatch},
      {"format 3", [](auto& r) { r.formatVersion = 3; }, kMismatch},
      {"version", [](auto& r) { r.appVersion = "11.0.29"; }, kMismatch},
      {"lower digest", [&](auto& r) { r.intentSha256 = std::string(64, 'a'); }, kMismatch},
      {"one second early", [](auto& r) { r.completedAt = "2026-12-01T07:59:59+00:00"; }, kMismatch},
      {"count", [](auto& r) { r.processTreeCount = 1; }, kMismatch},
      {"history", [](auto& r) { r.operationHistoryPersisted = false; }, kMismatch},
  };
  for (const auto& c : cases) {
    auto r = strong;
    c.spoil(r);
    auto checked = check_recovered_proxy_stop_receipt(r, intent, sha);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error(), c.message) << c.what;
  }
  // 16:00 at +08:00 is 08:00 UTC, the creation time itself. Times are compared as instants and not
  // as text, and a stop completed at the very instant of the intent is allowed.
  auto offset = strong;
  offset.completedAt = "2026-12-01T16:00:00+08:00";  // the intent's own instant
  EXPECT_TRUE(check_recovered_proxy_stop_receipt(offset, intent, sha));
  // Completed 60 seconds after the intent, which sets the lower bound for the review times below.
  const auto legacy = testing::legacy_receipt(intent, sha, kT0 + std::chrono::minutes(1));
  EXPECT_TRUE(check_recovered_proxy_stop_receipt(legacy, intent, sha));

  const std::string rsha(64, 'B');
  const UtcTime now = kT0 + std::chrono::hours(1);
  auto review_at = [&](UtcTime at) { return testing::legacy_review(intent, sha, rsha, at); };
  // A review may lie up to 300 seconds ahead of the reader's clock; 301 is refused below.
  EXPECT_TRUE(check_legacy_stop_review_receipt(review_at(now + std::chrono::seconds(300)), intent, sha, legacy, rsha, now));
  const char* kReviewMismatch = "恢复代理停止人工复核收据与旧证据不一致";
  EXPECT_EQ(check_legacy_stop_review_receipt(review_at(now + std::chrono::seconds(301)), intent, sha, legacy, rsha, now).error(),
            kReviewMismatch);
  // 59 seconds after the intent is one second before the receipt was completed, and a review
  // cannot precede what it reviews.
  EXPECT_EQ(check_legacy_stop_review_receipt(review_at(kT0 + std::chrono::seconds(59)), intent, sha, legacy, rsha, now).error(),
            kReviewMismatch);
  // A format 2 receipt carries its own proofs, so a review that names it is refused even with the
  // right digests.
  EXPECT_EQ(check_legacy_stop_review_receipt(review_at(now), intent, sha, strong, rsha, now).error(), kReviewMismatch);
  // The version needs three numeric parts. The rows have two parts, four parts, a letter, an empty
  // part, and a first part of 30 digits followed by a single further part.
  for (const char* version : {"11.0", "11.0.28.1", "11.a.28", "11..28", "111111111111111111111111111111.1"}) {
    auto v = review_at(now);
    v.appVersion = version;
    EXPECT_EQ(check_legacy_stop_review_receipt(v, intent, sha, legacy, rsha, now).error(), kReviewMismatch) << version;
  }
  auto bad_time = review_at(now);
  bad_time.reviewedAt = "later";
  EXPECT_EQ(check_legacy_stop_review_receipt(bad_time, intent, sha, legacy, rsha, now).error(), "恢复代理停止人工复核时间无效");
}

// The digest returned by the write must equal the one computed on reading, because receipts quote
// the former and the scan compares the latter.
TEST_F(StopEvidence, FilesAreCreatedOnceWithTheirDigest) {
  const auto intent = evidence_intent(kTaskA, "p1", kT0);
  const std::string sha = put_evidence(ws(), kTaskA, "intent", intent);
  const fs::path path = *recovered_proxy_stop_evidence_path(ws(), kTaskA, "intent");
  auto read = read_recovered_proxy_stop_intent(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->sha256, sha);
  EXPECT_EQ(read->record, intent);
  // Owner read and write only, and the folder below is open to its owner alone.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Never over an existing file or a folder of that name; the file stays as it was.
  EXPECT_EQ(write_recovered_proxy_stop_evidence(path, intent).error(), kEvidenceExists);
  fs::create_directory(dir() / (kTaskB + ".intent.json"));
  EXPECT_EQ(write_recovered_proxy_stop_evidence(dir() / (kTaskB + ".intent.json"), intent).error(), kEvidenceExists);
  // The refused writes above must leave the first file's bytes as they were, which its unchanged
  // digest shows.
  EXPECT_EQ(read_recovered_proxy_stop_intent(path)->sha256, sha);
  // The intent alone is enough to refuse the pair, although the task has no receipt yet.
  EXPECT_EQ(ensure_recovered_proxy_stop_targets_absent(ws(), kTaskA).error(), "恢复代理停止证据目标已存在，已拒绝覆盖");
  EXPECT_TRUE(ensure_recovered_proxy_stop_targets_absent(ws(), "11111111-2222-4333-8444-555555555555"));
  // A second hard link makes the file unreadable as evidence.
  fs::create_hard_link(path, ws() / "copy");
  // The second link lies outside the evidence folder, so the refusal comes from the file's own
  // link count and not from a stray entry beside it.
  EXPECT_EQ(read_recovered_proxy_stop_intent(path).error(), kEvidenceUnstable);
}

// The bound counts directory entries of whatever name, so files that are no evidence use up room
// too.
TEST_F(StopEvidence, CapacityIsBoundedAt4096Entries) {
  ASSERT_TRUE(ensure_recovered_proxy_stop_evidence_dir(ws()));
  for (int i = 0; i < 4094; ++i) std::ofstream(dir() / ("f" + std::to_string(i)));
  // 4094 entries and 2 more make exactly 4096, which still fits; 3 more would make 4097.
  EXPECT_TRUE(check_recovered_proxy_stop_evidence_capacity(dir(), 2));
  EXPECT_EQ(check_recovered_proxy_stop_evidence_capacity(dir(), 3).error(), kEvidenceFull);
  // A request for nothing, or for more than the folder could ever hold, is refused as a bad
  // request and not reported as a full folder.
  for (std::uint64_t n : {0ULL, 4097ULL})
    EXPECT_EQ(check_recovered_proxy_stop_evidence_capacity(dir(), n).error(), "恢复代理停止证据容量请求无效");
  std::ofstream(dir() / "f4094");
  std::ofstream(dir() / "f4095");
  // The writer checks for room itself, so a caller that skipped the capacity check still cannot
  // pass the bound.
  EXPECT_EQ(write_recovered_proxy_stop_evidence(dir() / (kTaskA + ".intent.json"), evidence_intent(kTaskA, "p1", kT0)).error(),
            kEvidenceFull);
  // A folder at the bound can still be scanned and reports no free slots. One entry more makes the
  // whole scan fail, so no verdict is drawn from a partial listing.
  auto scan = scan_recovered_proxy_stop_evidence(ws(), kT0);
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->remainingFileSlots, 0u);
  std::ofstream(dir() / "f4096");
  EXPECT_EQ(scan_recovered_proxy_stop_evidence(ws(), kT0).error(), kScanLimitExceeded);
}

TEST_F(StopEvidence, TheWriterLockRefusesASecondHolderInAnyProcess) {
  auto held = acquire_recovered_proxy_stop_evidence_writer(ws());
  ASSERT_TRUE(held) << held.error();
  // The lock also refuses its own process, so code that already holds the writer must not acquire
  // it again.
  EXPECT_EQ(acquire_recovered_proxy_stop_evidence_writer(ws()).error(), kWriterActive);
  // Taken before the fork, so that the child works on a ready path and does nothing but try the
  // lock.
  const fs::path w = ws();
  EXPECT_EQ(in_child([&] {
              auto other = acquire_recovered_proxy_stop_evidence_writer(w);
              return !other && other.error() == kWriterActive ? 0 : 1;
            }),
            0);
  // Released with its guard; no file is left in the workspace for it.
  held = fail(std::string("released"));
  EXPECT_EQ(in_child([&] { return acquire_recovered_proxy_stop_evidence_writer(w) ? 0 : 1; }), 0);
  EXPECT_FALSE(fs::exists(w / "recovered-proxy-stop-evidence.writer.lock"));
}

// Lays one evidence set per row and expects one counter, one set and the right blocker. Damage is
// tied to a profile only when a valid intent names it.
TEST_F(StopEvidence, TheScanClassifiesEachSetAndBlocksItsProfile) {
  // A missing folder: empty, no blocker, nothing created.
  auto empty = scan_recovered_proxy_stop_evidence(ws(), kT0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->remainingFileSlots, 4096u);
  EXPECT_FALSE(recovered_proxy_stop_launch_blocker(*empty, "p1"));
  EXPECT_FALSE(fs::exists(dir()));

  // The member pointer lets each row name the scan counter that must become 1, so a single loop
  // serves all rows.
  struct Row {
    const char* what;
    std::function<void(const fs::path&, const std::string&)> lay;  // root, task
    const char* blocker;  // for profile p1; null: none
    std::uint64_t RecoveredProxyStopEvidenceScan::*counter;
  };
  // An hour after the intents, so every receipt and review below lies in the past and is not
  // judged as a clock anomaly.
  const UtcTime now = kT0 + std::chrono::hours(1);
  // Returns the digest of the written intent, which a receipt must quote to match it.
  auto intent_only = [](const fs::path& w, const std::string& t) {
    return put_evidence(w, t, "intent", evidence_intent(t, "p1", kT0));
  };
  const std::vector<Row> rows = {
      {"intent alone", [&](auto& w, auto& t) { intent_only(w, t); }, kUnsettledBlocker.data(),
       &RecoveredProxyStopEvidenceScan::incomplete},
      {"format 2", [&](auto& w, auto& t) {
         auto sha = intent_only(w, t);
         put_evidence(w, t, "receipt", build_recovered_proxy_stop_receipt(evidence_intent(t, "p1", kT0), sha, kT0));
       }, nullptr, &RecoveredProxyStopEvidenceScan::strongCompleted},
      {"format 2 with a review", [&](auto& w, auto& t) {
         // Both digests are right here, so the only thing wrong is that a format 2 receipt has a
         // review at all.
         auto i = evidence_intent(t, "p1", kT0);
         auto sha = intent_only(w, t);
         auto rsha = put_evidence(w, t, "receipt", build_recovered_proxy_stop_receipt(i, sha, kT0));
         put_evidence(w, t, "review", testing::legacy_review(i, sha, rsha, kT0));
       }, kEvidenceDamagedBlocker.data(), &RecoveredProxyStopEvidenceScan::scopedInvalid},
      {"format 1", [&](auto& w, auto& t) {
         auto sha = intent_only(w, t);
         put_evidence(w, t, "receipt", testing::legacy_receipt(evidence_intent(t, "p1", kT0), sha, kT0));
       }, kLegacyBlocker.data(), &RecoveredProxyStopEvidenceScan::legacyReviewRequired},
      {"format 1 reviewed, no lease since", [&](auto& w, auto& t) {
         auto i = evidence_intent(t, "p1", kT0);
         auto sha = intent_only(w, t);
         auto rsha = put_evidence(w, t, "receipt", testing::legacy_receipt(i, sha, kT0));
         put_evidence(w, t, "review", testing::legacy_review(i, sha, rsha, kT0 + std::chrono::minutes(2)));
       }, nullptr, &RecoveredProxyStopEvidenceScan::legacyReviewCompleted},
      {"format 1, damaged review", [&](auto& w, auto& t) {
         // The intent and receipt are good, so the set is still known to belong to p1. The
         // unreadable review counts as damage and does not fall back to the state of a review
         // still being due.
         auto sha = intent_only(w, t);
         put_evidence(w, t, "receipt", testing::legacy_receipt(evidence_intent(t, "p1", kT0), sha, kT0));
         testing::write_file(dir() / (t + ".review.json"), "{");
       }, kEvidenceDamagedBlocker.data(), &RecoveredProxyStopEvidenceScan::scopedInvalid},
      {"receipt naming another digest", [&](auto& w, auto& t) {
         intent_only(w, t);
         put_evidence(w, t, "receipt", build_recovered_proxy_stop_receipt(evidence_intent(t, "p1", kT0), std::string(64, 'C'), kT0));
       }, kEvidenceDamagedBlocker.data(), &RecoveredProxyStopEvidenceScan::scopedInvalid},
      {"receipt without an intent", [&](auto& w, auto& t) {
         // The receipt claims p9, but without an intent nothing backs that claim. The damage
         // therefore belongs to no profile and blocks p1 too.
         put_evidence(w, t, "receipt", build_recovered_proxy_stop_receipt(evidence_intent(t, "p9", kT0), std::string(64, 'C'), kT0));
       }, kEvidenceDamagedBlocker.data(), &RecoveredProxyStopEvidenceScan::unscopedInvalid},
      {"a stray file", [&](auto& w, auto&) {
         ensure_recovered_proxy_stop_evidence_dir(w);
         testing::write_file(dir() / "notes.txt", "x");
       }, kEvidenceDamagedBlocker.data(), &RecoveredProxyStopEvidenceScan::unscopedInvalid},
      {"an upper-case task id", [&](auto& w, auto& t) {
         // The file name and the record agree on the upper-case id, so the record itself is in
         // order; the scan still refuses the name and ties the damage to no profile.
         std::string upper = t;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         put_evidence(w, upper, "intent", evidence_intent(upper, "p1", kT0));
       }, kEvidenceDamagedBlocker.data(), &RecoveredProxyStopEvidenceScan::unscopedInvalid},
  };
  for (const auto& row : rows) {
    // Each row needs an empty start, or the sets of earlier rows would push the counts above 1.
    fs::remove_all(dir());
    row.lay(ws(), kTaskA);
    auto scan = scan_recovered_proxy_stop_evidence(ws(), now);
    ASSERT_TRUE(scan) << row.what << ": " << scan.error();
    EXPECT_EQ((*scan).*(row.counter), 1u) << row.what;
    EXPECT_EQ(scan->evidenceSetCount, 1u) << row.what;
    auto blocker = recovered_proxy_stop_launch_blocker(*scan, "p1");
    if (row.blocker) EXPECT_EQ(blocker.value_or("none"), row.blocker) << row.what;
    else EXPECT_FALSE(blocker) << row.what << ": " << *blocker;
    // Damage tied to p1 leaves other profiles alone; damage tied to no profile blocks them all.
    EXPECT_EQ(recovered_proxy_stop_launch_blocker(*scan, "p2").has_value(), scan->unscopedDamage) << row.what;
  }
}

// The scan keeps its verdicts on bytes it has seen; a file changed in place (same size, same modification time)
// must be judged again, and going back to the old bytes gives the old verdict.
TEST_F(StopEvidence, ARescanJudgesAChangedFileAfresh) {
  // Starts from a complete format 2 set, so any other verdict further down comes from the
  // rewritten bytes.
  auto i = evidence_intent(kTaskA, "p1", kT0);
  auto sha = put_evidence(ws(), kTaskA, "intent", i);
  put_evidence(ws(), kTaskA, "receipt", build_recovered_proxy_stop_receipt(i, sha, kT0));
  const fs::path intent = dir() / (kTaskA + ".intent.json"), receipt = dir() / (kTaskA + ".receipt.json");
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Rewrites the file in place and puts its modification time back.
  auto rewrite = [](const fs::path& p, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // Changes the first character of a key's string value and keeps the length. The search for a
  // quote starts just past the key's closing quote, so it finds the one that opens the value: a
  // value starting with 7 then starts with A, and one starting with A starts with B.
  auto flip_after = [](std::string bytes, const std::string& key) {
    auto at = bytes.find("\"" + key + "\"");
    EXPECT_NE(at, std::string::npos) << key;
    char& c = bytes[bytes.find('"', at + key.size() + 2) + 1];
    c = c == 'A' ? 'B' : 'A';
    return bytes;
  };
  const std::string good_intent = read(intent), good_receipt = read(receipt);
  const UtcTime now = kT0 + std::chrono::hours(1);
  struct Row {
    const char* what;
    std::string intent, receipt;
    std::uint64_t RecoveredProxyStopEvidenceScan::*counter;
  };
  // A changed token invalidates the intent, and with it the only proof of the profile, so the
  // damage is unscoped. A changed digest in the receipt leaves the intent valid, so the damage
  // stays with p1. The good bytes return after each change to show that a bad verdict does not
  // stick to the path.
  for (const Row& row : std::vector<Row>{
           {"as written", good_intent, good_receipt, &RecoveredProxyStopEvidenceScan::strongCompleted},
           {"intent token changed", flip_after(good_intent, "previewToken"), good_receipt,
            &RecoveredProxyStopEvidenceScan::unscopedInvalid},
           {"intent back", good_intent, good_receipt, &RecoveredProxyStopEvidenceScan::strongCompleted},
           {"receipt digest changed", good_intent, flip_after(good_receipt, "intentSha256"),
            &RecoveredProxyStopEvidenceScan::scopedInvalid},
           {"receipt back", good_intent, good_receipt, &RecoveredProxyStopEvidenceScan::strongCompleted}}) {
    rewrite(intent, row.intent);
    rewrite(receipt, row.receipt);
    auto scan = scan_recovered_proxy_stop_evidence(ws(), now);
    ASSERT_TRUE(scan) << row.what << ": " << scan.error();
    EXPECT_EQ((*scan).*(row.counter), 1u) << row.what;
    EXPECT_EQ(scan->evidenceSetCount, 1u) << row.what;
  }
}

// Age and clock anomalies sort completed sets without undoing them: the completed counter is 1 in
// all three rows.
TEST_F(StopEvidence, CompletedSetsAreAgedAgainstTheClock) {
  struct Row {
    UtcTime completed;
    std::uint64_t RecoveredProxyStopEvidenceScan::*counter;
  };
  // Forty days leave room for a receipt 31 days old: it falls nine days after the intent. With a
  // smaller gap the builder would raise the completion time to the intent's creation time, and the
  // row would test another age.
  const UtcTime now = kT0 + std::chrono::days(40);
  // The two future rows lie on either side of the tolerance: 6 minutes ahead is an anomaly, while
  // 4 minutes ahead still counts as fresh.
  for (const Row& row : std::vector<Row>{{now - std::chrono::days(31), &RecoveredProxyStopEvidenceScan::reviewDueCompleted},
                                         {now + std::chrono::minutes(6), &RecoveredProxyStopEvidenceScan::futureClockAnomalies},
                                         {now + std::chrono::minutes(4), &RecoveredProxyStopEvidenceScan::freshCompleted}}) {
    fs::remove_all(dir());
    auto i = evidence_intent(kTaskA, "p1", kT0);
    auto sha = put_evidence(ws(), kTaskA, "intent", i);
    put_evidence(ws(), kTaskA, "receipt", build_recovered_proxy_stop_receipt(i, sha, row.completed));
    auto scan = scan_recovered_proxy_stop_evidence(ws(), now);
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ((*scan).*(row.counter), 1u) << format_rfc3339(row.completed);
    EXPECT_EQ(scan->completed, 1u);
  }
}

// Plays a stop that ended halfway: the intent outlives its writer and blocks the profile in a
// process that never held the lock.
TEST_F(StopEvidence, EvidenceWrittenByOneProcessBlocksTheNextOne) {
  const fs::path w = ws();
  // The stopping process writes its intent under the writer lock and ends before any receipt.
  ASSERT_EQ(in_child([&] {
              auto lock = acquire_recovered_proxy_stop_evidence_writer(w);
              if (!lock) return 1;
              auto i = evidence_intent(kTaskA, "p1", kT0);
              auto dir = ensure_recovered_proxy_stop_evidence_dir(w);
              if (!dir) return 2;
              return write_recovered_proxy_stop_evidence(*recovered_proxy_stop_evidence_path(w, kTaskA, "intent"), i) ? 0 : 3;
            }),
            0);
  auto scan = scan_recovered_proxy_stop_evidence_now(w);
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(recovered_proxy_stop_launch_blocker(*scan, "p1").value_or(""), kUnsettledBlocker);
  EXPECT_FALSE(recovered_proxy_stop_launch_blocker(*scan, "p2"));
  // The history check sees the recorded (long gone) tree and no lease of the profile.
  auto intent = read_recovered_proxy_stop_intent(*recovered_proxy_stop_evidence_path(w, kTaskA, "intent"));
  ASSERT_TRUE(intent);
  // The fallback is the opposite of the expected value, here and below, so an error from the check
  // fails the test and is not taken for an answer.
  EXPECT_EQ(recovered_proxy_stop_history_absent(w, intent->record).value_or(false), true);
  // The live process itself in the tree: the history is not gone.
  auto self = browser::read_process_identity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self) << self.error();
  auto alive = intent->record;
  // Appending breaks the order and the token of the intent, yet the check answers false and not an
  // error: it looks at the listed processes and does not validate the intent again, which is left
  // to its caller.
  alive.treeIdentities.push_back(*self);
  EXPECT_EQ(recovered_proxy_stop_history_absent(w, alive).value_or(true), false);
}

}  // namespace
}  // namespace dovevid::profiles::recovered_proxy
