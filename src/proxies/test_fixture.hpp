#pragma once
// Shared pieces of the proxy tests: a fresh workspace, a clock the test sets by hand, valid records to start
// from, and the audit events of one action.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "audit/audit_reading.hpp"
#include "base/time.hpp"
#include "cloud_account/account_workspace.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"
#include "proxies/proxy_record.hpp"
#include "proxies/proxy_store.hpp"
#include "support/test_env.hpp"

namespace dovevid::proxies::testing {

// 2025-03-01T08:00:00Z unless a test moves it.
inline std::atomic<std::int64_t> g_clock_ns{1740816000LL * 1000000000LL};
inline UtcTime test_clock() { return UtcTime{std::chrono::nanoseconds{g_clock_ns.load()}}; }
inline void set_clock(std::string_view rfc3339) {
  g_clock_ns = parse_rfc3339(rfc3339)->time_since_epoch().count();
}

// An unchecked record of the import's shape, created and updated an hour before the test clock.
inline ProxyRecord unchecked_record(std::string id, std::string host, std::uint16_t port = 8080,
                                    std::string name = "代理服务 01") {
  ProxyRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.provider = "代理服务";
  r.proxy_mode = "http";
  r.host = std::move(host);
  r.port = port;
  r.status = "unchecked";
  r.created_at = "2025-02-01T00:00:00+00:00";
  r.updated_at = "2025-03-01T07:00:00+00:00";
  return r;
}

// An online record checked `checked_at`, with a window of `samples` ending in that check.
inline ProxyRecord online_record(std::string id, std::string host, std::string checked_at = "2025-03-01T07:30:00+00:00") {
  ProxyRecord r = unchecked_record(std::move(id), std::move(host));
  r.status = "online";
  r.exit_ip = "203.0.113.7";
  r.confirmed_exit_ip = "203.0.113.7";
  r.country = "日本";
  r.latency_ms = 120;
  r.last_checked_at = checked_at;
  r.last_check_transport = std::string(kTransportDirect);
  r.updated_at = checked_at;
  r.recent_checks.push_back(ProxyHealthSample{"online", 120, checked_at});
  return r;
}

class ProxyTest : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override {
    cloud_account::reset_account_selection_for_tests();
    auto resolved = cloud_account::resolve_workspace_dir();
    ASSERT_TRUE(resolved) << resolved.error();
    workspace_ = *resolved;
    set_clock("2025-03-01T08:00:00Z");
    set_proxy_clock_for_tests(&test_clock);
  }
  void TearDown() override {
    set_proxy_clock_for_tests(nullptr);
    cloud_account::reset_account_selection_for_tests();
  }

  std::filesystem::path store_path() const { return workspace_ / "proxies.json"; }
  std::filesystem::path copy_path() const { return workspace_ / "proxies.last-good.json"; }
  std::filesystem::path marker_path() const { return workspace_ / "proxy-config-recovery.json"; }

  void store(const std::vector<ProxyRecord>& records) {
    auto written = write_proxy_store(workspace_, records);
    ASSERT_TRUE(written) << written.error();
  }

  // profiles.json with one profile per given proxy id (none: a profile without proxy).
  void write_profiles(const std::vector<std::optional<std::string>>& proxy_ids) {
    std::vector<profiles::BrowserProfile> list;
    for (std::size_t i = 0; i < proxy_ids.size(); ++i) {
      auto p = profiles::test::sample_profile("env-" + std::to_string(i), "环境 " + std::to_string(i));
      p.proxyId = proxy_ids[i];
      list.push_back(std::move(p));
    }
    auto written = profiles::write_profile_store(workspace_, list);
    ASSERT_TRUE(written) << written.error();
  }

  std::vector<audit::AuditEvent> audit_events(std::string_view action) const {
    std::vector<audit::AuditEvent> out;
    auto page = audit::read_audit_page(workspace_, 200);
    if (!page) return out;
    for (auto& event : *page)
      if (event.action == action) out.push_back(event);
    return out;
  }

  // Names in the workspace that begin with a prefix.
  std::vector<std::string> files_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(workspace_))
      if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path workspace_;
};

}  // namespace dovevid::proxies::testing
