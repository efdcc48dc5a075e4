/*
 * Runs https_exchange and https_exchange_all against a real server process on the loopback address
 * and checks both sides of each exchange. The fixture makes test certificates, starts the server
 * and waits for its port; a test then writes a route table, builds requests whose callbacks record
 * what arrives, and reads the server's request log to see what was really sent. Trust and proxy
 * settings travel through environment variables of this process, so they are shared state that a
 * test may change halfway and that the fixture clears at the end. The log grows over a whole test,
 * so its counts include earlier exchanges of that test.
 */
#include "platform/https_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <atomic>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "platform/files.hpp"
#include "support/loopback_peers.hpp"
#include "support/peer_process.hpp"
#include "support/test_env.hpp"
#include "support/test_pki.hpp"

namespace dovevid::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dovevid::testing::PeerProcess;
using dovevid::testing::read_file;
using dovevid::testing::ScriptedServer;
using dovevid::testing::write_file;

// Each variable stands here in both spellings, since programs differ in which one they read.
// TearDown clears the whole list, so a name added here is also cleaned up.
const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                       "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

// Polls every 10 ms for up to 20 seconds. The condition is tried once more after the deadline, so
// one that came true during the last sleep still counts.
template <class F>
bool eventually(F condition) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// The loopback server of tests/support/update_server.py with a certificate for 127.0.0.1 and "pinned.test",
// issued by a test CA that this process trusts through SSL_CERT_FILE.
class HttpsClient : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override {
    dir_ = root() / "server";
    ASSERT_TRUE(dovevid::testing::make_test_pki(dir_, "IP:127.0.0.1,DNS:pinned.test"));
    // A second CA that did not issue the server's certificate. Trusting only this one later must
    // make the same server unacceptable.
    ASSERT_TRUE(dovevid::testing::make_test_pki(root() / "other", "IP:127.0.0.1"));
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    start(dir_, (dir_ / "server.pem").string(), server_, port_);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }
  // The port is not known beforehand: it is read from the file "port" in the server's folder,
  // whose appearance also serves as the sign that the server is up. The key always comes from the
  // sibling folder "server", so a second server in another folder needs no key of its own. Each
  // server needs its own folder, or an old port file would end the wait too early.
  static void start(const fs::path& folder, const std::string& cert, std::unique_ptr<PeerProcess>& server,
                    std::uint16_t& port) {
    server = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(DOVEVID_SOURCE_DIR) + "/tests/support/update_server.py",
                                 folder.string(), cert, (folder.parent_path() / "server" / "server.key").string()},
        (folder / "server.log").string());
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "port"); })) << read_file(folder / "server.log");
    port = static_cast<std::uint16_t>(std::stoi(read_file(folder / "port")));
  }
  // The table is written under another name and renamed into place. A rename within one folder
  // replaces the old file in one step, so a reader finds either the old table or the new one, not
  // half of one.
  void routes(const Json& table) {
    write_file(dir_ / "routes.tmp", table.dump());
    fs::rename(dir_ / "routes.tmp", dir_ / "routes.json");
  }
  // Reads the log afresh at each call, one JSON value per line, in the order of the lines. Before
  // the first request there may be no file; getline then fails at once and the result is empty.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The port is that of the fixture's server whatever the host is, so a test can reach the same
  // server under another name.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  // A request that keeps the body it reads and counts its pieces.
  struct Kept {
    std::string body;
    std::size_t largest_piece = 0;
  };
  // The callback holds a reference to the caller's Kept, which must outlive the exchange. Bodies
  // are appended, so a Kept used for several requests gathers all of them.
  HttpsRequest keeping(std::string target, Kept& kept) const {
    HttpsRequest r;
    r.url = std::move(target);
    r.piece = [&kept](std::string_view piece) {
      kept.body.append(piece);
      kept.largest_piece = std::max(kept.largest_piece, piece.size());
      return true;
    };
    return r;
  }
  fs::path dir_;
  std::unique_ptr<PeerProcess> server_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpsClient, GetWithItsHeadInOrderAndTheBodyInBoundedPieces) {
  std::string big(200000, 'x');
  // Puts a changing letter at every thousandth byte: 'a' at 0, 'b' at 1000, and 'a' again at
  // 26000. With nothing but 'x', swapped pieces would go unnoticed in the comparison.
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
  write_file(dir_ / "big", big);
  routes({{"/big", {{"file", (dir_ / "big").string()}, {"headers", {{"X-First", "1"}, {"x-second", "two"}}}}}});
  Kept kept;
  auto request = keeping(url("/big"), kept);
  request.headers = {"X-Asked: yes"};
  HttpsHead seen;
  request.on_head = [&](const HttpsHead& head) {
    seen = head;
    return true;
  };
  auto r = https_exchange(request);
  ASSERT_EQ(r.outcome, HttpsOutcome::Complete);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.url, url("/big"));
  // The names are asked for in another case than the server sent them, because header names do not
  // depend on case.
  EXPECT_EQ(seen.last("x-first"), "1");
  EXPECT_EQ(seen.last("X-SECOND"), "two");
  EXPECT_EQ(kept.body, big);
  EXPECT_EQ(r.body_bytes, big.size());
  // With 65536 bytes as the most a piece may hold, the 200000 bytes must arrive in at least four
  // pieces.
  EXPECT_LE(kept.largest_piece, 65536u);
  auto asked = requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["method"], "GET");
  EXPECT_EQ(asked[0]["headers"]["x-asked"], "yes");
}

TEST_F(HttpsClient, RedirectsAreAnswersUnlessAskedForThenCountedAndHttpsOnly) {
  // The same host and port but with http, so the scheme is what sets this target apart from an
  // acceptable one.
  std::string plain = "http://127.0.0.1:" + std::to_string(port_) + "/target";
  routes({{"/moved", {{"status", 302}, {"headers", {{"Location", "/target"}}}}},
          {"/twice", {{"status", 301}, {"headers", {{"Location", "/moved"}}}}},
          {"/to-plain", {{"status", 302}, {"headers", {{"Location", plain}}}}},
          {"/target", {{"body", "arrived"}}}});
  Kept kept;
  // max_redirects is left alone here: the 302 is then a complete answer, and its Location is there
  // for the caller to judge.
  auto refused = https_exchange(keeping(url("/moved"), kept));
  ASSERT_EQ(refused.outcome, HttpsOutcome::Complete);
  EXPECT_EQ(refused.head.status, 302);
  EXPECT_EQ(refused.head.last("location"), "/target");
  ASSERT_EQ(requests().size(), 1u);  // the target was never asked for

  Kept followed_body;
  auto followed_request = keeping(url("/twice"), followed_body);
  // From /twice to /moved and from there to /target makes two redirects, so 2 is just enough.
  followed_request.max_redirects = 2;
  auto followed = https_exchange(followed_request);
  ASSERT_EQ(followed.outcome, HttpsOutcome::Complete);
  EXPECT_EQ(followed.head.status, 200);
  EXPECT_EQ(followed.head.redirects, 2);
  EXPECT_EQ(followed.head.url, url("/target"));
  EXPECT_EQ(followed_body.body, "arrived");

  Kept unused;
  auto too_many = keeping(url("/twice"), unused);
  // One redirect leads to /moved; the second, to /target, is over the limit and ends the exchange.
  too_many.max_redirects = 1;
  EXPECT_EQ(https_exchange(too_many).outcome, HttpsOutcome::RedirectRefused);
  auto to_plain = keeping(url("/to-plain"), unused);
  to_plain.max_redirects = 5;
  to_plain.allow_plain_loopback_http = true;  // the setting lets a plain first address through, never a redirect
  EXPECT_EQ(https_exchange(to_plain).outcome, HttpsOutcome::RedirectRefused);
  // The log covers all exchanges of this test, so a refused redirect that had been followed after
  // all would raise this count above one.
  int targets = 0;
  for (const auto& r : requests()) targets += r["path"] == "/target";
  EXPECT_EQ(targets, 1);  // only the request that asked to follow reached it
  EXPECT_TRUE(unused.body.empty());
}

TEST_F(HttpsClient, ProxyVariablesAreIgnoredAndOnlyAChosenProxyIsUsed) {
  // A "proxy" that refuses whatever it is asked: any connection to it is counted.
  ScriptedServer proxy([](UniqueFd socket) {
    // One read takes in the start of the request before the answer goes out. The answer has no
    // body, and the length written leaves out the string's closing zero byte.
    char buffer[4096];
    (void)!::read(socket.get(), buffer, sizeof buffer);
    const char answer[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(socket.get(), answer, sizeof answer - 1);
  });
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.address().port);
  // The loop also fills both spellings of no_proxy with the proxy's address. They are overwritten
  // next with a host that is not the test server, so that they cannot be the reason why the proxy
  // is passed over.
  for (const char* name : kProxyVariables) ::setenv(name, proxy_url.c_str(), 1);
  ::setenv("no_proxy", "example.invalid", 1);
  ::setenv("NO_PROXY", "example.invalid", 1);
  routes({{"/direct", {{"body", "direct"}}}});
  Kept kept;
  auto direct = https_exchange(keeping(url("/direct"), kept));
  ASSERT_EQ(direct.outcome, HttpsOutcome::Complete);
  EXPECT_EQ(kept.body, "direct");
  EXPECT_EQ(proxy.accepted(), 0);

  // The caller's own proxy is used, whatever no_proxy says about the address.
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  Kept none;
  auto chosen = keeping(url("/direct"), none);
  chosen.proxy = proxy_url;
  auto through = https_exchange(chosen);
  // The proxy's 403 is not an answer of the server that was asked, so the caller gets NoAnswer
  // with a failure and not a head with status 403.
  EXPECT_EQ(through.outcome, HttpsOutcome::NoAnswer);
  EXPECT_NE(through.failure, HttpsFailure::None);
  // The one connection shows that the chosen proxy was tried although no_proxy now names the
  // server's address.
  EXPECT_EQ(proxy.accepted(), 1);
  EXPECT_TRUE(none.body.empty());
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(HttpsClient, HeadAndBodyBounds) {
  routes({{"/body", {{"body", std::string(5000, 'b')}}},
          {"/head", {{"headers", {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}}}}}});
  // One exchange per row. The body limit is inclusive: 5000 bytes pass a limit of 5000 and fail
  // one of 4999. The five headers of /head exceed a limit of 3 lines whatever the server adds,
  // while 64 leaves room for its own.
  struct Row {
    const char* path;
    std::optional<std::uint64_t> body_limit;
    std::size_t head_lines;
    HttpsOutcome want;
  } rows[] = {
      {"/body", 5000, 256, HttpsOutcome::Complete},
      {"/body", 4999, 256, HttpsOutcome::BodyTooLarge},
      {"/body", 100, 256, HttpsOutcome::BodyTooLarge},
      {"/head", std::nullopt, 3, HttpsOutcome::HeadTooLarge},
      {"/head", std::nullopt, 64, HttpsOutcome::Complete},
  };
  for (const Row& row : rows) {
    Kept kept;
    auto request = keeping(url(row.path), kept);
    request.body_limit = row.body_limit;
    request.head_line_limit = row.head_lines;
    bool judged = false;
    // The assignment also yields the return value, so the callback notes that it ran and lets the
    // exchange go on.
    request.on_head = [&](const HttpsHead&) { return judged = true; };
    auto r = https_exchange(request);
    EXPECT_EQ(r.outcome, row.want) << row.path << " " << row.body_limit.value_or(0) << " " << row.head_lines;
    if (row.want == HttpsOutcome::BodyTooLarge) {
      // Part of the body may have been handed over before the limit was noticed, but not a byte
      // more than the limit.
      EXPECT_LE(kept.body.size(), *row.body_limit);
    }
    if (row.want == HttpsOutcome::HeadTooLarge) {
      // A head over its limit must be refused before on_head sees it.
      EXPECT_FALSE(judged);
    }
  }
  Kept kept;
  auto small_head = keeping(url("/head"), kept);
  // Five lines like "A: 1" with their line ends take 30 bytes and a status line like "HTTP/1.1 200
  // OK" another 17, which is already more than 40.
  small_head.head_byte_limit = 40;
  EXPECT_EQ(https_exchange(small_head).outcome, HttpsOutcome::HeadTooLarge);
}

TEST_F(HttpsClient, CancelledFromAnotherThreadWhileTheAnswerStalls) {
  // The server is to hold the answer after 10 of its 1000 bytes, which leaves the exchange waiting
  // in the middle of a body.
  routes({{"/stall", {{"body", std::string(1000, 's')}, {"holdAfter", 10}}}});
  HttpsCancel cancel;
  // Atomic because the exchange and its callback run on another thread while this one polls the
  // value.
  std::atomic<std::size_t> received{0};
  HttpsRequest request;
  request.url = url("/stall");
  // Far longer than the waits of this test, so that the end of the exchange comes from the cancel
  // and not from the stall limit.
  request.stall_limit = std::chrono::seconds(600);
  request.piece = [&](std::string_view piece) {
    received += piece.size();
    return true;
  };
  auto running = std::async(std::launch::async, [&] { return https_exchange(request, &cancel); });
  // An exchange that ends early also ends the wait; the next assertion then fails at once and not
  // after 20 seconds.
  ASSERT_TRUE(eventually([&] { return received == 10 || running.wait_for(0s) == std::future_status::ready; }));
  ASSERT_NE(running.wait_for(0s), std::future_status::ready);
  cancel.cancel();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(running.get().outcome, HttpsOutcome::Cancelled);
  // A cancel that came first stops the next request before anything is sent.
  auto before = requests().size();
  EXPECT_EQ(https_exchange(request, &cancel).outcome, HttpsOutcome::Cancelled);
  EXPECT_EQ(requests().size(), before);
}

TEST_F(HttpsClient, SeveralRangesOfOneDownloadAtOnce) {
  std::string file;
  // The pattern repeats every 23 bytes, which does not divide 10000. The ranges therefore start
  // with different letters, 'A', 'S' and 'N', and bodies given to the wrong range would show.
  for (int i = 0; i < 30000; ++i) file += static_cast<char>('A' + i % 23);
  write_file(dir_ / "file", file);
  routes({{"/file", {{"file", (dir_ / "file").string()}, {"honourRange", true}}}});
  // Both ends of a range are included, so 0 to 9999 is 10000 bytes. A range without an end runs to
  // the end of the file and is sent as "bytes=20000-".
  const HttpsRange ranges[] = {{0, 9999}, {10000, 19999}, {20000, std::nullopt}};
  // Sized before the loop and not grown later: the callbacks keep references to the elements,
  // which a reallocation would leave dangling.
  std::vector<Kept> kept(3);
  std::vector<HttpsRequest> requests_list;
  std::vector<std::string> content_ranges(3);
  for (int i = 0; i < 3; ++i) {
    auto r = keeping(url("/file"), kept[i]);
    r.range = ranges[i];
    r.on_head = [&content_ranges, i](const HttpsHead& head) {
      content_ranges[i] = std::string(head.last("content-range").value_or(""));
      // A server that ignored the range would answer 200 with the whole file; only 206 is
      // accepted.
      return head.status == 206;
    };
    requests_list.push_back(std::move(r));
  }
  auto results = https_exchange_all(requests_list);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_EQ(r.outcome, HttpsOutcome::Complete);
  EXPECT_EQ(content_ranges[0], "bytes 0-9999/30000");
  EXPECT_EQ(content_ranges[2], "bytes 20000-29999/30000");
  EXPECT_EQ(kept[0].body + kept[1].body + kept[2].body, file);
  // Compared as a set, because requests that run at once may reach the server in any order.
  std::set<std::string> asked;
  for (const auto& r : requests()) asked.insert(r["headers"]["range"].get<std::string>());
  EXPECT_EQ(asked, (std::set<std::string>{"bytes=0-9999", "bytes=10000-19999", "bytes=20000-"}));
}

TEST_F(HttpsClient, PostAndPutCarryTheirBodies) {
  routes({{"/upload", {{"status", 201}, {"body", "stored"}}}});
  // Text outside ASCII shows that the body is sent byte for byte, and the 3000 further bytes make
  // it larger than a trivial one.
  const std::string payload = "{\"名\":\"值\",\"n\":1}" + std::string(3000, 'p');
  for (HttpsMethod method : {HttpsMethod::Post, HttpsMethod::Put}) {
    Kept kept;
    auto request = keeping(url("/upload"), kept);
    request.method = method;
    request.body = payload;
    request.headers = {"Content-Type: application/json"};
    auto r = https_exchange(request);
    ASSERT_EQ(r.outcome, HttpsOutcome::Complete);
    EXPECT_EQ(r.head.status, 201);
    EXPECT_EQ(kept.body, "stored");
  }
  auto asked = requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["method"], "POST");
  EXPECT_EQ(asked[1]["method"], "PUT");
  for (const auto& r : asked) {
    EXPECT_EQ(r["body"], payload);
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    // A client that sends "Expect: 100-continue" holds its body back for an interim answer, so the
    // header must not appear.
    EXPECT_FALSE(r["headers"].contains("expect"));
  }
}

TEST_F(HttpsClient, PeerAndHostVerifiedPinnedNamesResolvedAsGiven) {
  routes({{"/", {{"body", "root"}}}});
  Kept kept;
  // The certificate names pinned.test: reached at the pinned address only.
  auto pinned = keeping(url("/", "pinned.test"), kept);
  // The pin ties name and port to an address, so no lookup is needed while the certificate is
  // still checked against the name.
  pinned.pinned = {{"pinned.test", port_, "127.0.0.1"}};
  EXPECT_EQ(https_exchange(pinned).outcome, HttpsOutcome::Complete);
  EXPECT_EQ(kept.body, "root");
  auto unpinned = keeping(url("/", "pinned.test"), kept);
  unpinned.connect_timeout = 3000ms;  // the name is looked up (and not found) within the connection limit
  EXPECT_EQ(https_exchange(unpinned).outcome, HttpsOutcome::NoAnswer);
  // The right address under a name the certificate does not hold.
  auto wrong_name = keeping(url("/", "wrong.test"), kept);
  wrong_name.pinned = {{"wrong.test", port_, "127.0.0.1"}};
  auto refused_name = https_exchange(wrong_name);
  EXPECT_EQ(refused_name.outcome, HttpsOutcome::NoAnswer);
  // The address can be reached, but the certificate check fails before a request is sent. That
  // counts as a failure to connect.
  EXPECT_EQ(refused_name.failure, HttpsFailure::Connect);
  // Another CA's trust: the server's certificate is refused.
  ::setenv("SSL_CERT_FILE", (root() / "other" / "ca.pem").c_str(), 1);
  // The variable changed while the process was running, so this passes only if the trust file is
  // looked up again for a new exchange.
  auto untrusted = https_exchange(keeping(url("/"), kept));
  EXPECT_EQ(untrusted.outcome, HttpsOutcome::NoAnswer);
  EXPECT_EQ(untrusted.failure, HttpsFailure::Connect);
  // Only the pinned request came as far as the log; the refused ones were stopped before the
  // server could read them.
  EXPECT_EQ(requests().size(), 1u);
  // The test CA in a hashed folder named by SSL_CERT_DIR is trusted as well.
  fs::create_directories(root() / "certs");
  fs::copy_file(dir_ / "ca.pem", root() / "certs" / "test-ca.pem");
  // OpenSSL finds a CA in a folder by a file name made from a hash of its subject. The rehash
  // command makes these names, so the openssl tool must be installed.
  ASSERT_EQ(std::system(("openssl rehash '" + (root() / "certs").string() + "' >/dev/null 2>&1").c_str()), 0);
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", (root() / "certs").c_str(), 1);
  EXPECT_EQ(https_exchange(keeping(url("/"), kept)).outcome, HttpsOutcome::Complete);
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(https_exchange(keeping(url("/"), kept)).outcome, HttpsOutcome::NoAnswer);  // the system store alone
  auto bad_pin = keeping(url("/", "pinned.test"), kept);
  bad_pin.pinned = {{"pinned.test", port_, "not-an-address"}};
  // A pin that is not an address is reported as a fault of the request itself, not as a failed
  // connection.
  EXPECT_EQ(https_exchange(bad_pin).outcome, HttpsOutcome::SetupFailed);
}

TEST_F(HttpsClient, PlainHttpOnlyToLoopbackAndOnlyWhenAllowed) {
  fs::path plain_dir = root() / "plain";
  fs::create_directories(plain_dir);
  std::unique_ptr<PeerProcess> plain_server;
  std::uint16_t plain_port = 0;
  // The word "plain" stands where the certificate path goes and asks the server for HTTP without
  // TLS.
  start(plain_dir, "plain", plain_server, plain_port);
  write_file(plain_dir / "routes.json", Json{{"/", {{"body", "plain"}}}}.dump());
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain_port) + "/";
  Kept kept;
  EXPECT_EQ(https_exchange(keeping(plain_url, kept)).outcome, HttpsOutcome::SetupFailed);
  // No log file means that the refusal came before any request reached the server.
  EXPECT_FALSE(fs::exists(plain_dir / "requests.jsonl"));
  for (std::string other : {"http://pinned.test:" + std::to_string(plain_port) + "/", std::string("ftp://127.0.0.1/"),
                            std::string("file:///etc/passwd"), std::string("not a url")}) {
    auto r = keeping(other, kept);
    r.allow_plain_loopback_http = true;
    r.pinned = {{"pinned.test", plain_port, "127.0.0.1"}};
    EXPECT_EQ(https_exchange(r).outcome, HttpsOutcome::SetupFailed) << other;
  }
  auto allowed = keeping(plain_url, kept);
  allowed.allow_plain_loopback_http = true;
  EXPECT_EQ(https_exchange(allowed).outcome, HttpsOutcome::Complete);
  EXPECT_EQ(kept.body, "plain");
}

}  // namespace
}  // namespace dovevid::platform
