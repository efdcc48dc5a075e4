// Proxy checks over real proxies against the TLS exit-IP fake (exit_ip_fake.py) on 127.0.0.1: the exchange's
// rules one row each, the routes with their stage messages, and the stored check's write-back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/json.hpp"
#include "proxies/check_route.hpp"
#include "proxies/exit_lookup.hpp"
#include "profiles/profile_draft.hpp"
#include "proxies/proxy_check.hpp"
#include "proxies/stored_check.hpp"
#include "proxies/exit_fake.hpp"
#include "proxies/test_fixture.hpp"
#include "support/loopback_peers.hpp"
#include "support/peer_process.hpp"
#include "support/squid_peer.hpp"
#include "support/test_env.hpp"

namespace dovevid::proxies {
namespace {

using namespace std::chrono_literals;
using dovevid::testing::PeerProcess;
using dovevid::testing::read_file;
using dovevid::testing::ScriptedServer;
using dovevid::testing::write_file;
using testing::free_port;
using testing::headers;
namespace fs = std::filesystem;

// Runs during static initialization, so the fake is up before gtest starts a test. All tests here
// share this one instance: a script stays in force until the next one replaces it, and the request
// counter keeps growing. That is why the fixtures reset the script in TearDown and why tests
// compare the counter with an earlier reading instead of a fixed number.
ExitFake* g_fake = install_exit_fake();

std::string direct_lookup() {
  auto r = fetch_exit_ip_once(NetworkCheckClient{}, 5000ms, false);
  return r ? "ok:" + r->exit_ip + "|" + r->country : r.error();
}

class ExchangeRows : public dovevid::testing::IsolatedTest {
 protected:
  // Without the reset the next test would start with the last scripted answer, which in the table
  // below is a refusal.
  void TearDown() override { g_fake->script_default(); }
};

TEST_F(ExchangeRows, EachRuleAgainstTheFake) {
  // headers({}) contributes one line itself: 1 + 61 pads + the 2 named below make 64, the largest
  // count still accepted.
  Json pad = headers({});
  for (int i = 0; i < 61; ++i) pad.push_back({"X-Pad", "1"});  // + Content-Length + Connection = 64 lines
  Json pad65 = pad;
  // One pad more gives 65 lines, the smallest count that is refused.
  pad65.push_back({"X-Pad", "1"});
  // The object itself is the first level.
  Json nested = "{\"x\":" + std::string(31, '[') + std::string(31, ']') + ",\"ip\":\"11.22.33.44\"}";
  // Fields a row leaves out keep the fake's default, which is why a row changing just the headers
  // still yields the Example country. Limits are tested from both sides: the 20-byte object plus
  // 65516 spaces is exactly 65536 bytes and passes, while 65537 fails with or without a declared
  // length. The outer object plus 31 arrays is 32 levels and passes, 32 arrays make 33 and fail. A
  // Date 500 seconds old passes, one 601 seconds old does not.
  struct Row {
    Json answer;
    const char* want;
  } rows[] = {
      {Json::object(), "ok:11.22.33.44|Example"},
      {{{"headers", pad}}, "ok:11.22.33.44|Example"},
      {{{"headers", pad65}}, "IP 检测服务响应头超过安全上限"},
      {{{"version", "HTTP/1.0"}}, "IP 检测服务协议版本不支持"},
      {{{"status", 204}, {"reason", "No Content"}}, "IP 检测服务返回异常状态"},
      {{{"status", 302}, {"headers", headers({{"Location", "https://127.0.0.1:1/"}})}}, "IP 检测服务返回异常状态"},
      {{{"headers", headers({}, false)}}, "IP 检测服务返回非 JSON 响应"},
      {{{"headers", Json::array({{"Content-Type", "text/json"}})}}, "IP 检测服务返回非 JSON 响应"},
      {{{"headers", Json::array({{"Content-Type", "application/problem+json; charset=\"UTF-8\""}})}},
       "ok:11.22.33.44|Example"},
      {{{"headers", headers({{"Content-Encoding", "gzip"}})}}, "IP 检测服务返回不支持的内容编码"},
      {{{"headers", headers({{"Set-Cookie", "a=b"}})}}, "IP 检测服务响应控制头异常"},
      {{{"headers", headers({{"Date", "@now-601"}})}}, "IP 检测服务响应时间异常"},
      {{{"headers", headers({{"Date", "@now+400"}})}}, "IP 检测服务响应时间异常"},
      {{{"headers", headers({{"Date", "@now-500"}})}}, "ok:11.22.33.44|Example"},
      {{{"headers", headers({{"Expires", "0"}})}}, "IP 检测服务响应声明未来缓存有效期"},
      {{{"headers", headers({{"Age", "0"}})}}, "IP 检测服务返回了缓存响应"},
      {{{"headers", headers({{"Warning", "110 - \"stale\""}})}}, "IP 检测服务返回了缓存警告"},
      {{{"headers", headers({{"Cache-Control", "no-store, max-age=0"}})}}, "ok:11.22.33.44|Example"},
      {{{"headers", headers({{"Cache-Control", "max-age=60"}})}}, "IP 检测服务响应允许缓存"},
      {{{"content_length", "+5"}}, "IP 检测服务响应长度格式不正确"},
      {{{"content_length", 65537}, {"body_repeat", {" ", 65537}}}, "IP 检测服务响应超过安全大小"},
      {{{"content_length", nullptr}, {"body_repeat", {" ", 65537}}}, "IP 检测服务响应超过安全大小"},
      {{{"body", "{\"ip\":\"11.22.33.44\"}" + std::string(65536 - 20, ' ')}}, "ok:11.22.33.44|"},
      {{{"content_length", 10}, {"body", "{\"ip\":\"1\""}}, "IP 检测服务响应长度不一致"},
      {{{"body", nested}}, "ok:11.22.33.44|"},
      {{{"body", "{\"x\":" + std::string(32, '[') + std::string(32, ']') + "}"}}, "出口 IP 响应嵌套层级超过上限"},
      {{{"json", {{"ip", "10.0.0.1"}}}}, "IP 检测服务没有返回公网出口地址"},
      {{{"json", {{"ip", "::ffff:11.22.33.44"}, {"country", " Example\u200B  Land "}}}}, "ok:11.22.33.44|Example Land"},
      {{{"json", {{"success", false}, {"ip", "11.22.33.44"}}}}, "IP 检测服务拒绝了查询"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The dumped answer
  // identifies the failing row and is cut to 200 characters because some rows carry dozens of pad
  // headers.
  for (const auto& row : rows) {
    g_fake->script(row.answer);
    EXPECT_EQ(direct_lookup(), row.want) << row.answer.dump().substr(0, 200);
  }
  // The request carries exactly the four headers of the lookup besides Host.
  std::string request = g_fake->stats()["lastRequest"];
  // lastRequest belongs to the final row of the table. The searches are case-sensitive, so they
  // also pin the lower-case spelling in which the lookup sends these names.
  EXPECT_NE(request.find("accept: application/json\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("accept-encoding: identity\r\n"), std::string::npos);
  EXPECT_NE(request.find("cache-control: no-store, no-cache, max-age=0\r\n"), std::string::npos);
  EXPECT_NE(request.find("pragma: no-cache"), std::string::npos);
  EXPECT_EQ(request.find("User-Agent"), std::string::npos);
}

TEST_F(ExchangeRows, NoProxyVariableAppliesAndPlainHttpIsNeverRequested) {
  // A proxy variable pointing nowhere is ignored: the direct client sets its (empty) proxy itself.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  // Both spellings are set because curl reads either one. Port 1 would refuse the connection, so a
  // lookup that honoured a variable could not return the exit IP.
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  EXPECT_EQ(direct_lookup(), "ok:11.22.33.44|Example");
  // setenv changes the whole process, so the variables are removed again. The check above is an
  // EXPECT, which lets control get here even when it fails.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
}

// ---- routes ----

class CheckRoutes : public dovevid::testing::IsolatedTest {
 protected:
  void TearDown() override { g_fake->script_default(); }
  // Port 0 lets the system pick a free port, so callers must ask listening_port() for the real one
  // before using the proxy. With credentials, microsocks demands alice and right-password.
  std::unique_ptr<PeerProcess> microsocks(bool with_credentials) {
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0"};
    if (with_credentials) argv.insert(argv.end(), {"-u", "alice", "-P", "right-password"});
    return std::make_unique<PeerProcess>(argv);
  }
  // The port has to be chosen beforehand because it goes into the configuration file. -d keeps
  // tinyproxy in the foreground, so the process started here is the proxy itself. Configuration
  // and log have fixed names under root(), so a test can run one instance at a time.
  std::unique_ptr<PeerProcess> tinyproxy(std::uint16_t port) {
    auto conf = root() / "tinyproxy.conf";
    write_file(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\n"
                     "LogLevel Critical\nBasicAuth alice right-password\n");
    return std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()},
                                         (root() / "tinyproxy.log").string());
  }
  // Like direct_lookup, but over a proxy route and without the country: success is ok: plus the
  // exit IP, failure is the stage message. The request is built from string views, and the
  // arguments outlive the call that uses them.
  static std::string check(std::string_view mode, std::uint16_t port, std::string_view user = "",
                           std::string_view password = "", std::string_view host = "127.0.0.1") {
    auto r = run_proxy_connection_check(ProxyCheckRequest{mode, host, port, user, password});
    return r ? "ok:" + r->exit_ip : r.error();
  }
};

TEST_F(CheckRoutes, MicrosocksDirectAndThroughTheGateway) {
  auto open = microsocks(false);
  auto open_port = open->listening_port();
  // The port is optional and dereferenced below, so a proxy that did not come up must end the test
  // here.
  ASSERT_TRUE(open_port);
  EXPECT_EQ(check("socks5", *open_port), "ok:11.22.33.44");
  auto guarded = microsocks(true);
  auto port = guarded->listening_port();
  ASSERT_TRUE(port);
  EXPECT_EQ(check("socks5", *port, "alice", "right-password"), "ok:11.22.33.44");
  EXPECT_EQ(check("socks5", *port, "alice", "wrong-password"), kCredentialsRefusedText);
  // Without credentials microsocks -u refuses the method: curl's own SOCKS5 failure, classified by the probe.
  EXPECT_EQ(check("socks5", *port), kTunnelFailedText);
  // A user name without a password is refused as incomplete instead of being tried as an anonymous
  // check.
  EXPECT_EQ(check("socks5", *port, "alice", "", "127.0.0.1"), "代理认证信息不完整");
  // The mode is matched with its case: socks5 is accepted, SOCKS5 is not.
  EXPECT_EQ(check("SOCKS5", *port), "代理协议不支持");
}

TEST_F(CheckRoutes, TinyproxyWithBasicAuth) {
  auto proxy = tinyproxy(free_port());
  auto port = proxy->listening_port();
  ASSERT_TRUE(port) << read_file(root() / "tinyproxy.log");
  EXPECT_EQ(check("http", *port, "alice", "right-password"), "ok:11.22.33.44");
  // No credentials: tinyproxy answers the tunnel 407 over HTTP/1.0; its port is reachable.
  EXPECT_EQ(check("http", *port), kTunnelFailedText);
}

TEST_F(CheckRoutes, HttpsProxyTypeThroughStunnel) {
  // Builds the chain gateway, TLS to stunnel, plain HTTP to tinyproxy, then the exit fake. stunnel
  // merely removes the TLS layer, so the password is still judged by tinyproxy.
  auto inner = tinyproxy(free_port());
  auto inner_port = inner->listening_port();
  ASSERT_TRUE(inner_port);
  std::uint16_t port = free_port();
  // stunnel presents the fake's own certificate and key.
  std::string d = g_fake->dir().string();
  write_file(root() / "stunnel.conf", "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                                          "\nconnect = 127.0.0.1:" + std::to_string(*inner_port) + "\ncert = " + d +
                                          "/server.pem\nkey = " + d + "/server.key\n");
  PeerProcess stunnel({"/usr/bin/stunnel4", (root() / "stunnel.conf").string()}, (root() / "stunnel.log").string());
  ASSERT_TRUE(stunnel.listening_port(10s)) << read_file(root() / "stunnel.log");
  // The gateway speaks TLS to the proxy and checks its certificate for 127.0.0.1.
  EXPECT_EQ(check("https", port, "alice", "right-password"), "ok:11.22.33.44");
  // The 407 comes from tinyproxy over HTTP/1.0, so a wrong password ends as the general tunnel
  // failure. Squid's HTTP/1.1 refusal in the next test gets the more precise credentials text.
  EXPECT_EQ(check("https", port, "alice", "wrong-password"), kTunnelFailedText);
}

TEST_F(CheckRoutes, SquidWithBasicAuth) {
  // As root squid hands its helpers to its own user, which cannot read the test's private folder.
  if (dovevid::testing::running_as_root()) GTEST_SKIP() << "squid's helpers run as another user under root";
  std::uint16_t port = free_port();
  dovevid::testing::SquidPeer squid(root() / "squid", port, "alice", "right-password");
  ASSERT_TRUE(squid.listening_port(20s)) << squid.log();
  EXPECT_EQ(check("http", port, "alice", "right-password"), "ok:11.22.33.44");
  // squid answers the tunnel 407 over HTTP/1.1: the gateway counts it.
  EXPECT_EQ(check("http", port, "alice", "wrong-password"), kCredentialsRefusedText);
}

TEST_F(CheckRoutes, DanteWithoutAuthentication) {
  std::uint16_t port = free_port();
  auto conf = root() / "danted.conf";
  // dante blocks whatever no rule passes, and it needs both rules: the client rule admits the TCP
  // connection, the socks rule admits the request made over it. The method none is what makes the
  // login below fail.
  write_file(conf, "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                       "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                       "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
                       "socks pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n");
  PeerProcess dante({"/usr/sbin/danted", "-f", conf.string(), "-p", (root() / "danted.pid").string()},
                    (root() / "danted.log").string());
  ASSERT_TRUE(dante.listening_port()) << read_file(root() / "danted.log");
  EXPECT_EQ(check("socks5", port), "ok:11.22.33.44");
  // The gateway offers user/password only; dante without a username method refuses it.
  EXPECT_EQ(check("socks5", port, "alice", "right-password"), kCredentialsRefusedText);
}

TEST_F(CheckRoutes, FailuresNamedByStage) {
  // A port nobody listens on, a SOCKS5 server that never answers its greeting, and a port that accepts and
  // never answers; the slow ones run side by side.
  std::uint16_t closed = free_port();
  // Both servers just read what arrives and send nothing back. They are declared before the
  // futures below, and a future from std::async waits in its destructor, so the checks have
  // finished before the servers are destroyed even if the test leaves early.
  ScriptedServer silent([](platform::UniqueFd fd) { dovevid::testing::receive_all(fd.get()); });
  ScriptedServer hanging([](platform::UniqueFd fd) { dovevid::testing::receive_all(fd.get()); });
  auto greeting = std::async(std::launch::async, [&] { return check("socks5", silent.address().port, "alice", "pw"); });
  auto hang = std::async(std::launch::async, [&] { return check("http", hanging.address().port); });
  // The closed port and the unknown host are each tried with and without credentials, because the
  // two take different routes and must still name the same stage.
  EXPECT_EQ(check("socks5", closed), kUnreachableText);
  EXPECT_EQ(check("socks5", closed, "alice", "pw"), kUnreachableText);
  // Names under .invalid are reserved and do not resolve, so this fails before port 8080 matters.
  EXPECT_EQ(check("http", 8080, "", "", "no-such-host.invalid"), kResolveFailedText);
  EXPECT_EQ(check("http", 8080, "alice", "pw", "no-such-host.invalid"), kResolveFailedText);
  EXPECT_EQ(greeting.get(), kSocks5GreetingText);
  EXPECT_EQ(hang.get(), kHandshakeTimeoutText);
}

TEST_F(CheckRoutes, AnExitServiceRefusalIsTheExitStage) {
  auto open = microsocks(false);
  auto port = open->listening_port();
  ASSERT_TRUE(port);
  // On a proxy route the exchange's detailed reason is folded into one exit-stage text. The
  // cacheable answer here and the status 500 below therefore read the same, although a direct
  // lookup tells them apart.
  g_fake->script({{"headers", headers({{"Cache-Control", "public"}})}});
  EXPECT_EQ(check("socks5", *port), kExitServiceText);
  g_fake->script({{"status", 500}});
  // Read after the first check, so the comparison below covers the second one alone.
  auto before = g_fake->stats()["requests"].get<int>();
  EXPECT_EQ(check("socks5", *port), kExitServiceText);
  // A refused answer is final: one request, no retry.
  EXPECT_EQ(g_fake->stats()["requests"].get<int>(), before + 1);
}

TEST_F(CheckRoutes, ANoReplyFirstAttemptIsRetriedAndTheLatencyCoversBoth) {
  auto open = microsocks(false);
  auto port = open->listening_port();
  ASSERT_TRUE(port);
  auto before = g_fake->stats()["requests"].get<int>();
  // The sequence counts from the fake's first request.
  Json seq = Json::array();
  // Fillers for the requests already counted. With before = 40, entries 0 to 39 are used up, entry
  // 40 hangs for the first attempt and entry 41 answers the retry normally.
  for (int i = 0; i < before; ++i) seq.push_back(Json::object());
  seq.push_back({{"hang", true}, {"hang_seconds", 8}});
  seq.push_back(Json::object());
  g_fake->script({{"sequence", seq}});
  auto r = run_proxy_connection_check(ProxyCheckRequest{"socks5", "127.0.0.1", *port, "", ""});
  ASSERT_TRUE(r) << r.error();
  // The hang lasts 8 seconds, longer than the first attempt waits. A latency of at least 5000 ms
  // shows that the lost attempt is included, since the retry alone is answered at once.
  EXPECT_GE(r->latency_ms, 5000u);
  EXPECT_EQ(g_fake->stats()["requests"].get<int>(), before + 2);
}

TEST_F(CheckRoutes, LaunchCheckRefusesAndNeverGoesDirect) {
  std::uint16_t closed = free_port();
  auto before = g_fake->stats()["requests"].get<int>();
  auto r = run_launch_proxy_check(ProxyCheckRequest{"socks5", "127.0.0.1", closed, "", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnreachableText);
  // The fake can be reached directly, so a fallback without the proxy would have raised the
  // counter.
  EXPECT_EQ(g_fake->stats()["requests"].get<int>(), before);
}

// ---- stored check ----

class StoredCheck : public testing::ProxyTest {
 protected:
  // The base set-up comes first because store() needs its workspace. p-a points at a working
  // microsocks, p-b at a port nobody listens on. The order matters: a later test edits them as
  // records[0] and records[1].
  void SetUp() override {
    testing::ProxyTest::SetUp();
    microsocks_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0"});
    auto port = microsocks_->listening_port();
    ASSERT_TRUE(port);
    port_ = *port;
    ProxyRecord a = testing::unchecked_record("p-a", "127.0.0.1", port_, "A");
    a.proxy_mode = "socks5";
    ProxyRecord b = testing::unchecked_record("p-b", "127.0.0.1", free_port(), "B");
    store({a, b});
  }
  // The hooks capture the fixture or locals of a test by reference, so the hook is cleared before
  // those can be used again after their lifetime. The base class is torn down last.
  void TearDown() override {
    set_stored_check_hook_for_tests(nullptr);
    g_fake->script_default();
    testing::ProxyTest::TearDown();
  }
  // Reads the store afresh on each call, so it shows what was written and not a cached record. An
  // unknown id gives a default record, whose empty fields then fail the comparison.
  ProxyRecord stored(std::string_view id) {
    auto records = read_proxy_store(workspace_).value();
    for (auto& r : records)
      if (r.id == id) return r;
    return {};
  }
  // Passes the timestamp and record count just read from the store, so the check's preconditions
  // hold and the outcome depends on the lookup or the hook.
  Result<Json> check(std::string_view id) {
    ProxyRecord r = stored(id);
    return check_proxy_record(app_, id, r.updated_at, read_proxy_store(workspace_)->size());
  }
  command::AppContext app_;
  std::unique_ptr<PeerProcess> microsocks_;
  std::uint16_t port_ = 0;
};

TEST_F(StoredCheck, WritesTheOutcomeAndKeepsTheFirstConfirmedExit) {
  auto receipt = check("p-a");
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ((*receipt)["action"], "check-proxy-record");
  EXPECT_EQ((*receipt)["persistedStateVerified"], true);
  const Json& proxy = (*receipt)["proxy"];
  EXPECT_EQ(proxy["status"], "online");
  EXPECT_EQ(proxy["exitIp"], "11.22.33.44");
  EXPECT_EQ(proxy["confirmedExitIp"], "11.22.33.44");
  EXPECT_EQ(proxy["country"], "Example");
  EXPECT_EQ(proxy["lastCheckTransport"], "upstream-direct-v1");
  EXPECT_EQ(proxy["recentChecks"].size(), 1u);
  EXPECT_TRUE(proxy["latencyMs"].is_number_unsigned());

  // A new exit replaces exit_ip, while confirmed_exit_ip keeps the .44 address from the first
  // successful check.
  g_fake->script({{"json", {{"ip", "11.22.33.45"}}}});
  ASSERT_TRUE(check("p-a"));
  ProxyRecord after = stored("p-a");
  EXPECT_EQ(after.exit_ip, "11.22.33.45");
  EXPECT_EQ(after.confirmed_exit_ip, "11.22.33.44");

  // A failed lookup is still a completed check: the call succeeds and the failure is stored as the
  // outcome. The current exit is cleared, the confirmed one stays, and the history holds three
  // entries, one per check.
  g_fake->script({{"status", 503}});
  ASSERT_TRUE(check("p-a"));
  after = stored("p-a");
  EXPECT_EQ(after.status, "failed");
  EXPECT_EQ(after.error_message, kExitServiceText);
  EXPECT_FALSE(after.exit_ip);
  EXPECT_EQ(after.confirmed_exit_ip, "11.22.33.44");
  EXPECT_EQ(after.recent_checks.size(), 3u);
  // The other record was left alone.
  EXPECT_EQ(stored("p-b").status, "unchecked");
}

TEST_F(StoredCheck, ExpectationsAreCheckedBeforeAnyTraffic) {
  auto before = g_fake->stats()["requests"].get<int>();
  // The store holds two records, so counts of 0 and 1001 are both refused. The next two calls pass
  // the right count of 2 to get past this rule, one with a stale timestamp and one with an unknown
  // id.
  EXPECT_EQ(check_proxy_record(app_, "p-a", stored("p-a").updated_at, 0).error(), "代理列表数量已变化，请刷新后重试");
  EXPECT_EQ(check_proxy_record(app_, "p-a", stored("p-a").updated_at, 1001).error(), "代理列表数量已变化，请刷新后重试");
  EXPECT_EQ(check_proxy_record(app_, "p-a", "2025-01-01T00:00:00+00:00", 2).error(),
            "代理在检测前已发生变化，请刷新后重试");
  EXPECT_EQ(check_proxy_record(app_, "p-x", "2025-01-01T00:00:00+00:00", 2).error(), "代理不存在");
  // p-a's proxy works, so a check that had started would have reached the fake and been counted.
  EXPECT_EQ(g_fake->stats()["requests"].get<int>(), before);
}

TEST_F(StoredCheck, AnEditDuringTheCheckWinsAnEditOfAnotherProxyDoesNot) {
  // The hook runs inside the check, before its result is written, and so stands in for a user
  // saving at that moment. updated_at is advanced along with the name because it is what marks a
  // record as changed.
  set_stored_check_hook_for_tests([this] {
    auto records = read_proxy_store(workspace_).value();
    records[1].name = "B2";
    records[1].updated_at = next_proxy_updated_at(records[1].updated_at);
    ASSERT_TRUE(write_proxy_store(workspace_, records));
  });
  auto other = check("p-a");
  ASSERT_TRUE(other) << other.error();
  // B2 survives, so the write-back changes its own record in the current store and does not
  // restore the list read at the start.
  EXPECT_EQ(stored("p-b").name, "B2");
  EXPECT_EQ(stored("p-a").status, "online");

  set_stored_check_hook_for_tests([this] {
    auto records = read_proxy_store(workspace_).value();
    records[0].notes = "edited";
    records[0].updated_at = next_proxy_updated_at(records[0].updated_at);
    ASSERT_TRUE(write_proxy_store(workspace_, records));
  });
  // A different exit makes the discarded result visible: had it been written, p-a would show .46
  // instead of the .44 from the first check.
  g_fake->script({{"json", {{"ip", "11.22.33.46"}}}});
  auto discarded = check("p-a");
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error(), "代理在检测期间已被更新，旧检测结果已丢弃");
  EXPECT_EQ(stored("p-a").notes, "edited");
  EXPECT_EQ(stored("p-a").exit_ip, "11.22.33.44");
}

TEST_F(StoredCheck, OnlyOneSingleCheckAtATimeAndTheProxyCountsAsChecking) {
  // Stays empty if the hook does not run, and an empty optional equals no string, so the
  // comparison below would fail.
  std::optional<std::string> inner;
  bool checking = false;
  set_stored_check_hook_for_tests([&] {
    checking = is_proxy_check_running("p-a");
    // The second check asks for the other proxy, which shows that the slot is shared by all single
    // checks and not kept per record.
    auto second = check_proxy_record(app_, "p-b", stored("p-b").updated_at, 2);
    inner = second ? "ok" : second.error();
  });
  ASSERT_TRUE(check("p-a"));
  EXPECT_TRUE(checking);
  EXPECT_EQ(inner, "已有代理检测在运行，请等待完成或先取消");
  // The running mark must be gone once the check returns, or the proxy would go on counting as
  // busy.
  EXPECT_FALSE(is_proxy_check_running("p-a"));
}

// A complete draft without a proxy; the cases below copy it and change just the fields they test.
profiles::ProfileDraft form_draft() {
  profiles::ProfileDraft d;
  d.name = "店铺";
  d.color = "#AABBCC";
  d.proxyMode = "none";
  d.locale = "zh-CN";
  d.startUrl = "https://a.test/";
  return d;
}

// A lower-case UUID. The same value in upper case is refused below, so the request identity is
// matched with its case.
constexpr const char* kRequest = "6f1c2b1e-3d4a-4b5c-8d6e-7f8091a2b3c4";

TEST_F(StoredCheck, ProfileFormRoutes) {
  // Joins source, route and exit IP, so one string shows both which branch handled the form and
  // that the lookup went through.
  auto reply = [&](const profiles::ProfileDraft& d, const char* request = kRequest,
                   std::optional<std::string> profile_id = std::nullopt) {
    auto r = check_proxy(app_, d, profile_id, request);
    return r ? (*r)["proxySource"].get<std::string>() + "|" + (*r)["route"].get<std::string>() + "|" +
                   (*r)["ip"].get<std::string>()
             : r.error();
  };
  auto direct = form_draft();
  EXPECT_EQ(reply(direct), "direct|none|11.22.33.44");
  auto protected_direct = direct;
  // With direct connections forbidden and no proxy set, the form check must refuse and not report
  // the machine's own address.
  protected_direct.requireProxy = true;
  EXPECT_EQ(reply(protected_direct), "已启用禁止直连保护，请先配置代理后再启动");
  EXPECT_EQ(reply(direct, "6F1C2B1E-3D4A-4B5C-8D6E-7F8091A2B3C4"), "代理检测请求身份无效，请重新发起检测");
  EXPECT_EQ(reply(direct, kRequest, std::string(65, 'a')), "代理检测环境身份无效，请重新打开环境");
  auto manual = direct;
  manual.proxyMode = "socks5";
  manual.proxyHost = "127.0.0.1";
  manual.proxyPort = port_;
  EXPECT_EQ(reply(manual), "manual|socks5|11.22.33.44");
  // A stored proxy chosen in the form is checked and written back, whatever the rest of the form says.
  auto pool = protected_direct;
  // The spaces around the id are trimmed before the lookup. The draft still has proxyMode none,
  // requireProxy set and an invalid color, yet the stored record decides the route, hence pool and
  // socks5.
  pool.proxyId = " p-a ";
  pool.color = "bad";
  EXPECT_EQ(reply(pool), "pool|socks5|11.22.33.44");
  EXPECT_EQ(stored("p-a").status, "online");
}

}  // namespace
}  // namespace dovevid::proxies
