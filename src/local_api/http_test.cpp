/*
 * Checks the request reader, the small header and target checks and the response writer against
 * exact texts. read_chunks plays the peer from a list of chunks and outcome turns the reader's
 * result into one string, so the reader tests are tables of input and expected text. The first
 * table ends its input with a closed peer, the second with a failed receive, which shows whether
 * the reader answered before asking for more. The writer test compares parts of the formatted
 * response directly.
 */
#include "local_api/http.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace dovevid::local_api {
namespace {

// Feeds the reader from a script of chunks, one receive each; past the end the peer has closed.
std::variant<LocalApiRequest, RequestReadError> read_chunks(std::vector<std::string> chunks, bool fail_at_end = false) {
  // `next` is the chunk being given out and `offset` how much of it is gone. Chunks must not be
  // empty, because a receive of 0 bytes reads as the peer's close.
  std::size_t next = 0, offset = 0;
  return read_local_api_request([&](char* buffer, std::size_t max) -> std::optional<std::size_t> {
    if (next >= chunks.size()) {
      // The two endings give different outcomes: a failure ends as "read failed", a close as
      // "incomplete request". Tests use the failure to stand for a deadline that has passed.
      if (fail_at_end) return std::nullopt;
      return 0;
    }
    std::string& chunk = chunks[next];
    // The reader's `max` is kept to, so a chunk longer than 2048 bytes is spread over several
    // receives, as a socket would do.
    std::size_t n = std::min(max, chunk.size() - offset);
    std::copy_n(chunk.data() + offset, n, buffer);
    offset += n;
    if (offset == chunk.size()) {
      ++next;
      offset = 0;
    }
    return n;
  });
}

// Shows only the size of a body, not its bytes. Too-large errors carry no message and get a fixed
// text, and a failed read is shortened to "read failed" instead of its own message.
std::string outcome(const std::variant<LocalApiRequest, RequestReadError>& read) {
  if (const auto* request = std::get_if<LocalApiRequest>(&read))
    return "ok " + request->method + " " + request->target + " body=" + std::to_string(request->body.size());
  const auto& error = std::get<RequestReadError>(read);
  switch (error.kind) {
    case RequestReadErrorKind::TooLarge: return "too large";
    case RequestReadErrorKind::ReadFailed: return "read failed";
    case RequestReadErrorKind::BadRequest: break;
  }
  return error.message;
}

std::string head_of(std::size_t size) {
  // "GET / HTTP/1.1\r\nX: " + padding: exactly `size` bytes before the blank line.
  std::string head = "GET / HTTP/1.1\r\nx-pad: ";
  // `size` must be at least 23, the length of the text so far, or the subtraction wraps. For 8192
  // it adds 8169 letters.
  head += std::string(size - head.size(), 'a');
  return head;
}

TEST(LocalApiReader, HeadsByteForByte) {
  struct Row {
    std::string name;
    std::vector<std::string> chunks;
    std::string expected;
  };
  std::vector<std::string> bytewise;
  // One chunk for each byte puts a receive boundary at every place, also between a carriage return
  // and its line feed and inside the blank line.
  for (char c : std::string("POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nab")) bytewise.emplace_back(1, c);
  // A head of 100 bytes, not counting the blank line.
  const std::string hundred = head_of(100);
  const Row rows[] = {
      {"space before the colon", {"GET / HTTP/1.1\r\nAuthorization : Bearer x\r\n\r\n"}, "invalid header"},
      {"tab before the colon", {"GET / HTTP/1.1\r\nHost\t: 127.0.0.1\r\n\r\n"}, "invalid header"},
      {"folded line", {"GET / HTTP/1.1\r\nHost: localhost\r\n x: y\r\n\r\n"}, "invalid header"},
      {"white space before the first header", {"GET / HTTP/1.1\r\n\tHost: localhost\r\n\r\n"}, "invalid header"},
      {"lower-case names", {"GET / HTTP/1.1\r\nhOsT:localhost \r\n\r\n"}, "ok GET / body=0"},
      {"one byte at a time", bytewise, "ok POST /x body=2"},
      {"several spaces", {"GET   /a   HTTP/1.1\r\nHost: x\r\n\r\n"}, "ok GET /a body=0"},
      {"HTTP/1.0", {"GET / HTTP/1.0\r\n\r\n"}, "invalid request line"},
      {"lower-case version", {"GET / http/1.1\r\n\r\n"}, "invalid request line"},
      {"two tokens", {"GET /\r\n\r\n"}, "invalid request line"},
      {"duplicate names", {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n"}, "duplicate header"},
      {"underscore", {"GET / HTTP/1.1\r\nx_y: a\r\n\r\n"}, "invalid header"},
      {"no colon", {"GET / HTTP/1.1\r\nnocolon\r\n\r\n"}, "invalid header"},
      {"bare CR in a header", {"GET / HTTP/1.1\r\nx: a\rb\r\n\r\n"}, "invalid header"},
      {"bare LF in the request line", {"GET /\n HTTP/1.1\r\n\r\n"}, "invalid request line"},
      {"plus length", {"POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nab"}, "invalid content length"},
      {"minus length", {"POST / HTTP/1.1\r\nContent-Length: -0\r\n\r\n"}, "invalid content length"},
      {"leading zeros", {"POST / HTTP/1.1\r\nContent-Length: 002\r\n\r\nab"}, "ok POST / body=2"},
      {"bad length", {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nabcde"}, "invalid content length"},
      {"empty length", {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n"}, "invalid content length"},
      {"huge length", {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"}, "invalid content length"},
      {"chunked", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}, "transfer encoding is not supported"},
      {"trailing bytes", {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdefg"}, "unexpected trailing bytes"},
      {"GET body with the head", {"GET / HTTP/1.1\r\n\r\nxy"}, "unexpected trailing bytes"},
      {"later bytes are never read", {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", "fg"}, "ok POST / body=5"},
      {"incomplete head", {"GET / HTTP/1.1\r\n"}, "incomplete request"},
      {"incomplete body", {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"}, "incomplete request"},
      {"not UTF-8", {"GET /\xff HTTP/1.1\r\n\r\n"}, "invalid request encoding"},
      {"head of 8192", {head_of(8192) + "\r\n\r\n"}, "ok GET / body=0"},
      {"head of 8193", {head_of(8193) + "\r\n\r\n"}, "too large"},
      {"no blank line", {std::string(9000, 'a')}, "too large"},
      {"16384 in all", {hundred + "\r\ncontent-length: 16255\r\n\r\n" + std::string(16255, 'b')}, ""},
  };
  for (const Row& row : rows) {
    if (row.expected.empty()) continue;
    // The peer closes after the last chunk, so a reader that wanted more than the row sends would
    // show "incomplete request" here.
    EXPECT_EQ(outcome(read_chunks(row.chunks)), row.expected) << row.name;
  }
  // With a head of 100 bytes a body of 16280 fills 16384 exactly; one more byte is too large.
  auto with_body = [&](std::size_t length) {
    // The head depends on the number of digits in the length, so it is padded afterwards: 43 bytes
    // with a five-digit length, then 57 letters, to make 100.
    std::string head = "POST / HTTP/1.1\r\ncontent-length: " + std::to_string(length) + "\r\nx: ";
    head += std::string(100 - head.size(), 'p');
    return outcome(read_chunks({head + "\r\n\r\n" + std::string(length, 'b')}));
  };
  // 100 bytes of head, 4 for its ending and 16280 of body make 16384, the limit itself.
  EXPECT_EQ(with_body(16280), "ok POST / body=16280");
  // The declared length alone is still under the limit; only the sum, 16385, goes over it.
  EXPECT_EQ(with_body(16281), "too large");
  // A failed receive in the middle of the request line is reported as such, not as an incomplete
  // request.
  EXPECT_EQ(outcome(read_chunks({"GET / HT"}, true)), "read failed");
}

// The peer keeps the connection open and sends nothing more: where the bytes already break the grammar the
// reader answers without waiting for more (a further receive would only run into the deadline).
TEST(LocalApiReader, BrokenHeadsAreRefusedWithoutWaiting) {
  struct Row {
    std::string name;
    std::string sent;
    std::string expected;
  };
  const Row rows[] = {
      {"bare line feeds", "GET / HTTP/1.1\nHost: localhost\n\n", "invalid request line"},
      {"bare line feed after the request line", "GET / HTTP/1.1\r\nHost: localhost\n", "invalid header"},
      {"HTTP/0.9", "GET /\r\n", "invalid request line"},
      {"carriage return alone", "GET / HTTP/1.1\rH", "invalid request line"},
      {"NUL in a header", std::string("GET / HTTP/1.1\r\nx: a\0", 21), "invalid header"},
      {"bad name before the rest", "GET / HTTP/1.1\r\nHost : localhost\r\n", "invalid header"},
      {"duplicate before the rest", "GET / HTTP/1.1\r\nA: 1\r\na: 2\r\n", "duplicate header"},
      {"not UTF-8 in a line", "GET / HTTP/1.1\r\nx: \xff\r\n", "invalid request encoding"},
      {"plus length before the body", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\n", "invalid content length"},
      // Well-formed so far: only the deadline can end these.
      {"head not finished", "GET / HTTP/1.1\r\nHost: localhost\r\n", "read failed"},
      {"carriage return at the end", "GET / HTTP/1.1\r", "read failed"},
      {"body shorter than declared", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "read failed"},
  };
  for (const Row& row : rows) {
    // The `true` makes a second receive fail, so any expected text other than "read failed" proves
    // that the bytes sent were enough for the answer.
    EXPECT_EQ(outcome(read_chunks({row.sent}, true)), row.expected) << row.name;
    std::vector<std::string> bytewise;
    for (char c : row.sent) bytewise.emplace_back(1, c);
    // The same bytes one at a time must give the same answer, which tests the state that feed
    // carries from call to call.
    EXPECT_EQ(outcome(read_chunks(bytewise, true)), row.expected) << row.name << ", byte for byte";
  }
}

TEST(LocalApiReader, TargetsHostsAndContentTypes) {
  // Writes a missing query as "|none", so that it can be told from an empty one, which leaves a
  // bare "?".
  auto target = [](std::string_view t) -> std::string {
    auto r = parse_request_target(t);
    if (!r) return r.error();
    return r->path + (r->query ? "?" + *r->query : std::string("|none"));
  };
  EXPECT_EQ(target("/v2/profiles?"), "/v2/profiles?");
  EXPECT_EQ(target("/v2/profiles"), "/v2/profiles|none");
  // An escape is refused anywhere in the path, so an encoded slash never reaches a route.
  EXPECT_EQ(target("/a%2Fb"), "invalid request target");
  EXPECT_EQ(target("/a#b"), "invalid request target");
  EXPECT_EQ(target("a"), "invalid request target");
  // With the slash the path has 257 bytes, one more than allowed.
  EXPECT_EQ(target("/" + std::string(256, 'a')), "invalid request target");
  // The whole target is 2051 bytes and passes the limit of 2304, so it is the query's own limit of
  // 2048 that refuses it.
  EXPECT_EQ(target("/?" + std::string(2049, 'q')), "query is too large");

  // The name is compared without regard to case, the port may be absent, and leading zeros do not
  // count against its range.
  for (std::string ok : {"LOCALHOST:17653", "127.0.0.1", "localhost", "127.0.0.1:1", "localhost:065535"})
    EXPECT_TRUE(is_loopback_host(&ok)) << ok;
  // Covers a port out of range, empty, zero or signed, then an IPv6 address and a foreign name,
  // neither of which is accepted.
  for (std::string bad : {"localhost:70000", "127.0.0.1:", "localhost:0", "localhost:+80", "[::1]:80", "example.com"})
    EXPECT_FALSE(is_loopback_host(&bad)) << bad;
  // Null stands for a request without a Host header.
  EXPECT_FALSE(is_loopback_host(nullptr));

  std::string json = "Application/JSON; charset=utf-8", longer = "application/jsonx";
  EXPECT_TRUE(is_json_content_type(&json));
  // The media type must match as a whole; a longer type with the same beginning is not JSON.
  EXPECT_FALSE(is_json_content_type(&longer));
  // Both sides are lowered beyond ASCII: "äR" becomes "är", which is found at the start of
  // "ärger".
  EXPECT_TRUE(text_matches_any({"Ärger", "x"}, "äR"));
  EXPECT_TRUE(text_matches_any({"a"}, ""));
  // An empty query matches texts, but here there is none to match.
  EXPECT_FALSE(text_matches_any({}, ""));
}

TEST(LocalApiWriter, FixedHeadersAndErrorBodies) {
  LocalApiResponse not_found = error_response(404, "not found");
  const std::string text = format_local_api_response(not_found);
  const std::size_t blank = text.find("\r\n\r\n");
  // The first blank line ends the headers, so the body starts four bytes after it.
  const std::string body = text.substr(blank + 4);
  const auto parsed = nlohmann::json::parse(body);
  // Position 0 fixes the start of the body exactly: no white space, and the members in byte order,
  // with the code and the id added by the writer.
  EXPECT_EQ(body.find(R"({"error":"not found","errorCode":"not_found","requestId":")"), 0u);
  // The id in the header and the one in the body must be the same, so that either can be used to
  // find the request.
  EXPECT_NE(text.find("X-Request-Id: " + parsed["requestId"].get<std::string>() + "\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "HTTP/1.1 404 Not Found");
  for (const char* header : {"Content-Type: application/json; charset=utf-8", "Cache-Control: no-store",
                             "X-Content-Type-Options: nosniff",
                             "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'",
                             "Referrer-Policy: no-referrer", "X-Dovevid-Version: 11.0.28", "X-RateLimit-Limit: 120",
                             "Connection: close"})
    EXPECT_NE(text.find(std::string(header) + "\r\n"), std::string::npos) << header;
  // The declared length must equal the bytes that really follow the blank line, or a client would
  // cut the body short or wait for more.
  EXPECT_NE(text.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(format_local_api_response(not_found), text);  // a fresh request id each time

  LocalApiResponse busy = error_response(429, "x");
  // The writer takes the header's value from this member of the body.
  busy.body["retryAfterSeconds"] = 30;
  EXPECT_NE(format_local_api_response(busy).find("Retry-After: 30\r\n"), std::string::npos);
  // A negative wait must leave the header out altogether.
  busy.body["retryAfterSeconds"] = -1;
  EXPECT_EQ(format_local_api_response(busy).find("Retry-After"), std::string::npos);
  LocalApiResponse own = error_response(409, "x");
  // A code set by the route wins over the default for 409, which would be "conflict".
  own.body["errorCode"] = "idempotency_conflict";
  EXPECT_NE(format_local_api_response(own).find(R"("errorCode":"idempotency_conflict")"), std::string::npos);
  LocalApiResponse fine;
  fine.body = {{"b", 1}, {"a", 2}};
  const std::string ok = format_local_api_response(fine);
  // The members were given as b, a and come out sorted. Without an "error" member no code or
  // request id is added to the body.
  EXPECT_EQ(ok.substr(ok.find("\r\n\r\n") + 4), R"({"a":2,"b":1})");
  // The status line up to its line end is 34 characters: 8 for the version, 3 for the number, 21
  // for the words and 2 spaces.
  EXPECT_EQ(format_local_api_response(LocalApiResponse{500, {{"error", "x"}}}).substr(0, 34),
            "HTTP/1.1 500 Internal Server Error");
}

}  // namespace
}  // namespace dovevid::local_api
