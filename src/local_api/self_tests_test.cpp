/*
 * Runs the loopback self-tests whole and also feeds their single steps with hand-made text. The
 * smoke tests start from an answer of the real writer and change one piece per row, so the
 * expected error shows which check refused it; the server side runs in a thread against a raw
 * client socket. The stress tests treat parsed outcomes the same way, then do one complete run
 * under a temporary root and compare the published counts with fixed numbers.
 */
#include "local_api/self_tests.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "local_api/http.hpp"
#include "platform/loopback_socket.hpp"
#include "support/test_env.hpp"

namespace dovevid::local_api {
namespace {

namespace pf = dovevid::platform;
using namespace std::chrono_literals;

// A real answer of the server's writer, with one header or the status line changed by the caller.
std::string written_health_answer() {
  LocalApiResponse response;
  // Only the body is set. Status and headers come from the defaults, and the rows below find them
  // by their exact text, so a change in the writer's spelling must be followed there.
  response.body = nlohmann::json{{"app", "Dovevid"}, {"status", "ok"}, {"version", "11.0.28"}};
  return format_local_api_response(response);
}

// Changes the first match only and returns the text unchanged when `from` is missing. A row that
// expects success would then pass without testing its change.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(LocalApiSmoke, RunsOverARealConnection) {
  auto report = run_local_api_smoke_test();
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->endpoint.starts_with("http://127.0.0.1:")) << report->endpoint;
  EXPECT_TRUE(report->endpoint.ends_with("/health"));
  const Json published = smoke_report_to_json(*report);
  std::vector<std::string> keys;
  for (const auto& [key, value] : published.items()) keys.push_back(key);
  // Compared as a list, so the order of the published members is checked as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "appVersion", "endpoint", "statusCode", "responseStatus",
                                            "requestIdValid", "versionHeaderValid", "rateLimitHeaderValid",
                                            "cacheControlValid", "contentSecurityPolicyValid"}));
  // UTC must be written as a numeric offset, not as `Z`.
  EXPECT_TRUE(report->generated_at.find("+00:00") != std::string::npos);
}

TEST(LocalApiSmoke, ResponseChecks) {
  const std::string good = written_health_answer();
  // The header name with its colon and space is 14 characters long, and a UUID in text form has
  // 36.
  const std::string request_id = good.substr(good.find("X-Request-Id: ") + 14, 36);
  const std::string body = good.substr(good.find("\r\n\r\n") + 4);
  struct Row {
    const char* name;
    std::string response;
    std::string error;  // empty: passes
  };
  // Each row breaks one thing and leaves the rest valid. Replaced bodies keep their size, as with
  // the seven letters of Dovevid and Other00, because otherwise the Content-Length check would
  // answer before the check under test.
  const Row rows[] = {
      {"as written", good, ""},
      {"header names in lower case", replaced(replaced(good, "X-Request-Id", "x-request-id"), "Cache-Control", "cache-control"), ""},
      {"request id in braces", replaced(good, request_id, "{" + request_id + "}"), ""},
      {"any app", replaced(good, "\"Dovevid\"", "\"Other00\""), ""},
      {"other reason phrase", replaced(good, "200 OK", "200 Fine"), "本地 API 冒烟响应状态异常：HTTP/1.1 200 Fine"},
      {"one byte more", good + " ", "本地 API 冒烟响应体长度不一致"},
      {"one byte less", good.substr(0, good.size() - 1), "本地 API 冒烟响应体长度不一致"},
      {"no boundary", "HTTP/1.1 200 OK\r\n", "本地 API 冒烟响应缺少头部边界"},
      {"three bytes", "\r\n\r", "本地 API 冒烟响应缺少头部边界"},
      {"request id not a UUID", replaced(good, request_id, "not-a-uuid"), "本地 API 冒烟响应没有通过版本、请求 ID 或安全头校验"},
      {"other rate limit", replaced(good, "X-RateLimit-Limit: 120", "X-RateLimit-Limit: +120"),
       "本地 API 冒烟响应没有通过版本、请求 ID 或安全头校验"},
      {"duplicate header", replaced(good, "Cache-Control: no-store\r\n", "Cache-Control: no-store\r\ncache-control: no-store\r\n"),
       "本地 API 冒烟响应头无效：duplicate header"},
      {"bad length", replaced(good, "Content-Length: ", "Content-Length: x"), "本地 API 冒烟 Content-Length 无效"},
      {"not JSON", replaced(good, body, std::string(body.size(), 'x')), "本地 API 冒烟响应 JSON 无效"},
  };
  for (const Row& row : rows) {
    auto report = validate_smoke_response(row.response, "http://127.0.0.1:1/health");
    // Success is mapped to the empty string, so one comparison covers both the passing and the
    // failing rows.
    EXPECT_EQ(report ? std::string() : report.error(), row.error) << row.name;
  }
}

// The server side refuses what the real gate refuses and then writes nothing.
TEST(LocalApiSmoke, ServerGate) {
  struct Row {
    const char* name;
    std::string request;
    std::string error;
  };
  // Two kinds of refusal appear here. A request that cannot be read carries the reader's own
  // reason in the message, while one that is read but breaks a rule gets the common gate message.
  const Row rows[] = {
      {"plain", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""},
      {"empty query", "GET /health? HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "本地 API 冒烟请求没有通过真实协议门禁"},
      {"origin", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\n\r\n", "本地 API 冒烟请求没有通过真实协议门禁"},
      {"foreign host", "GET /health HTTP/1.1\r\nHost: example.com\r\n\r\n", "本地 API 冒烟请求没有通过真实协议门禁"},
      {"no host", "GET /health HTTP/1.1\r\n\r\n", "本地 API 冒烟请求没有通过真实协议门禁"},
      {"POST", "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "本地 API 冒烟请求没有通过真实协议门禁"},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", "本地 API 冒烟请求无效：invalid request line"},
      {"cut short", "GET /health HTTP/1.1\r\nHost", "本地 API 冒烟请求无效：incomplete request"},
  };
  for (const Row& row : rows) {
    // Port 0 lets the system pick a free port, so rows and parallel test runs do not collide.
    auto listener = pf::bind_tcp_listener(pf::SocketAddress::ipv4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(listener);
    // The address must be asked for now, because the listener is moved into the server thread two
    // lines below.
    auto address = *pf::local_address_of(listener->get());
    Status served;
    std::thread server([&, fd = std::move(*listener)]() mutable { served = serve_smoke_health_request(std::move(fd)); });
    auto client = pf::connect_tcp(address, 2s);
    ASSERT_TRUE(client);
    // After the request the client closes its sending side. The row that is cut short then reaches
    // the server as end of input instead of a pause in the data.
    ASSERT_TRUE(pf::write_all(client->get(), row.request));
    ::shutdown(client->get(), SHUT_WR);
    std::string answer;
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(client->get(), buffer, sizeof buffer, 0);
      // Zero means the server has closed the connection. An error such as a reset ends the loop
      // too and leaves whatever was received so far.
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    // The join must come before `served` is read, since the thread writes it through a reference.
    server.join();
    EXPECT_EQ(served ? std::string() : served.error(), row.error) << row.name;
    // An answer must arrive exactly when no error is expected, so a refusal that still writes
    // something fails the row.
    EXPECT_EQ(answer.empty(), !row.error.empty()) << row.name;
  }
}

TEST(LocalApiTransportStress, AnswerChecks) {
  LocalApiResponse limited = error_response(429, "client request limit exceeded");
  // Only the body field is set here. The consistency check below passes only if the written answer
  // also carries a matching Retry-After header.
  limited.body["retryAfterSeconds"] = 7;
  const std::string written = format_local_api_response(limited);
  auto outcome = parse_stress_response(written);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->status, 429);
  EXPECT_TRUE(stress_retry_after_consistent({*outcome}));
  EXPECT_TRUE(stress_security_headers_valid({*outcome}));
  // The same outcome given twice yields two ids: duplicates are kept, so a caller can still notice
  // a repeated id.
  EXPECT_EQ(collect_stress_request_ids({*outcome, *outcome}).size(), 2u);

  struct RetryRow {
    std::string header;
    int body;
    bool consistent;
  };
  // Agreement of header and body is not enough: 0 and 61 agree with themselves and are still
  // refused. A leading plus sign is accepted, and a missing header, written here as an empty
  // string, is not.
  const RetryRow retry_rows[] = {{"7", 7, true}, {"+7", 7, true}, {"0", 0, false}, {"61", 61, false},
                                 {"8", 7, false}, {"", 7, false}};
  for (const RetryRow& row : retry_rows) {
    StressOutcome changed = *outcome;
    changed.body["retryAfterSeconds"] = row.body;
    if (row.header.empty()) changed.headers.erase("retry-after");
    else changed.headers["retry-after"] = row.header;
    EXPECT_EQ(stress_retry_after_consistent({changed}), row.consistent) << row.header << "/" << row.body;
  }
  // One bad outcome among good ones must spoil the whole list.
  StressOutcome unversioned = *outcome;
  unversioned.headers.erase("x-dovevid-version");
  EXPECT_FALSE(stress_security_headers_valid({*outcome, unversioned}));

  // At most 64 KiB are read: an answer of exactly 65536 bytes is parsed, one more byte is refused.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  // Builds an answer of exactly `total` bytes whose body is a JSON string. The 9 stands for a
  // five-digit length and the four bytes of the blank line: for 65536 the head has 33 bytes, so
  // the body gets 65494. An empty result means that no length fitted.
  auto sized = [&](std::size_t total) {
    for (std::size_t body = total - head.size() - 9; body < total; ++body) {
      std::string text = head + std::to_string(body) + "\r\n\r\n";
      if (text.size() + body == total) return text + "\"" + std::string(body - 2, 'a') + "\"";
    }
    return std::string();
  };
  const std::string exact = sized(65536);
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(parse_stress_response(exact)) << parse_stress_response(exact).error();
  EXPECT_EQ(parse_stress_response(sized(65537)).error(), "API 传输压力响应超过 64 KiB");
  EXPECT_EQ(parse_stress_response("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n{}").error(), "API 传输压力响应状态行无效");
  EXPECT_TRUE(parse_stress_response("HTTP/1.1 200 Anything  at all\r\nContent-Length: 2\r\n\r\n{}"));
  // 70000 does not fit the 16-bit status field and must be refused rather than wrapped to 4464.
  EXPECT_EQ(parse_stress_response("HTTP/1.1 70000 X\r\nContent-Length: 2\r\n\r\n{}").error(), "API 传输压力响应状态码无效");
}

class LocalApiTransportStressRun : public dovevid::testing::IsolatedTest {};

TEST_F(LocalApiTransportStressRun, CountsHoldAndTheFolderGoes) {
  const std::filesystem::path stress_root = root() / "stress-root";
  auto report = run_local_api_transport_stress_test(stress_root);
  ASSERT_TRUE(report) << report.error();
  const Json published = transport_stress_report_to_json(*report);
  // One wave of 64 connections splits into 32 served and 32 refused. The soak's table of counts
  // per round holds the same numbers, so a changed limit must be changed in both places.
  EXPECT_EQ(published["globalConnectionsAccepted"], 32);
  EXPECT_EQ(published["globalConnectionsRejected"], 32);
  EXPECT_EQ(published["clientConcurrencyAccepted"], 16);
  EXPECT_EQ(published["rateAcceptedBeforeLimit"], 80);
  EXPECT_EQ(published["truncatedRequestsRejected"], 16);
  EXPECT_EQ(published["temporaryDataCleaned"], true);
  // Compares the last member's value with the duration, which is meant to close the report.
  EXPECT_EQ(published.back(), published["durationMs"]);
  // The root itself stays; only what the run put into it must be gone.
  EXPECT_TRUE(std::filesystem::is_empty(stress_root));

  // A link to a folder is not a safe root, even though it leads to one.
  const std::filesystem::path link = this->root() / "stress-link";
  std::filesystem::create_directory_symlink(stress_root, link);
  EXPECT_EQ(run_local_api_transport_stress_test(link).error(), "API 传输压力根目录不是安全的普通目录");
}

}  // namespace
}  // namespace dovevid::local_api
