/*
 * Finds the public exit IP of a proxy or direct connection by asking one HTTPS service and
 * accepting only a narrowly defined answer. An attempt sends the request, checks the response head
 * before the body is taken in, compares the body length with the declared one, and then parses the
 * JSON and cleans its fields. lookup_exit_ip_within_deadline wraps at most two such attempts in a
 * 15-second limit. Failures travel as message texts, and the retry and classification functions
 * compare those very texts, so a changed wording must be changed in each place.
 */
#include "proxies/exit_lookup.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <unordered_set>

#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/https_client.hpp"
#include "profiles/field_rules.hpp"
#include "proxies/check_route.hpp"

namespace dovevid::proxies {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kHeaderLineLimit = 64;
constexpr std::size_t kHeaderByteLimit = 16384;
constexpr std::uint64_t kBodyLimit = 65536;
constexpr int kNestingLimit = 32;
// Used twice by the reader: as the greatest length of a top-level name in bytes and as the
// greatest number of such names.
constexpr std::size_t kKeyLimit = 128;
constexpr std::size_t kFieldLimit = 128;

// Rejects DEL, the other control characters and every byte above 0x7e. Non-ASCII bytes fail
// whether char is signed or not: they are either negative or too large.
bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The views point into head, which must outlive them. Names match without regard to case, and
// repeated headers keep their order.
std::vector<std::string_view> values_of(const ExitResponseHead& head, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : head.headers)
    if (ascii_iequals(n, name)) out.push_back(v);
  return out;
}

bool has_header(const ExitResponseHead& head, std::string_view name) { return !values_of(head, name).empty(); }

// Exactly one value that obeys the value rule.
std::optional<std::string_view> single_value(const ExitResponseHead& head, std::string_view name) {
  // A repeated header gives no value even when both copies agree, so the callers have no need to
  // choose between them.
  auto values = values_of(head, name);
  if (values.size() != 1 || !visible_ascii_or_tab(values.front())) return std::nullopt;
  return values.front();
}

// Yields at least one part and keeps empty ones: "a;" becomes "a" and "". The content-type and
// cache-control checks rely on this to notice stray separators.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Empty text is not a number, so "max-age=" and a blank content-length are both refused.
bool all_digits(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Builds the names from fixed English tables, independent of the locale, and takes the weekday
// from the computed date. parse_http_date uses this to verify the weekday it was given.
std::string format_http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

}  // namespace

// ----- Setting -----

Result<ExitLookupEndpoint> parse_exit_lookup_endpoint(std::string_view text) {
  constexpr const char* kInvalid = "IP 检测服务地址设置无效";
  if (!text.starts_with("https://")) return fail(kInvalid);
  auto url = parse_web_url(text);
  if (!url || url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->host.empty() ||
      url->path != "/" || url->query || url->fragment || text.find('@') != std::string_view::npos)
    return fail(kInvalid);
  ExitLookupEndpoint endpoint;
  endpoint.url = url->href;
  endpoint.host = url->host;
  endpoint.port = url->port;
  return endpoint;
}

// The environment is read on the first call only, and the result, a failure included, is kept for
// the life of the process. Later changes to the variable have no effect. Initialization of the
// local static is thread-safe.
const Result<ExitLookupEndpoint>& exit_lookup_endpoint() {
  static const Result<ExitLookupEndpoint> endpoint = [] {
    const char* value = std::getenv("DOVEVID_EXIT_IP_LOOKUP_URL");
    // A variable that is set but empty counts as unset and selects the default.
    return parse_exit_lookup_endpoint(value && *value ? std::string_view(value) : kDefaultExitLookupUrl);
  }();
  return endpoint;
}

// ----- Response checks -----

bool check_exit_response_source(const ExitResponseHead& head, const ExitLookupEndpoint& endpoint) {
  // Looks at the address the response came from, not the one requested, so an answer from another
  // host, port or path is refused. Both sides go through the same parser, which makes host and
  // port comparable.
  auto url = parse_web_url(head.url);
  return url && url->scheme == "https" && url->username.empty() && url->password.empty() &&
         url->host == endpoint.host && url->port == endpoint.port && url->path == "/" && !url->query &&
         !url->fragment;
}

bool check_exit_response_header_limits(const ExitResponseHead& head) {
  if (head.headers.size() > kHeaderLineLimit) return false;
  std::size_t bytes = 0;
  // Counts names and values alone, without separators or line ends; exactly 16384 bytes still
  // pass.
  for (const auto& [n, v] : head.headers) bytes += n.size() + v.size();
  return bytes <= kHeaderByteLimit;
}

bool check_exit_response_content_type(const ExitResponseHead& head) {
  auto value = single_value(head, "content-type");
  if (!value) return false;
  auto parts = split(*value, ';');
  std::string media = ascii_lower(trim_ows(parts.front()));
  // "application/" and "+json" together have 17 characters, so the minimum of 18 demands at least
  // one between them: "application/x+json" passes and "application/+json" does not.
  bool json = media == "application/json" ||
              (media.size() >= 18 && media.starts_with("application/") && media.ends_with("+json"));
  if (!json) return false;
  if (parts.size() == 1) return true;
  // At most one parameter is allowed. "application/json;" gives an empty second part, which then
  // fails for want of '='.
  if (parts.size() != 2) return false;
  std::string_view param = parts[1];
  auto eq = param.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = trim_ows(param.substr(0, eq));
  std::string_view v = trim_ows(param.substr(eq + 1));
  if (!ascii_iequals(name, "charset")) return false;
  if (!v.empty() && v.front() == '"') {
    // The length test handles a lone quote character, which is first and last at once and would
    // make the substr length wrap.
    if (v.size() < 2 || v.back() != '"') return false;
    v = v.substr(1, v.size() - 2);
  }
  return ascii_iequals(v, "utf-8");
}

bool check_exit_response_encoding(const ExitResponseHead& head) {
  // No header means the body is not encoded. When the header is present, "identity" is the one
  // value accepted, since the body is parsed as it arrives.
  if (!has_header(head, "content-encoding")) return true;
  auto value = single_value(head, "content-encoding");
  return value && ascii_iequals(trim_ows(*value), "identity");
}

bool check_exit_response_control_headers(const ExitResponseHead& head) {
  // Presence alone is enough to refuse; the values are not looked at.
  static constexpr std::string_view kRefused[] = {"location", "content-range", "set-cookie",
                                                  "www-authenticate", "proxy-authenticate", "refresh",
                                                  "trailer", "upgrade", "content-disposition"};
  for (std::string_view name : kRefused)
    if (has_header(head, name)) return false;
  return true;
}

// Accepts one fixed layout of 29 characters: day at offset 5, month at 8, year at 12 and time from
// 17, ending in " GMT". Text in another form gives no time instead of a guess.
std::optional<UtcTime> parse_http_date(std::string_view text) {
  // Read by hand rather than with strptime, whose day and month names follow the process locale.
  if (text.size() != 29 || !text.ends_with(" GMT") || text.substr(3, 2) != ", ") return std::nullopt;
  // Reads without a bounds check, which the length test above makes possible: the highest offset
  // used is 24.
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = 0;
  while (month < 12 && kMonths[month] != text.substr(8, 3)) ++month;
  auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2), second = number(23, 2);
  // A month of 12 means the table search ran through without a match. Seconds stop at 59, so a
  // leap second written as 60 is refused.
  if (month == 12 || !day || !year || !hour || !minute || !second || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  // Nanoseconds since 1970 reach only the years 1678 to 2262: a year beyond them is no time we can hold.
  if (*year < 1900 || *year > 2199) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(month + 1)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // The range checks do not cover the day, so a day 0 or a 31st in a 30-day month is rejected here
  // by the calendar.
  if (!date.ok()) return std::nullopt;
  auto at = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
            std::chrono::seconds(*second);
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(at));
  // The weekday must be the date's own: the text must format back to itself.
  if (format_http_date(t) != text) return std::nullopt;
  return UtcTime{std::chrono::duration_cast<UtcTime::duration>(at.time_since_epoch())};
}

bool check_exit_response_date(const ExitResponseHead& head, UtcTime now) {
  if (!has_header(head, "date")) return true;
  auto value = single_value(head, "date");
  if (!value) return false;
  auto at = parse_http_date(*value);
  // The clocks may differ by up to 10 minutes into the past and 5 into the future, both ends
  // included: 600 seconds old passes, 601 does not. A missing header passes too, but an unreadable
  // one fails.
  return at && *at >= now - std::chrono::seconds(600) && *at <= now + std::chrono::seconds(300);
}

bool check_exit_response_expires(const ExitResponseHead& head, UtcTime now) {
  if (!has_header(head, "expires")) return true;
  auto value = single_value(head, "expires");
  if (!value) return false;
  auto at = parse_http_date(*value);
  // A time equal to now counts as expired. The common "Expires: 0" is refused, because it is not a
  // date.
  return at && *at <= now;
}

bool check_exit_response_cache_control(const ExitResponseHead& head) {
  // The set spans all cache-control lines, so a directive repeated on a second line is refused
  // just like one repeated within a line. A response without the header passes.
  std::unordered_set<std::string> seen;
  for (std::string_view line : values_of(head, "cache-control")) {
    if (!visible_ascii_or_tab(line)) return false;
    for (std::string_view raw : split(line, ',')) {
      std::string_view directive = trim_ows(raw);
      // An empty directive comes from a stray comma, as in "no-store,".
      if (directive.empty()) return false;
      auto eq = directive.find('=');
      // Without '=' the position is npos and substr returns the whole directive.
      std::string name = ascii_lower(trim_ows(directive.substr(0, eq)));
      std::optional<std::string_view> value;
      if (eq != std::string_view::npos) value = trim_ows(directive.substr(eq + 1));
      if (!seen.insert(name).second) return false;
      if (name == "no-store" || name == "no-cache" || name == "private" || name == "no-transform" ||
          name == "must-revalidate" || name == "must-understand" || name == "proxy-revalidate") {
        // These are accepted only in their plain form; private with a field list after it is
        // refused.
        if (value) return false;
      } else if (name == "max-age" || name == "s-maxage") {
        // Only a lifetime of zero is accepted: "max-age=0" and "max-age=00" pass, "max-age=60" and
        // a quoted "0" do not.
        if (!value || !all_digits(*value) || value->find_first_not_of('0') != std::string_view::npos) return false;
      } else {
        return false;
      }
    }
  }
  return true;
}

// Separates "not declared", a success without a value, from a malformed or excessive length, which
// is a failure. The caller later compares a declared value with the bytes received.
Result<std::optional<std::uint64_t>> read_declared_content_length(const ExitResponseHead& head) {
  if (!has_header(head, "content-length")) return std::optional<std::uint64_t>{};
  auto value = single_value(head, "content-length");
  if (!value || !all_digits(*value)) return fail("IP 检测服务响应长度格式不正确");
  std::uint64_t n = 0;
  for (char c : *value) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since an overflow would wrap to a small and acceptable number. At
    // n = 1844674407370955161 a digit of 5 still fits, while 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return fail("IP 检测服务响应长度格式不正确");
    n = n * 10 + digit;
  }
  if (n > kBodyLimit) return fail("IP 检测服务响应超过安全大小");
  return std::optional<std::uint64_t>(n);
}

// The first rule that fails decides the message, so the order of the checks is visible to the
// user. On success the declared body length is passed on.
Result<std::optional<std::uint64_t>> check_exit_response_head(const ExitResponseHead& head,
                                                              const ExitLookupEndpoint& endpoint) {
  if (!check_exit_response_source(head, endpoint)) return fail("IP 检测服务来源不匹配");
  if (!check_exit_response_header_limits(head)) return fail("IP 检测服务响应头超过安全上限");
  // 11 stands for HTTP/1.1 and 20 for HTTP/2.
  if (head.http_version != 11 && head.http_version != 20) return fail("IP 检测服务协议版本不支持");
  if (head.status != 200) return fail("IP 检测服务返回异常状态");
  if (!check_exit_response_content_type(head)) return fail("IP 检测服务返回非 JSON 响应");
  if (!check_exit_response_encoding(head)) return fail("IP 检测服务返回不支持的内容编码");
  if (!check_exit_response_control_headers(head)) return fail("IP 检测服务响应控制头异常");
  if (!check_exit_response_date(head, now_utc())) return fail("IP 检测服务响应时间异常");
  if (!check_exit_response_expires(head, now_utc())) return fail("IP 检测服务响应声明未来缓存有效期");
  if (has_header(head, "age")) return fail("IP 检测服务返回了缓存响应");
  if (has_header(head, "warning")) return fail("IP 检测服务返回了缓存警告");
  if (!check_exit_response_cache_control(head)) return fail("IP 检测服务响应允许缓存");
  return read_declared_content_length(head);
}

// ----- Body -----

namespace {

// The field loop of the service's document on nlohmann's SAX events: the top level must be one object; its
// names are bounded, counted and unique; six of them are typed, the rest skipped whatever they hold.
class IpCheckReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  IpCheckResponse response;
  // Holds the first reason for refusing. While it is empty, a failed parse is reported in general
  // terms.
  std::string error;

  bool null() { return scalar(Kind::Null, {}); }
  bool boolean(bool v) {
    bool_value_ = v;
    return scalar(Kind::Bool, {});
  }
  // Numbers of every sort become Other, which no typed field accepts; "success": 1 is therefore an
  // error, not true.
  bool number_integer(number_integer_t) { return scalar(Kind::Other, {}); }
  bool number_unsigned(number_unsigned_t) { return scalar(Kind::Other, {}); }
  bool number_float(number_float_t, const string_t&) { return scalar(Kind::Other, {}); }
  bool string(string_t& v) { return scalar(Kind::String, v); }
  bool binary(binary_t&) { return scalar(Kind::Other, {}); }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    // At depth 1 the name belongs to the top-level object. It is remembered in field_, because the
    // value arrives as a separate event afterwards.
    if (depth_ == 1) {
      if (k.size() > kKeyLimit) return refuse("IP check response field name is too long");
      // Checked before the insertion, so 128 names are accepted and the 129th is refused.
      if (names_.size() >= kKeyLimit) return refuse("too many IP check response fields");
      if (!names_.insert(k).second) return refuse("duplicate IP check response field");
      field_ = k;
    } else if (depth_ == 2 && in_timezone_ && timezone_is_object_) {
      // Within the time zone object only "id" must be unique; other names may repeat, as their
      // values are skipped.
      if (k == "id") {
        if (timezone_id_seen_) return refuse("duplicate field `id`");
        timezone_id_seen_ = true;
        timezone_key_is_id_ = true;
      } else {
        timezone_key_is_id_ = false;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  enum class Kind { Null, Bool, String, Other };

  bool refuse(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  bool scalar(Kind kind, std::string_view text) {
    // Depth 0 means the whole document is a single scalar.
    if (depth_ == 0) return refuse("invalid type: expected one IP check response object with unique top-level fields");
    if (depth_ == 1) return top_value(kind, text);
    if (depth_ == 2 && in_timezone_) {
      // The time zone may be an object with an "id" or an array of one element, and that element
      // is then taken as the id. A second element is refused.
      bool is_id = timezone_is_object_ ? timezone_key_is_id_ : true;
      if (!timezone_is_object_ && ++timezone_array_items_ > 1) return refuse("invalid length: expected one element");
      if (is_id) {
        if (kind == Kind::String) response.timezone = std::string(text);
        else if (kind != Kind::Null) return refuse("invalid type: expected a string");
      }
    }
    return true;
  }

  // Handles a scalar directly under the top-level object. Length limits are in bytes, and names
  // not listed here are accepted without being stored.
  bool top_value(Kind kind, std::string_view text) {
    auto read_string = [&](std::string& into, std::size_t limit) {
      if (kind != Kind::String) return refuse("invalid type: expected a string");
      if (text.size() > limit) return refuse("IP check response string is too long");
      into.assign(text);
      return true;
    };
    if (field_ == "ip") return read_string(response.ip, 64);
    if (field_ == "country") return read_string(response.country, 512);
    if (field_ == "region") return read_string(response.region, 512);
    if (field_ == "city") return read_string(response.city, 512);
    if (field_ == "success") {
      if (kind != Kind::Bool) return refuse("invalid type: expected a boolean");
      response.success = bool_value_;
      return true;
    }
    if (field_ == "timezone") {
      // Null means no time zone. The object and array forms do not come this way; open deals with
      // them.
      if (kind != Kind::Null) return refuse("invalid type: expected a time zone object");
      return true;
    }
    return true;
  }

  // Runs before the depth is raised, so depth_ still describes the container that holds the new
  // one.
  bool open(bool object) {
    if (depth_ == 0 && !object)
      return refuse("invalid type: expected one IP check response object with unique top-level fields");
    if (depth_ == 1) {
      if (field_ == "ip" || field_ == "country" || field_ == "region" || field_ == "city")
        return refuse("invalid type: expected a string");
      if (field_ == "success") return refuse("invalid type: expected a boolean");
      if (field_ == "timezone") {
        in_timezone_ = true;
        timezone_is_object_ = object;
        timezone_array_items_ = 0;
      }
    } else if (depth_ == 2 && in_timezone_) {
      bool is_id = timezone_is_object_ ? timezone_key_is_id_ : true;
      if (!timezone_is_object_ && ++timezone_array_items_ > 1) return refuse("invalid length: expected one element");
      // A nested container cannot be the id. Under other names it is allowed, and its contents are
      // skipped because scalar acts only at depths 0 to 2.
      if (is_id) return refuse("invalid type: expected a string");
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    // Depth 1 after the decrement means the time zone container itself has closed, not something
    // inside it. An empty array is noticed here, as it produced no element event.
    if (depth_ == 1 && in_timezone_) {
      if (!timezone_is_object_ && timezone_array_items_ != 1) return refuse("invalid length: expected one element");
      in_timezone_ = false;
    }
    return true;
  }

  // 0 is outside the document, 1 inside the top-level object and 2 inside one of its values.
  int depth_ = 0;
  std::unordered_set<std::string> names_;
  std::string field_;
  bool bool_value_ = false;
  bool in_timezone_ = false;
  bool timezone_is_object_ = false;
  bool timezone_key_is_id_ = false;
  bool timezone_id_seen_ = false;
  int timezone_array_items_ = 0;
};

// Scans the raw bytes ahead of the parser and skips brackets inside strings, escaped quotes
// included. With a limit of 32 the 33rd open bracket ends the scan. It does not validate: surplus
// closing brackets are ignored and left to the parser.
bool nesting_exceeds(std::string_view body, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool is_dropped_format_character(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x202a && c <= 0x202e) || c == 0x2060 || (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

// sanitize_location_text asks this before is_dropped_format_character, and the order matters for
// 0x85, which both accept: it becomes a space instead of vanishing.
bool is_location_space(char32_t c) {
  return c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

Result<IpCheckResponse> read_ip_check_response(std::string_view body) {
  IpCheckReader reader;
  bool parsed = false;
  try {
    // The last argument asks for strict parsing, so text after the closing brace is an error as
    // well.
    parsed = Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    parsed = false;
  }
  if (!parsed) return fail(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  return std::move(reader.response);
}

// Drops control and invisible characters, folds runs of spaces into one and keeps at most 128
// characters. The limit counts code points, so the result may be up to 512 bytes long.
std::string sanitize_location_text(std::string_view text) {
  std::string trimmed = trim_unicode_whitespace(text);
  std::string out;
  std::size_t written = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < trimmed.size() && written < kFieldLimit) {
    auto c = decode_utf8(trimmed, pos);
    // Bytes that do not decode end the text; what was read before them is kept.
    if (!c) break;
    if (is_location_space(*c)) {
      // A space is only noted here and written when a visible character follows, so several in a
      // row become one. A tab or newline within the text is dropped instead, joining its
      // neighbours.
      pending_space = true;
      continue;
    }
    if (is_dropped_format_character(*c)) continue;
    if (pending_space && written > 0) {
      out.push_back(' ');
      if (++written >= kFieldLimit) break;
    }
    pending_space = false;
    append_utf8(out, *c);
    ++written;
  }
  return out;
}

Result<ExitIpLookup> parse_exit_ip_response(std::string_view body, std::uint64_t latency_ms) {
  // Comes before the parse, so a deeply nested body is turned away without being handed to the
  // JSON library.
  if (nesting_exceeds(body, kNestingLimit)) return fail("出口 IP 响应嵌套层级超过上限");
  auto doc = read_ip_check_response(body);
  if (!doc) return fail("无法解析出口 IP");
  // Only an explicit false is a refusal; a response without "success" goes on to the address
  // checks.
  if (doc->success && !*doc->success) return fail("IP 检测服务拒绝了查询");
  // Surrounding whitespace makes the address invalid; it is not trimmed away as in the location
  // fields.
  if (trim_unicode_whitespace(doc->ip) != doc->ip) return fail("IP 检测服务没有返回有效出口地址");
  auto address = parse_ip_literal(doc->ip);
  if (!address) return fail("IP 检测服务没有返回有效出口地址");
  if (!is_public_ip_address(*address)) return fail("IP 检测服务没有返回公网出口地址");
  ExitIpLookup out;
  out.latency_ms = latency_ms;
  // Stores the text of the canonical address, not the service's spelling.
  out.exit_ip = ip_address_text(canonical_ip_address(*address));
  out.country = sanitize_location_text(doc->country);
  out.region = sanitize_location_text(doc->region);
  out.city = sanitize_location_text(doc->city);
  // An unsupported time zone is left out without failing the lookup, since the address is still
  // usable.
  if (doc->timezone && profiles::is_supported_time_zone(*doc->timezone)) out.timezone = doc->timezone;
  return out;
}

// ----- The exchange -----

namespace {

// is_retryable_exit_lookup_failure recognizes exactly these texts, in the proxy or direct variant
// matching via_proxy.
std::string describe_exit_request_error(platform::HttpsFailure failure, bool via_proxy) {
  switch (failure) {
    case platform::HttpsFailure::TimedOut: return via_proxy ? "代理网络请求超时" : "直连网络请求超时";
    case platform::HttpsFailure::Connect: return via_proxy ? "无法连接代理节点" : "无法建立直连网络连接";
    default: return via_proxy ? "代理网络请求失败" : "直连网络请求失败";
  }
}

ExitResponseHead exit_head_of(const platform::HttpsHead& head) {
  return ExitResponseHead{head.url, head.http_version, head.status, head.headers};
}

}  // namespace

Result<NetworkCheckClient> build_network_check_client(std::optional<std::string> proxy_url) {
  if (proxy_url) {
    if (!platform::https_proxy_accepted(*proxy_url)) return fail("网络检测初始化失败");
    if (!proxy_url->starts_with("http://") && !proxy_url->starts_with("https://") &&
        !proxy_url->starts_with("socks5h://"))
      return fail("网络检测初始化失败");
  }
  return NetworkCheckClient{std::move(proxy_url)};
}

Result<ExitIpLookup> fetch_exit_ip_once(const NetworkCheckClient& client, milliseconds limit, bool via_proxy) {
  auto start = Clock::now();
  const auto& endpoint = exit_lookup_endpoint();
  if (!endpoint) return fail(endpoint.error());
  // The callbacks below capture these locals by reference. They stay valid because the exchange is
  // run within this function.
  std::optional<std::string> refusal;  // a check refused the answer
  std::optional<std::uint64_t> declared;
  std::string body;
  platform::HttpsRequest request;
  request.url = endpoint->url;
  request.proxy = client.proxy_url;  // none: direct
  request.headers = {"accept: application/json", "accept-encoding: identity",
                     "cache-control: no-store, no-cache, max-age=0", "pragma: no-cache"};
  request.connect_timeout = milliseconds(8000);
  // Ten seconds without a byte end the request as a timeout.
  request.stall_limit = std::chrono::seconds(10);
  // The remaining time may have reached zero or less, so at least one millisecond is passed on.
  request.overall_limit = milliseconds(std::max<long long>(1, limit.count()));
  // One line more than the head check allows is refused while it arrives; the rest of the head rules are the
  // check's own.
  request.head_line_limit = kHeaderLineLimit + 1;
  request.head_byte_limit = 16 * 1024 * 1024;
  request.body_limit = kBodyLimit;
  // Returning false stops the exchange before the body is taken in. The outcome says only that the
  // head was refused, so the reason is kept in refusal.
  request.on_head = [&](const platform::HttpsHead& head) {
    auto checked = check_exit_response_head(exit_head_of(head), *endpoint);
    if (!checked) {
      refusal = checked.error();
      return false;
    }
    declared = *checked;
    return true;
  };
  request.piece = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  auto answer = platform::https_exchange(request);
  using platform::HttpsOutcome;
  switch (answer.outcome) {
    case HttpsOutcome::SetupFailed: return fail(via_proxy ? "代理网络请求失败" : "直连网络请求失败");
    case HttpsOutcome::HeadTooLarge: return fail("IP 检测服务响应头超过安全上限");
    case HttpsOutcome::HeadRefused: return fail(refusal.value_or("IP 检测服务返回异常状态"));
    case HttpsOutcome::BodyTooLarge: return fail("IP 检测服务响应超过安全大小");
    default: break;
  }
  // Without a complete head the fault lies with the connection, and the text names the proxy or
  // direct route. Later failures concern reading the answer.
  if (!answer.head_complete) return fail(describe_exit_request_error(answer.failure, via_proxy));
  if (answer.outcome != HttpsOutcome::Complete) {
    // The body ended before its declared length: told apart from a read that failed.
    if (answer.failure == platform::HttpsFailure::Partial && declared && *declared != body.size())
      return fail("IP 检测服务响应长度不一致");
    return fail("无法读取出口 IP 响应");
  }
  // Even an exchange reported as complete must match the declared length; without a declaration
  // there is nothing to compare.
  if (declared && *declared != body.size()) return fail("IP 检测服务响应长度不一致");
  auto latency = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  return parse_exit_ip_response(body, static_cast<std::uint64_t>(std::max<long long>(0, latency)));
}

// Only network and read failures are worth a second attempt. A response that broke a rule is
// final.
bool is_retryable_exit_lookup_failure(std::string_view m, bool via_proxy) {
  if (m == "无法读取出口 IP 响应") return true;
  if (via_proxy) return m == "代理网络请求超时" || m == "无法连接代理节点" || m == "代理网络请求失败";
  return m == "直连网络请求超时" || m == "无法建立直连网络连接" || m == "直连网络请求失败";
}

// Two timeouts get a text of their own. In every other pairing the second failure is reported,
// being the more recent.
std::string merge_exit_lookup_failures(std::string_view first, std::string_view second, bool via_proxy) {
  std::string_view timeout = via_proxy ? "代理网络请求超时" : "直连网络请求超时";
  if (first == timeout && second == timeout)
    return via_proxy ? "代理或出口检测服务连续两次未响应" : "直连或出口检测服务连续两次未响应";
  return std::string(second);
}

// Tells faults of the service or its answer from faults of the route. A failed read of the answer
// counts here and is retryable too.
bool is_exit_service_failure(std::string_view m) {
  return m.starts_with("IP 检测服务") || m.starts_with("出口 IP 响应") || m == "无法解析出口 IP" ||
         m == "无法读取出口 IP 响应";
}

// Allows 15 seconds in total, of which the first attempt may use 5. If it fails after 1 second,
// the second gets about 14; if it uses its full 5, about 10.
Result<ExitIpLookup> lookup_exit_ip_within_deadline(const NetworkCheckClient& client, bool via_proxy) {
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(15);
  std::string deadline_text = via_proxy ? "代理或出口检测服务连续两次未响应" : "直连或出口检测服务连续两次未响应";
  auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };
  auto finish = [&](ExitIpLookup lookup) -> Result<ExitIpLookup> {
    // Replaces the latency of the single attempt with the time since the start, so a failed first
    // attempt is included.
    lookup.latency_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
    return lookup;
  };
  auto first = fetch_exit_ip_once(client, std::min(milliseconds(5000), left()), via_proxy);
  if (first) return finish(std::move(*first));
  // Tested before the kind of failure, so once the time is used up the deadline text wins over the
  // attempt's own message.
  if (left() <= milliseconds(0)) return fail(deadline_text);
  if (!is_retryable_exit_lookup_failure(first.error(), via_proxy)) return fail(first.error());
  auto second = fetch_exit_ip_once(client, std::min(milliseconds(15000), left()), via_proxy);
  if (second) return finish(std::move(*second));
  std::string_view timeout = via_proxy ? "代理网络请求超时" : "直连网络请求超时";
  // The second attempt was cut by the step's deadline: the step's own text.
  if (second.error() == timeout && left() <= milliseconds(0)) return fail(deadline_text);
  return fail(merge_exit_lookup_failures(first.error(), second.error(), via_proxy));
}

Json exit_ip_lookup_to_json(const ExitIpLookup& lookup) {
  Json j = Json::object();
  j["latencyMs"] = lookup.latency_ms;
  j["exitIp"] = lookup.exit_ip;
  j["country"] = lookup.country;
  j["region"] = lookup.region;
  j["city"] = lookup.city;
  // The key is present even without a time zone and then holds null, so readers of the JSON find
  // the same members each time.
  j["timezone"] = lookup.timezone ? Json(*lookup.timezone) : Json(nullptr);
  return j;
}

}  // namespace dovevid::proxies
