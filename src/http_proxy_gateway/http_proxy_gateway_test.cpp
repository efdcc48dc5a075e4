/*
 * Exercises the gateway at two levels: the head checks and the rebuilding of requests as plain
 * function calls, and whole gateways started on loopback with a client on one side and an upstream
 * on the other. The client side is the test process itself, which connects, sends raw bytes and
 * reads until the gateway closes. Upstreams are real proxy processes, a TLS front before one of
 * them, or scripted fakes for replies those do not give. Each gateway reports how a connection
 * ended through a callback into an Outcomes queue, and tests take one entry per connection in
 * order, where an empty message means it ended without an error.
 */
#include "http_proxy_gateway/http_proxy_gateway.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "support/loopback_peers.hpp"
#include "support/test_env.hpp"

#ifndef DOVEVID_URL_CASES_SCRIPT
#error "the Node comparison script is passed by the build"
#endif

namespace dovevid::http_proxy_gateway {
namespace {

using namespace std::chrono_literals;
using platform::SocketAddress;
using platform::UniqueFd;
using namespace dovevid::testing;

// The gateway takes its credentials by value and wipes them, so a fresh SecretBytes is made for
// each call.
SecretBytes secret(std::string_view s) { return SecretBytes::copy_of(s); }
// The tests open the browser side of the connection themselves, so the accepted peer is the test's
// own process id.
bool ours(std::uint32_t pid) { return pid == static_cast<std::uint32_t>(getpid()); }
SocketAddress address_of(std::uint16_t port) { return SocketAddress::ipv4({127, 0, 0, 1}, port); }

// "Basic " + Base64("alice:right-password")
constexpr std::string_view kAlice = "Basic YWxpY2U6cmlnaHQtcGFzc3dvcmQ=";

// A queue between the gateway's callback and the test body. Messages stay in order of arrival, and
// because next() removes what it returns, a test must take one message per connection or the
// following check reads a stale one.
struct Outcomes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  std::string next() {
    std::unique_lock lock(mutex);
    // The predicate form also covers a message that arrived before the wait began, and it ignores
    // wakeups that find the queue empty.
    changed.wait_for(lock, 30s, [&] { return !seen.empty(); });
    // A timeout gives a marker rather than an empty string, because an empty string is what a
    // connection without an error reports.
    if (seen.empty()) return "<none>";
    auto m = seen.front();
    seen.erase(seen.begin());
    return m;
  }
  // The returned timings hold a callback that points at this object, so an Outcomes must outlive
  // the gateways started with them. The tests get this by declaring it before the gateway or by
  // keeping it in the fixture.
  GatewayTimings timings() {
    GatewayTimings t;
    t.handshake_budget = 6s;
    t.phase_limit = 3s;
    t.connection_outcome = [this](const std::string& m) {
      // The message is added under the same mutex next() holds while it looks at the queue, so the
      // callback may run on another thread.
      std::lock_guard lock(mutex);
      seen.push_back(m);
      changed.notify_all();
    };
    return t;
  }
};

// Binding port 0 lets the system choose a port. The listener closes when the function returns,
// which frees the number for the process about to be started, so callers use it right away.
std::uint16_t free_port() {
  auto l = platform::bind_tcp_listener(address_of(0)).value();
  return platform::local_address_of(l.get()).value().port;
}

// ---- request heads ----

std::string rebuilt_or_message(std::string_view head, std::string_view body = {}, bool tls = false) {
  // The leading "!" keeps the two results apart: rebuilt bytes begin with the method, so a test
  // can compare a whole refusal or just look for a first character of 'G'.
  auto r = rebuild_proxy_request(head, body, secret("Basic QQ=="), tls);
  return r ? std::string(r->bytes.view()) : "!" + r.error();
}

TEST(HttpRequestHead, ForwardsTheRequestLineKeptHeadersAndTheCredentials) {
  // The browser's Connection, Keep-Alive and TE lines are about its own hop and are dropped. The
  // gateway's own close lines follow the credentials, so the upstream ends the connection after
  // one response.
  EXPECT_EQ(rebuilt_or_message("GET http://example.test/a?b HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n"
                               "Connection: keep-alive, close\r\nKeep-Alive: 5\r\nTE: trailers"),
            "GET http://example.test/a?b HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n"
            "Proxy-Authorization: Basic QQ==\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n");
  // A CONNECT gets the credentials but no close lines, since the connection has to live on as the
  // tunnel after the reply.
  EXPECT_EQ(rebuilt_or_message("CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\nUser-Agent: x"),
            "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\nUser-Agent: x\r\n"
            "Proxy-Authorization: Basic QQ==\r\n\r\n");
  // Body bytes read together with the head are appended unchanged after the blank line. Here the
  // five bytes of "12345" exactly fill the declared length; fewer would pass too, more would be
  // refused.
  EXPECT_EQ(rebuilt_or_message("POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 5", "12345"),
            "POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nProxy-Authorization: Basic QQ==\r\n"
            "Connection: close\r\nProxy-Connection: close\r\n\r\n12345");
  // The coding name is matched without regard to case but forwarded as written. The prefix stops
  // before the line end that closes the chunk, so an unfinished chunk is no reason to refuse.
  EXPECT_EQ(rebuilt_or_message("POST http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked", "5\r\nabcde"),
            "POST http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nProxy-Authorization: Basic QQ==\r\n"
            "Connection: close\r\nProxy-Connection: close\r\n\r\n5\r\nabcde");
}

// Messages are compared whole, so the table also fixes which rule speaks first when a head breaks
// several: a bare "GET" lacks target, version and Host, and must be reported for the missing
// target.
TEST(HttpRequestHead, RefusesWhatTheRulesRefuse) {
  // With the three characters of "X: " in front this makes a header line of exactly 16384 bytes,
  // the longest allowed. The refused case appends one more character.
  const std::string big_value(16384 - 3, 'v');
  std::string many = "GET http://h/ HTTP/1.1\r\nHost: h";
  // Host and these 127 lines make 128 header lines, the largest number allowed. The refused case
  // adds "X-last" as the 129th.
  for (int i = 0; i < 127; ++i) many += "\r\nX-" + std::to_string(i) + ": 1";
  // Some neighbouring rows differ in one detail that changes the message. A Content-Length of "+1"
  // is malformed, while 18446744073709551616, which is 2 to the power 64, is well formed but one
  // more than 64 unsigned bits can hold, so it is out of range. For CONNECT even a Content-Length
  // of 0 is refused, as is data sent ahead of the reply.
  struct Case {
    std::string head;
    std::string body;
    const char* message;
  } cases[] = {
      {"", "", "浏览器 HTTP 代理请求行缺失"},
      {"GET", "", "浏览器 HTTP 代理请求目标缺失"},
      {"GET http://h/", "", "浏览器 HTTP 代理协议版本缺失"},
      {"GET /index.html HTTP/1.1\r\nHost: h", "", "浏览器 HTTP 代理请求行无效"},
      {"GET http://user@h/ HTTP/1.1\r\nHost: h", "", "浏览器 HTTP 代理请求行无效"},
      {"get http://h/ HTTP/1.1\r\nHost: h", "", "浏览器 HTTP 代理请求行无效"},
      {"GET http://h/ HTTP/1.0\r\nHost: h", "", "浏览器 HTTP 代理请求行无效"},
      {"GET http://h/  HTTP/1.1\r\nHost: h", "", "浏览器 HTTP 代理请求行无效"},
      {"GET http://h/#f HTTP/1.1\r\nHost: h", "", "浏览器 HTTP 代理请求行无效"},
      // An https target would go in clear to a plain upstream.
      {"GET https://h/ HTTP/1.1\r\nHost: h", "", "浏览器 HTTP 代理请求行无效"},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic eA==", "", "浏览器不得向本地 HTTP 代理网关提交代理控制信息"},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Status: x", "", "浏览器不得向本地 HTTP 代理网关提交代理控制信息"},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nHost: h", "", "浏览器 HTTP 代理请求包含重复 Host 头"},
      {"GET http://h/ HTTP/1.1\r\nHost: other", "", "浏览器 HTTP 代理请求 Host 与目标不一致"},
      {"GET http://h/ HTTP/1.1\r\nAccept: x", "", "浏览器 HTTP 代理请求 Host 与目标不一致"},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h", "", "浏览器 HTTP 代理请求 Host 与目标不一致"},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h:443", "x", "浏览器 CONNECT 请求不得在上游成功响应前发送隧道数据"},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nContent-Length: 0", "", "浏览器 CONNECT 请求不得声明请求体或协议升级头"},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nExpect: 100-continue", "", "浏览器 CONNECT 请求不得声明请求体或协议升级头"},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\n folded", "", "浏览器 HTTP 代理请求包含折叠响应头"},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nNo colon", "", "浏览器 HTTP 代理请求头格式无效"},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nBad Name: x", "", "浏览器 HTTP 代理请求头格式无效"},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nX: a\x01", "", "浏览器 HTTP 代理请求头格式无效"},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nUpgrade: websocket", "", "浏览器普通 HTTP 代理请求不支持协议升级"},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: Upgrade", "", "浏览器 HTTP 代理连接控制头无效"},
      {"POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 5", "1234567", "浏览器 HTTP 代理请求包含超出 Content-Length 的数据"},
      {"POST http://h/ HTTP/1.1\r\nHost: h", "1", "浏览器 HTTP 代理请求包含超出 Content-Length 的数据"},
      {"POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1", "", "浏览器 HTTP 代理请求包含重复 Content-Length"},
      {"POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: +1", "", "浏览器 HTTP 代理请求 Content-Length 无效"},
      {"POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551616", "", "浏览器 HTTP 代理请求 Content-Length 超出范围"},
      {"POST http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked", "", "浏览器 HTTP 代理请求 Transfer-Encoding 无效"},
      {"POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked", "", "浏览器 HTTP 代理请求体成帧方式冲突"},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nX: " + big_value + "x", "", "浏览器 HTTP 代理请求头数量或长度超过安全上限"},
      {many + "\r\nX-last: 1", "", "浏览器 HTTP 代理请求头数量或长度超过安全上限"},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nX: \xff", "", "浏览器 HTTP 代理请求头不是有效 UTF-8"},
  };
  // These cases run with the default of a plain upstream, which is why the https target among them
  // is refused; the same form is tried over TLS at the end of the test.
  for (const auto& c : cases) EXPECT_EQ(rebuilt_or_message(c.head, c.body), std::string("!") + c.message) << c.head;
  // The limits themselves pass: 128 lines, a 16,384-byte line, a 65,532-byte head.
  EXPECT_EQ(rebuilt_or_message(many).front(), 'G');
  EXPECT_EQ(rebuilt_or_message("GET http://h/ HTTP/1.1\r\nHost: h\r\nX: " + big_value).front(), 'G');
  // Builds a head of exactly 65532 bytes without breaking the line limits. The start is 31 bytes
  // and each round adds 16002, so four rounds give 64039 and a fifth would go past the end.
  std::string head = "GET http://h/ HTTP/1.1\r\nHost: h";
  while (head.size() + 16000 + 2 < 65532) head += "\r\nX: " + std::string(16000 - 3, 'a');
  // Fills the remainder: 65532 - 64039 - 5 gives 1488 letters, where 5 counts the line break and
  // "Y: ".
  head += "\r\nY: " + std::string(65532 - head.size() - 5, 'b');
  // Guards the arithmetic above; with a wrong size the next two checks would no longer sit on
  // either side of the limit.
  ASSERT_EQ(head.size(), 65532u);
  EXPECT_EQ(rebuilt_or_message(head).front(), 'G');
  // The extra byte lengthens the short last line, which stays far below 16384, so the limit on the
  // whole head is the one that must answer.
  EXPECT_EQ(rebuilt_or_message(head + "b"), "!浏览器 HTTP 代理请求头超过安全上限");
  // Over TLS the https form may go upstream.
  EXPECT_EQ(rebuilt_or_message("GET https://h/ HTTP/1.1\r\nHost: h", "", true).front(), 'G');
}

// Holds no expected answers of its own. The same inputs go to a Node script and to the two C++
// checks, and any difference in a verdict fails, so a new case needs only a new row.
TEST(HttpRequestHead, TheTwoTargetChecksAgreeWithTheBrowsersUrlParser) {
  // Rows gather at the places where hand-written checks and a URL parser tend to part: ports
  // around 65535, user info, backslashes, percent escapes, hexadecimal or short IPv4 forms,
  // brackets and a second colon.
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"GET", "http://example.test/"}, {"GET", "HTTP://Example.TEST:80/x?y"}, {"GET", "https://h:443/"},
      {"GET", "http://h:65536/"},      {"GET", "http://:80/"},                {"GET", "http://u:p@h/"},
      {"GET", "http://@h/"},           {"GET", "ftp://h/"},                   {"GET", "http:h/"},
      {"GET", "http:\\\\h\\p"},        {"GET", "http://0x7f.1/"},             {"GET", "http://256.1.1.1/"},
      {"GET", "http://1.2.3.4.5/"},    {"GET", "http://[::1]/"},              {"GET", "http://[::1/"},
      {"GET", "http://h%41/"},         {"GET", "http://h%2f/"},               {"GET", "http://a b/"},
      {"GET", "http://h/#"},           {"GET", "/p"},                         {"GET", "http://h/\x7e"},
      {"CONNECT", "h:443"},            {"CONNECT", "h:0"},                    {"CONNECT", "h:65535"},
      {"CONNECT", "h:65536"},          {"CONNECT", ":443"},                   {"CONNECT", "h"},
      {"CONNECT", "[::1]:443"},        {"CONNECT", "[::1]"},                  {"CONNECT", "u@h:443"},
      {"CONNECT", "h:443/x"},          {"CONNECT", "h:0443"},                 {"CONNECT", "h:+443"},
      {"CONNECT", "h:80"},             {"CONNECT", "0x7f.0.0.1:443"},         {"CONNECT", "h\\x:443"},
      {"CONNECT", "h.:443"},           {"CONNECT", "H.Example:443"},          {"CONNECT", "h:443:443"},
  };
  const std::vector<std::tuple<std::string, std::string, std::string>> hosts = {
      {"GET", "http://example.test/", "example.test"},   {"GET", "http://example.test/", "EXAMPLE.test:80"},
      {"GET", "http://example.test/", "example.test:81"}, {"GET", "https://h/", "h:443"},
      {"GET", "https://h/", "h:80"},                     {"GET", "http://0x7f.1/", "127.0.0.1"},
      {"GET", "http://[::1]:8080/", "[0::1]:8080"},      {"GET", "http://h/", " h "},
      {"GET", "http://h/", "h/"},                        {"GET", "http://h/", "u@h"},
      {"GET", "http://h/", "h\\."},                      {"GET", "http://h/", "h\\x"},
      {"GET", "http://h/", ""},                          {"GET", "http://h./", "h"},
      {"CONNECT", "h:443", "h:443"},                     {"CONNECT", "h:443", "h"},
      {"CONNECT", "h:80", "h"},                          {"CONNECT", "[::1]:443", "[::1]:443"},
      {"CONNECT", "h:443", "h:0443"},                    {"CONNECT", "h:443", "h:443?"},
  };
  // Rows are sent as small arrays under two keys, and the answers come back under the same keys as
  // booleans in the same order.
  Json input = {{"targets", Json::array()}, {"hosts", Json::array()}};
  for (auto& [m, t] : targets) input["targets"].push_back({m, t});
  for (auto& [m, t, h] : hosts) input["hosts"].push_back({m, t, h});
  TempHome home;
  auto in_path = home.root() / "cases.json";
  write_file(in_path, input.dump());
  // The script's path is a string literal supplied by the build and is joined to its neighbours at
  // compile time, so the macro must expand to a quoted string.
  std::string command = "node " DOVEVID_URL_CASES_SCRIPT " < " + in_path.string();
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, p)) output.append(buffer, n);
  // The exit status is checked before parsing, so a script that fails, or a machine without node,
  // is reported with whatever was printed and not as a JSON error. Reading to the end first keeps
  // the script from blocking on a full pipe.
  ASSERT_EQ(pclose(p), 0) << output;
  Json expected = Json::parse(output);
  // Answers are matched to inputs by position only, so the script has to return one for each row
  // without reordering.
  for (std::size_t i = 0; i < targets.size(); ++i)
    EXPECT_EQ(is_valid_proxy_request_target(targets[i].first, targets[i].second), expected["targets"][i].get<bool>())
        << targets[i].first << " " << targets[i].second;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto& [m, t, h] = hosts[i];
    EXPECT_EQ(host_header_matches_target(m, t, h), expected["hosts"][i].get<bool>()) << m << " " << t << " / " << h;
  }
}

TEST(HttpReplyHead, TunnelRepliesAreCheckedBeforeTheyArePassedOn) {
  // Declared framing is refused only on a success reply, because what follows such a head is
  // tunnel data and not a body: 200 with Content-Length: 0 fails, while 502 with Content-Length:
  // 10 passes and returns 502.
  struct Case {
    const char* head;
    int status;  // 0: refused with `message`
    const char* message;
  } cases[] = {
      {"HTTP/1.1 200 Connection established", 200, ""},
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1", 200, ""},
      {"HTTP/1.1 200", 200, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"", 407, ""},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 10", 502, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0", 0, "HTTP 代理 CONNECT 成功响应不得声明响应体成帧"},
      {"HTTP/1.1 204 OK\r\nTransfer-Encoding: chunked", 0, "HTTP 代理 CONNECT 成功响应不得声明响应体成帧"},
      {"HTTP/1.1 200 OK\r\nProxy-Authorization: Basic QQ==", 0, "HTTP 代理上游不得在响应中反射认证信息"},
      {"HTTP/2 200 OK", 0, "HTTP 代理上游状态行无效"},
      {"HTTP/1.1 20 OK", 0, "HTTP 代理上游状态行无效"},
      {"HTTP/1.1 2000 OK", 0, "HTTP 代理上游状态行无效"},
      {"HTTP/1.1 200 O\x01K", 0, "HTTP 代理上游状态行无效"},
      {"HTTP/1.1", 0, "HTTP 代理上游状态码缺失"},
      {"", 0, "HTTP 代理上游状态行缺失"},
      {"HTTP/1.1 200 OK\r\n x", 0, "HTTP 代理上游响应包含折叠头"},
      {"HTTP/1.1 200 OK\r\n: x", 0, "HTTP 代理上游响应头格式无效"},
      {"HTTP/1.1 200 OK\r\nA\xff: x", 0, "HTTP 代理上游响应头不是有效 UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = check_connect_reply_head(c.head);
    // No accepted reply has status 0, so that value can mark the refused rows.
    if (c.status) {
      ASSERT_TRUE(r.has_value()) << c.head << ": " << r.error();
      EXPECT_EQ(*r, c.status);
    } else {
      ASSERT_FALSE(r.has_value()) << c.head;
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

// The test starts no server on port 3128, so a successful start must not depend on reaching the
// upstream.
TEST(HttpStart, CredentialRulesAndTheTlsServerName) {
  const SocketAddress upstream = address_of(3128);
  const char* rule = "HTTP 代理账号或密码不符合认证网关要求";
  // One row per rule: neither part may be empty, control characters and 0x7f are refused, the name
  // may have up to 256 bytes and the password up to 2048. A colon is refused in the name because
  // Basic credentials are split at the first colon, so "a:b" with "p" would be read as user "a"
  // with password "b:p".
  for (auto [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"", "p"}, {"u", ""}, {"a:b", "p"}, {"u\x01", "p"}, {"u", "p\x7f"}, {std::string(257, 'u'), "p"},
           {"u", std::string(2049, 'p')}}) {
    auto g = start_http_proxy_gateway({{upstream}}, secret(user), secret(password), ours);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), rule);
  }
  // Both lengths sit exactly on their limits, one byte below the refused rows above.
  EXPECT_TRUE(start_http_proxy_gateway({{upstream}}, secret(std::string(256, 'u')), secret(std::string(2048, 'p')), ours));
  // The name is checked when the gateway starts, so one that could not be matched against a
  // certificate fails here and not at the first connection.
  for (const char* bad : {"[", "", "bad name", "-x.test", "[not-an-address"})
    EXPECT_EQ(start_https_proxy_gateway({{upstream}}, bad, secret("u"), secret("p"), ours).error(),
              "HTTPS 代理主机名无法用于 TLS 证书校验")
        << bad;
  // Brackets are accepted around a literal IPv6 address, as they appear in a URL.
  EXPECT_TRUE(start_https_proxy_gateway({{upstream}}, "[::1]", secret("u"), secret("p"), ours));
  EXPECT_TRUE(start_https_proxy_gateway({{upstream}}, "proxy.example.test", secret("u"), secret("p"), ours));
}

// ---- real upstreams ----

class HttpWithRealPeers : public IsolatedTest {
 protected:
  // The file served here holds the text the fetches look for; finding it proves that a request
  // went through gateway and proxy to the target and that the answer came back.
  void SetUp() override {
    write_file(root() / "site" / "hello.txt", "hello through the gateway\n");
    target_ = std::make_unique<HttpTarget>(root() / "site");
    ASSERT_TRUE(target_->ready());
  }

  // Starts a proxy that accepts just the one account. The configuration must be on disk before the
  // process starts, and the caller learns the port by asking the returned process.
  std::unique_ptr<PeerProcess> tinyproxy() {
    auto conf = root() / "tinyproxy.conf";
    // tinyproxy refuses port 0: a free port is taken just before it starts.
    write_file(conf, "Port " + std::to_string(free_port()) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nLogLevel Critical\n"
                     "BasicAuth alice right-password\n");
    // The -d option keeps tinyproxy in the foreground, so the process held here is the proxy
    // itself and not a parent that has already exited.
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()}, (root() / "tinyproxy.log").string());
  }

  // Starts squid with its files in the test's own folder. Caching is off, so a second fetch of the
  // same file cannot be answered without going to the target.
  std::unique_ptr<PeerProcess> squid(std::uint16_t port) {
    auto folder = root() / "squid";
    std::filesystem::create_directories(folder);
    std::string passwords = (folder / "passwords").string();
    // basic_ncsa_auth reads the default (apr1 MD5) form, not bcrypt.
    std::string htpasswd = "/usr/bin/htpasswd -b -c " + passwords + " alice right-password >/dev/null 2>&1";
    // An EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(std::system(htpasswd.c_str()), 0);
    auto conf = folder / "squid.conf";
    std::string f = folder.string();
    // The two http_access rules are tried in order: a request with a valid account passes the
    // first, and without one squid asks for credentials with a 407. The zero shutdown lifetime
    // lets it stop without waiting for open clients.
    write_file(conf, "http_port 127.0.0.1:" + std::to_string(port) + "\n"
                     "pid_filename " + f + "/squid.pid\n"
                     "cache_log " + f + "/cache.log\naccess_log none\ncache deny all\ncache_mem 8 MB\n"
                     "coredump_dir " + f + "\nnetdb_filename none\nshutdown_lifetime 0 seconds\n"
                     "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + passwords + "\n"
                     "auth_param basic children 2\n"
                     "acl users proxy_auth REQUIRED\nhttp_access allow users\nhttp_access deny all\n");
    return std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", conf.string()},
                                         (folder / "squid.out").string());
  }

  // Opens a tunnel to the target and fetches the file through it. Without a 200 it returns what
  // followed the reply head, and if the gateway closes early both the head and the result hold
  // just what had arrived, possibly nothing.
  std::string tunnel_fetch(const LoopbackProxyGateway& gateway, std::string* reply_head = nullptr) {
    UniqueFd c = connect_loopback(gateway.local_address());
    std::string authority = "127.0.0.1:" + std::to_string(target_->port());
    send_bytes(c.get(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    std::string head;
    // The head is read one byte at a time so that reading stops right at the blank line and leaves
    // the tunnel's own bytes in the socket for the later read.
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string b = receive_exact(c.get(), 1);
      if (b.empty()) break;
      head += b;
    }
    if (reply_head) *reply_head = head;
    if (head.find(" 200") == std::string::npos) return receive_all(c.get());
    // An HTTP/1.0 request without keep-alive makes the target close after the answer, and that
    // close is what ends receive_all.
    send_bytes(c.get(), "GET /hello.txt HTTP/1.0\r\n\r\n");
    return receive_all(c.get());
  }

  // The request asks for no close itself. The gateway adds it while rebuilding, so reading until
  // the end terminates; the result holds the response head as well as the body.
  std::string absolute_fetch(const LoopbackProxyGateway& gateway) {
    UniqueFd c = connect_loopback(gateway.local_address());
    std::string authority = "127.0.0.1:" + std::to_string(target_->port());
    send_bytes(c.get(), "GET http://" + authority + "/hello.txt HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    return receive_all(c.get());
  }

  std::unique_ptr<HttpTarget> target_;
  // Gateways are local variables of the test bodies and are gone before this member is destroyed,
  // which keeps the pointer in their callbacks valid.
  Outcomes outcomes_;
};

TEST_F(HttpWithRealPeers, TinyproxyTunnelsAndForwardsWithTheRightPasswordAndPassesOnItsRefusal) {
  auto proxy = tinyproxy();
  auto port = proxy->listening_port();
  ASSERT_TRUE(port);
  auto gateway = start_http_proxy_gateway({{address_of(*port)}}, secret("alice"), secret("right-password"), ours,
                                          outcomes_.timings());
  ASSERT_TRUE(gateway.has_value()) << gateway.error();
  std::string head;
  EXPECT_NE(tunnel_fetch(*gateway, &head).find("hello through the gateway"), std::string::npos) << head;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(head.rfind("HTTP/1.0 200", 0), 0u) << head;
  EXPECT_EQ(outcomes_.next(), "");
  EXPECT_NE(absolute_fetch(*gateway).find("hello through the gateway"), std::string::npos);
  EXPECT_EQ(outcomes_.next(), "");
  // One tunnel and one absolute request. Both outcomes were taken first, so both connections have
  // ended by the time the counter is read.
  EXPECT_EQ(gateway->counters().completed_relays, 2u);
  EXPECT_FALSE(gateway->upstream_demanded_proxy_auth());

  auto wrong = start_http_proxy_gateway({{address_of(*port)}}, secret("alice"), secret("wrong"), ours,
                                        outcomes_.timings());
  ASSERT_TRUE(wrong.has_value());
  // tinyproxy answers a wrong password with 401 (407 only when no credentials came): passed on, not a 407.
  tunnel_fetch(*wrong, &head);
  EXPECT_EQ(head.rfind("HTTP/1.0 401", 0), 0u) << head;
  EXPECT_EQ(outcomes_.next(), "");
  EXPECT_FALSE(wrong->upstream_demanded_proxy_auth());
  // A refusal passed on to the browser ends without an error but does not count as a completed
  // relay.
  EXPECT_EQ(wrong->counters().completed_relays, 0u);
}

TEST_F(HttpWithRealPeers, SquidTunnelsAndForwardsWithTheRightPasswordAndCountsA407) {
  // As root squid hands its helpers to its own user, which cannot read the test's private folder.
  if (running_as_root()) GTEST_SKIP() << "squid's helpers run as another user under root";
  auto proxy = squid(free_port());
  auto port = proxy->listening_port(20s);
  ASSERT_TRUE(port) << read_file(root() / "squid" / "squid.out");
  auto gateway = start_http_proxy_gateway({{address_of(*port)}}, secret("alice"), secret("right-password"), ours,
                                          outcomes_.timings());
  ASSERT_TRUE(gateway.has_value());
  std::string head;
  EXPECT_NE(tunnel_fetch(*gateway, &head).find("hello through the gateway"), std::string::npos) << head;
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_EQ(outcomes_.next(), "");
  EXPECT_NE(absolute_fetch(*gateway).find("hello through the gateway"), std::string::npos);
  EXPECT_EQ(outcomes_.next(), "");

  auto wrong = start_http_proxy_gateway({{address_of(*port)}}, secret("alice"), secret("wrong"), ours,
                                        outcomes_.timings());
  ASSERT_TRUE(wrong.has_value());
  tunnel_fetch(*wrong, &head);
  EXPECT_EQ(head.rfind("HTTP/1.1 407", 0), 0u) << head;
  EXPECT_EQ(outcomes_.next(), "");
  // The 407 reaches the browser unchanged and is also remembered by the gateway, so its owner can
  // tell rejected credentials from other refusals even though the outcome message is empty.
  EXPECT_TRUE(wrong->upstream_demanded_proxy_auth());
}

// stunnel4 with a certificate from a test CA in front of tinyproxy: the HTTPS upstream.
class HttpsUpstream : public HttpWithRealPeers {
 protected:
  // Order matters: the certificate must exist before stunnel reads it, and tinyproxy must be
  // listening before its port can be written into the stunnel configuration. Requests then go from
  // the gateway over TLS to stunnel and in clear from there to tinyproxy.
  void SetUp() override {
    HttpWithRealPeers::SetUp();
    auto pki = root() / "pki";
    std::filesystem::create_directories(pki);
    std::string p = pki.string();
    // Makes a test CA and a server certificate signed by it. The certificate lists both a DNS name
    // and an IP address, so either kind of host can be verified. The steps are joined with &&, so
    // one that fails stops the rest and gives a non-zero status.
    std::string script =
        "cd " + p + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=gateway-test-ca >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout proxy.key -out proxy.csr -subj /CN=proxy.test >/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:proxy.test,IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in proxy.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
        "-out proxy.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0);
    proxy_ = tinyproxy();
    auto inner = proxy_->listening_port();
    ASSERT_TRUE(inner);
    std::uint16_t port = free_port();
    write_file(pki / "stunnel.conf", "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                                         "\nconnect = 127.0.0.1:" + std::to_string(*inner) + "\ncert = " + p +
                                         "/proxy.pem\nkey = " + p + "/proxy.key\n");
    stunnel_ = std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/bin/stunnel4", (pki / "stunnel.conf").string()},
                                             p + "/stunnel.log");
    auto listening = stunnel_->listening_port(10s);
    ASSERT_TRUE(listening) << read_file(pki / "stunnel.log");
    port_ = *listening;
    ca_ = (pki / "ca.pem").string();
  }
  // The variable belongs to the whole process and would otherwise change which certificates later
  // tests trust.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  // Members are destroyed in reverse order, so stunnel stops before the proxy it connects to.
  std::unique_ptr<PeerProcess> proxy_, stunnel_;
  std::uint16_t port_ = 0;
  std::string ca_;
};

TEST_F(HttpsUpstream, ATrustedCertificateForTheNameCarriesTheTunnel) {
  // Set before the gateways start, so that the test CA is among the trusted certificates when they
  // verify the upstream.
  setenv("SSL_CERT_FILE", ca_.c_str(), 1);
  // The two hosts match the two entries of the certificate, one as a DNS name and one as an IP
  // address; the address connected to is the same for both.
  for (const char* host : {"proxy.test", "127.0.0.1"}) {
    auto gateway = start_https_proxy_gateway({{address_of(port_)}}, host, secret("alice"), secret("right-password"),
                                             ours, outcomes_.timings());
    ASSERT_TRUE(gateway.has_value()) << gateway.error();
    std::string head;
    EXPECT_NE(tunnel_fetch(*gateway, &head).find("hello through the gateway"), std::string::npos) << host << head;
    EXPECT_EQ(outcomes_.next(), "") << host;
    // Over TLS the https form of an absolute request may be sent as well; http here reaches the local target.
    EXPECT_NE(absolute_fetch(*gateway).find("hello through the gateway"), std::string::npos) << host;
    EXPECT_EQ(outcomes_.next(), "") << host;
  }
}

TEST_F(HttpsUpstream, AnUntrustedOrMisnamedCertificateEndsTheConnectionAtTheFirstWrite) {
  // The first row has the right name but no trust in the CA; the other two trust the CA but ask
  // for a name and an address the certificate does not list. The gateway still connects to the
  // same port, since the host serves only for the certificate check.
  struct Case {
    bool trust_ca;
    const char* host;
  } cases[] = {{false, "proxy.test"}, {true, "other.test"}, {true, "127.0.0.2"}};
  for (const auto& k : cases) {
    // Set or cleared for each row, because the setting of the row before would otherwise still
    // hold.
    if (k.trust_ca) setenv("SSL_CERT_FILE", ca_.c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
    auto gateway = start_https_proxy_gateway({{address_of(port_)}}, k.host, secret("alice"), secret("right-password"),
                                             ours, outcomes_.timings());
    ASSERT_TRUE(gateway.has_value());
    std::string head;
    // The browser gets a bare close with no reply, while the reason is reported through the
    // outcome alone.
    EXPECT_EQ(tunnel_fetch(*gateway, &head), "");
    EXPECT_EQ(head, "");
    EXPECT_EQ(outcomes_.next(), "无法写入 HTTP 代理上游请求：输入输出失败") << k.host;
  }
}

// Fakes for replies real proxies do not send.
TEST(HttpFakes, A200WithFramingIsRefusedAndBytesAfterTheHeadReachTheBrowser) {
  // An empty browser_gets means the reply is withheld entirely: for the framed 200 not even its
  // head may reach the browser.
  struct Case {
    std::string reply;
    std::string browser_gets;
    const char* message;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\nearly", "HTTP/1.1 200 OK\r\n\r\nearly", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "", "HTTP 代理 CONNECT 成功响应不得声明响应体成帧"},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad", ""},
  };
  for (const auto& k : cases) {
    // Filled before the fake replies, so it is complete once the outcome of the connection has
    // been taken.
    std::string upstream_saw;
    ScriptedServer fake([&](UniqueFd s) {
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        std::string b = receive_exact(s.get(), 1);
        if (b.empty()) return;
        got += b;
      }
      upstream_saw = got;
      send_bytes(s.get(), k.reply);
      // Ending only the sending side tells the gateway the reply is over. The fake then reads
      // until the gateway closes, so its socket is not closed while bytes may still come in.
      platform::shutdown_sending(s.get());
      receive_all(s.get());
    });
    Outcomes outcomes;
    auto gateway = start_http_proxy_gateway({{fake.address()}}, secret("alice"), secret("right-password"), ours,
                                            outcomes.timings());
    ASSERT_TRUE(gateway.has_value());
    UniqueFd c = connect_loopback(gateway->local_address());
    send_bytes(c.get(), "CONNECT h.test:443 HTTP/1.1\r\nHost: h.test:443\r\n\r\n");
    std::string got = receive_exact(c.get(), k.browser_gets.size());
    EXPECT_EQ(got, k.browser_gets);
    // After a 200 the relay runs in both directions, and the fake waits for the end of what the
    // browser sends, so the browser must end its side too. After a refusal the gateway closes
    // without that.
    if (k.browser_gets.rfind("HTTP/1.1 200", 0) == 0) platform::shutdown_sending(c.get());
    EXPECT_TRUE(closed_without_reply(c.get()));
    EXPECT_EQ(outcomes.next(), k.message);
    // The whole request is compared, which shows that the credentials were added and that no other
    // line was.
    EXPECT_EQ(upstream_saw, "CONNECT h.test:443 HTTP/1.1\r\nHost: h.test:443\r\nProxy-Authorization: " +
                                std::string(kAlice) + "\r\n\r\n");
  }
}

// A request the head rules refuse is answered 400 before the close, and the upstream is never contacted.
TEST(HttpFakes, ARefusedRequestIsAnswered400) {
  // The fake does nothing with a connection; it is there to count how many arrive.
  ScriptedServer fake([](UniqueFd) {});
  Outcomes outcomes;
  auto gateway = start_http_proxy_gateway({{fake.address()}}, secret("alice"), secret("right-password"), ours,
                                          outcomes.timings());
  ASSERT_TRUE(gateway.has_value());
  struct Case {
    std::string sent;
    const char* message;
  } cases[] = {
      {"GET /index.html HTTP/1.1\r\nHost: h.test\r\n\r\n", "浏览器 HTTP 代理请求行无效"},
      {"GET http://h.test/ HTTP/1.0\r\nHost: h.test\r\n\r\n", "浏览器 HTTP 代理请求行无效"},
      {"GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\n folded\r\n\r\n", "浏览器 HTTP 代理请求包含折叠响应头"},
      {"GET http://h.test/ HTTP/1.1\r\nHost : h.test\r\n\r\n", "浏览器 HTTP 代理请求头格式无效"},
      {"GET http://h.test/ HTTP/1.1\r\nHost: other.test\r\n\r\n", "浏览器 HTTP 代理请求 Host 与目标不一致"},
      {"CONNECT h.test:443 HTTP/1.1\r\nHost: h.test:443\r\nProxy-Authorization: Basic QQ==\r\n\r\n",
       "浏览器不得向本地 HTTP 代理网关提交代理控制信息"},
      {"POST http://h.test/ HTTP/1.1\r\nHost: h.test\r\nContent-Length: +2\r\n\r\nab",
       "浏览器 HTTP 代理请求 Content-Length 无效"},
      // One byte over what may be held without the blank line (all of it read, so the close is orderly).
      {"GET http://h.test/ HTTP/1.1\r\nX: " + std::string(65537 - 32, 'a'), "浏览器 HTTP 代理请求头超过安全上限"},
  };
  // This reply is the same for each refusal, so the browser does not learn which rule was broken;
  // the precise message goes to the outcome.
  const std::string bad_request = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // One gateway serves the whole table, which also shows that a refused connection does not stop
  // it from taking the next.
  for (const auto& k : cases) {
    UniqueFd c = connect_loopback(gateway->local_address());
    send_bytes(c.get(), k.sent);
    EXPECT_EQ(receive_exact(c.get(), bad_request.size()), bad_request) << k.message;
    EXPECT_TRUE(closed_without_reply(c.get())) << k.message;
    EXPECT_EQ(outcomes.next(), k.message);
  }
  // Checked after the last outcome, when the refused connections have been dealt with. A request
  // is judged before the upstream is dialled, so the count stays at zero.
  EXPECT_EQ(fake.accepted(), 0);
}

TEST(HttpFakes, ABrowserThatSaysNothingTimesOut) {
  ScriptedServer fake([](UniqueFd) {});
  Outcomes outcomes;
  // A copy with the callback still attached. Only the phase limit is shortened, so that the test
  // does not have to wait the usual 3 seconds.
  auto timings = outcomes.timings();
  timings.phase_limit = 100ms;
  auto gateway = start_http_proxy_gateway({{fake.address()}}, secret("u"), secret("p"), ours, timings);
  ASSERT_TRUE(gateway.has_value());
  // The socket has to stay open and silent until the outcome arrives; closing it would end the
  // wait for the head by disconnection and not by timeout.
  UniqueFd c = connect_loopback(gateway->local_address());
  EXPECT_EQ(outcomes.next(), "浏览器 HTTP 代理请求头读取超时");
  EXPECT_EQ(fake.accepted(), 0);
}

}  // namespace
}  // namespace dovevid::http_proxy_gateway
