// The self-check over the real routes: direct to the TLS exit-IP fake, a manual SOCKS5 proxy (microsocks), a
// bound stored proxy, refusals (an edit while the lookup runs among them), and a role without the permission.
#include <gtest/gtest.h>

#include "access_control/access_policy.hpp"
#include "network_privacy/network_privacy.hpp"
#include "profiles/profile_store.hpp"
#include "proxies/exit_fake.hpp"
#include "proxies/test_fixture.hpp"

namespace dovevid::network_privacy {
namespace {

using proxies::testing::free_port;
// Installed during static initialisation, before any test runs, and shared by all tests here. A
// test that scripts its answers has to restore the default afterwards.
proxies::ExitFake* g_fake = proxies::install_exit_fake();

class NetworkPrivacy : public proxies::testing::ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    // The Edge role is the system Chromium here, a root-owned program like an installed browser.
    setenv("DOVEVID_EDGE_EXECUTABLE", "/usr/lib/chromium/chromium", 1);
    // Port 0 lets the system choose a free port, and listening_port then finds out which one it
    // was.
    microsocks_ = std::make_unique<dovevid::testing::PeerProcess>(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0"});
    auto port = microsocks_->listening_port();
    ASSERT_TRUE(port);
    port_ = *port;
  }
  // The hook is global and may hold a lambda that captured this fixture, so it is cleared before
  // the fixture goes away.
  void TearDown() override {
    set_network_phase_hook_for_tests(nullptr);
    unsetenv("DOVEVID_EDGE_EXECUTABLE");
    ProxyTest::TearDown();
  }
  // Starts from a direct Edge profile named env-1, lets the caller edit it, and replaces the whole
  // store, so each call leaves exactly one profile.
  void save_profile(const std::function<void(profiles::BrowserProfile&)>& edit) {
    auto p = profiles::test::sample_profile("env-1", "环境 1");
    p.browserEngine = profiles::BrowserEngine::Edge;
    p.proxyMode = "none";
    edit(p);
    ASSERT_TRUE(profiles::write_profile_store(workspace_, {p}));
  }
  // Flattens the checks to "key=level" in report order, so one comparison covers the order as well
  // as the levels.
  std::vector<std::string> levels(const Json& report) {
    std::vector<std::string> out;
    for (const auto& c : report["checks"]) out.push_back(c["key"].get<std::string>() + "=" + c["level"].get<std::string>());
    return out;
  }
  // Counts the events of this command with exactly this message; each comparison adds 0 or 1.
  int audits(std::string_view message) {
    int n = 0;
    for (const auto& e : audit_events("check-profile-network-privacy")) n += e.message == message;
    return n;
  }
  command::AppContext app_;
  std::unique_ptr<dovevid::testing::PeerProcess> microsocks_;
  std::uint16_t port_ = 0;
};

TEST_F(NetworkPrivacy, DirectProfile) {
  save_profile([](auto&) {});
  // The spaces around the id show that it is trimmed before the lookup in the store.
  auto report = check_profile_network_privacy(app_, "  env-1 ");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["ready"], true);
  EXPECT_EQ((*report)["proxyProtected"], false);
  EXPECT_EQ((*report)["proxySource"], "direct");
  EXPECT_EQ((*report)["route"], "none");
  EXPECT_EQ((*report)["browserEngine"], "edge");
  EXPECT_EQ((*report)["exitIp"], "11.22.33.44");
  EXPECT_EQ((*report)["dnsLeakVerified"], false);
  EXPECT_EQ((*report)["checkCount"], 6);
  EXPECT_EQ((*report)["caveatCount"], 2);
  EXPECT_EQ(levels(*report), (std::vector<std::string>{"browser=verified", "route=not_applicable", "exit_ip=verified",
                                                        "dns=not_applicable", "webrtc=not_applicable",
                                                        "quic=not_applicable"}));
  EXPECT_EQ((*report)["checks"][3]["detail"], "直连环境使用系统 DNS");
  EXPECT_EQ(audits("环境网络隐私自检通过"), 1);
}

TEST_F(NetworkPrivacy, ManualAndPoolRoutes) {
  // The empty city is there to show that it becomes null in the report while the other places stay
  // as text.
  g_fake->script({{"json", {{"ip", "11.22.33.44"}, {"country", "Example"}, {"region", "R"}, {"city", ""}}}});
  save_profile([&](auto& p) {
    p.proxyMode = "socks5";
    p.proxyHost = "127.0.0.1";
    p.proxyPort = port_;
  });
  auto manual = check_profile_network_privacy(app_, "env-1");
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ((*manual)["proxySource"], "manual");
  EXPECT_EQ((*manual)["route"], "socks5");
  EXPECT_EQ((*manual)["city"], nullptr);
  EXPECT_EQ((*manual)["country"], "Example");
  EXPECT_EQ(levels(*manual), (std::vector<std::string>{"browser=verified", "route=configured", "exit_ip=verified",
                                                        "dns=configured", "webrtc=configured", "quic=configured"}));

  // Uses the same SOCKS5 server as the manual case, so just the place where the route is saved
  // differs.
  auto record = proxies::testing::unchecked_record("px", "127.0.0.1", port_);
  record.proxy_mode = "socks5";
  store({record});
  // The profile's own mode remains "none". The check still goes through socks5, because a bound
  // record overrides the profile's fields.
  save_profile([](auto& p) { p.proxyId = "px"; });
  auto pool = check_profile_network_privacy(app_, "env-1");
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)["proxySource"], "pool");
  EXPECT_EQ((*pool)["ready"], true);

  // A node that refuses connections: a report, not ready, the exit check blocked.
  record.port = free_port();
  // Only the proxy record changes. The profile still names px, so the next run picks up the dead
  // port from the store.
  store({record});
  auto down = check_profile_network_privacy(app_, "env-1");
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ((*down)["ready"], false);
  EXPECT_EQ((*down)["exitIp"], nullptr);
  EXPECT_EQ((*down)["checks"][2]["level"], "blocked");
  EXPECT_EQ((*down)["checks"][2]["detail"], "实时出口检测失败");
  // Of the three runs in this test just the last one failed, and it is audited although it
  // returned a report.
  EXPECT_EQ(audits("环境网络隐私自检未通过"), 1);
  // Puts the shared fake back, so the scripted answer does not leak into later tests.
  g_fake->script_default();
}

TEST_F(NetworkPrivacy, RefusalsEndTheRunAndAreAudited) {
  // The mode is still "none", which together with requireProxy is refused before any lookup.
  save_profile([](auto& p) { p.requireProxy = true; });
  EXPECT_EQ(check_profile_network_privacy(app_, "env-1").error(), "已启用禁止直连保护，请先配置代理后再启动");
  EXPECT_EQ(check_profile_network_privacy(app_, "env-2").error(), "环境不存在");
  save_profile([](auto&) {});
  // Plays a user who edits the profile while the lock is released for the lookup. The new
  // updatedAt is what the re-check notices; the name is not compared.
  set_network_phase_hook_for_tests([this] {
    auto list = profiles::read_profile_store(workspace_).value();
    list[0].name = "改名";
    list[0].updatedAt = "2025-03-01T08:00:01+00:00";
    ASSERT_TRUE(profiles::write_profile_store(workspace_, list));
  });
  EXPECT_EQ(check_profile_network_privacy(app_, "env-1").error(), "检测期间环境配置已更新，旧结果已丢弃");
  // Three refused runs leave three events: two stopped before the lookup and one after it.
  EXPECT_EQ(audits("环境网络隐私自检未通过"), 3);
}

TEST_F(NetworkPrivacy, ARoleWithoutThePermissionIsRefusedWithoutAudit) {
  save_profile([](auto&) {});
  access_control::AccessPolicy policy = access_control::default_access_policy();
  // With the policy switched on, the default role applies to this run, and it lacks the permission
  // for the check.
  policy.enabled = true;
  policy.default_role = "auditor";
  policy.updated_at = "2025-03-01T07:00:00+00:00";
  ASSERT_TRUE(access_control::save_access_policy(workspace_, policy));
  auto refused = check_profile_network_privacy(app_, "env-1");
  ASSERT_FALSE(refused);
  // The permission check returns before the audited part begins, so no event is written.
  EXPECT_EQ(audit_events("check-profile-network-privacy").size(), 0u);
}

}  // namespace
}  // namespace dovevid::network_privacy
