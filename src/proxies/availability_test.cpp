// Availability rules with the test clock, and the typed confirmation of a changed exit address.
#include <gtest/gtest.h>

#include "proxies/availability.hpp"
#include "proxies/proxy_check.hpp"
#include "proxies/test_fixture.hpp"

namespace dovevid::proxies {
namespace {

using testing::online_record;

class Availability : public testing::ProxyTest {};

// Adds one profile unless told otherwise, the case of a single new binding.
std::string readiness(const ProxyRecord& r, std::uint64_t add = 1) {
  auto v = check_proxy_launch_readiness(r, add);
  return v ? "ok" : v.error();
}

TEST_F(Availability, LaunchReadinessInItsOrder) {
  ProxyRecord r = online_record("p1", "127.0.0.1");
  r.assignment_limit = 3;
  r.assigned_profiles = 2;
  EXPECT_EQ(readiness(r), "ok");
  EXPECT_EQ(readiness(r, 2), "所选代理容量不足：已绑定 2 / 上限 3");
  // Adding the maximum to 2 must be refused as over capacity; a wrapped sum of 1 would have passed
  // the limit of 3.
  EXPECT_EQ(readiness(r, UINT64_MAX), "所选代理容量不足：已绑定 2 / 上限 3");
  auto changed = r;
  changed.exit_ip = "203.0.113.8";
  EXPECT_EQ(readiness(changed), "代理出口 IP 已变化，须在代理中心确认后才能启动");
  auto only_exit = r;
  // An exit that was seen but never confirmed is not a change, so this rule set lets it through.
  only_exit.confirmed_exit_ip.reset();
  EXPECT_EQ(readiness(only_exit), "ok");
  auto today = r;
  // The test clock stands on 2025-03-01, and a proxy is still usable on its expiry day.
  today.expires_on = "2025-03-01";
  EXPECT_EQ(readiness(today), "ok");
  auto slashes = r;
  // Slashes do not parse as a date, so the record does not expire although the day it names has
  // passed.
  slashes.expires_on = "2025/02/01";
  EXPECT_EQ(readiness(slashes), "ok");
  // Built from `changed`, and `off` from this one, so faults pile up and each message proves its
  // rank over those below it.
  auto yesterday = changed;
  yesterday.expires_on = "2025-02-28";
  EXPECT_EQ(readiness(yesterday), "所选代理已到期");
  auto off = yesterday;
  off.enabled = false;
  EXPECT_EQ(readiness(off), "所选代理已停用");
  {
    // The claim marks "p1" as being checked until the block ends. It outranks the changed exit,
    // and the last expectation after the block shows that the mark is gone.
    auto claim = claim_proxy_check_targets({"p1"});
    ASSERT_TRUE(claim);
    EXPECT_EQ(readiness(changed), "绑定代理正在检测，请等待检测完成后再启动");
    ProxyMap map{{"p1", r}};
    EXPECT_EQ(proxy_binding_refusal(map, "p1", 1)->second, "绑定代理正在检测，请等待检测完成后再启动");
    // An id that is not in the map yields no refusal, just like a proxy that passes.
    EXPECT_FALSE(proxy_binding_refusal(map, "p9", 1));
  }
  EXPECT_EQ(readiness(r), "ok");
}

TEST_F(Availability, AssignableOnlyWhileFresh) {
  // The clock reads 08:00 UTC on 2025-03-01, so this check is 30 minutes old and the next one 25
  // hours.
  EXPECT_TRUE(proxy_record_is_assignable(online_record("p1", "h", "2025-03-01T07:30:00+00:00")));
  EXPECT_FALSE(proxy_record_is_assignable(online_record("p1", "h", "2025-02-28T07:00:00+00:00")));
  auto route = online_record("p1", "h");
  route.has_authentication = true;  // its route is now the gateway's
  EXPECT_FALSE(proxy_record_is_assignable(route));
  auto changed = online_record("p1", "h");
  changed.exit_ip = "203.0.113.9";
  EXPECT_FALSE(proxy_record_is_assignable(changed));
}

// Runs one profile per rule through a single call. Each proxy in the map is spoiled in one way, so
// a binding to it can trigger only the rule meant for it.
TEST_F(Availability, ProfileBlockersFirstRuleWins) {
  ProxyMap map;
  map["fresh"] = online_record("fresh", "h");
  map["stale"] = online_record("stale", "h", "2025-02-28T07:00:00+00:00");
  map["off"] = online_record("off", "h");
  map["off"].enabled = false;
  map["old"] = online_record("old", "h");
  map["old"].expires_on = "2025-02-28";
  map["moved"] = online_record("moved", "h");
  map["moved"].exit_ip = "203.0.113.9";
  map["unconfirmed"] = online_record("unconfirmed", "h");
  // The check is fresh and an exit was seen, so only the last rule, on the confirmed exit, can
  // stop this one.
  map["unconfirmed"].confirmed_exit_ip.reset();
  auto base = profiles::test::sample_profile("env", "环境");
  // Edge is reported as not installed for the whole table, so with any other engine as the base
  // only the Edge row is blocked by that.
  base.browserEngine = profiles::BrowserEngine::Chromium;
  base.proxyMode = "none";
  // A null `want` means ready. The paused row also has an invalid start page, to show that the
  // earlier rule wins, and the last row shows that a bound proxy satisfies the direct-connection
  // guard.
  struct Row {
    std::function<void(profiles::BrowserProfile&)> edit;
    const char* want;
  } rows[] = {
      {[](auto&) {}, nullptr},
      {[](auto& p) { p.launchPaused = true; p.startUrl = "javascript:x"; }, "环境已暂停，请先恢复后再启动"},
      {[](auto& p) { p.requireProxy = true; }, "已启用禁止直连保护，请先配置代理后再启动"},
      {[](auto& p) { p.browserEngine = profiles::BrowserEngine::Edge; }, "未找到 Microsoft Edge"},
      {[](auto& p) { p.startUrl = "javascript:x"; }, "启动页配置无效"},
      {[](auto& p) { p.proxyMode = "http"; p.proxyHost = "  "; p.proxyPort = 8080; }, "手动代理配置不完整"},
      {[](auto& p) { p.proxyMode = "http"; p.proxyHost = "h"; p.proxyPort = 0; }, "手动代理配置不完整"},
      {[](auto& p) { p.proxyMode = "http"; p.proxyHost = "h"; p.proxyPort = 8080; }, nullptr},
      {[](auto& p) { p.proxyId = "gone"; }, "绑定的代理已不存在"},
      {[](auto& p) { p.proxyId = "off"; }, "绑定的代理已停用"},
      {[](auto& p) { p.proxyId = "old"; }, "绑定的代理已到期"},
      {[](auto& p) { p.proxyId = "moved"; }, "代理出口 IP 已变化，须在代理中心确认后才能启动"},
      {[](auto& p) { p.proxyId = "stale"; }, "代理需重新检测（24 小时有效）"},
      {[](auto& p) { p.proxyId = "unconfirmed"; }, "绑定代理缺少已确认出口，请重新检测"},
      {[](auto& p) { p.proxyId = "fresh"; p.requireProxy = true; }, nullptr},
  };
  std::vector<profiles::BrowserProfile> list;
  for (const auto& row : rows) {
    auto p = base;
    row.edit(p);
    list.push_back(p);
  }
  auto result = annotate_profile_launch_readiness(list, false, map);
  ASSERT_EQ(result.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(result[i].ready, rows[i].want == nullptr) << i;
    EXPECT_EQ(result[i].reason.value_or(""), rows[i].want ? rows[i].want : "") << i;
  }
  // Taken only after the table has run, since the "fresh" row expects no check in progress. The
  // claim lasts to the end of the test.
  auto claim = claim_proxy_check_targets({"fresh"});
  auto busy = base;
  busy.proxyId = "fresh";
  EXPECT_EQ(annotate_profile_launch_readiness({busy}, false, map)[0].reason, "绑定代理正在检测，请等待检测完成后再启动");
}

TEST_F(Availability, BoundRecordReadsStaleAndMissing) {
  // A check 25 hours old makes the loaded record read "stale".
  store({online_record("p1", "10.0.0.1", "2025-02-28T07:00:00+00:00")});
  EXPECT_EQ(load_bound_proxy_record(workspace_, "p1")->status, "stale");
  EXPECT_EQ(load_bound_proxy_record(workspace_, "p2").error(), "绑定的代理已不存在，请重新选择");
}

// Starts from two proxies: "p1" has a new exit waiting for confirmation, while "p2" has none and
// serves as the case with nothing to confirm.
class ExitConfirmation : public testing::ProxyTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because `store` relies on the workspace it prepares.
    testing::ProxyTest::SetUp();
    ProxyRecord moved = online_record("p1", "10.0.0.1");
    moved.exit_ip = "203.0.113.9";
    store({moved, online_record("p2", "10.0.0.2")});
  }
  // The defaults form a valid request, so a test spoils one argument and gets the refusal for that
  // one. Without a stamp, the current one is read from the store.
  std::string confirm(std::string_view id, std::string expected_updated_at = "", std::uint64_t total = 2,
                      std::string_view confirmation = kExitChangeConfirmation) {
    if (expected_updated_at.empty()) expected_updated_at = stored(id).updated_at;
    auto r = confirm_proxy_exit_ip_change(app_, id, expected_updated_at, total, confirmation);
    return r ? "ok" : r.error();
  }
  ProxyRecord stored(std::string_view id) {
    auto records = read_proxy_store(workspace_).value();
    for (auto& r : records)
      if (r.id == id) return r;
    // An unknown id gives an empty record, so tests with such ids pass a stamp of their own.
    return {};
  }
  command::AppContext app_;
};

TEST_F(ExitConfirmation, RefusalsThenTheConfirmation) {
  // Differs from the required text only in letter case, so the comparison must be exact.
  EXPECT_EQ(confirm("p1", "", 2, "bbfafwj_gcbzj_wlay_uw_yrhcmh"), "代理出口变化确认内容无效");
  EXPECT_EQ(confirm("p1", "", 3), "代理列表数量已变化，请刷新后重试");
  EXPECT_EQ(confirm(std::string(65, 'a'), "2025-03-01T07:30:00+00:00"), "代理 ID 无效");
  EXPECT_EQ(confirm("p.1", "2025-03-01T07:30:00+00:00"), "代理 ID 无效");
  EXPECT_EQ(confirm("p1", "yesterday"), "代理版本戳无效");
  EXPECT_EQ(confirm("p9", "2025-03-01T07:30:00+00:00"), "代理不存在");
  // The stamp is well formed but is not the stored one, so this fails at the version test, not at
  // the format test.
  EXPECT_EQ(confirm("p1", "2025-03-01T07:29:00+00:00"), "代理在确认期间已发生变化，请刷新后重试");
  EXPECT_EQ(confirm("p2"), "当前没有待确认的代理出口 IP 变化");
  {
    // The claim is released at the end of the block; otherwise the successful confirmation below
    // would be refused as well.
    auto claim = claim_proxy_check_targets({"p1"});
    EXPECT_EQ(confirm("p1"), "绑定代理正在检测，请等待检测完成后再启动");
  }
  std::string before = stored("p1").updated_at;
  EXPECT_EQ(confirm("p1"), "ok");
  ProxyRecord after = stored("p1");
  EXPECT_EQ(after.confirmed_exit_ip, "203.0.113.9");
  EXPECT_NE(after.updated_at, before);
  // Replays the stamp that has just worked. The confirmation replaced it, so the same request
  // cannot be applied twice.
  EXPECT_EQ(confirm("p1", before), "代理在确认期间已发生变化，请刷新后重试");
  auto events = audit_events("confirm-proxy-exit-ip-change");
  // Refusals before the application (confirmation, count, ...) are not audited; the later ones are.
  int confirmed = 0, failed = 0;
  for (const auto& e : events) {
    if (e.message == "代理新出口 IP 已人工确认" && e.success && !e.target_id && e.actor == "desktop") ++confirmed;
    if (e.message == "代理新出口 IP 确认失败" && !e.success) ++failed;
  }
  EXPECT_EQ(confirmed, 1);
  // Counts the three bad ids or stamps, the unknown id, the outdated stamp, "p2" with nothing to
  // confirm, the running check and the replay. The wrong text and the wrong count leave no event.
  EXPECT_EQ(failed, 8);
}

TEST_F(ExitConfirmation, FreshnessWindow) {
  struct Row {
    const char* checked_at;
    const char* want;
  } rows[] = {
      {"2025-02-28T08:01:00+00:00", "ok"},  // 23 h 59 min ago
      {"2025-02-28T07:59:59+00:00", "代理检测结果已失效，请重新检测后再确认"},
  };
  for (const auto& row : rows) {
    // Each row stores the records anew, because a confirmation that succeeds leaves no pending
    // change for the next row.
    ProxyRecord moved = online_record("p1", "10.0.0.1", row.checked_at);
    moved.exit_ip = "203.0.113.9";
    moved.updated_at = "2025-03-01T07:00:00+00:00";
    store({moved, online_record("p2", "10.0.0.2")});
    EXPECT_EQ(confirm("p1"), row.want) << row.checked_at;
  }
}

}  // namespace
}  // namespace dovevid::proxies
