/*
 * Turns the bytes of one HTTP/1.1 request into a checked LocalApiRequest and a JSON reply into
 * response text. RequestAssembler holds the state: feed gathers bytes in one buffer, gives
 * finished lines to take_line, works out the full size at the blank line and hands over the
 * request when that size is reached. read_local_api_request drives it, asking wanted before each
 * receive, until feed or peer_closed gives an outcome. An assembler serves a single request and
 * must not be used after its outcome. The remaining functions check targets, hosts and content
 * types or build the response.
 */
#include "local_api/http.hpp"

#include <cerrno>
#include <functional>

#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "platform/loopback_socket.hpp"

namespace dovevid::local_api {
namespace pf = dovevid::platform;

// The name must be given in lower case, as the map's keys are stored that way. The result is null
// for an absent header and otherwise points into this request's own map, so it must not outlive
// the request.
const std::string* LocalApiRequest::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

namespace {

// The message reaches the caller as the reason for refusal; feed and take_line return it as a
// finished outcome, which ends the reading.
RequestReadError bad(std::string message) { return {RequestReadErrorKind::BadRequest, std::move(message)}; }
RequestReadError read_failed() { return {RequestReadErrorKind::ReadFailed, "request read failed"}; }
RequestReadError too_large() { return {RequestReadErrorKind::TooLarge, {}}; }

// Splits at runs of Unicode white space into non-empty tokens (the line is valid UTF-8).
std::vector<std::string_view> split_on_whitespace(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size()) {
    std::size_t at = pos;
    // decode_utf8 moves `pos` past the character it reads, which is what advances the loop; `at`
    // keeps the place where that character began, so a token ends before the white space.
    auto c = decode_utf8(line, pos);
    bool space = c && is_unicode_whitespace(*c);
    if (space && start != std::string_view::npos) {
      tokens.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(line.substr(start));
  return tokens;
}

// A bare CR, LF or NUL inside a line is never part of a well-formed head.
bool has_line_breaking_byte(std::string_view line) {
  // The length 3 makes the NUL one of the bytes searched for; a view built from the bare literal
  // would stop in front of it.
  return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}


}  // namespace

std::optional<std::uint64_t> parse_plus_decimal(std::string_view text) {
  // Only one sign is taken off: "+5" gives 5, while "++5" fails at the second sign and "+" alone
  // fails as empty text.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal_digits(text);
}

std::optional<std::uint64_t> parse_decimal_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` never wraps. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  if (has_line_breaking_byte(line)) return fail("invalid header");
  // The first colon ends the name, so a value may hold more of them: "host: localhost:80" gives
  // "host" and "localhost:80".
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail("invalid header");
  // The name is taken as it stands: white space before the colon, or a line that begins with white space
  // (a folded continuation of the line before), is not a header another reader would agree on.
  std::string name = ascii_lower(line.substr(0, colon));
  if (name.empty()) return fail("invalid header");
  // The name is already in lower case, so capitals need no range here. Spaces, tabs and
  // underscores all fail this test.
  for (char c : name)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return fail("invalid header");
  return std::pair{std::move(name), trim_unicode_whitespace(line.substr(colon + 1))};
}

Result<std::map<std::string, std::string>> parse_request_headers(const std::vector<std::string_view>& lines) {
  std::map<std::string, std::string> out;
  for (std::string_view line : lines) {
    auto header = parse_header_line(line);
    if (!header) return fail(header.error());
    // Names are compared after lowering, so "Host" and "host" collide. emplace keeps the first
    // value and reports false, and the whole set is refused rather than one value being picked.
    if (!out.emplace(std::move(header->first), std::move(header->second)).second) return fail("duplicate header");
  }
  return out;
}

std::size_t RequestAssembler::wanted() const {
  // Until the blank line is found the size is unknown, so a full chunk is asked for and may bring
  // body bytes along with the head.
  if (head_end_ == std::string::npos) return kReceiveChunk;
  // Valid only while feed has given no outcome: then the buffer is shorter than `total_` and the
  // difference is above zero. With more bytes than `total_` the subtraction would wrap.
  return std::min(kReceiveChunk, total_ - buffer_.size());
}

RequestAssembler::Outcome RequestAssembler::peer_closed() const { return bad("incomplete request"); }

std::optional<RequestAssembler::Outcome> RequestAssembler::refuse_line(std::string_view line) const {
  // The encoding is judged first here and in take_line, so a line that is both badly encoded and
  // malformed gets the same message on either path.
  if (!is_valid_utf8(line)) return bad("invalid request encoding");
  return bad(lines_ == 0 ? "invalid request line" : "invalid header");
}

std::optional<RequestAssembler::Outcome> RequestAssembler::take_line(std::string_view line) {
  if (!is_valid_utf8(line)) return bad("invalid request encoding");
  // The count goes up even if the line is then refused, which does no harm because a refusal ends
  // the request.
  if (lines_++ == 0) {
    if (has_line_breaking_byte(line)) return bad("invalid request line");
    auto tokens = split_on_whitespace(line);
    // An empty first line also ends here, with zero tokens. The version is compared by exact case,
    // so "http/1.1" is refused.
    if (tokens.size() != 3 || tokens[2] != "HTTP/1.1") return bad("invalid request line");
    request_.method = std::string(tokens[0]);
    request_.target = std::string(tokens[1]);
    return std::nullopt;
  }
  auto header = parse_header_line(line);
  if (!header) return bad(header.error());
  if (!request_.headers.emplace(std::move(header->first), std::move(header->second)).second)
    return bad("duplicate header");
  return std::nullopt;
}

std::optional<RequestAssembler::Outcome> RequestAssembler::feed(std::string_view bytes) {
  buffer_.append(bytes);
  if (head_end_ == std::string::npos) {
    // Each line is judged as soon as its line end arrives, and a byte that no well-formed line holds (a line
    // feed without its carriage return, a carriage return followed by anything but a line feed, NUL) as soon
    // as it arrives: a head that is already wrong is answered at once instead of being waited for.
    for (;;) {
      // No line end begins before `scanned_` (a carriage return kept there is looked at again).
      const std::size_t from = std::max(scanned_, line_start_);
      // Searching resumes at the kept carriage return, so a line end split over two receives is
      // still found. After "GET / HTTP/1.1\r" `scanned_` is 14, and a line feed arriving next
      // completes the pair at 14.
      const std::size_t crlf = buffer_.find("\r\n", from);
      const std::size_t stop = crlf == std::string::npos ? buffer_.size() : crlf;
      for (std::size_t i = from; i < stop; ++i) {
        const char c = buffer_[i];
        // Before `stop` a carriage return is not part of a line end; the last byte so far may still be.
        const bool lone_cr = c == '\r' && i + 1 < buffer_.size();
        if (c == '\n' || c == '\0' || lone_cr)
          return refuse_line(std::string_view(buffer_).substr(line_start_, i - line_start_));
      }
      // A carriage return that ends the bytes so far is judged by the byte that follows it.
      scanned_ = crlf == std::string::npos && stop > line_start_ && buffer_[stop - 1] == '\r' ? stop - 1 : stop;
      if (crlf == std::string::npos) break;
      const std::string_view line = std::string_view(buffer_).substr(line_start_, crlf - line_start_);
      if (line.empty() && lines_ > 0) {
        // The head ends at the line end of its last line, two bytes before the blank line begins.
        // For "GET / HTTP/1.1\r\n\r\n" `line_start_` is 16 and `head_end_` becomes 14.
        head_end_ = line_start_ - 2;
        break;
      }
      if (auto refused = take_line(line)) return refused;
      line_start_ = crlf + 2;
    }
    if (head_end_ == std::string::npos) {
      // A head of 8192 bytes may still lack the last byte of its four-byte ending, which makes
      // 8195. One byte more without a blank line means that the head is longer than allowed.
      if (buffer_.size() > kSearchLimit) return too_large();
      return std::nullopt;
    }
    // Still needed after the search limit, since one receive can bring both the bytes beyond 8192
    // and the blank line.
    if (head_end_ > kHeadLimit) return too_large();
    if (request_.header("transfer-encoding")) return bad("transfer encoding is not supported");
    std::uint64_t length = 0;
    if (const std::string* declared = request_.header("content-length")) {
      // 1*DIGIT: a sign is not part of the field's grammar.
      auto parsed = parse_decimal_digits(*declared);
      if (!parsed) return bad("invalid content length");
      length = *parsed;
    }
    const std::uint64_t head_and_blank = head_end_ + 4;
    // `length` is compared alone first because it can be close to UINT64_MAX, where adding the
    // head would wrap to a small sum and pass.
    if (length > kRequestLimit || head_and_blank + length > kRequestLimit) return too_large();
    total_ = static_cast<std::size_t>(head_and_blank + length);
  }
  if (buffer_.size() < total_) return std::nullopt;
  // Happens when the receive that completed the head brought more than the declared body; without
  // a Content-Length any byte after the blank line counts as too many.
  if (buffer_.size() > total_) return bad("unexpected trailing bytes");
  request_.body = buffer_.substr(head_end_ + 4);
  // Moves the request out, leaving the assembler with nothing to hand over a second time.
  return std::move(request_);
}

std::variant<LocalApiRequest, RequestReadError> read_local_api_request(const ReceiveFn& receive) {
  RequestAssembler assembler;
  // Must hold kReceiveChunk bytes, the most that wanted ever asks for.
  char chunk[kReceiveChunk];
  while (true) {
    auto got = receive(chunk, assembler.wanted());
    if (!got) return read_failed();
    // Zero bytes means that the peer has finished sending. As feed has given no outcome by now,
    // the request is always incomplete here.
    if (*got == 0) return assembler.peer_closed();
    if (auto outcome = assembler.feed(std::string_view(chunk, *got))) return std::move(*outcome);
  }
}

std::variant<LocalApiRequest, RequestReadError> read_local_api_request(int fd,
                                                                       std::chrono::steady_clock::time_point deadline) {
  return read_local_api_request([fd, deadline](char* buffer, std::size_t max) -> std::optional<std::size_t> {
    // Each receive gets the same point in time, so the limit covers the whole request and does not
    // start afresh with every few bytes.
    auto got = pf::read_some(fd, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), max), deadline, -1);
    if (!got) return std::nullopt;
    return *got;
  });
}

Result<RequestTarget> parse_request_target(std::string_view target) {
  if (target.empty() || target.size() > 2304 || target.front() != '/' || target.find('#') != std::string_view::npos ||
      has_control_characters(target))
    return fail("invalid request target");
  RequestTarget out;
  std::size_t question = target.find('?');
  out.path = std::string(target.substr(0, question));
  // An empty query differs from none: "/a?" gives an empty string, "/a" leaves the optional unset.
  // Only the first question mark splits; later ones stay in the query.
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  // Refusing "%" means the path needs no decoding before it is compared. The query may still hold
  // escapes.
  if (out.path.empty() || out.path.size() > 256 || out.path.find('%') != std::string::npos)
    return fail("invalid request target");
  if (out.query && out.query->size() > 2048) return fail("query is too large");
  return out;
}

LocalApiResponse error_response(std::uint16_t status, std::string_view error) {
  LocalApiResponse response;
  response.status = status;
  // Only the message is set; format_local_api_response adds the code and the request id.
  response.body["error"] = std::string(error);
  return response;
}

std::string_view status_text(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    // An unlisted status keeps its number but gets the words of 500, so a new status needs a case
    // here and in default_error_code.
    default: return "Internal Server Error";
  }
}

// Used only when the body brings no errorCode of its own. The codes for 425 and 503 name this
// API's own conditions, not the status phrase.
std::string_view default_error_code(std::uint16_t status) {
  switch (status) {
    case 400: return "bad_request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 409: return "conflict";
    case 412: return "precondition_failed";
    case 413: return "payload_too_large";
    case 415: return "unsupported_media_type";
    case 425: return "idempotency_in_progress";
    case 429: return "rate_limited";
    case 503: return "api_disabled";
    default: return "internal_error";
  }
}

std::string format_local_api_response(const LocalApiResponse& response) {
  const std::string request_id = new_uuid_v4();
  nlohmann::json body = response.body;
  std::optional<std::uint64_t> retry_after;
  if (body.is_object()) {
    auto retry = body.find("retryAfterSeconds");
    // A negative or non-integer value gives no Retry-After header but stays in the body as it is.
    if (retry != body.end() && retry->is_number_integer() && retry->get<std::int64_t>() >= 0)
      retry_after = retry->get<std::uint64_t>();
    if (body.contains("error")) {
      if (!body.contains("errorCode")) body["errorCode"] = std::string(default_error_code(response.status));
      body["requestId"] = request_id;
    }
  }
  // Bytes that are not UTF-8 become replacement characters; the default handler would throw and
  // leave the client without an answer.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 512);
  out += "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(status_text(response.status)) + "\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  // Counts bytes of the finished text, so the body must not change after the dump.
  out += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  out += "X-Request-Id: " + request_id + "\r\n";
  out += "X-Dovevid-Version: " + std::string(config::kAppVersion) + "\r\n";
  out += "X-RateLimit-Limit: 120\r\n";
  if (retry_after) out += "Retry-After: " + std::to_string(*retry_after) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += text;
  return out;
}

void write_local_api_response(int fd, const LocalApiResponse& response,
                              std::chrono::steady_clock::time_point deadline) {
  // Kept in a local variable because the span passed to write_all only points into it.
  const std::string text = format_local_api_response(response);
  (void)pf::write_all(fd, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                      deadline, -1);
}

bool is_loopback_host(const std::string* host) {
  if (!host) return false;
  const std::string value = ascii_lower(*host);
  auto loopback_name = [](std::string_view name) { return name == "localhost" || name == "127.0.0.1"; };
  if (loopback_name(value)) return true;
  // Splitting at the last colon leaves "[::1]" as the name in "[::1]:80", which is not one of the
  // two accepted names.
  std::size_t colon = value.rfind(':');
  if (colon == std::string::npos || !loopback_name(std::string_view(value).substr(0, colon))) return false;
  std::string_view port = std::string_view(value).substr(colon + 1);
  if (port.empty()) return false;
  std::uint64_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the number cannot overflow however long the port is; leading
    // zeros pass, as in "localhost:065535".
    if (number > 65535) return false;
  }
  return number >= 1;
}

bool is_json_content_type(const std::string* content_type) {
  if (!content_type) return false;
  std::string_view media = *content_type;
  // Parameters such as a charset are dropped; without a semicolon find gives npos and the whole
  // value stays.
  media = media.substr(0, media.find(';'));
  return ascii_iequals(trim_unicode_whitespace(media), "application/json");
}

bool text_matches_any(const std::vector<std::string>& texts, std::string_view query) {
  auto needle = unicode_lower(query);
  // A query that cannot be lowered matches nothing. An empty one is found in every text that can
  // be lowered, but an empty list still gives false.
  if (!needle) return false;
  for (const auto& text : texts) {
    auto lowered = unicode_lower(text);
    if (lowered && lowered->find(*needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace dovevid::local_api
