// Launches through proxies that need credentials, over real Chromium (the Edge role) on a desktop of its own
// and the real desktop keyring: the browser reaches a loopback target through our gateway and the upstream
// (microsocks or tinyproxy with credentials), never sees the credentials itself, and a bound stored proxy is
// judged by its stored state before anything starts. The upstreams resolve the target's name from a hosts
// file of the test (nss_wrapper): the browser never bypasses its proxy for such a name, as it would for a
// loopback address.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/time.hpp"
#include "browser/labeled_digests.hpp"
#include "network_privacy/network_privacy.hpp"
#include "profiles/profile_credentials.hpp"
#include "profiles/profile_launch.hpp"
#include "profiles/profile_runtime.hpp"
#include "profiles/profile_store.hpp"
#include "proxies/availability.hpp"
#include "proxies/exit_fake.hpp"
#include "proxies/proxy_check.hpp"
#include "proxies/proxy_credentials.hpp"
#include "proxies/stored_check.hpp"
#include "proxies/test_fixture.hpp"
#include "support/loopback_peers.hpp"

namespace dovevid::profiles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dovevid::testing::PeerProcess;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

proxies::ExitFake* g_fake = proxies::install_exit_fake();

constexpr const char* kTargetName = "target.dovevid.test";

// A loopback web server that keeps the request heads it was sent.
class Target {
 public:
  Target()
      : server_([this](platform::UniqueFd fd) {
          std::string head;
          char buffer[4096];
          while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
          }
          {
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
          }
          const std::string body = "<html><head><title>target</title></head><body>ok</body></html>";
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
          (void)!::send(fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        }) {}
  std::uint16_t port() const { return server_.address().port; }
  std::string url() const { return "http://" + std::string(kTargetName) + ":" + std::to_string(port()) + "/"; }
  // The first request head, waited for up to 40 s.
  std::optional<std::string> first_head() {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (!heads_.empty()) return heads_.front();
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> heads_;
  dovevid::testing::ScriptedServer server_;
};

std::string proc_file(std::uint32_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProxyLaunch : public proxies::testing::ProxyTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a desktop";
    ProxyTest::SetUp();
    // The real proxy clock: stored checks are judged against the time now.
    proxies::set_proxy_clock_for_tests(nullptr);
    install_profile_runtime_services();
    proxies::install_proxy_view_sources();
    hosts_ = root() / "hosts";
    write_file(hosts_, std::string("127.0.0.1 ") + kTargetName + "\n");
  }
  void TearDown() override {
    if (!std::getenv("DISPLAY")) return;
    auto run = state().running.lock_even_if_poisoned();
    for (auto& [id, entry] : *run) (void)entry->stop_gracefully();
    run->clear();
    ProxyTest::TearDown();
  }
  RuntimeState& state() { return app_.state<RuntimeState>(); }
  Status launch(std::string_view id) {
    auto guard = state().acquire_profile_operation_lock();
    if (!guard) return fail(guard.error());
    return launch_profile_core(app_, state(), id, LaunchOptions{});
  }
  Status stop(std::string_view id) {
    auto guard = state().acquire_profile_operation_lock();
    if (!guard) return fail(guard.error());
    return stop_profile_core(app_, state(), id, StopOptions{true, true});
  }
  // A real upstream that resolves the target's name from the test's hosts file.
  std::vector<std::string> with_hosts(std::vector<std::string> argv) {
    std::vector<std::string> out{"/usr/bin/env", "LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_HOSTS=" + hosts_.string()};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  std::uint16_t start_microsocks() {
    microsocks_ = std::make_unique<PeerProcess>(
        with_hosts({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0", "-u", "alice", "-P", "right-password"}));
    auto port = microsocks_->listening_port();
    EXPECT_TRUE(port);
    return port.value_or(0);
  }
  std::uint16_t start_tinyproxy() {
    auto conf = root() / "tinyproxy.conf";
    write_file(conf, "Port " + std::to_string(proxies::testing::free_port()) +
                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nLogLevel Critical\n"
                         "BasicAuth alice right-password\n");
    tinyproxy_ = std::make_unique<PeerProcess>(with_hosts({"/usr/bin/tinyproxy", "-d", "-c", conf.string()}),
                                               (root() / "tinyproxy.log").string());
    auto port = tinyproxy_->listening_port();
    EXPECT_TRUE(port) << read_file(root() / "tinyproxy.log");
    return port.value_or(0);
  }
  // A stored SOCKS5 proxy with credentials, checked online through the gateway route just now.
  proxies::ProxyRecord bound_record(std::string id, std::uint16_t port, std::string exit = "203.0.113.7") {
    proxies::ProxyRecord r = proxies::testing::online_record(id, "127.0.0.1");
    r.name = "代理 " + id;
    r.proxy_mode = "socks5";
    r.port = port;
    r.has_authentication = true;
    r.exit_ip = exit;
    r.confirmed_exit_ip = exit;
    r.last_check_transport = std::string(proxies::kTransportGateway);
    r.last_checked_at = format_rfc3339(now_utc() - 1min);
    r.updated_at = *r.last_checked_at;
    r.recent_checks = {proxies::ProxyHealthSample{"online", 120, *r.last_checked_at}};
    return r;
  }
  static BrowserProfile bound_profile(std::string id, const proxies::ProxyRecord& r, std::string start_url) {
    BrowserProfile p = test::sample_profile(std::move(id));
    p.locale = "en-US";
    p.proxyId = r.id;
    p.proxyMode = r.proxy_mode;
    p.proxyHost = r.host;
    p.proxyPort = r.port;
    p.hasProxyPassword = r.has_authentication;
    p.startUrl = std::move(start_url);
    return p;
  }
  std::uint32_t browser_pid(std::string_view id) {
    auto ids = state().snapshot_running_profile_ids();
    EXPECT_TRUE(ids);
    return ids && ids->count(std::string(id)) ? ids->at(std::string(id)).pid : 0;
  }
  std::optional<IsolationObservation> observation(std::string_view id) {
    auto all = state().collect_isolation_observations();
    EXPECT_TRUE(all) << all.error();
    if (all)
      for (auto& o : *all)
        if (o.profileId == id) return o;
    return std::nullopt;
  }
  // The loopback port the browser was told to use as its proxy, checked to carry no credentials.
  std::uint16_t browser_proxy_port(std::uint32_t pid, std::string_view scheme) {
    const std::string cmdline = proc_file(pid, "cmdline");
    const std::string environ = proc_file(pid, "environ");
    EXPECT_EQ(cmdline.find("alice"), std::string::npos);
    EXPECT_EQ(cmdline.find("right-password"), std::string::npos);
    EXPECT_EQ(environ.find("right-password"), std::string::npos);
    // The browser may have rewritten its arguments into one string: the switch is looked for anywhere.
    const std::string prefix = "--proxy-server=" + std::string(scheme) + "://127.0.0.1:";
    const std::size_t at = cmdline.find(prefix);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no loopback proxy switch in " << cmdline;
      return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(cmdline.substr(at + prefix.size())));
  }
  static bool accepts(std::uint16_t port) {
    return platform::connect_tcp(platform::SocketAddress::ipv4({127, 0, 0, 1}, port), 2s).has_value();
  }

  command::AppContext app_;
  fs::path hosts_;
  std::unique_ptr<PeerProcess> microsocks_, tinyproxy_;
};

TEST_F(ProxyLaunch, ABoundSocks5ProxyWithCredentialsCarriesTheBrowserThroughItsGateway) {
  Target target;
  const std::uint16_t upstream = start_microsocks();
  const auto record = bound_record("bound-socks", upstream);
  // Another stored proxy (the same upstream under another name) that was confirmed for the same exit.
  auto twin = bound_record("bound-twin", upstream);
  twin.host = "localhost";
  store({record, twin});
  ASSERT_TRUE(proxies::store_proxy_credential(record.id, "alice", "right-password"));
  ASSERT_TRUE(proxies::store_proxy_credential(twin.id, "alice", "right-password"));
  ASSERT_TRUE(write_profile_store(workspace_, {bound_profile("a", record, target.url()),
                                               bound_profile("b", twin, target.url())}));

  auto launched = launch("a");
  ASSERT_TRUE(launched) << launched.error();
  // The request names the target as the browser saw it; only the upstream could resolve that name, and the
  // upstream serves only the user and password the gateway adds.
  auto head = target.first_head();
  ASSERT_TRUE(head) << "the browser's request never reached the target";
  EXPECT_NE(head->find("Host: " + std::string(kTargetName) + ":" + std::to_string(target.port()) + "\r\n"),
            std::string::npos)
      << *head;
  EXPECT_EQ(head->find("right-password"), std::string::npos);

  const std::uint32_t pid = browser_pid("a");
  ASSERT_NE(pid, 0u);
  const std::uint16_t gateway = browser_proxy_port(pid, "socks5");
  EXPECT_NE(gateway, upstream);
  auto seen = observation("a");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->socks5GatewayActive);
  EXPECT_FALSE(seen->httpGatewayActive);
  ASSERT_TRUE(seen->binding);
  EXPECT_TRUE(seen->binding->authenticatedProxy);
  EXPECT_TRUE(seen->binding->managedProxyPool);
  EXPECT_EQ(seen->binding->managedProxyIdSha256, browser::managed_proxy_id_digest("bound-socks"));
  EXPECT_EQ(seen->binding->confirmedProxyExitSha256,
            browser::confirmed_proxy_exit_digest(*browser::parse_ip_address("203.0.113.7")));
  // The route digest is the upstream's, not the loopback address the browser was given.
  EXPECT_EQ(seen->binding->proxyRouteSha256, browser::proxy_route_digest("socks5", "127.0.0.1", upstream, true));
  const std::string leases = read_file(workspace_ / "process-leases.json");
  EXPECT_NE(leases.find("\"managedProxyPool\": true"), std::string::npos) << leases;

  // No second browser may leave through the same confirmed exit while this one runs.
  EXPECT_EQ(launch("b").error(), "代理确认出口已被另一个运行中或本批环境占用，请停止冲突环境或更换代理后重试");

  // Any other local process is refused by the gateway: it serves only this browser's tree.
  {
    auto fd = platform::connect_tcp(platform::SocketAddress::ipv4({127, 0, 0, 1}, gateway), 2s);
    ASSERT_TRUE(fd);
    const std::string greeting("\x05\x01\x00", 3);
    ASSERT_TRUE(dovevid::testing::send_bytes(fd->get(), greeting));
    EXPECT_TRUE(dovevid::testing::closed_without_reply(fd->get()));
  }

  auto stopped = stop("a");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(accepts(gateway));
}

TEST_F(ProxyLaunch, AManualHttpProxyWithAKeyringPasswordIsCheckedAndThenUsedThroughItsGateway) {
  Target target;
  const std::uint16_t upstream = start_tinyproxy();
  BrowserProfile p = test::sample_profile("m");
  p.locale = "en-US";
  p.proxyMode = "http";
  p.proxyHost = "127.0.0.1";
  p.proxyPort = upstream;
  p.proxyUsername = "alice";
  p.hasProxyPassword = true;
  p.startUrl = target.url();
  ASSERT_TRUE(write_profile_store(workspace_, {p}));
  ASSERT_TRUE(store_profile_proxy_password("m", "right-password"));

  auto launched = launch("m");
  ASSERT_TRUE(launched) << launched.error();
  auto head = target.first_head();
  ASSERT_TRUE(head) << "the browser's request never reached the target";
  EXPECT_NE(head->find("Host: " + std::string(kTargetName) + ":" + std::to_string(target.port()) + "\r\n"),
            std::string::npos)
      << *head;
  // The gateway's credentials end at the upstream.
  EXPECT_EQ(head->find("Proxy-Authorization"), std::string::npos) << *head;
  const std::uint32_t pid = browser_pid("m");
  ASSERT_NE(pid, 0u);
  const std::uint16_t gateway = browser_proxy_port(pid, "http");
  auto seen = observation("m");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->httpGatewayActive);
  EXPECT_FALSE(seen->socks5GatewayActive);
  ASSERT_TRUE(stop("m"));
  EXPECT_FALSE(accepts(gateway));

  // A wrong stored password fails the check before launch, and nothing falls back to a direct connection
  // (tinyproxy answers a wrong password with 401, not 407: the tunnel-stage text).
  ASSERT_TRUE(store_profile_proxy_password("m", "wrong-password"));
  const std::string before = read_file(workspace_ / "profiles.json");
  EXPECT_EQ(launch("m").error(), "启动前代理检测失败：" + std::string(proxies::kTunnelFailedText) +
                                     "；已拒绝启动且未回退直连");
  EXPECT_EQ(read_file(workspace_ / "profiles.json"), before);
}

TEST_F(ProxyLaunch, ABoundProxyIsJudgedByItsStoredStateBeforeAnythingStarts) {
  std::uint16_t port = 9000;
  auto record = [&](std::string id, const std::function<void(proxies::ProxyRecord&)>& edit) {
    auto r = bound_record(std::move(id), ++port);
    edit(r);
    return r;
  };
  const std::string yesterday = [] {
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 48h);
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return std::string(text);
  }();
  struct Case {
    proxies::ProxyRecord r;
    std::string expected;
  };
  std::vector<Case> cases{
      {record("off", [&](auto& r) { r.enabled = false; r.expires_on = yesterday; }),
       "绑定代理已停用，请先在代理中心启用或更换代理"},
      {record("old", [&](auto& r) { r.expires_on = yesterday; }), "绑定代理已到期，请先续期或更换代理"},
      {record("moved", [](auto& r) { r.exit_ip = "203.0.113.9"; }), "代理出口 IP 已变化，须在代理中心确认后才能启动"},
      {record("stale", [](auto& r) {
         r.last_checked_at = format_rfc3339(now_utc() - 25h);
         r.updated_at = *r.last_checked_at;
         r.recent_checks.back().checked_at = *r.last_checked_at;
       }),
       "绑定代理的检测结果已失效或不可用，请先到代理中心重新检测（有效期 24 小时）"},
      // No credential in the keyring for a proxy that needs one.
      {record("lost", [](auto&) {}), "代理密码已从系统凭据库丢失，请编辑环境后重新填写"},
  };
  std::vector<proxies::ProxyRecord> records;
  std::vector<BrowserProfile> list;
  for (const auto& c : cases) {
    records.push_back(c.r);
    list.push_back(bound_profile("p-" + c.r.id, c.r, "https://a.test/"));
  }
  store(records);
  ASSERT_TRUE(write_profile_store(workspace_, list));
  const std::string before = read_file(workspace_ / "profiles.json");
  for (const auto& c : cases) EXPECT_EQ(launch("p-" + c.r.id).error(), c.expected) << c.r.id;
  // A check of the proxy in flight.
  {
    auto claim = proxies::claim_proxy_check_targets({"lost"});
    ASSERT_TRUE(claim);
    EXPECT_EQ(launch("p-lost").error(), "绑定代理正在检测，请等待检测完成后再启动");
  }
  EXPECT_EQ(read_file(workspace_ / "profiles.json"), before);
  EXPECT_FALSE(fs::exists(workspace_ / "process-leases.json"));
}

TEST_F(ProxyLaunch, FormChecksAndThePrivacyCheckUseTheKeyringPasswordOfTheSameEndpointOnly) {
  const std::uint16_t upstream = start_microsocks();
  BrowserProfile p = test::sample_profile("k");
  p.browserEngine = BrowserEngine::Edge;
  p.proxyMode = "socks5";
  p.proxyHost = "127.0.0.1";
  p.proxyPort = upstream;
  p.proxyUsername = "alice";
  p.hasProxyPassword = true;
  ASSERT_TRUE(write_profile_store(workspace_, {p}));
  ASSERT_TRUE(store_profile_proxy_password("k", "right-password"));

  ProfileDraft d;
  d.name = "店铺";
  d.color = "#AABBCC";
  d.locale = "zh-CN";
  d.startUrl = "https://a.test/";
  d.proxyMode = "socks5";
  d.proxyHost = "127.0.0.1";
  d.proxyPort = upstream;
  d.proxyUsername = "alice";
  auto reply = [&](const ProfileDraft& draft, std::optional<std::string> id) {
    auto r = proxies::check_proxy(app_, draft, id, "6f1c2b1e-3d4a-4b5c-8d6e-7f8091a2b3c4");
    return r ? (*r)["proxySource"].get<std::string>() + "|" + (*r)["ip"].get<std::string>() : r.error();
  };
  EXPECT_EQ(reply(d, "k"), "manual|11.22.33.44");
  // A new profile, or another endpoint or user name, never gets the stored password.
  EXPECT_EQ(reply(d, std::nullopt), "代理认证信息不完整");
  auto elsewhere = d;
  elsewhere.proxyHost = "localhost";
  EXPECT_EQ(reply(elsewhere, "k"), "代理认证信息不完整");
  auto other_user = d;
  other_user.proxyUsername = "bob";
  EXPECT_EQ(reply(other_user, "k"), "代理认证信息不完整");
  // The draft's own password wins.
  auto typed = d;
  typed.proxyPassword = "wrong-password";
  EXPECT_EQ(reply(typed, "k"), proxies::kCredentialsRefusedText);

  setenv("DOVEVID_EDGE_EXECUTABLE", "/usr/lib/chromium/chromium", 1);
  auto report = network_privacy::check_profile_network_privacy(app_, "k");
  unsetenv("DOVEVID_EDGE_EXECUTABLE");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["exitIp"], "11.22.33.44");
  EXPECT_EQ((*report)["proxySource"], "manual");
  ASSERT_TRUE(delete_profile_proxy_password("k"));
  EXPECT_EQ(network_privacy::check_profile_network_privacy(app_, "k").error(), "环境代理密码已从系统凭据库丢失");
}

}  // namespace
}  // namespace dovevid::profiles
