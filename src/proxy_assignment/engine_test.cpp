/*
 * Checks the planner, the strategy reader, the exit review and the conflict scan against profiles
 * and proxies built in memory. The small builders fix the fields that matter to assignment, and
 * the fixture's plan step reads credential readiness before it calls the planner, as the planner
 * needs that set. Most tests walk a table of inputs with the exact message or counts expected, so
 * a changed wording or order shows up as a failure. The set of checks in flight is the one piece
 * of shared state a test here alters, and that test empties it again.
 */
#include "proxy_assignment/engine.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "proxies/proxy_check.hpp"
#include "proxies/test_fixture.hpp"

namespace dovevid::proxy_assignment {
namespace {

using profiles::BrowserProfile;
using proxies::ProxyRecord;
using Mode = ProxyAssignmentMode;
using Policy = ProxyAssignmentPolicy;

// Both ids are canonical version-4 text: lower case, no braces, a 4 opening the third group and an
// 8 or 9 opening the fourth. Two different valid ids are needed to show that the token ignores the
// request.
constexpr std::string_view kRequest = "0b9a3c5e-8f61-4d2a-9c77-1e2f3a4b5c6d";
constexpr std::string_view kOtherRequest = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

// A proxy id forces the mode to "http" and the mode argument is then ignored. Without an id,
// passing "http" makes a profile with a manually configured proxy, which the fill mode must
// refuse. The name is the id behind a fixed prefix, so expected blocker texts can be written out
// by hand.
BrowserProfile prof(std::string id, std::optional<std::string> proxy_id = std::nullopt, bool running = false,
                    std::string mode = "none") {
  auto p = profiles::test::sample_profile(id, "名-" + id);
  p.proxyId = std::move(proxy_id);
  p.running = running;
  p.proxyMode = p.proxyId ? "http" : std::move(mode);
  return p;
}

// Sets the last exit and the confirmed exit to the same value, so nullopt gives an online proxy
// without any exit. The defaults leave one free slot (limit 1, assigned 0). The assigned count is
// not derived from the profiles of a case, so a proxy that a profile already uses up must be given
// 1, 1 explicitly.
ProxyRecord proxy(std::string id, std::uint64_t latency, std::optional<std::string> exit, std::uint64_t limit = 1,
                  std::uint64_t assigned = 0) {
  auto r = proxies::testing::online_record(id, id + ".proxy.invalid");
  r.name = "代理-" + id;
  r.latency_ms = latency;
  r.exit_ip = exit;
  r.confirmed_exit_ip = exit;
  r.assignment_limit = limit;
  r.assigned_profiles = assigned;
  return r;
}

class ProxyAssignmentEngineTest : public proxies::testing::ProxyTest {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns a Result.
  Result<ProxyAssignmentPreview> plan(const std::vector<BrowserProfile>& profiles, const std::vector<ProxyRecord>& pool,
                                      const std::vector<std::string>& ids, Mode mode, Policy policy,
                                      std::string_view request = kRequest) {
    auto ready = proxy_assignment_candidates(pool);
    EXPECT_TRUE(ready) << ready.error();
    return plan_proxy_assignments(profiles, pool, *ready, ids, request, {mode, policy});
  }
};

// The order of the checks matters as much as the messages. The last case names a profile that does
// not exist but still expects the strategy message, so the strategy is judged before targets are
// looked up. The first three ids fail for upper case, for braces and for a version digit of 1.
// Env-A and env-a count as duplicates, so targets are compared without regard to case.
TEST_F(ProxyAssignmentEngineTest, RefusesBadRequestsBeforeLookingAtTargets) {
  std::vector<std::string> fifty_one;
  // One more than kAssignmentTargetLimit, the smallest count that must be refused.
  for (int i = 0; i < 51; ++i) fifty_one.push_back("p" + std::to_string(i));
  struct Case {
    std::string request;
    std::vector<std::string> ids;
    Mode mode;
    Policy policy;
    std::string message;
  } cases[] = {
      {"0B9A3C5E-8F61-4D2A-9C77-1E2F3A4B5C6D", {"a"}, Mode::FillUnassigned, Policy::CapacityBalanced, "代理分配请求身份无效"},
      {"{0b9a3c5e-8f61-4d2a-9c77-1e2f3a4b5c6d}", {"a"}, Mode::FillUnassigned, Policy::CapacityBalanced, "代理分配请求身份无效"},
      {"0b9a3c5e-8f61-1d2a-9c77-1e2f3a4b5c6d", {"a"}, Mode::FillUnassigned, Policy::CapacityBalanced, "代理分配请求身份无效"},
      {std::string(kRequest), {}, Mode::FillUnassigned, Policy::CapacityBalanced, "代理分配目标数量无效"},
      {std::string(kRequest), fifty_one, Mode::FillUnassigned, Policy::CapacityBalanced, "代理分配目标数量无效"},
      {std::string(kRequest), {"a", "bad id"}, Mode::FillUnassigned, Policy::CapacityBalanced, "批量请求包含无效环境 ID"},
      {std::string(kRequest), {"Env-A", "env-a"}, Mode::FillUnassigned, Policy::CapacityBalanced, "代理分配目标包含重复项"},
      {std::string(kRequest), {"a", "a"}, Mode::FillUnassigned, Policy::CapacityBalanced, "代理分配目标包含重复项"},
      {std::string(kRequest), {"missing"}, Mode::ResolveExitConflicts, Policy::CapacityBalanced,
       "出口冲突修复只允许使用严格独立出口策略"},
  };
  for (const auto& c : cases) {
    auto result = plan({prof("a")}, {}, c.ids, c.mode, c.policy, c.request);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), c.message);
  }
}

// One planner run with everything expected from it. The expected texts are compared in order:
// refusals of single targets come in request order, as with zz, b and c in the first case.
struct PlanCase {
  std::string name;
  std::vector<BrowserProfile> profiles;
  std::vector<ProxyRecord> pool;
  std::vector<std::string> ids;
  Mode mode;
  Policy policy;
  // profile id -> (proxy id, replaces), in pair order
  std::vector<std::tuple<std::string, std::string, bool>> pairs;
  std::vector<std::string> blockers;
  // Available proxies and slots are counted before the plan uses any: limits of 5 and 3 with
  // nothing assigned give 8 slots even though two profiles then take two of them.
  std::uint64_t available, slots, unassigned, unchanged;
};

TEST_F(ProxyAssignmentEngineTest, PlansByModeAndPolicy) {
  auto stale = proxy("stale", 5, "198.51.100.9");
  stale.last_checked_at = "2025-02-28T07:00:00+00:00";  // 25 hours before the clock
  // The exit is a host name and not an IP address, so a profile bound to this proxy has no
  // confirmed exit and the repair mode must move it.
  auto hostname_exit = proxy("named", 5, "exit.example.invalid");
  // In the unique case A and B share one exit and A wins with 10 ms against 20. D has no exit, and
  // E sits on the exit that profile "out" occupies through "used". That leaves A and C for three
  // profiles, hence one short. In the replace case "gone" precedes "old" in the pairs although
  // both the profile list and the request have "old" first, so pairs follow neither order. A
  // healthy binding is a blocker there, whereas in repair it counts as unchanged.
  const PlanCase cases[] = {
      {"fill: missing, running, manual proxy and one free profile",
       {prof("a"), prof("b", std::nullopt, true), prof("c", std::nullopt, false, "http")},
       {proxy("p1", 25, "198.51.100.1", 2)},
       {"zz", "b", "c", "a"},
       Mode::FillUnassigned, Policy::CapacityBalanced,
       {{"a", "p1", false}},
       {"环境 zz 不存在", "“名-b”正在运行", "“名-c”已配置代理"},
       1, 2, 0, 0},
      {"fill, capacity: three rows over two single slots",
       {prof("a"), prof("b"), prof("c")},
       {proxy("slow", 40, "198.51.100.2"), proxy("fast", 10, "198.51.100.3")},
       {"c", "b", "a"},
       Mode::FillUnassigned, Policy::CapacityBalanced,
       {{"a", "fast", false}, {"b", "slow", false}},
       {"可用在线代理容量不足，还缺 1 个"},
       2, 2, 1, 0},
      {"fill, capacity: the fastest proxy is filled first",
       {prof("a"), prof("b")},
       {proxy("slow", 40, "198.51.100.2", 5), proxy("fast", 10, "198.51.100.3", 3)},
       {"a", "b"},
       Mode::FillUnassigned, Policy::CapacityBalanced,
       {{"a", "fast", false}, {"b", "fast", false}},
       {},
       2, 8, 0, 0},
      {"fill, unique: one proxy per exit, none on an occupied exit or without one",
       {prof("r1"), prof("r2"), prof("r3"), prof("out", "used")},
       {proxy("A", 10, "203.0.113.1"), proxy("B", 20, "203.0.113.1"), proxy("C", 30, "203.0.113.3"),
        proxy("D", 5, std::nullopt), proxy("E", 1, "203.0.113.9"), proxy("used", 900, "203.0.113.9", 1, 1)},
       {"r1", "r2", "r3"},
       Mode::FillUnassigned, Policy::UniqueConfirmedExit,
       {{"r1", "A", false}, {"r2", "C", false}},
       {"已确认且未被其他代理池环境占用的独立出口不足，还缺 1 个"},
       2, 2, 1, 0},
      {"replace: a healthy binding stays, stale and deleted ones move",
       {prof("ok", "good"), prof("old", "stale"), prof("gone", "deleted"), prof("free")},
       {proxy("good", 50, "198.51.100.4", 1, 1), stale, proxy("spare", 30, "198.51.100.5", 3)},
       {"ok", "old", "gone", "free"},
       Mode::ReplaceUnavailable, Policy::CapacityBalanced,
       {{"gone", "spare", true}, {"old", "spare", true}},
       {"“名-ok”当前代理仍可用", "“名-free”不是代理池绑定环境"},
       1, 3, 0, 0},
      {"repair: the smaller id keeps the shared exit, the other moves to a free one",
       {prof("t2", "x2"), prof("t1", "x1")},
       {proxy("x1", 50, "203.0.113.20", 1, 1), proxy("x2", 60, "203.0.113.20", 1, 1), proxy("new", 70, "203.0.113.21")},
       {"t2", "t1"},
       Mode::ResolveExitConflicts, Policy::UniqueConfirmedExit,
       {{"t2", "new", true}},
       {},
       1, 1, 0, 1},
      {"repair: without a free exit the conflict stays a blocker",
       {prof("t1", "x1"), prof("t2", "x2")},
       {proxy("x1", 50, "203.0.113.20", 1, 1), proxy("x2", 60, "203.0.113.20", 1, 1)},
       {"t1", "t2"},
       Mode::ResolveExitConflicts, Policy::UniqueConfirmedExit,
       {},
       {"已确认且未被其他代理池环境占用的独立出口不足，仍有 1 个出口冲突待修复"},
       0, 0, 1, 1},
      {"repair: an exit that is no address, and one an outside profile uses, both move",
       {prof("t1", "named"), prof("t2", "x2"), prof("outside", "x3")},
       {hostname_exit, proxy("x2", 60, "203.0.113.30", 1, 1), proxy("x3", 60, "203.0.113.30", 1, 1),
        proxy("n1", 70, "203.0.113.31"), proxy("n2", 80, "203.0.113.32")},
       {"t1", "t2"},
       Mode::ResolveExitConflicts, Policy::UniqueConfirmedExit,
       {{"t1", "n1", true}, {"t2", "n2", true}},
       {},
       2, 2, 0, 0},
      {"repair: independent exits need nothing",
       {prof("t1", "x1"), prof("t2", "x2")},
       {proxy("x1", 50, "203.0.113.40", 1, 1), proxy("x2", 60, "2001:db8::40", 1, 1)},
       {"t1", "t2"},
       Mode::ResolveExitConflicts, Policy::UniqueConfirmedExit,
       {},
       {},
       0, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plan(c.profiles, c.pool, c.ids, c.mode, c.policy);
    ASSERT_TRUE(p) << p.error();
    std::vector<std::tuple<std::string, std::string, bool>> pairs;
    // Only the ids and the replace flag are compared here; names, latency and country are pinned
    // by the JSON text in the token test.
    for (const auto& pair : p->pairs) pairs.emplace_back(pair.profileId, pair.proxyId, pair.replacesExisting);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(p->blockers, c.blockers);
    // Blocked counts messages, so a shortage adds one entry next to the refused targets. In the
    // first case zz, b and c give 3.
    EXPECT_EQ(p->blocked, c.blockers.size());
    EXPECT_EQ(p->availableProxies, c.available);
    EXPECT_EQ(p->availableProxySlots, c.slots);
    EXPECT_EQ(p->unassignedProfiles, c.unassigned);
    EXPECT_EQ(p->unchangedProfiles, c.unchanged);
    EXPECT_EQ(p->assignable, c.pairs.size());
    // Requested includes the refused targets: 4 in the first case, of which 1 is assignable.
    EXPECT_EQ(p->requested, c.ids.size());
  }
}

// A check in progress must block new assignments to a proxy without making an existing binding
// look broken; otherwise each check would invite the user to move healthy profiles.
TEST_F(ProxyAssignmentEngineTest, ARunningCheckKeepsAProxyOutOfThePoolButNotOutOfItsBinding) {
  std::vector<BrowserProfile> profiles{prof("bound", "good"), prof("free")};
  // Limit 3 with 1 assigned leaves two free slots, so the zero available proxies expected below
  // can only come from the running check.
  std::vector<ProxyRecord> pool{proxy("good", 10, "198.51.100.4", 3, 1)};
  // The guard ends with the lambda, so the lock is not held while the planner runs. The lambda
  // returns nothing, which ASSERT_TRUE requires.
  auto set_running = [](bool running) {
    auto held = proxies::proxy_check_in_flight_for_tests().lock("测试");
    ASSERT_TRUE(held);
    if (running) (**held).insert("good");
    else (**held).clear();
  };
  set_running(true);
  auto replace = plan(profiles, pool, {"bound"}, Mode::ReplaceUnavailable, Policy::CapacityBalanced);
  auto fill = plan(profiles, pool, {"free"}, Mode::FillUnassigned, Policy::CapacityBalanced);
  // Cleared before the first ASSERT, because a failed ASSERT leaves the test at once and "good"
  // would stay marked as being checked for later tests in the same process.
  set_running(false);
  ASSERT_TRUE(replace && fill);
  EXPECT_EQ(replace->blockers, std::vector<std::string>{"“名-bound”当前代理仍可用"});
  EXPECT_EQ(fill->availableProxies, 0u);
  EXPECT_EQ(fill->blockers, std::vector<std::string>{"可用在线代理容量不足，还缺 1 个"});
}

// The token has to stay equal when the same plan is computed for another request, and has to
// change when the strategy or the order of the requested ids changes.
TEST_F(ProxyAssignmentEngineTest, TheTokenBindsThePlanAndStrategyButNotTheRequest) {
  std::vector<BrowserProfile> profiles{prof("a"), prof("b")};
  std::vector<ProxyRecord> pool{proxy("p1", 10, "198.51.100.1", 2), proxy("p2", 20, "198.51.100.2")};
  auto first = plan(profiles, pool, {"a", "b"}, Mode::FillUnassigned, Policy::CapacityBalanced, kRequest);
  auto second = plan(profiles, pool, {"a", "b"}, Mode::FillUnassigned, Policy::CapacityBalanced, kOtherRequest);
  auto unique = plan(profiles, pool, {"a", "b"}, Mode::FillUnassigned, Policy::UniqueConfirmedExit, kRequest);
  // Same profiles, pool and strategy as the first plan; only the order of the ids differs.
  auto reordered = plan(profiles, pool, {"b", "a"}, Mode::FillUnassigned, Policy::CapacityBalanced, kRequest);
  ASSERT_TRUE(first && second && unique && reordered);
  EXPECT_EQ(first->previewToken, second->previewToken);
  EXPECT_NE(first->previewToken, unique->previewToken);
  EXPECT_NE(first->previewToken, reordered->previewToken);
  EXPECT_TRUE(is_upper_hex_text(first->previewToken, 64));
  Json j = to_json(*first);
  std::vector<std::string> keys;
  // Collects the keys in iteration order, so the comparison pins their order in the output as well
  // as their presence. Adding or moving a field in to_json means changing this list.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion", "appVersion", "generatedAt", "requestId", "mode", "policy",
                                            "requestedIds", "previewToken", "requested", "assignable", "blocked",
                                            "availableProxies", "availableProxySlots", "unassignedProfiles",
                                            "replacedProfiles", "unchangedProfiles", "pairs", "blockers",
                                            "profileStateVerified", "proxyStateVerified"}));
  // Compares the whole text of one pair, including key order. The country is not set by the
  // builder above and comes from the sample record of the proxy fixture.
  EXPECT_EQ(j["pairs"][0].dump(), R"({"profileId":"a","profileName":"名-a","proxyId":"p1","proxyName":"代理-p1","latencyMs":10,"country":"日本","replacesExisting":false})");
}

// The accepted forms may be mixed: a plain word and a one-key object with null stand side by side
// in the array case. Words are matched with their case, both fields are required, extra keys are
// refused, and a one-key object with 1 in place of null fails.
TEST_F(ProxyAssignmentEngineTest, StrategyReaderTakesBothFormsAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"mode":"fill-unassigned","policy":"unique-confirmed-exit"})", true},
      {R"(["resolve-exit-conflicts",{"unique-confirmed-exit":null}])", true},
      {R"({"mode":"Fill-Unassigned","policy":"capacity-balanced"})", false},
      {R"({"mode":"fill-unassigned"})", false},
      {R"({"mode":"fill-unassigned","policy":"capacity-balanced","extra":1})", false},
      {R"(["fill-unassigned"])", false},
      {R"({"mode":{"fill-unassigned":1},"policy":"capacity-balanced"})", false},
  };
  for (const auto& c : cases) {
    auto read = record::read_record_from_text(proxy_assignment_strategy_type(), c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : ": " + read.error());
  }
  // Here both array elements are plain words, where the table above used an object for the second.
  // The conversion takes the reader's output and not raw input.
  auto s = strategy_from_normalized(
      *record::read_record_from_text(proxy_assignment_strategy_type(), R"(["resolve-exit-conflicts","unique-confirmed-exit"])"));
  EXPECT_EQ(s.mode, Mode::ResolveExitConflicts);
  EXPECT_EQ(s.policy, Policy::UniqueConfirmedExit);
}

// The review protects targets only. Two other profiles may share an exit, but a target may share
// with nobody, whether or not that other profile is a target.
TEST_F(ProxyAssignmentEngineTest, ReviewOfIndependentExits) {
  // x1 and "same" have one exit in common, x2 has its own and "none" has no exit at all; the cases
  // pick their conflicts from these four.
  std::vector<ProxyRecord> pool{proxy("x1", 1, "203.0.113.1"), proxy("x2", 1, "203.0.113.2"),
                                proxy("same", 1, "203.0.113.1"), proxy("none", 1, std::nullopt)};
  struct Case {
    std::string name;
    std::vector<BrowserProfile> profiles;
    std::vector<std::string> targets;
    // In the outsider case the other profile stands before the target in the list, so the conflict
    // must be found even when the target comes second. In the last case b has no profile, and the
    // review must notice that it covered one target out of two.
    std::string message;  // empty: passes
  } cases[] = {
      {"independent", {prof("a", "x1"), prof("b", "x2"), prof("c")}, {"a", "b"}, ""},
      {"two outsiders may share", {prof("a", "x2"), prof("o1", "x1"), prof("o2", "same")}, {"a"}, ""},
      {"duplicate targets", {prof("a", "x1")}, {"a", "A"}, "独立出口复核目标包含重复项"},
      {"target unbound", {prof("a")}, {"a"}, "独立出口复核发现目标不再绑定代理池"},
      {"target proxy gone", {prof("a", "deleted")}, {"a"}, "独立出口复核发现目标代理已不存在"},
      {"target without exit", {prof("a", "none")}, {"a"}, "独立出口复核发现目标缺少已确认出口"},
      {"shared with an outsider", {prof("o", "same"), prof("a", "x1")}, {"a"}, "独立出口复核发现目标仍与其他环境共用出口"},
      {"target missing", {prof("a", "x1")}, {"a", "b"}, "独立出口复核未覆盖全部目标环境"},
  };
  for (const auto& c : cases) {
    auto verdict = review_independent_exits(c.profiles, pool, c.targets);
    EXPECT_EQ(verdict ? std::string() : verdict.error(), c.message) << c.name;
  }
}

// A conflict group is a set of pool profiles whose proxies have the same confirmed exit. Running
// members count towards the conflict but stay out of the repair batch.
TEST_F(ProxyAssignmentEngineTest, ExitConflictScan) {
  std::vector<ProxyRecord> pool{proxy("A", 1, "203.0.113.20"), proxy("B", 1, "203.0.113.20"),
                                proxy("C", 1, "203.0.113.21"), proxy("H", 1, "exit.example.invalid")};
  struct Case {
    std::string name;
    std::vector<BrowserProfile> profiles;
    // Expected counts for the whole scan; pool_profiles includes profiles bound to a proxy that no
    // longer exists.
    std::uint64_t pool_profiles, confirmed, groups, conflict, running;
    std::vector<std::string> batch;
    std::uint64_t remaining;
  };
  std::vector<BrowserProfile> many;
  std::vector<std::string> first_fifty;
  // Odd numbers go to A and even ones to B, which share an exit, so all 51 form one group over two
  // proxies. The ids are zero-padded to make text order equal number order: m09 sorts before m10.
  // The batch then holds m00 to m49 and leaves m50 as the one remaining.
  for (int i = 0; i < 51; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "m%02d", i);
    many.push_back(prof(id, i % 2 ? "A" : "B"));
    if (i < 50) first_fifty.push_back(id);
  }
  // In the second case y is bound to "b" and still lands on proxy B, so ids match without regard
  // to case, and the batch comes out as y, z although z is listed first. In the host name case
  // three profiles use the pool but only z has a confirmed exit; H has no address and "deleted"
  // has no record, so no group forms.
  const Case cases[] = {
      {"no pool profiles", {prof("a"), prof("b")}, 0, 0, 0, 0, 0, {}, 0},
      {"one conflict", {prof("z", "A"), prof("y", "b"), prof("x", "C")}, 3, 3, 1, 2, 0, {"y", "z"}, 0},
      {"a running member", {prof("z", "A"), prof("y", "B", true)}, 2, 2, 1, 2, 1, {"z"}, 0},
      {"a host name is no exit", {prof("z", "A"), prof("y", "H"), prof("w", "deleted")}, 3, 1, 0, 0, 0, {}, 0},
      {"51 stopped members", many, 51, 51, 1, 51, 0, first_fifty, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = scan_proxy_exit_conflicts(c.profiles, pool, kRequest);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->profilesScanned, c.profiles.size());
    EXPECT_EQ(r->proxyPoolProfiles, c.pool_profiles);
    EXPECT_EQ(r->confirmedExitProfiles, c.confirmed);
    EXPECT_EQ(r->conflictGroups, c.groups);
    EXPECT_EQ(r->conflictProfiles, c.conflict);
    EXPECT_EQ(r->runningConflictProfiles, c.running);
    EXPECT_EQ(r->batchProfileIds, c.batch);
    EXPECT_EQ(r->remainingStoppedConflictProfiles, c.remaining);
    Json j = to_json(*r);
    // These three fields exist only in the JSON and are derived from the report. With 3 pool
    // profiles and 1 confirmed exit, the unconfirmed count is 2.
    EXPECT_EQ(j["repairBatchReady"], !c.batch.empty());
    EXPECT_EQ(j["hasMore"], c.remaining > 0);
    EXPECT_EQ(j["unconfirmedExitProfiles"], c.pool_profiles - c.confirmed);
    const std::string text = j.dump();
    // The proxy ids are searched with their quotation marks, since a bare capital letter could
    // turn up inside other text.
    for (const char* secret : {"203.0.113", "exit.example", "\"A\"", "\"B\"", "\"C\""})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // An invalid request id is refused even when there are no profiles to scan, and with the scan's
  // own message, not the one used for assignment.
  auto refused = scan_proxy_exit_conflicts({}, pool, "0B9A3C5E-8F61-4D2A-9C77-1E2F3A4B5C6D");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "代理出口冲突扫描请求身份无效");
}

}  // namespace
}  // namespace dovevid::proxy_assignment
