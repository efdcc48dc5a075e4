// The exit-IP answer's rules without a network: the head checks one by one, the date form, the document reader
// and the interpretation of the body.
#include <gtest/gtest.h>

#include "proxies/exit_lookup.hpp"

namespace dovevid::proxies {
namespace {

// The result is dereferenced without a check, which holds because this literal meets every rule of
// the parser. It writes no port, so the endpoint's port stays empty.
ExitLookupEndpoint endpoint() { return *parse_exit_lookup_endpoint("https://ipcheck.example/"); }

// Builds a head that passes every check, then appends the caller's headers. Content-Type must stay
// first and the extras last, because tests replace `headers.front()` and grow `headers.back()` in
// place.
ExitResponseHead head_with(std::vector<std::pair<std::string, std::string>> headers) {
  ExitResponseHead h;
  h.url = "https://ipcheck.example/";
  h.http_version = 11;
  h.status = 200;
  h.headers = {{"Content-Type", "application/json"}};
  for (auto& kv : headers) h.headers.push_back(std::move(kv));
  return h;
}

// Folds the result into one string so that passing and failing heads compare alike. Only the first
// failing check is reported, so a test head should break one rule at a time.
std::string verdict(const ExitResponseHead& h) {
  auto r = check_exit_response_head(h, endpoint());
  return r ? "ok" : r.error();
}

TEST(ExitLookupSetting, OnlyAnHttpsRootAddress) {
  EXPECT_TRUE(parse_exit_lookup_endpoint("https://ipcheck.dovevid.com/"));
  auto with_port = parse_exit_lookup_endpoint("https://127.0.0.1:8443/");
  ASSERT_TRUE(with_port);
  EXPECT_EQ(with_port->port, 8443);
  // Each address breaks a different part of the rule: scheme, path, query, fragment, user
  // information with and without a password, a foreign scheme, and empty input.
  for (const char* bad : {"http://ipcheck.example/", "https://ipcheck.example/x", "https://ipcheck.example/?a=1",
                          "https://ipcheck.example/#f", "https://u:p@ipcheck.example/", "https://u@ipcheck.example/",
                          "ftp://x/", ""})
    EXPECT_FALSE(parse_exit_lookup_endpoint(bad)) << bad;
}

TEST(ExitResponseHead, EachRuleWithItsMessage) {
  auto h = head_with({});
  EXPECT_EQ(verdict(h), "ok");
  auto other = h;
  other.url = "https://other.example/";
  EXPECT_EQ(verdict(other), "IP 检测服务来源不匹配");
  // The endpoint has no written port, which for https means 443, so the same host on 444 counts as
  // another origin.
  other.url = "https://ipcheck.example:444/";
  EXPECT_EQ(verdict(other), "IP 检测服务来源不匹配");
  auto old = h;
  old.http_version = 10;
  EXPECT_EQ(verdict(old), "IP 检测服务协议版本不支持");
  old.http_version = 20;
  EXPECT_EQ(verdict(old), "ok");
  // 204 shows that a success-class status is not enough, and the redirects must fail here rather
  // than lead to another address.
  for (long status : {204L, 301L, 302L, 304L}) {
    auto s = h;
    s.status = status;
    EXPECT_EQ(verdict(s), "IP 检测服务返回异常状态") << status;
  }
  // Content-Type counts too, so the loop adds 63 pads to reach 64 lines, and the next one is the
  // 65th. Those lines hold only about 400 bytes, so the line count is what trips, not the byte
  // limit.
  auto lines = h;
  while (lines.headers.size() < 64) lines.headers.emplace_back("x-pad", "1");
  EXPECT_EQ(verdict(lines), "ok");
  lines.headers.emplace_back("x-pad", "1");
  EXPECT_EQ(verdict(lines), "IP 检测服务响应头超过安全上限");
  // The byte limit adds up names and values without separators: 12 for "Content-Type", 16 for
  // "application/json", 5 for "x-big" and 16351 for the value make exactly 16384. One more byte is
  // refused.
  auto bytes = head_with({{"x-big", std::string(16384 - 12 - 16 - 5, 'a')}});
  EXPECT_EQ(verdict(bytes), "ok");
  bytes.headers.back().second += "a";
  EXPECT_EQ(verdict(bytes), "IP 检测服务响应头超过安全上限");

  // Each row adds its headers to a valid head. Cache-Control ages are compared as numbers, so
  // "s-maxage=00" passes while a quoted zero does not, and a directive may not repeat within one
  // line or across two. A Content-Length too large for 64 bits is reported as a format error,
  // whereas 65537 is a well-formed number just over the size limit.
  struct Row {
    std::vector<std::pair<std::string, std::string>> extra;
    const char* want;
  } rows[] = {
      {{{"Content-Encoding", "Identity"}}, "ok"},
      {{{"Content-Encoding", "gzip"}}, "IP 检测服务返回不支持的内容编码"},
      {{{"Content-Encoding", "identity"}, {"Content-Encoding", "identity"}}, "IP 检测服务返回不支持的内容编码"},
      {{{"Set-Cookie", "a=b"}}, "IP 检测服务响应控制头异常"},
      {{{"location", ""}}, "IP 检测服务响应控制头异常"},
      {{{"Trailer", "x"}}, "IP 检测服务响应控制头异常"},
      {{{"Expires", "0"}}, "IP 检测服务响应声明未来缓存有效期"},
      {{{"Age", "0"}}, "IP 检测服务返回了缓存响应"},
      {{{"Warning", "110 - stale"}}, "IP 检测服务返回了缓存警告"},
      {{{"Cache-Control", "no-store, no-cache, max-age=0"}}, "ok"},
      {{{"Cache-Control", "no-store"}, {"Cache-Control", "s-maxage=00, private"}}, "ok"},
      {{{"Cache-Control", "no-store, no-store"}}, "IP 检测服务响应允许缓存"},
      {{{"Cache-Control", "no-store"}, {"cache-control", "NO-STORE"}}, "IP 检测服务响应允许缓存"},
      {{{"Cache-Control", "no-store,,private"}}, "IP 检测服务响应允许缓存"},
      {{{"Cache-Control", "no-store,"}}, "IP 检测服务响应允许缓存"},
      {{{"Cache-Control", "public"}}, "IP 检测服务响应允许缓存"},
      {{{"Cache-Control", "max-age=60"}}, "IP 检测服务响应允许缓存"},
      {{{"Cache-Control", "max-age"}}, "IP 检测服务响应允许缓存"},
      {{{"Cache-Control", "max-age=\"0\""}}, "IP 检测服务响应允许缓存"},
      {{{"Cache-Control", "no-cache=1"}}, "IP 检测服务响应允许缓存"},
      {{{"Content-Length", "65536"}}, "ok"},
      {{{"Content-Length", "65537"}}, "IP 检测服务响应超过安全大小"},
      {{{"Content-Length", "+10"}}, "IP 检测服务响应长度格式不正确"},
      {{{"Content-Length", "99999999999999999999999"}}, "IP 检测服务响应长度格式不正确"},
      {{{"Content-Length", "10"}, {"Content-Length", "10"}}, "IP 检测服务响应长度格式不正确"},
  };
  for (const auto& row : rows) EXPECT_EQ(verdict(head_with(row.extra)), row.want) << row.extra.front().first;
}

TEST(ExitResponseHead, ContentTypes) {
  // Overwrites the value of the leading Content-Type instead of appending a second one, since a
  // repeated header is refused on its own account.
  auto with_type = [](std::string type) {
    auto h = head_with({});
    h.headers.front().second = std::move(type);
    return check_exit_response_content_type(h);
  };
  for (const char* good : {"application/json", "APPLICATION/JSON; charset=UTF-8", "application/json;charset=\"utf-8\"",
                           "application/problem+json", " application/json ; charset = utf-8 "})
    EXPECT_TRUE(with_type(good)) << good;
  // The lone-quote case matters because one character must not serve as both opening and closing
  // quote. "application/+json" fails for having nothing before the suffix.
  for (const char* bad : {"text/json", "application/json; charset=iso-8859-1", "application/json; charset=utf-8; q=1",
                          "application/json;", "application/+json", "application/json; charset=\"utf-8",
                          "application/json; charset=\"", "application/json; utf-8", "application/jsön"})
    EXPECT_FALSE(with_type(bad)) << bad;
  auto none = head_with({});
  none.headers.clear();
  EXPECT_FALSE(check_exit_response_content_type(none));
  // The repeat is refused even though both values agree, and the lower-case name shows that header
  // names match without regard to case.
  auto twice = head_with({{"content-type", "application/json"}});
  EXPECT_FALSE(check_exit_response_content_type(twice));
}

// Both ends of the date window are inclusive and it is lopsided: with now at 08:00:00, dates from
// 07:50:00 to 08:05:00 pass.
TEST(ExitResponseHead, DateWindowAndExpires) {
  UtcTime now = *parse_rfc3339("2025-03-01T08:00:00Z");
  // Formats now plus an offset as an HTTP date. `gmtime_r` keeps it in UTC, and the day and month
  // names come out in English only under the C locale.
  auto at = [&](int seconds) {
    std::time_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  for (int ok_offset : {-600, -599, 0, 299, 300})
    EXPECT_TRUE(check_exit_response_date(head_with({{"Date", at(ok_offset)}}), now)) << ok_offset;
  for (int bad_offset : {-601, -660, 301})
    EXPECT_FALSE(check_exit_response_date(head_with({{"Date", at(bad_offset)}}), now)) << bad_offset;
  // An expiry equal to now is not in the future and passes; one second later fails. The value "0"
  // is no date at all, so it fails too.
  EXPECT_TRUE(check_exit_response_expires(head_with({{"Expires", at(0)}}), now));
  EXPECT_FALSE(check_exit_response_expires(head_with({{"Expires", at(1)}}), now));
  EXPECT_FALSE(check_exit_response_expires(head_with({{"Expires", "0"}}), now));
}

TEST(HttpDate, OnlyTheExactFixdate) {
  EXPECT_TRUE(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_EQ(format_rfc3339(*parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT")), "1994-11-06T08:49:37+00:00");
  // Several of these would satisfy a lenient parser: the wrong weekday, the lower-case month and
  // 31 November are caught because the text must format back to the same bytes.
  for (const char* bad : {"Sun, 6 Nov 1994 08:49:37 GMT", "Mon, 06 Nov 1994 08:49:37 GMT",
                          "Sun, 06 nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
                          // Real dates whose instant lies beyond the nanosecond clock's years.
                          "Tue, 04 Nov 0994 08:49:37 GMT", "Fri, 31 Dec 9999 23:59:59 GMT", ""})
    EXPECT_FALSE(parse_http_date(bad)) << bad;
}

TEST(LocationText, CleanedAndCut) {
  EXPECT_EQ(sanitize_location_text(" Example  Land "), "Example Land");
  EXPECT_EQ(sanitize_location_text("a\u200Bb"), "ab");
  // A tab is a control character and is dropped before white space is considered, so it joins the
  // words, while the no-break space below becomes a plain space.
  EXPECT_EQ(sanitize_location_text("two\twords"), "twowords");
  EXPECT_EQ(sanitize_location_text("two\u00A0words"), "two words");
  // Dropping the tab leaves two adjacent spaces, which then collapse into one.
  EXPECT_EQ(sanitize_location_text("  two \t words  "), "two words");
  EXPECT_EQ(sanitize_location_text("\u3000东京\u3000都\u202E"), "东京 都");
  EXPECT_EQ(sanitize_location_text(std::string(200, 'x')), std::string(128, 'x'));
  // The cut comes after trimming. The input has 129 characters, so "y" is lost and the space at
  // position 128 stays at the end.
  EXPECT_EQ(sanitize_location_text(std::string(127, 'x') + " y"), std::string(127, 'x') + " ");
  EXPECT_EQ(sanitize_location_text(""), "");
}

// Makes n distinct unknown fields, k0 upwards, each with a nested value the reader has to skip. At
// 128 fields the repeated inner "a" shows that names inside skipped values count neither towards
// the limit nor as duplicates.
std::string keys_object(int n, std::string_view extra = "") {
  std::string body = "{";
  for (int i = 0; i < n; ++i) body += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":[1,{\"a\":null}]";
  body += extra;
  return body + "}";
}

TEST(IpCheckDocument, ReaderLimits) {
  EXPECT_TRUE(read_ip_check_response(keys_object(128)));
  EXPECT_EQ(read_ip_check_response(keys_object(129)).error(), "too many IP check response fields");
  EXPECT_TRUE(read_ip_check_response("{\"" + std::string(128, 'n') + "\":1}"));
  EXPECT_EQ(read_ip_check_response("{\"" + std::string(129, 'n') + "\":1}").error(),
            "IP check response field name is too long");
  // Duplicates are refused for unknown names as well as known ones, even when both values are
  // equal.
  EXPECT_EQ(read_ip_check_response(R"({"x":1,"x":2})").error(), "duplicate IP check response field");
  EXPECT_EQ(read_ip_check_response(R"({"ip":"1.1.1.1","ip":"1.1.1.1"})").error(), "duplicate IP check response field");
  // Sixty-four digits are no address, yet the reader accepts them: it checks only length and form,
  // and `parse_exit_ip_response` judges the address.
  EXPECT_TRUE(read_ip_check_response("{\"ip\":\"" + std::string(64, '1') + "\"}"));
  EXPECT_EQ(read_ip_check_response("{\"ip\":\"" + std::string(65, '1') + "\"}").error(),
            "IP check response string is too long");
  EXPECT_TRUE(read_ip_check_response("{\"city\":\"" + std::string(512, 'c') + "\"}"));
  EXPECT_FALSE(read_ip_check_response("{\"city\":\"" + std::string(513, 'c') + "\"}"));
  // Null is refused for `ip` and `success` though it is allowed for `timezone`, which in turn may
  // not be a bare string or an array of any length but one.
  for (const char* bad : {"", "[]", "\"x\"", R"({"ip":null})", R"({"success":null})", R"({"timezone":"Asia/Shanghai"})",
                          R"({"timezone":[]})", R"({"timezone":["a","b"]})", R"({"timezone":{"id":1}})",
                          R"({"timezone":{"id":"a","id":"b"}})", R"({"ip":"1.1.1.1",})", R"({"ip":"1.1.1.1"}x)",
                          R"({"ip":{}})"})
    EXPECT_FALSE(read_ip_check_response(bad)) << bad;
  // The unknown "offset" member before "id" is skipped, and white space after the document is
  // allowed, unlike the trailing "x" above.
  auto tz = read_ip_check_response(R"({"timezone":{"offset":8,"id":"Asia/Shanghai"}} )" "\n");
  ASSERT_TRUE(tz);
  EXPECT_EQ(tz->timezone, "Asia/Shanghai");
  EXPECT_EQ(read_ip_check_response(R"({"timezone":["Asia/Tokyo"]})")->timezone, "Asia/Tokyo");
  // A null zone, a null id and an empty object all read successfully and merely leave the zone
  // unset.
  EXPECT_FALSE(read_ip_check_response(R"({"timezone":null})")->timezone);
  EXPECT_FALSE(read_ip_check_response(R"({"timezone":{"id":null}})")->timezone);
  EXPECT_FALSE(read_ip_check_response(R"({"timezone":{}})")->timezone);
}

// The outer object is the first level, so depth - 1 arrays follow: nested(32) opens 31 brackets.
// The depth must be at least 1, or the string length would go negative.
std::string nested(int depth) { return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ",\"ip\":\"11.22.33.44\"}"; }

TEST(IpCheckDocument, Interpretation) {
  auto ok = parse_exit_ip_response(
      R"({"success":true,"ip":"11.22.33.44","country":" Example  Land ","region":"","city":"X"})", 7);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (ExitIpLookup{7, "11.22.33.44", "Example Land", "", "X", std::nullopt}));
  // In these rows `want` is "ok" for any success, otherwise the expected address or message. The
  // row with 80 brackets inside a string passes only if the depth count ignores string contents
  // and does not end the string at the escaped quote.
  struct Row {
    std::string body;
    const char* want;
  } rows[] = {
      {nested(32), "ok"},
      {nested(33), "出口 IP 响应嵌套层级超过上限"},
      {"{\"a\":\"" + std::string(40, '[') + "\\\"" + std::string(40, '{') + "\",\"ip\":\"11.22.33.44\"}", "ok"},
      {R"({"ip":"11.22.33.44"}x)", "无法解析出口 IP"},
      {R"({"success":false,"ip":"11.22.33.44"})", "IP 检测服务拒绝了查询"},
      {R"({"ip":" 11.22.33.44"})", "IP 检测服务没有返回有效出口地址"},
      {R"({"ip":"1.2.3"})", "IP 检测服务没有返回有效出口地址"},
      {R"({})", "IP 检测服务没有返回有效出口地址"},
      {R"({"ip":"10.0.0.1"})", "IP 检测服务没有返回公网出口地址"},
      {R"({"ip":"::ffff:11.22.33.44"})", "11.22.33.44"},
      {R"({"ip":"2A05:1:0::7"})", "2a05:1::7"},
  };
  for (const auto& row : rows) {
    auto r = parse_exit_ip_response(row.body, 0);
    // Successful rows compare the normalised address, so an IPv4-mapped address comes back as
    // plain IPv4 and an IPv6 one in lower case and shortened.
    std::string got = r ? (std::string(row.want) == "ok" ? "ok" : r->exit_ip) : r.error();
    EXPECT_EQ(got, row.want) << row.body;
  }
  EXPECT_EQ(parse_exit_ip_response(R"({"ip":"11.22.33.44","timezone":{"id":"Asia/Shanghai"}})", 0)->timezone,
            "Asia/Shanghai");
  // Zone names are matched with their exact case, and an unknown one costs only the timezone: the
  // lookup itself still succeeds.
  EXPECT_FALSE(parse_exit_ip_response(R"({"ip":"11.22.33.44","timezone":{"id":"asia/shanghai"}})", 0)->timezone);
  EXPECT_FALSE(parse_exit_ip_response(R"({"ip":"11.22.33.44","timezone":{"id":"Mars/Base"}})", 0)->timezone);
}

}  // namespace
}  // namespace dovevid::proxies
