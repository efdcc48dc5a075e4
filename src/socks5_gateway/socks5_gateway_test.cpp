/*
 * Drives the gateway from outside: each test starts it in front of a real or scripted upstream,
 * plays the browser over a loopback socket and compares raw bytes. Connection routines run on
 * other threads and report how they ended through Outcomes, where an empty message means a normal
 * end. Tests wait for that message before reading state written by those threads. Real servers
 * cover what ordinary upstreams do, and scripted ones supply answers that have to be exact, odd or
 * absent.
 */
#include "socks5_gateway/socks5_gateway.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/digest.hpp"
#include "support/loopback_peers.hpp"
#include "support/test_env.hpp"

namespace dovevid::socks5_gateway {
namespace {

using namespace std::chrono_literals;
using loopback_gateway::GatewayCounters;
using platform::SocketAddress;
using platform::UniqueFd;
using namespace dovevid::testing;

SecretBytes secret(std::string_view s) { return SecretBytes::copy_of(s); }
// The tests act as the browser from their own process, so this predicate admits them and refuses
// other processes.
bool ours(std::uint32_t pid) { return pid == static_cast<std::uint32_t>(getpid()); }

// Collects the connection routines' outcomes so that tests can assert the message.
struct Outcomes {
  // Guards seen, which connection threads fill while the test thread drains it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  void add(const std::string& m) {
    std::lock_guard lock(mutex);
    seen.push_back(m);
    changed.notify_all();
  }
  std::string next() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [&] { return !seen.empty(); });
    if (seen.empty()) return "<none>";
    auto m = seen.front();
    seen.erase(seen.begin());
    return m;
  }
};

// The callback keeps a reference, so the Outcomes object has to outlive the gateway; the tests
// declare it first for that reason. The budget is larger than one phase on purpose: an upstream
// that stays silent for its 1 s phase still leaves time to answer the browser.
GatewayTimings short_timings(Outcomes& outcomes) {
  GatewayTimings t;
  t.handshake_budget = 3s;
  t.phase_limit = 1s;
  t.connection_outcome = [&outcomes](const std::string& m) { outcomes.add(m); };
  return t;
}

SocketAddress address_of(std::uint16_t port) { return SocketAddress::ipv4({127, 0, 0, 1}, port); }

std::string connect_request_ipv4(std::uint16_t port) {
  std::string r("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  r.push_back(static_cast<char>(port >> 8));
  r.push_back(static_cast<char>(port & 0xff));
  return r;
}

// The replies are spelled out again here so that the tests check bytes on the wire and not the
// gateway's own constants. The length argument keeps the embedded zeros.
const std::string kFailureReply("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kCommandNotSupported("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kAddressTypeNotSupported("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10);

class Socks5WithRealPeers : public IsolatedTest {
 protected:
  // The page is written before the server starts, and the fixture stops here if the server is not
  // ready, so later failures point at the gateway.
  void SetUp() override {
    write_file(root() / "site" / "hello.txt", "hello through the gateway\n");
    target_ = std::make_unique<HttpTarget>(root() / "site");
    ASSERT_TRUE(target_->ready());
  }
  std::unique_ptr<PeerProcess> microsocks(bool with_credentials) {
    // Port 0 lets the system choose, so parallel runs do not collide; the tests ask the process
    // for the port it got.
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "0"};
    if (with_credentials) argv.insert(argv.end(), {"-u", "alice", "-P", "right-password"});
    return std::make_unique<PeerProcess>(argv);
  }
  // A whole HTTP/1.0 exchange through the gateway; returns what came back after the SOCKS5 reply.
  std::string fetch(const LoopbackProxyGateway& gateway, std::string& socks_reply) {
    // The method answer takes 2 bytes and the CONNECT reply 10 (head 3, type 1, IPv4 address 4,
    // port 2). The gateway's own failure reply has the same size, so one read fits both results.
    UniqueFd c = connect_loopback(gateway.local_address());
    send_bytes(c.get(), connect_request_ipv4(target_->port()));
    std::string method = receive_exact(c.get(), 2);
    EXPECT_EQ(method, std::string("\x05\x00", 2));
    socks_reply = receive_exact(c.get(), 10);
    // A refusal leaves the body empty; the caller judges it by socks_reply.
    if (socks_reply.size() < 2 || socks_reply[1] != 0) return {};
    send_bytes(c.get(), "GET /hello.txt HTTP/1.0\r\n\r\n");
    // An HTTP/1.0 server closes after its response, which is what ends this read.
    return receive_all(c.get());
  }
  std::unique_ptr<HttpTarget> target_;
  Outcomes outcomes_;
};

TEST_F(Socks5WithRealPeers, MicrosocksWithTheRightPasswordServesThePage) {
  auto upstream = microsocks(true);
  auto port = upstream->listening_port();
  ASSERT_TRUE(port);
  auto gateway = start_socks5_gateway({{address_of(*port)}}, secret("alice"), secret("right-password"), ours,
                                      short_timings(outcomes_));
  ASSERT_TRUE(gateway.has_value()) << gateway.error();
  std::string reply;
  std::string body = fetch(*gateway, reply);
  EXPECT_EQ(reply.substr(0, 3), std::string("\x05\x00\x00", 3));
  EXPECT_NE(body.find("hello through the gateway"), std::string::npos) << body;
  // The outcome exists only once the routine has returned, so the counters below are read after
  // the connection's handshake has been counted.
  EXPECT_EQ(outcomes_.next(), "");
  const GatewayCounters& c = gateway->counters();
  EXPECT_EQ(c.accepted_connections, 1u);
  EXPECT_EQ(c.identified_peers, 1u);
  EXPECT_EQ(c.authorised_connections, 1u);
  // A successful handshake is counted here too: the counter covers whatever was not an unanswered
  // greeting.
  EXPECT_EQ(c.upstream_other_handshake_outcomes, 1u);
  EXPECT_FALSE(gateway->upstream_rejected_credentials());
  EXPECT_FALSE(gateway->upstream_never_answered_greeting());
}

TEST_F(Socks5WithRealPeers, RefusedCredentialsAreCountedAndAnsweredWithAGeneralFailure) {
  struct Case {
    bool upstream_wants_credentials;
    const char* message;
  } cases[] = {
      {true, "上游 SOCKS5 用户名或密码认证失败"},
      // Without -u/-P microsocks answers an offer of user/password alone with 05 FF.
      {false, "上游 SOCKS5 不接受用户名密码认证"},
  };
  // Each round has a fresh gateway, so its counters start at zero, while outcomes_ belongs to the
  // fixture. Every round must take its own message or the next one would read it.
  for (const auto& k : cases) {
    auto upstream = microsocks(k.upstream_wants_credentials);
    auto port = upstream->listening_port();
    ASSERT_TRUE(port);
    auto gateway = start_socks5_gateway({{address_of(*port)}}, secret("alice"), secret("wrong-password"), ours,
                                        short_timings(outcomes_));
    ASSERT_TRUE(gateway.has_value());
    std::string reply;
    fetch(*gateway, reply);
    EXPECT_EQ(reply, kFailureReply);
    EXPECT_EQ(outcomes_.next(), k.message);
    // A refused method and a refused password look the same to the owner of the gateway; only the
    // message tells them apart.
    EXPECT_TRUE(gateway->upstream_rejected_credentials());
    EXPECT_FALSE(gateway->upstream_never_answered_greeting());
    EXPECT_EQ(gateway->counters().upstream_auth_rejections, 1u);
  }
}

// dante-server as a no-authentication upstream (its username method needs a system account): an offer of
// user/password alone is answered 05 FF, a credential refusal.
TEST_F(Socks5WithRealPeers, DanteWithoutAuthenticationRefusesTheOfferOfUserAndPassword) {
  // The configuration file needs a port number in advance, so one is obtained by binding port 0
  // and reading back the result. The probe is closed before the server starts, because the port
  // would otherwise still be taken.
  auto probe = platform::bind_tcp_listener(address_of(0)).value();
  std::uint16_t port = platform::local_address_of(probe.get()).value().port;
  probe = UniqueFd();
  auto conf = root() / "danted.conf";
  write_file(conf, "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                       "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                       "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
                       "socks pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n");
  PeerProcess dante({"/usr/sbin/danted", "-f", conf.string(), "-p", (root() / "danted.pid").string()});
  // Waits for the server to listen; connecting earlier would give a connection failure in place of
  // the refusal under test.
  ASSERT_TRUE(dante.listening_port());
  auto gateway = start_socks5_gateway({{address_of(port)}}, secret("alice"), secret("right-password"), ours,
                                      short_timings(outcomes_));
  ASSERT_TRUE(gateway.has_value());
  std::string reply;
  fetch(*gateway, reply);
  EXPECT_EQ(reply, kFailureReply);
  EXPECT_EQ(outcomes_.next(), "上游 SOCKS5 不接受用户名密码认证");
  EXPECT_TRUE(gateway->upstream_rejected_credentials());
}

TEST_F(Socks5WithRealPeers, SixtyFourMebibytesEachWayArriveIntact) {
  auto upstream = microsocks(true);
  auto port = upstream->listening_port();
  ASSERT_TRUE(port);
  // 64 << 20 is 67,108,864 bytes, far beyond what socket buffers hold, so the relay has to cope
  // with partial writes and waiting in both directions.
  std::string up(64 << 20, '\0'), down(64 << 20, '\0');
  for (std::size_t i = 0; i < up.size(); ++i) {
    // i * 7 alone repeats every 256 bytes. The shifted term changes the pattern every 8192 bytes,
    // so a lost or repeated block alters the digest. The download uses other factors, so swapped
    // directions would show as well.
    up[i] = static_cast<char>(i * 7 + (i >> 13));
    down[i] = static_cast<char>(i * 13 + (i >> 11));
  }
  // microsocks ends both directions at the first end of stream, so each side sends and reads its 64 MiB
  // before anyone closes.
  Sha256Digest received_up{};
  ScriptedServer sink_and_source([&](UniqueFd s) {
    // Writing happens on a second thread while this one reads. If both ends wrote first and read
    // later, full buffers would block them for good.
    std::thread writer([&] { send_bytes(s.get(), down); });
    received_up = sha256(receive_exact(s.get(), up.size()));
    writer.join();
  });
  auto gateway = start_socks5_gateway({{address_of(*port)}}, secret("alice"), secret("right-password"), ours,
                                      short_timings(outcomes_));
  ASSERT_TRUE(gateway.has_value());
  UniqueFd c = connect_loopback(gateway->local_address());
  send_bytes(c.get(), connect_request_ipv4(sink_and_source.address().port));
  // 12 bytes are the method answer and the CONNECT reply together; offset 2 skips the former,
  // leaving version 05 and status 00.
  ASSERT_EQ(receive_exact(c.get(), 12).substr(2, 2), std::string("\x05\x00", 2));
  std::string got_down;
  // The same arrangement as in the server: the download is drained while the upload is being sent.
  std::thread reader([&] { got_down = receive_exact(c.get(), down.size()); });
  send_bytes(c.get(), up);
  reader.join();
  // Shows two things: no byte follows the 64 MiB, and the server's close has travelled back
  // through the tunnel. The server stores received_up before it closes, so the comparison below
  // comes after that assignment.
  EXPECT_TRUE(closed_without_reply(c.get()));
  c = UniqueFd();
  EXPECT_EQ(outcomes_.next(), "");
  EXPECT_EQ(sha256(got_down), sha256(down));
  EXPECT_EQ(received_up, sha256(up));
}

// Fakes for what real upstreams never do.
struct FakeUpstream {
  std::string received;
  std::mutex mutex;
};

// The fake sends its whole answer at once, and the gateway's exact reads split it up. In the third
// case 05 02 accepts the method, 01 00 accepts the password and 05 05 00 refuses the CONNECT with
// status 5. The fourth differs only in the CONNECT reply, whose version byte is 04.
TEST(Socks5Fakes, UpstreamHandshakeOutcomesAreWordedAndCounted) {
  struct Case {
    std::string answer;  // what the fake sends after reading the greeting ("" = nothing, ever)
    const char* message;
    bool never_answered;
  } cases[] = {
      {"", "上游 SOCKS5 初始握手未收到回应", true},
      {std::string("\x05\x00", 2), "上游 SOCKS5 试图降级为无认证连接，已拒绝", false},
      {std::string("\x05\x02\x01\x00\x05\x05\x00", 7), "上游 SOCKS5 CONNECT 失败（状态 5）", false},
      {std::string("\x05\x02\x01\x00\x04\x00\x00", 7), "上游 SOCKS5 CONNECT 响应格式无效", false},
  };
  for (const auto& k : cases) {
    // Keeps the fake's socket open until the round is over, so the first case is true silence that
    // runs into the phase limit and not an early close.
    std::atomic<bool> done{false};
    ScriptedServer fake([&](UniqueFd s) {
      // The greeting is 05 01 02, three bytes.
      receive_exact(s.get(), 3);
      if (!k.answer.empty()) send_bytes(s.get(), k.answer);
      while (!done) std::this_thread::sleep_for(5ms);
    });
    Outcomes outcomes;
    auto gateway = start_socks5_gateway({{fake.address()}}, secret("u"), secret("p"), ours, short_timings(outcomes));
    ASSERT_TRUE(gateway.has_value());
    UniqueFd c = connect_loopback(gateway->local_address());
    send_bytes(c.get(), connect_request_ipv4(80));
    EXPECT_EQ(receive_exact(c.get(), 2), std::string("\x05\x00", 2));
    // In the silent case this reply arrives only after the 1 s phase has run out, from what is
    // left of the 3 s budget.
    EXPECT_EQ(receive_exact(c.get(), 10), kFailureReply) << k.message;
    EXPECT_EQ(outcomes.next(), k.message);
    EXPECT_EQ(gateway->upstream_never_answered_greeting(), k.never_answered);
    // An attempted downgrade is deliberately not a credential rejection, and neither is a failed
    // CONNECT after the password was accepted.
    EXPECT_FALSE(gateway->upstream_rejected_credentials());
    done = true;
  }
}

TEST(Socks5Fakes, ADomainTargetReachesTheUpstreamByteForByteAndABoundDomainComesBack) {
  // 255 is the largest size a length byte can state. The unusual bytes show that the name is
  // passed on as it is, with no text conversion or stop at a special character.
  std::string domain(255, '\0');
  for (std::size_t i = 0; i < domain.size(); ++i) domain[i] = static_cast<char>(i + 1);  // every byte value but 0
  std::string upstream_saw;
  // Type 03, length 4, "name" and port 01 BB (443). The whole reply then has 11 bytes, so a
  // gateway that assumed the usual 10 would fail here.
  std::string bound("\x03\x04name\x01\xbb", 8);
  ScriptedServer fake([&](UniqueFd s) {
    receive_exact(s.get(), 3);
    send_bytes(s.get(), std::string("\x05\x02", 2));
    // Version and length (2), "user" (4), length (1) and "secret" (6) make 13 bytes.
    std::string auth = receive_exact(s.get(), 2 + 4 + 1 + 6);
    // A wrong message ends the connection at once, which the test sees as a missing CONNECT reply.
    if (auth != std::string("\x01\x04user\x06secret", 13)) return;
    send_bytes(s.get(), std::string("\x01\x00", 2));
    // Head 3, type and length 2, domain 255 and port 2: 262 bytes in total.
    upstream_saw = receive_exact(s.get(), 3 + 2 + 255 + 2);
    send_bytes(s.get(), std::string("\x05\x00\x00", 3) + bound);
    // Holds the tunnel open until the gateway closes it, so the test decides when the relay ends.
    receive_all(s.get());
  });
  Outcomes outcomes;
  auto gateway = start_socks5_gateway({{fake.address()}}, secret("user"), secret("secret"), ours, short_timings(outcomes));
  ASSERT_TRUE(gateway.has_value());
  UniqueFd c = connect_loopback(gateway->local_address());
  std::string request("\x05\x01\x00\x05\x01\x00\x03\xff", 8);
  request += domain;
  request += std::string("\x00\x50", 2);
  send_bytes(c.get(), request);
  EXPECT_EQ(receive_exact(c.get(), 2), std::string("\x05\x00", 2));
  EXPECT_EQ(receive_exact(c.get(), 3 + bound.size()), std::string("\x05\x00\x00", 3) + bound);
  c = UniqueFd();
  // Waiting for the end of the relay also puts the comparison after the fake's write to
  // upstream_saw.
  EXPECT_EQ(outcomes.next(), "");
  EXPECT_EQ(upstream_saw, std::string("\x05\x01\x00\x03\xff", 5) + domain + std::string("\x00\x50", 2));
}

TEST(Socks5BrowserSide, RequestsOutsideTheAcceptedFormAreRefused) {
  std::atomic<int> upstream_contacts{0};
  ScriptedServer fake([&](UniqueFd) { ++upstream_contacts; });
  // The count limit is tested from both sides: 0x11 (17 methods) is refused, while the BIND row
  // offers 0x10 (16) with 00 in last place and gets as far as the command check. The rows with
  // address types 2 and 5 end at the type byte, because the refusal is due before an address is
  // read.
  struct Case {
    std::string sent;
    std::string reply;  // what the browser receives before the close
    const char* message;
  } cases[] = {
      {std::string("\x04\x01", 2), "", "浏览器 SOCKS5 版本无效"},
      {std::string("\x05\x11", 2) + std::string(17, '\0'), "", "浏览器 SOCKS5 认证方法数量无效"},
      {std::string("\x05\x00", 2), "", "浏览器 SOCKS5 认证方法数量无效"},
      {std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2), "浏览器 SOCKS5 未提供无认证方法"},
      // BIND and UDP ASSOCIATE: command not supported (REP 07).
      {std::string("\x05\x10", 2) + std::string(15, '\x01') + std::string("\x00\x05\x02\x00", 4),
       std::string("\x05\x00", 2) + kCommandNotSupported, "浏览器 SOCKS5 仅允许规范 CONNECT 请求"},
      {std::string("\x05\x02\x00\x02\x05\x03\x00", 7), std::string("\x05\x00", 2) + kCommandNotSupported,
       "浏览器 SOCKS5 仅允许规范 CONNECT 请求"},
      // Not a SOCKS5 request at all: closed without a reply.
      {std::string("\x05\x01\x00\x04\x01\x00", 6), std::string("\x05\x00", 2), "浏览器 SOCKS5 仅允许规范 CONNECT 请求"},
      {std::string("\x05\x01\x00\x05\x01\x01", 6), std::string("\x05\x00", 2), "浏览器 SOCKS5 仅允许规范 CONNECT 请求"},
      {std::string("\x05\x01\x00\x05\x01\x00\x03\x00", 8), std::string("\x05\x00", 2), "SOCKS5 域名不能为空"},
      {std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x00", 13), std::string("\x05\x00", 2),
       "SOCKS5 CONNECT 目标端口不能为 0"},
      // Address types 2 and 5: address type not supported (REP 08).
      {std::string("\x05\x01\x00\x05\x01\x00\x02", 7), std::string("\x05\x00", 2) + kAddressTypeNotSupported,
       "SOCKS5 地址类型不受支持"},
      {std::string("\x05\x01\x00\x05\x01\x00\x05", 7), std::string("\x05\x00", 2) + kAddressTypeNotSupported,
       "SOCKS5 地址类型不受支持"},
  };
  Outcomes outcomes;
  auto gateway = start_socks5_gateway({{fake.address()}}, secret("u"), secret("p"), ours, short_timings(outcomes));
  ASSERT_TRUE(gateway.has_value());
  for (const auto& k : cases) {
    UniqueFd c = connect_loopback(gateway->local_address());
    send_bytes(c.get(), k.sent);
    // For rows with an empty reply this reads nothing, and the next check alone shows that the
    // gateway closed without a word.
    EXPECT_EQ(receive_exact(c.get(), k.reply.size()), k.reply) << k.message;
    EXPECT_TRUE(closed_without_reply(c.get())) << k.message;
    EXPECT_EQ(outcomes.next(), k.message);
  }
  // Checked once after the loop: the target is validated before dialling, so none of these
  // requests may have opened an upstream connection.
  EXPECT_EQ(upstream_contacts, 0);
}

TEST(Socks5BrowserSide, SilenceIsATimedOutRead) {
  ScriptedServer fake([](UniqueFd) {});
  Outcomes outcomes;
  auto timings = short_timings(outcomes);
  // Shortens the single phase so the test need not wait a full second; the budget stays at 3 s and
  // is not what expires.
  timings.phase_limit = 100ms;
  auto gateway = start_socks5_gateway({{fake.address()}}, secret("u"), secret("p"), ours, timings);
  ASSERT_TRUE(gateway.has_value());
  UniqueFd c = connect_loopback(gateway->local_address());
  // The client socket is still open here, so the read ends by timeout and not by end of stream.
  // The text joins the label of the greeting read with the reason.
  EXPECT_EQ(outcomes.next(), "读取浏览器 SOCKS5 问候失败：操作超时");
}

TEST(Socks5Start, CredentialsMustBeOneTo255Bytes) {
  const SocketAddress upstream = address_of(1080);
  // Each pair breaks one value and keeps the other valid, so a check that looked at only the user
  // name or only the password would be noticed. Both edges are covered: 0 and 256 bytes.
  for (auto [user, password] : {std::pair<std::string, std::string>{"", "p"}, {"u", ""}, {std::string(256, 'u'), "p"},
                                {"u", std::string(256, 'p')}}) {
    auto g = start_socks5_gateway({{upstream}}, secret(user), secret(password), ours);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), "SOCKS5 用户名和密码必须分别为 1—255 字节");
  }
  // The largest accepted size for both at once, the counterpart to the 256-byte cases.
  EXPECT_TRUE(start_socks5_gateway({{upstream}}, secret(std::string(255, 'u')), secret(std::string(255, 'p')), ours));
}

// Admission: who is served.
TEST(Socks5Admission, AProcessThePredicateRefusesIsCountedButNotServed) {
  // Atomic because the scripted server's handler runs outside the test thread.
  std::atomic<int> upstream_contacts{0};
  ScriptedServer fake([&](UniqueFd) { ++upstream_contacts; });
  auto gateway = start_socks5_gateway({{fake.address()}}, secret("u"), secret("p"), [](std::uint32_t) { return false; });
  ASSERT_TRUE(gateway.has_value());
  UniqueFd c = connect_loopback(gateway->local_address());
  // A valid greeting, so the close that follows is due to the predicate and not to a malformed
  // request.
  send_bytes(c.get(), std::string("\x05\x01\x00", 3));
  EXPECT_TRUE(closed_without_reply(c.get()));
  EXPECT_EQ(gateway->counters().accepted_connections, 1u);
  // Identification comes before the predicate's decision, so a refused process still counts as
  // identified but not as authorised.
  EXPECT_EQ(gateway->counters().identified_peers, 1u);
  EXPECT_EQ(gateway->counters().authorised_connections, 0u);
  EXPECT_EQ(upstream_contacts, 0);
}

TEST(Socks5Admission, AnotherUsersProcessIsNeverIdentified) {
  // Only root can start a process under another user id, which the setpriv command below does.
  if (!running_as_root()) GTEST_SKIP() << "needs root to run a client as another user";
  ScriptedServer fake([](UniqueFd) {});
  // The predicate would admit anyone, so a refusal can come only from the identification step
  // before it.
  auto gateway = start_socks5_gateway({{fake.address()}}, secret("u"), secret("p"), [](std::uint32_t) { return true; });
  ASSERT_TRUE(gateway.has_value());
  std::string port = std::to_string(gateway->local_address().port);
  // The client runs as nobody and prints how many bytes the gateway answered to a greeting.
  std::filesystem::path script = std::filesystem::temp_directory_path() / ("dv-client-" + port + ".py");
  // A reset is treated like an ordinary close: both print 0. A gateway that served the client
  // would make it print 2, the size of the method answer.
  write_file(script, "import socket\ns = socket.create_connection(('127.0.0.1', " + port +
                         "))\ns.sendall(b'\\x05\\x01\\x00')\ntry:\n    n = len(s.recv(16))\n"
                         "except ConnectionResetError:\n    n = 0\nprint(n)\n");
  // The other user has to read the script but not change it, so others get read permission only.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all | std::filesystem::perms::others_read);
  std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 " + script.string();
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[32] = {};
  // Blocks until the client has printed its line, so the counters below are read after the
  // connection has been handled.
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  EXPECT_STREQ(line, "0\n");
  EXPECT_EQ(gateway->counters().accepted_connections, 1u);
  EXPECT_EQ(gateway->counters().identified_peers, 0u);
  EXPECT_EQ(gateway->counters().authorised_connections, 0u);
}

// Fills the gateway to 128 live tunnels, checks that one more is turned away, then frees a place
// and checks that it can be used again.
TEST(Socks5Admission, The129thLiveConnectionIsClosedUnidentifiedAndServedAfterOneEnds) {
  // An upstream that completes every handshake and then holds the tunnel open until the test ends.
  std::atomic<bool> done{false};
  ScriptedServer upstream([&](UniqueFd s) {
    receive_exact(s.get(), 3);
    send_bytes(s.get(), std::string("\x05\x02", 2));
    // 01 01 'u' 01 'p': with one-byte credentials the authentication message has 5 bytes. The IPv4
    // CONNECT read afterwards has 3 + 7 = 10.
    receive_exact(s.get(), 5);
    send_bytes(s.get(), std::string("\x01\x00", 2));
    receive_exact(s.get(), 10);
    send_bytes(s.get(), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    receive_all(s.get());
  });
  Outcomes outcomes;
  auto gateway = start_socks5_gateway({{upstream.address()}}, secret("u"), secret("p"), ours, short_timings(outcomes));
  ASSERT_TRUE(gateway.has_value());
  auto open_tunnel = [&] {
    UniqueFd c = connect_loopback(gateway->local_address());
    send_bytes(c.get(), connect_request_ipv4(80));
    // std::move is only a cast here. make_pair binds references and builds the pair after both
    // arguments are evaluated, so c still owns the socket when c.get() is called.
    return std::make_pair(std::move(c), receive_exact(c.get(), 12));
  };
  // Holding the sockets keeps the tunnels alive; dropping one ends its relay and gives back a
  // place.
  std::vector<UniqueFd> tunnels;
  for (int i = 0; i < 128; ++i) {
    auto [c, reply] = open_tunnel();
    ASSERT_EQ(reply.substr(2, 2), std::string("\x05\x00", 2)) << i;
    tunnels.push_back(std::move(c));
  }
  EXPECT_EQ(gateway->counters().live_connections, 128u);
  auto [refused, nothing] = open_tunnel();
  // Not even the method answer arrives: the connection is closed before SOCKS5 begins.
  EXPECT_EQ(nothing, "");
  // The surplus connection is accepted and counted, but the process behind it is not looked up, so
  // identified_peers stays at 128.
  EXPECT_EQ(gateway->counters().accepted_connections, 129u);
  EXPECT_EQ(gateway->counters().identified_peers, 128u);

  tunnels.pop_back();  // the gateway sees the end, closes the upstream side and the thread ends
  EXPECT_EQ(outcomes.next(), "");
  // Polls for up to about three seconds until the live count drops below 128; a tunnel opened
  // sooner could still be turned away.
  for (int i = 0; i < 3000 && gateway->counters().live_connections.load() >= 128; ++i) std::this_thread::sleep_for(1ms);
  auto [served, reply] = open_tunnel();
  EXPECT_EQ(reply.substr(2, 2), std::string("\x05\x00", 2));
  done = true;
}

// Neither side sends anything once the tunnel stands, so only the stop can end the relay. The
// block below moves the gateway into a local handle and destroys it there.
TEST(Socks5Stop, DestroyingTheHandleEndsAnIdleRelay) {
  ScriptedServer upstream([&](UniqueFd s) {
    receive_exact(s.get(), 3);
    send_bytes(s.get(), std::string("\x05\x02", 2));
    receive_exact(s.get(), 5);
    send_bytes(s.get(), std::string("\x01\x00", 2));
    receive_exact(s.get(), 10);
    send_bytes(s.get(), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    receive_all(s.get());
  });
  Outcomes outcomes;
  auto gateway = start_socks5_gateway({{upstream.address()}}, secret("u"), secret("p"), ours, short_timings(outcomes));
  ASSERT_TRUE(gateway.has_value());
  UniqueFd c = connect_loopback(gateway->local_address());
  send_bytes(c.get(), connect_request_ipv4(80));
  // All 12 bytes must be in before the stop, or it would interrupt the handshake and not the
  // relay.
  ASSERT_EQ(receive_exact(c.get(), 12).size(), 12u);
  { auto stopping = std::move(*gateway); }
  // A relay ended by a stop reports the empty message, just as one ended by a peer does.
  EXPECT_EQ(outcomes.next(), "");
  EXPECT_TRUE(closed_without_reply(c.get()));
}

}  // namespace
}  // namespace dovevid::socks5_gateway
