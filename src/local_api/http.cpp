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

const std::string* LocalApiRequest::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

namespace {

RequestReadError bad(std::string message) { return {RequestReadErrorKind::BadRequest, std::move(message)}; }
RequestReadError read_failed() { return {RequestReadErrorKind::ReadFailed, "request read failed"}; }
RequestReadError too_large() { return {RequestReadErrorKind::TooLarge, {}}; }

// Splits at runs of Unicode white space into non-empty tokens (the line is valid UTF-8).
std::vector<std::string_view> split_on_whitespace(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size()) {
    std::size_t at = pos;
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
  return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}


}  // namespace

std::optional<std::uint64_t> parse_plus_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::map<std::string, std::string>> parse_request_headers(const std::vector<std::string_view>& lines) {
  std::map<std::string, std::string> out;
  for (std::string_view line : lines) {
    if (has_line_breaking_byte(line)) return fail("invalid header");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("invalid header");
    std::string name = ascii_lower(trim_unicode_whitespace(line.substr(0, colon)));
    if (name.empty()) return fail("invalid header");
    for (char c : name)
      if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return fail("invalid header");
    std::string value = trim_unicode_whitespace(line.substr(colon + 1));
    if (!out.emplace(std::move(name), std::move(value)).second) return fail("duplicate header");
  }
  return out;
}

std::variant<LocalApiRequest, RequestReadError> read_local_api_request(const ReceiveFn& receive) {
  std::string buffer;
  buffer.reserve(kReceiveChunk);
  std::size_t head_end = std::string::npos;
  char chunk[kReceiveChunk];
  while (true) {
    auto got = receive(chunk, kReceiveChunk);
    if (!got) return read_failed();
    if (*got == 0) return bad("incomplete request");
    buffer.append(chunk, *got);
    if (buffer.size() >= 4) {
      head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) break;
    }
    if (buffer.size() > kSearchLimit) return too_large();
  }
  if (head_end > kHeadLimit) return too_large();
  std::string_view head(buffer.data(), head_end);
  if (!is_valid_utf8(head)) return bad("invalid request encoding");

  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t crlf = head.find("\r\n", start);
    lines.push_back(head.substr(start, crlf == std::string_view::npos ? std::string_view::npos : crlf - start));
    if (crlf == std::string_view::npos) break;
    start = crlf + 2;
  }
  if (has_line_breaking_byte(lines.front())) return bad("invalid request line");
  auto tokens = split_on_whitespace(lines.front());
  if (tokens.size() != 3 || tokens[2] != "HTTP/1.1") return bad("invalid request line");
  LocalApiRequest request;
  request.method = std::string(tokens[0]);
  request.target = std::string(tokens[1]);
  auto headers = parse_request_headers(std::vector<std::string_view>(lines.begin() + 1, lines.end()));
  if (!headers) return bad(headers.error());
  request.headers = std::move(*headers);
  if (request.header("transfer-encoding")) return bad("transfer encoding is not supported");
  std::uint64_t length = 0;
  if (const std::string* declared = request.header("content-length")) {
    auto parsed = parse_plus_decimal(*declared);
    if (!parsed) return bad("invalid content length");
    length = *parsed;
  }
  const std::uint64_t head_and_blank = head_end + 4;
  if (length > kRequestLimit || head_and_blank + length > kRequestLimit) return too_large();
  const std::size_t total = static_cast<std::size_t>(head_and_blank + length);
  while (buffer.size() < total) {
    auto got = receive(chunk, std::min(kReceiveChunk, total - buffer.size()));
    if (!got) return read_failed();
    if (*got == 0) return bad("incomplete request");
    buffer.append(chunk, *got);
  }
  if (buffer.size() > total) return bad("unexpected trailing bytes");
  request.body = buffer.substr(static_cast<std::size_t>(head_and_blank));
  return request;
}

std::variant<LocalApiRequest, RequestReadError> read_local_api_request(int fd,
                                                                       std::chrono::steady_clock::time_point deadline) {
  return read_local_api_request([fd, deadline](char* buffer, std::size_t max) -> std::optional<std::size_t> {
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
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  if (out.path.empty() || out.path.size() > 256 || out.path.find('%') != std::string::npos)
    return fail("invalid request target");
  if (out.query && out.query->size() > 2048) return fail("query is too large");
  return out;
}

LocalApiResponse error_response(std::uint16_t status, std::string_view error) {
  LocalApiResponse response;
  response.status = status;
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
    default: return "Internal Server Error";
  }
}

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
    if (retry != body.end() && retry->is_number_integer() && retry->get<std::int64_t>() >= 0)
      retry_after = retry->get<std::uint64_t>();
    if (body.contains("error")) {
      if (!body.contains("errorCode")) body["errorCode"] = std::string(default_error_code(response.status));
      body["requestId"] = request_id;
    }
  }
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 512);
  out += "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(status_text(response.status)) + "\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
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
  const std::string text = format_local_api_response(response);
  (void)pf::write_all(fd, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                      deadline, -1);
}

bool is_loopback_host(const std::string* host) {
  if (!host) return false;
  const std::string value = ascii_lower(*host);
  auto loopback_name = [](std::string_view name) { return name == "localhost" || name == "127.0.0.1"; };
  if (loopback_name(value)) return true;
  std::size_t colon = value.rfind(':');
  if (colon == std::string::npos || !loopback_name(std::string_view(value).substr(0, colon))) return false;
  std::string_view port = std::string_view(value).substr(colon + 1);
  if (port.empty()) return false;
  std::uint64_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > 65535) return false;
  }
  return number >= 1;
}

bool is_json_content_type(const std::string* content_type) {
  if (!content_type) return false;
  std::string_view media = *content_type;
  media = media.substr(0, media.find(';'));
  return ascii_iequals(trim_unicode_whitespace(media), "application/json");
}

bool text_matches_any(const std::vector<std::string>& texts, std::string_view query) {
  auto needle = unicode_lower(query);
  if (!needle) return false;
  for (const auto& text : texts) {
    auto lowered = unicode_lower(text);
    if (lowered && lowered->find(*needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace dovevid::local_api
