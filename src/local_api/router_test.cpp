/*
 * Tests the local API from the outside, over real loopback connections to a server that the
 * fixture starts for each test. Most tests build raw request text, send it with exchange and
 * compare status, error text and JSON body with a table row. Others reach into the shared state to
 * occupy workers, start maintenance or damage files, and then look at what a client sees. The last
 * test needs no server and drives the rate window with times of its own.
 */
#include "local_api/router.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "api_access/policy.hpp"
#include "api_access/sessions.hpp"
#include "cloud_account/account_workspace.hpp"
#include "local_api/commands.hpp"
#include "platform/loopback_socket.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/test_profiles.hpp"
#include "shutdown_guard/shutdown_guard.hpp"
#include "support/test_env.hpp"

namespace dovevid::local_api {
namespace {

namespace pf = dovevid::platform;
using nlohmann::json;
using namespace std::chrono_literals;

// A status of 0 means that the server closed or timed out before a full status code arrived. The
// body is a discarded JSON value when the text after the head does not parse.
struct Reply {
  int status = 0;
  std::string head;
  json body;
};

// Gives each test its own workspace, server, endpoint and token. SetUp has to run in this order:
// the account selection is reset before the workspace is resolved, and endpoint and token exist
// only once the server has started. Requests from one test share that server's rate window, so a
// test that sends many authenticated requests can run into the limit.
class LocalApiServerTest : public dovevid::testing::IsolatedTest {
 protected:
  void SetUp() override {
    cloud_account::reset_account_selection_for_tests();
    ws_ = *cloud_account::resolve_workspace_dir();
    start_local_api(app_, true);
    // A failed start shows up in the runtime state, so the assertion below prints last_error as
    // the reason.
    auto runtime = state().runtime.lock("");
    ASSERT_TRUE(runtime);
    ASSERT_TRUE((*runtime)->enabled) << (*runtime)->last_error.value_or("");
    endpoint_ = (*runtime)->endpoint;
    token_ = **state().token.lock("");
    address_ = *pf::parse_socket_address(endpoint_.substr(7));
  }
  // The server is stopped while app_ still exists, because requests are answered from app_ and the
  // state it holds.
  void TearDown() override {
    stop_local_api(state(), "test over");
    cloud_account::reset_account_selection_for_tests();
  }
  LocalApiShared& state() { return *app_.state<LocalApiState>().shared; }

  // A failed connection is recorded as a test failure and gives an empty descriptor, so the caller
  // goes on instead of crashing on a missing value.
  pf::UniqueFd connect() {
    auto socket = pf::connect_tcp(address_, 2s);
    EXPECT_TRUE(socket);
    return socket ? std::move(*socket) : pf::UniqueFd();
  }
  // Sends the text, then reads until the peer closes, which works because the server gives one
  // response per connection. The socket is taken by value, so it is closed here once the reply is
  // in. This client does not end its sending side, so the server has to decide from the bytes
  // alone that a request is complete or broken.
  Reply exchange_on(pf::UniqueFd socket, const std::string& raw) {
    (void)pf::write_all(socket.get(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()),
                        pf::Clock::now() + 5s, -1);
    std::string all;
    std::uint8_t buffer[4096];
    while (true) {
      // The deadline is computed anew for each read, so 10 seconds is the longest silence, not the
      // longest reply. An error or timeout ends the loop, and what has arrived by then is still
      // parsed.
      auto got = pf::read_some(socket.get(), buffer, pf::Clock::now() + 10s, -1);
      if (!got || *got == 0) break;
      all.append(reinterpret_cast<char*>(buffer), *got);
    }
    Reply reply;
    if (all.size() < 12) return reply;
    // "HTTP/1.1 " takes nine characters, so the three digits of the code stand at positions 9 to
    // 11. That is why fewer than 12 bytes count as no reply.
    reply.status = std::stoi(all.substr(9, 3));
    std::size_t blank = all.find("\r\n\r\n");
    reply.head = all.substr(0, blank);
    reply.body = json::parse(all.substr(blank + 4), nullptr, false);
    return reply;
  }
  Reply exchange(const std::string& raw) { return exchange_on(connect(), raw); }
  // Builds one HTTP/1.1 request with a loopback Host. The extra text goes in as it is, so each
  // line in it must bring its own CRLF. Content-Length is written only for a body that is not
  // empty, which makes a plain POST go out without one.
  std::string request(std::string method, std::string target, std::string extra = "", std::string body = "") {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra;
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
  }
  std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }
  // Unlike exchange_on, this leaves the descriptor open and reads nothing, which is what a
  // half-sent request needs.
  static void send(int fd, const std::string& bytes) {
    (void)pf::write_all(fd, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                        pf::Clock::now() + 5s, -1);
  }

  // Worker permits held as busy workers hold theirs, given back when it goes.
  struct BusyWorkers {
    // Goes through try_take_slot with the same limit as the workers' counter, so asking for more
    // permits than are free fails the test.
    BusyWorkers(LocalApiShared& state, std::uint64_t count) : state_(state) {
      for (std::uint64_t i = 0; i < count; ++i) {
        EXPECT_TRUE(try_take_slot(state.active_workers, kMaxWorkers));
        ++held_;
      }
    }
    // Gives the permits back in one step at the end of the scope, so a test can expect the count
    // to be 0 right after the block.
    ~BusyWorkers() { state_.active_workers.fetch_sub(held_); }
    LocalApiShared& state_;
    std::uint64_t held_ = 0;
  };

  command::AppContext app_;
  std::filesystem::path ws_;
  std::string endpoint_, token_;
  pf::SocketAddress address_;
};

// Sends each row on a connection of its own and checks which gate answers first. After the table
// come the exact bodies of some routes, pairing, a group-restricted session and a disabled access
// policy. The policy part has to stay last, because it closes the API for the rest of the test.
TEST_F(LocalApiServerTest, GateOrderOverRealConnections) {
  struct Row {
    const char* name;
    std::string raw;
    int status;
    std::string error;  // empty: a success body
  };
  const std::string auth = bearer(token_);
  // Rows show the order of the gates as well as their answers. A missing Host is refused with 403
  // before a token is asked for, and an Origin is refused even on /health. POST /health needs a
  // token and, given one, finds no route. An escaped slash fails while the target is parsed. The
  // pairing value of 63 digits is one short of the 64 used for the accepted one below. Rows with
  // status 200 leave the error text empty.
  const Row rows[] = {
      {"no headers", "GET /health HTTP/1.1\r\n\r\n", 403, "invalid host"},
      {"bracketed loopback", "GET /health HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 403, "invalid host"},
      {"origin on health", request("GET", "/health", "Origin: null\r\n"), 403, "browser origins are not allowed"},
      {"health with a body", request("GET", "/health", "", "x"), 400, "request body is not allowed"},
      {"health with a query", request("GET", "/health?verbose=1"), 200, ""},
      {"POST health without token", request("POST", "/health"), 401, "unauthorized"},
      {"POST health with token", request("POST", "/health", auth), 404, "not found"},
      {"lower-case scheme", request("GET", "/v2/capabilities", "Authorization: bearer " + token_ + "\r\n"), 401,
       "unauthorized"},
      {"two spaces", request("GET", "/v2/capabilities", "Authorization: Bearer  " + token_ + "\r\n"), 401, "unauthorized"},
      {"capabilities", request("GET", "/v2/capabilities", auth), 200, ""},
      {"capabilities with bare ?", request("GET", "/v2/capabilities?", auth), 200, ""},
      {"capabilities with a query", request("GET", "/v2/capabilities?a=b", auth), 404, "not found"},
      {"PUT profiles", request("PUT", "/v1/profiles", auth), 404, "not found"},
      {"POST /v1/profilez", request("POST", "/v1/profilez", auth), 404, "not found"},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\nHost: localhost\r\n\r\n", 400, "invalid request line"},
      {"head too large", "GET /health HTTP/1.1\r\nHost: localhost\r\nx: " + std::string(8200, 'a') + "\r\n\r\n", 413,
       "request too large"},
      {"escaped slash", request("GET", "/v1%2Fprofiles", auth), 400, "invalid request target"},
      {"pairing with a query", request("POST", "/mcp/pair?", bearer(std::string(64, 'a'))), 400,
       "invalid MCP pairing request"},
      {"pairing, 63 digits", request("POST", "/mcp/pair", bearer(std::string(63, 'a'))), 400,
       "invalid MCP pairing request"},
      {"tasks", request("GET", "/v2/tasks", auth), 200, ""},
      {"proxies", request("GET", "/v1/proxies", auth), 200, ""},
      {"extensions", request("GET", "/v2/extensions", auth), 503, "扩展策略模块尚未就绪"},
      {"profiles", request("GET", "/v1/profiles", auth), 200, ""},
      {"profile page", request("GET", "/v2/profiles?limit=10", auth), 200, ""},
      {"profile page limit 0", request("GET", "/v2/profiles?limit=0", auth), 400, "page limit is out of range"},
      {"proxy page", request("GET", "/v2/proxies?status=online", auth), 200, ""},
  };
  for (const Row& row : rows) {
    Reply reply = exchange(row.raw);
    EXPECT_EQ(reply.status, row.status) << row.name << "\n" << reply.head;
    if (!row.error.empty()) {
      EXPECT_EQ(reply.body.value("error", ""), row.error) << row.name;
      // The id in the body must be the one in the X-Request-Id header. If the body has none, the
      // search is for "?" and fails.
      EXPECT_NE(reply.head.find("X-Request-Id: " + reply.body.value("requestId", "?")), std::string::npos) << row.name;
    }
  }
  // A module that is not built yet is unavailable, not an internal error, and not the API turned off.
  EXPECT_EQ(exchange(request("GET", "/v2/extensions", auth)).body.value("errorCode", ""), "not_ready");
  Reply page = exchange(request("GET", "/v2/profiles?limit=10&offset=3", auth));
  // An offset past the end is no error: the offset 3 is echoed, the total is 0 and nextOffset is
  // null. Comparing the dumped text also fixes the set of fields.
  EXPECT_EQ(page.body.dump(), R"({"page":{"limit":10,"nextOffset":null,"offset":3,"total":0},"profiles":[]})");
  // The policy route reads the workspace's policy (here none: the default one).
  Reply policy = exchange(request("GET", "/v2/extensions/policy", auth));
  EXPECT_EQ(policy.status, 200) << policy.head;
  EXPECT_EQ(policy.body["extensionPolicy"]["formatVersion"], 4);
  EXPECT_EQ(policy.body["extensionPolicy"]["mode"], "monitor");
  EXPECT_TRUE(policy.body["extensionPolicy"]["updatedAt"].is_null());
  // Counts the members, so a field added to or dropped from the policy view fails here even if the
  // values above still match.
  EXPECT_EQ(policy.body["extensionPolicy"].size(), 11u);
  Reply health = exchange(request("GET", "/health"));
  EXPECT_EQ(health.body.dump(), R"({"app":"Dovevid","status":"ok","version":"11.0.28"})");
  Reply capabilities = exchange(request("GET", "/v2/capabilities", auth));
  EXPECT_EQ(capabilities.body["features"].size(), 31u);
  EXPECT_EQ(capabilities.body["apiVersion"], "2.14");

  Reply pending = exchange(request("POST", "/mcp/pair", bearer(std::string(64, 'c'))));
  ASSERT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body["state"], "pending");
  // Asking again with the same 64-digit value while the pairing is pending returns the same code,
  // so a client may poll.
  EXPECT_EQ(exchange(request("POST", "/mcp/pair", bearer(std::string(64, 'c')))).body["code"], pending.body["code"]);

  // A session restricted to some groups may not read global resources; a disabled policy closes everything
  // but the health probe.
  auto session = api_access::create_api_session(
      app_, app_.state<api_access::ApiAccessState>(),
      api_access::ApiSessionInput{"s", {"read"}, 10, 50, false, {"g"}});
  ASSERT_TRUE(session);
  EXPECT_EQ(exchange(request("GET", "/v2/tasks", bearer(session->token))).body["error"],
            "restricted session cannot access global resources");
  // No POST route exists for this path, yet the answer is 403 and not 404, because the group check
  // comes before dispatch.
  EXPECT_EQ(exchange(request("POST", "/v2/tasks", bearer(session->token))).body["error"],
            "restricted session cannot access global resources");
  // The policy file is replaced while the server runs. The next request has to obey it without a
  // restart.
  dovevid::testing::write_file(ws_ / std::string(api_access::kPolicyFileName),
                               R"({"formatVersion":1,"enabled":false,"allowLegacyToken":true,"maxActiveSessions":10,"maxSessionMinutes":60})");
  EXPECT_EQ(exchange(request("GET", "/v2/capabilities", auth)).body["error"], "local API access is disabled");
  EXPECT_EQ(exchange(request("GET", "/health")).status, 200);
}

// Covers one profile read by id: its content, agreement with the page route, the revision
// precondition, access by group and the answer during maintenance. Two profiles are stored, p1 in
// the sample's own group and p2 in "g", so a session limited to "g" can see p2 and not p1.
TEST_F(LocalApiServerTest, SingleProfileRead) {
  auto other = profiles::test::sample_profile("p2");
  other.group = "g";
  ASSERT_TRUE(profiles::write_profile_store(ws_, {profiles::test::sample_profile("p1"), other}));
  const std::string auth = bearer(token_);
  Reply read = exchange(request("GET", "/v2/profiles/p1", auth));
  ASSERT_EQ(read.status, 200) << read.head;
  const std::string revision = read.body["profile"]["profileRevision"];
  EXPECT_EQ(read.body["profile"]["updatedAt"], "2025-03-01T08:15:30.123000000Z");
  EXPECT_EQ(read.body["observationStable"], true);
  EXPECT_EQ(read.body["formatVersion"], 1);
  // The query is the UTF-8 form of 环境, percent-encoded, and both sample profiles match it. The two
  // entries may come in either order, so p1 is picked by id and must equal the single read in
  // full, its revision included.
  Reply page = exchange(request("GET", "/v2/profiles?q=%E7%8E%AF%E5%A2%83", auth));
  ASSERT_EQ(page.body["profiles"].size(), 2u);
  EXPECT_EQ(page.body["profiles"][0]["id"] == "p1" ? page.body["profiles"][0] : page.body["profiles"][1],
            read.body["profile"]);

  std::string upper = revision;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A revision made of digits alone has no letter to raise and would still be valid. In that case
  // 64 capital A's stand in, so the upper-case row below sends a malformed value in every run.
  if (upper == revision) upper = std::string(64, 'A');
  auto session = api_access::create_api_session(app_, app_.state<api_access::ApiAccessState>(),
                                                api_access::ApiSessionInput{"s", {"read"}, 10, 50, false, {"g"}});
  ASSERT_TRUE(session);
  struct Row {
    const char* name;
    std::string raw;
    int status;
    std::string error;
  };
  // The missing profile and the one outside the session's groups get the same 404 and the same
  // text, so a restricted caller cannot tell which ids exist. The header name in lower case must
  // work, while upper-case letters in the revision value are refused. A well-formed revision that
  // is out of date gives 412, a malformed one 400. An id of 65 characters is already too long.
  const Row rows[] = {
      {"trailing slash", request("GET", "/v2/profiles/p1/", auth), 200, ""},
      {"bare ?", request("GET", "/v2/profiles/p1?", auth), 200, ""},
      {"a query", request("GET", "/v2/profiles/p1?x=1", auth), 400, "profile read does not accept query parameters"},
      {"extra segment", request("GET", "/v2/profiles/p1/x", auth), 404, "not found"},
      {"empty segment", request("GET", "/v2/profiles//p1", auth), 404, "not found"},
      {"no id", request("GET", "/v2/profiles/", auth), 404, "not found"},
      {"bad id", request("GET", "/v2/profiles/p.1", auth), 400, "invalid profile id"},
      {"long id", request("GET", "/v2/profiles/" + std::string(65, 'a'), auth), 400, "invalid profile id"},
      {"missing", request("GET", "/v2/profiles/p3", auth), 404, "profile not found or not accessible"},
      {"current revision", request("GET", "/v2/profiles/p1", auth + "if-profile-revision: " + revision + "\r\n"),
       200, ""},
      {"stale revision", request("GET", "/v2/profiles/p1", auth + "If-Profile-Revision: " + std::string(64, '0') + "\r\n"),
       412, "profile revision changed"},
      {"upper-case revision", request("GET", "/v2/profiles/p1", auth + "If-Profile-Revision: " + upper + "\r\n"), 400,
       "invalid profile revision"},
      {"short revision", request("GET", "/v2/profiles/p1", auth + "If-Profile-Revision: abc\r\n"), 400,
       "invalid profile revision"},
      {"outside the session's groups", request("GET", "/v2/profiles/p1", bearer(session->token)), 404,
       "profile not found or not accessible"},
      {"inside the session's groups", request("GET", "/v2/profiles/p2", bearer(session->token)), 200, ""},
  };
  for (const Row& row : rows) {
    Reply reply = exchange(row.raw);
    EXPECT_EQ(reply.status, row.status) << row.name << "\n" << reply.head;
    // A successful body has no error member, so value() gives the empty string that those rows
    // expect.
    EXPECT_EQ(reply.body.value("error", ""), row.error) << row.name;
  }
  // Index 10 is the "stale revision" row. A row added above it shifts the index and makes this
  // check look at another answer.
  Reply precondition = exchange(rows[10].raw);
  EXPECT_EQ(precondition.body["errorCode"], "precondition_failed");

  // While the profile store is under exclusive maintenance no single read is answered.
  {
    // The maintenance object lives until the end of the block. The read after the block must
    // succeed again, which shows that leaving the scope ends the maintenance.
    auto maintenance = app_.state<profiles::RuntimeState>().begin_exclusive_maintenance(false);
    ASSERT_TRUE(maintenance) << maintenance.error();
    Reply busy = exchange(request("GET", "/v2/profiles/p1", auth));
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body["error"], "profile state is changing");
  }
  EXPECT_EQ(exchange(request("GET", "/v2/profiles/p1", auth)).status, 200);
}

// Follows creation under an idempotency key: the first call creates, an equal call replays, and a
// different call under the same key is refused. A table of bad requests comes next, then a count
// of the folders on disk, then a folder whose creation record is gone. The later steps depend on
// the profile made first, whose name one row tries to take again.
TEST_F(LocalApiServerTest, IdempotentCreate) {
  const std::string auth = bearer(token_);
  // An empty key leaves the Idempotency-Key header out. Further header lines go into extra and
  // must end in CRLF, like the default content type.
  auto create = [&](const std::string& key, const std::string& body, std::string extra = "",
                    std::string type = "Content-Type: application/json\r\n") {
    return exchange(request("POST", "/v1/profiles", auth + type + (key.empty() ? "" : "Idempotency-Key: " + key + "\r\n") + extra,
                            body));
  };
  // The id is the key's digest (computed with python3's hashlib), the body digest is stored in the marker.
  const std::string id = "37932b5c-3e69-bcf8-715e-66543b9db5ec";
  // Sends just a name. The group, the locale and the other fields come back with their defaults,
  // and those defaults are spelled out in the replay below.
  Reply first = create("create-key-0001", R"({"name":"自动化"})");
  ASSERT_EQ(first.status, 201) << first.body.dump();
  EXPECT_EQ(first.body["idempotentReplay"], false);
  EXPECT_EQ(first.body["profile"]["id"], id);
  EXPECT_EQ(first.body["profile"]["group"], "默认分组");
  EXPECT_EQ(first.body["profile"]["locale"], "zh-CN");
  const std::filesystem::path folder = ws_ / "profiles" / id;
  // The marker in the profile folder records a hash of the request. It is what lets a later call
  // tell a replay from a different request under the same key.
  EXPECT_EQ(json::parse(dovevid::testing::read_file(folder / ".dovevid-api-create.json"))["requestHash"],
            "bad8b5d240216813950219436dd42d551ab88455d81217ee051129edbdc23e7f");
  EXPECT_NE(dovevid::testing::read_file(ws_ / "operations.jsonl").find("create-profile"), std::string::npos);

  // The same request with its defaults spelled out is a replay; another body or engine under the key is not.
  Reply replay = create("create-key-0001",
                        R"({"notes":"","tags":[],"locale":"zh-CN","startUrl":"https://example.com/","proxyId":null,"group":"默认分组","name":"自动化"})");
  // A replay answers 200 where the first call answered 201, and returns the same profile. Member
  // order and written-out defaults make no difference, so the comparison works on the completed
  // request and not on the raw body.
  EXPECT_EQ(replay.status, 200) << replay.body.dump();
  EXPECT_EQ(replay.body["idempotentReplay"], true);
  EXPECT_EQ(replay.body["profile"], first.body["profile"]);
  EXPECT_EQ(create("create-key-0001", R"({"name":"别的"})").body.value("error", ""), "该幂等键已用于不同的创建请求");
  // The engine travels in a header, not in the body, yet it counts as part of the request: the
  // same body with another engine is a conflict.
  EXPECT_EQ(create("create-key-0001", R"({"name":"自动化"})", "x-vodu-profile-engine: chromium\r\n").body.value("error", ""),
            "该幂等键已用于不同的创建请求");

  auto restricted = api_access::create_api_session(
      app_, app_.state<api_access::ApiAccessState>(),
      api_access::ApiSessionInput{"s", {"profile-manage"}, 10, 50, false, {"Team"}});
  ASSERT_TRUE(restricted);
  const std::string team = bearer(restricted->token) + "Content-Type: application/json\r\n";
  struct Row {
    const char* name;
    std::string raw;
    int status;
    std::string error;
  };
  // Keys of 7 characters or with a slash are refused. The content type may differ in case and
  // carry a charset, but text/json is not accepted. An unknown member, a null list and a repeated
  // member all get one common error, and the engine name must match in case. Spaces around a name
  // or group are trimmed: " 自动化 " collides with the existing name, and " Team " passes as the
  // session's own group. Without a group the default one applies, which this session may not use.
  const Row rows[] = {
      {"no key", request("POST", "/v1/profiles", auth + "Content-Type: application/json\r\n", R"({"name":"a"})"), 400,
       "Idempotency-Key is required"},
      {"key of 7", request("POST", "/v1/profiles", auth + "Content-Type: application/json\r\nIdempotency-Key: abcdefg\r\n",
                           R"({"name":"a"})"), 400, "invalid Idempotency-Key"},
      {"key with a slash", request("POST", "/v1/profiles", auth + "Content-Type: application/json\r\nIdempotency-Key: abc/defgh\r\n",
                                   R"({"name":"a"})"), 400, "invalid Idempotency-Key"},
      {"text/json", request("POST", "/v1/profiles", auth + "Content-Type: text/json\r\nIdempotency-Key: key-00000002\r\n",
                            R"({"name":"a"})"), 415, "content type must be application/json"},
      {"no content type", request("POST", "/v1/profiles", auth + "Idempotency-Key: key-00000002\r\n", R"({"name":"a"})"), 415,
       "content type must be application/json"},
      {"extra member", request("POST", "/v1/profiles", auth + "Content-Type: application/json\r\nIdempotency-Key: key-00000002\r\n",
                               R"({"name":"a","color":"#000000"})"), 400, "invalid JSON body or unsupported field"},
      {"null tags", request("POST", "/v1/profiles", auth + "Content-Type: application/json\r\nIdempotency-Key: key-00000002\r\n",
                            R"({"name":"a","tags":null})"), 400, "invalid JSON body or unsupported field"},
      {"repeated member", request("POST", "/v1/profiles", auth + "Content-Type: application/json\r\nIdempotency-Key: key-00000002\r\n",
                                  R"({"name":"a","name":"b"})"), 400, "invalid JSON body or unsupported field"},
      {"other engine", request("POST", "/v1/profiles", auth + "Content-Type: application/json\r\nIdempotency-Key: key-00000002\r\nx-vodu-profile-engine: Chromium\r\n",
                               R"({"name":"a"})"), 400, "invalid profile engine"},
      {"name taken in another case", request("POST", "/v1/profiles", auth + "Content-Type: Application/JSON; charset=utf-8\r\nIdempotency-Key: key-00000003\r\n",
                                             R"({"name":" 自动化 "})"), 409, "环境名称已存在"},
      {"bad start page", request("POST", "/v1/profiles", auth + "Content-Type: application/json\r\nIdempotency-Key: key-00000004\r\n",
                                 R"({"name":"b","startUrl":"ftp://x"})"), 400, ""},
      {"unknown proxy", request("POST", "/v1/profiles", auth + "Content-Type: application/json\r\nIdempotency-Key: key-00000005\r\n",
                                R"({"name":"c","proxyId":"nope"})"), 400, "代理 ID 不存在"},
      {"restricted, default group", request("POST", "/v1/profiles", team + "Idempotency-Key: key-00000006\r\n", R"({"name":"d"})"),
       403, "session is not authorized for the requested profile group"},
      {"restricted, own group with spaces", request("POST", "/v1/profiles", team + "Idempotency-Key: key-00000007\r\n",
                                                    R"({"name":"e","group":" Team "})"), 201, ""},
  };
  for (const Row& row : rows) {
    Reply reply = exchange(row.raw);
    EXPECT_EQ(reply.status, row.status) << row.name << " " << reply.body.dump();
    // An empty error text means that the message is not compared. That covers the created profile
    // and also the bad start page, where just the status 400 is fixed.
    if (!row.error.empty()) {
      EXPECT_EQ(reply.body.value("error", ""), row.error) << row.name;
    }
  }
  // Nothing was left on disk by the refused requests: only the two created folders.
  std::size_t folders = 0;
  // is_directory() adds 1 or 0. The two folders expected are the one from create-key-0001 and the
  // one the restricted session made in its own group.
  for (const auto& entry : std::filesystem::directory_iterator(ws_ / "profiles")) folders += entry.is_directory();
  EXPECT_EQ(folders, 2u);

  // A folder without its marker blocks the key until it is dealt with.
  const std::string broken_key = "create-key-0002";
  Reply blocked_first = create(broken_key, R"({"name":"f"})");
  ASSERT_EQ(blocked_first.status, 201);
  const std::string broken_id = blocked_first.body["profile"]["id"];
  // Removes the marker and, just below, the stored profile, so the folder alone is left. This is
  // the state in which neither a replay nor a new creation can be decided.
  std::filesystem::remove(ws_ / "profiles" / broken_id / ".dovevid-api-create.json");
  auto stored = *profiles::read_profile_store(ws_);
  std::erase_if(stored, [&](const profiles::BrowserProfile& p) { return p.id == broken_id; });
  ASSERT_TRUE(profiles::write_profile_store(ws_, stored));
  // Key and body are the same as before, yet the call is refused. The message tells the user to
  // run the diagnosis or take a new key, and the leftover folder is not taken over.
  EXPECT_EQ(create(broken_key, R"({"name":"f"})").body.value("error", ""),
            "幂等目标目录已存在但缺少创建记录，请先运行诊断或改用新的幂等键");
}

// Checks the three read-only observation routes on a workspace with no browser running. The outer
// generatedAt must equal the inner one, so the envelope has to take over the time of the
// observation it carries instead of reading the clock again.
TEST_F(LocalApiServerTest, Observations) {
  const std::string auth = bearer(token_);
  Reply readiness = exchange(request("GET", "/v2/profile-operation-readiness", auth));
  ASSERT_EQ(readiness.status, 200) << readiness.body.dump();
  EXPECT_EQ(readiness.body["generatedAt"], readiness.body["operationHistoryActions"]["generatedAt"]);
  EXPECT_EQ(readiness.body["observationStable"], readiness.body["operationHistoryActions"]["observationStable"]);
  EXPECT_EQ(readiness.body["apiVersion"], "2.14");
  EXPECT_EQ(readiness.body["readOnly"], true);
  // "?x" is a non-empty query even without a value, so this route counts as unknown.
  EXPECT_EQ(exchange(request("GET", "/v2/profile-operation-readiness?x", auth)).status, 404);
  // With no browser running both runtime observations are consistent and answered.
  Reply isolation = exchange(request("GET", "/v2/runtime-isolation-audit", auth));
  ASSERT_EQ(isolation.status, 200) << isolation.body.dump();
  EXPECT_EQ(isolation.body["runtimeIsolation"]["status"], "healthy");
  EXPECT_EQ(isolation.body["generatedAt"], isolation.body["runtimeIsolation"]["generatedAt"]);
  Reply recovery = exchange(request("GET", "/v2/runtime-recovery-status", auth));
  ASSERT_EQ(recovery.status, 200) << recovery.body.dump();
  EXPECT_EQ(recovery.body["generatedAt"], recovery.body["runtimeRecovery"]["generatedAt"]);
  EXPECT_EQ(recovery.body["readOnly"], true);
}

// Pins down the API description: its paths, the length of its text and the fact that two requests
// get the same document. A route added to the description has to be added here too.
TEST_F(LocalApiServerTest, DescriptionDocumentIsFixed) {
  Reply first = exchange(request("GET", "/v2/openapi.json", bearer(token_)));
  ASSERT_EQ(first.status, 200);
  std::vector<std::string> paths;
  // A nlohmann::json object iterates in key order, so the expected list is sorted by path,
  // whatever order the document was built in.
  for (const auto& [path, item] : first.body["paths"].items()) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/health", "/v1/profiles", "/v1/profiles/bulk/launch",
                                             "/v1/profiles/bulk/stop", "/v1/profiles/{id}/launch",
                                             "/v1/profiles/{id}/stop", "/v2/capabilities", "/v2/extensions",
                                             "/v2/extensions/policy", "/v2/openapi.json",
                                             "/v2/profile-operation-readiness", "/v2/profiles", "/v2/profiles/{id}",
                                             "/v2/proxies", "/v2/runtime-isolation-audit",
                                             "/v2/runtime-recovery-status", "/v2/tasks"}));
  // The length is in bytes, so an edit that changes the size of the description fails here and has
  // to be made on purpose.
  EXPECT_EQ(first.body["info"]["description"].get<std::string>().size(), 648u);
  EXPECT_EQ(first.head.find("Retry-After"), std::string::npos);
  Reply after = exchange(request("GET", "/v2/openapi.json", bearer(token_)));
  EXPECT_EQ(after.body.dump(), first.body.dump());
}

// Checks the status shown to the user, then how the count of active workers behaves: a request
// that is still arriving does not raise it, a served one gives its permit back, and a held permit
// shows in the exit check.
TEST_F(LocalApiServerTest, StatusRotationAndWorkInFlight) {
  auto status = build_local_api_status(state());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->endpoint, endpoint_);
  // The preview is six dots and the last six characters, so the status does not reveal the full
  // token.
  EXPECT_EQ(status->token_preview, "••••••" + token_.substr(token_.size() - 6));
  // The 67 characters are the three of "qv_" and 64 more.
  EXPECT_EQ(token_.size(), 67u);
  EXPECT_TRUE(token_.starts_with("qv_"));

  // A request still arriving holds no worker; once whole it is served.
  pf::UniqueFd slow = connect();
  // The head stops before its empty line, so the server has to go on waiting for the rest.
  send(slow.get(), "GET /health HTTP/1.1\r\n");
  EXPECT_EQ(state().active_workers.load(), 0u);
  // The second part completes the head on the same connection. The socket moves into exchange_on,
  // which closes it after the reply.
  Reply finished = exchange_on(std::move(slow), "Host: localhost\r\n\r\n");
  EXPECT_EQ(finished.status, 200);
  // The client can see the end of the reply before the worker has returned its permit. So this
  // polls for up to 200 times 10 milliseconds, about two seconds, instead of expecting 0 at once.
  for (int i = 0; i < 200 && state().active_workers.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state().active_workers.load(), 0u);
  EXPECT_GE(state().worker_permits_granted.load(), 1u);

  // One request in flight (a worker holds its permit): the exit is not safe and names it.
  {
    BusyWorkers busy(state(), 1);
    auto readiness = shutdown_guard::summarize_exit_readiness(app_, true);
    ASSERT_TRUE(readiness) << readiness.error();
    EXPECT_FALSE(readiness->safe);
    // The label carries the number of requests in flight, here 1 for the one permit held above.
    EXPECT_NE(std::find(readiness->active_task_labels.begin(), readiness->active_task_labels.end(), "本地 API 请求（1）"),
              readiness->active_task_labels.end());
  }
  EXPECT_EQ(state().active_workers.load(), 0u);
}

// Occupies every worker permit without real traffic and checks what the next client is told. The
// answer is 429 even for /health, because it comes from the connection limit before a route is
// looked at.
TEST_F(LocalApiServerTest, ConnectionLimits) {
  // Every worker busy: the next request is answered by an overload responder.
  {
    BusyWorkers busy(state(), kMaxWorkers);
    Reply overloaded = exchange(request("GET", "/health"));
    EXPECT_EQ(overloaded.status, 429);
    EXPECT_EQ(overloaded.body["error"], "connection limit exceeded");
    EXPECT_EQ(overloaded.body["errorCode"], "rate_limited");
    // The wait is given twice, as a number in the body and as the Retry-After header, and both
    // must say 1.
    EXPECT_EQ(overloaded.body["retryAfterSeconds"], 1);
    EXPECT_NE(overloaded.head.find("Retry-After: 1"), std::string::npos);
  }
  EXPECT_EQ(state().active_workers.load(), 0u);
  // The permits came back with the end of the block, so the server must serve again without a
  // restart.
  EXPECT_EQ(exchange(request("GET", "/health")).status, 200);
}

// Heads sent on raw sockets that stay open: the ones that break HTTP/1.1 are answered 400 at once, never
// authenticated, and never left to the read deadline.
TEST_F(LocalApiServerTest, HeadsThatBreakTheGrammarAreAnswered400AtOnce) {
  struct Row {
    const char* name;
    std::string sent;
    const char* error;
  };
  const std::string auth = "Bearer " + token_;
  // Several rows carry the valid token, so a 400 there shows that the grammar is judged before
  // authentication. The folded line begins with a space, which would make it part of the Host
  // header. "+2" matches the two bytes of the body but is not plain digits. The last row has no
  // version and no empty line after it, and must be refused from its first line alone.
  const Row rows[] = {
      {"space before the colon", "GET /v2/capabilities HTTP/1.1\r\nHost: localhost\r\nAuthorization : " + auth + "\r\n\r\n",
       "invalid header"},
      {"tab before the colon", "GET /v2/capabilities HTTP/1.1\r\nHost\t: 127.0.0.1\r\nAuthorization: " + auth + "\r\n\r\n",
       "invalid header"},
      {"folded line", "GET /v2/capabilities HTTP/1.1\r\nHost: localhost\r\n Authorization: " + auth + "\r\n\r\n",
       "invalid header"},
      {"plus length", "POST /v1/profiles HTTP/1.1\r\nHost: localhost\r\nContent-Length: +2\r\n\r\n{}", "invalid content length"},
      {"bare line feeds", "GET /health HTTP/1.1\nHost: localhost\n\n", "invalid request line"},
      {"bare line feed after the request line", "GET /health HTTP/1.1\r\nHost: localhost\n\n", "invalid header"},
      {"HTTP/0.9", "GET /health\r\n", "invalid request line"},
  };
  for (const Row& row : rows) {
    pf::UniqueFd socket = connect();
    Reply reply = exchange_on(std::move(socket), row.sent);
    EXPECT_EQ(reply.status, 400) << row.name;
    EXPECT_EQ(reply.body["error"], row.error) << row.name;
  }
  // The same headers written as HTTP/1.1 has them are served.
  EXPECT_EQ(exchange(request("GET", "/v2/capabilities", "Authorization: " + auth + "\r\n")).status, 200);
}

// Peers that send part of a request and then wait, more of them than workers and responders together, and
// more arriving all the time: a whole request still gets its answer.
TEST_F(LocalApiServerTest, SlowSendersDoNotStarveANormalRequest) {
  // Four ways to stall: send nothing, leave the head open, send 2 of 10 announced body bytes, or
  // send a single letter.
  const std::string partials[] = {"", "GET /health HTTP/1.1\r\nHost: localhost\r\n",
                                  "POST /v1/profiles HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n{}", "G"};
  std::vector<pf::UniqueFd> slow;
  // The size is taken after the push, so the first connection uses entry 1 and the choice then
  // goes round all four. The vector keeps the sockets open until the test ends.
  auto open_slow = [&](int count) {
    for (int i = 0; i < count; ++i) {
      slow.push_back(connect());
      send(slow.back().get(), partials[slow.size() % std::size(partials)]);
    }
  };
  // The capabilities document names 32 connections and 32 overload responders, together 64, so 80
  // waiting peers are more than both can hold. Five rounds of 20 bring the total to 180.
  open_slow(80);
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(exchange(request("GET", "/health")).status, 200) << round;
    open_slow(20);
  }
  EXPECT_EQ(exchange(request("GET", "/health")).status, 200);
  // The slow sockets are still open here. The count can reach 0 only if peers that have not
  // finished their request hold no worker.
  for (int i = 0; i < 200 && state().active_workers.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state().active_workers.load(), 0u);
}

// Tests the window and the scope table without a server. The times are passed in, so nothing has
// to wait for a real minute.
TEST(LocalApiWindow, GlobalRateSlots) {
  Guarded<std::deque<RateInstant>> window;
  const RateInstant t = 1000h;
  // Fills the default limit with 120 requests at the same instant, so the whole window later
  // expires at one moment too.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(take_global_rate_slot(window, t).outcome, RateOutcome::Allowed);
  auto limited = take_global_rate_slot(window, t + std::chrono::milliseconds(12300));
  EXPECT_EQ(limited.outcome, RateOutcome::Limited);
  // After 12.3 seconds, 47.7 of the 60 are left, and the part of a second is rounded up to 48.
  EXPECT_EQ(limited.retry_after_seconds, 48u);
  // An instant exactly 60 seconds old has left the window. The 120 entries go at once, and the
  // refused call in between was not recorded.
  EXPECT_EQ(take_global_rate_slot(window, t + 60s).outcome, RateOutcome::Allowed);
  EXPECT_EQ(required_scope("POST", "/v1/profiles/abc/launch"), "profile-run");
  // An action other than launch or stop falls back to "read", and so does a GET on the bulk launch
  // path below, because the method is looked at first.
  EXPECT_EQ(required_scope("POST", "/v1/profiles/abc/rename"), "read");
  EXPECT_EQ(required_scope("POST", "/v1/profiles"), "profile-manage");
  EXPECT_EQ(required_scope("GET", "/v1/profiles/bulk/launch"), "read");
}

}  // namespace
}  // namespace dovevid::local_api
