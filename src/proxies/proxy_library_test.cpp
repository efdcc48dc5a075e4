#include "proxies/proxy_library.hpp"

#include "proxies/test_fixture.hpp"

namespace dovevid::proxies {
namespace {
using namespace dovevid::proxies::testing;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

ProxyRecord with_window(ProxyRecord r, std::string_view pattern) {
  // One sample per letter, a minute apart, ending at the record's last check: o online, f failed.
  r.recent_checks.clear();
  auto end = *parse_rfc3339(*r.last_checked_at);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    auto at = end - std::chrono::minutes(pattern.size() - 1 - i);
    bool online = pattern[i] == 'o';
    r.recent_checks.push_back({online ? "online" : "failed", online ? std::optional<std::uint64_t>(5) : std::nullopt,
                               format_rfc3339(at)});
  }
  if (pattern.back() == 'f') {
    r.status = "failed";
    r.exit_ip.reset();
    r.latency_ms.reset();
    r.error_message = "连接超时";
  }
  return r;
}

TEST(ProxyStabilityTest, Classes) {
  struct Case {
    std::string window;
    std::string status;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"oo", "online", "sample"},
                                         {"oof", "failed", "unstable"},
                                         {"oooooooooof", "failed", "observe"},
                                         {std::string(10, 'o'), "online", "stable"},
                                         {std::string(10, 'o'), "stale", "observe"},
                                         {std::string(20, 'o'), "stale", "observe"},
                                         {std::string(18, 'o') + "ff", "failed", "unstable"},
                                         {"ooooooooof", "failed", "observe"}}) {
    ProxyRecord r = with_window(online_record("p", "a.example"), c.window);
    r.status = c.status;
    EXPECT_EQ(classify_proxy_stability(r), c.expected) << c.window << " " << c.status;
  }
}

class ProxyLibraryTest : public ProxyTest {};

TEST_F(ProxyLibraryTest, ListOfAFreshWorkspace) {
  auto view = list_proxies(workspace_);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(*dump_json_compact(*view), R"({"formatVersion":1,"generatedAt":"2025-03-01T08:00:00+00:00","total":0,"proxies":[]})");
}

TEST_F(ProxyLibraryTest, GovernanceReportCountsWithTheLocalDate) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  set_clock("2025-03-01T16:30:00Z");  // already 2025-03-02 in the local time zone
  std::vector<ProxyRecord> records;
  auto add = [&](ProxyRecord r, std::optional<std::string> expires, std::string provider, std::string group) {
    r.expires_on = std::move(expires);
    r.provider = std::move(provider);
    r.group = std::move(group);
    records.push_back(std::move(r));
  };
  add(with_window(online_record("p1", "a.example", "2025-03-01T15:00:00Z"), "ooo"), "2025-03-01", "Alpha", "g");
  add(online_record("p2", "b.example", "2025-02-27T15:00:00Z"), "2025-03-08", "alpha", "");  // stale
  add(unchecked_record("p3", "c.example", 1, "C"), "2025-03-09", "Beta", "G");
  add(unchecked_record("p4", "d.example", 1, "D"), "2025-02-28", "代理服务", "h");
  records[3].enabled = false;
  records[3].assignment_limit = 2;
  store(records);
  write_file(workspace_ / "profiles.json", R"([{"proxyId":"p1"},{"proxyId":"p4"},{"proxyId":"p4"}])");
  auto report = build_proxy_governance_report(workspace_);
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*dump_json_compact(proxy_governance_report_to_json(*report)),
            R"({"formatVersion":1,"appVersion":"11.0.28","generatedAt":"2025-03-01T16:30:00+00:00","total":4,)"
            R"("enabled":3,"disabled":1,"online":1,"failed":0,"stale":1,"unchecked":2,"stable":1,"observe":0,)"
            R"("unstable":0,"sampleInsufficient":3,"expired":2,"expiringWithinSevenDays":2,"capacityExhausted":2,)"
            R"("assignedProfiles":3,"distinctProviders":3,"distinctGroups":2,"distinctCountries":1})");
}

TEST_F(ProxyLibraryTest, ConfigRecoveryAcknowledgement) {
  command::AppContext app;
  EXPECT_EQ(acknowledge_proxy_config_recovery(app, "proxy_config_recovery_reviewed").error(), "代理库恢复确认内容无效");
  EXPECT_TRUE(audit_events("acknowledge-proxy-config-recovery").empty());
  auto none = acknowledge_proxy_config_recovery(app, kConfigRecoveryConfirmation);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  ASSERT_EQ(audit_events("acknowledge-proxy-config-recovery").size(), 1u);
  EXPECT_EQ(audit_events("acknowledge-proxy-config-recovery")[0].message, "当前没有代理库恢复告警");

  write_file(marker_path(), R"({"version":2,"detectedAt":"2025-03-01T00:00:00Z","preservedFile":null})");
  EXPECT_EQ(acknowledge_proxy_config_recovery(app, kConfigRecoveryConfirmation).error(), "代理库恢复告警内容无效");
  EXPECT_TRUE(std::filesystem::exists(marker_path()));

  ASSERT_TRUE(write_proxy_config_recovery_marker(workspace_, std::nullopt));
  EXPECT_TRUE(*acknowledge_proxy_config_recovery(app, kConfigRecoveryConfirmation));
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  EXPECT_EQ(audit_events("acknowledge-proxy-config-recovery").back().message, "用户已复核代理库自动恢复，告警已清除");
}

}  // namespace
}  // namespace dovevid::proxies
