#pragma once
// The small HTTP/1.1 of the local API: one request per connection, no chunked bodies, no keep-alive, JSON
// bodies only. Our own strict reader (general-purpose parsers accept what this one must refuse and refuse
// what it must accept), the writer with the server's fixed header set, and the header rules the routes share.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::local_api {

inline constexpr std::size_t kReceiveChunk = 2048;
inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::size_t kSearchLimit = 8195;
inline constexpr std::size_t kRequestLimit = 16384;
// One request has this long in all, however slowly its bytes trickle in.
inline constexpr std::chrono::seconds kRequestTime{5};

struct LocalApiRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  const std::string* header(std::string_view name) const;
};

enum class RequestReadErrorKind { BadRequest, ReadFailed, TooLarge };
struct RequestReadError {
  RequestReadErrorKind kind = RequestReadErrorKind::BadRequest;
  std::string message;
};

// One request put together from its bytes as they arrive, for a reader that waits on many connections at
// once. Every line is judged as soon as it is complete, so a head that already breaks the grammar gets its
// answer at once rather than at the read deadline.
class RequestAssembler {
 public:
  using Outcome = std::variant<LocalApiRequest, RequestReadError>;
  // How many bytes the next receive may ask for: at most 2048, and never more than the declared body lacks.
  std::size_t wanted() const;
  // Takes the bytes of one receive; gives the outcome once it is known.
  std::optional<Outcome> feed(std::string_view bytes);
  // The outcome when the peer ends its sending before the outcome is known.
  Outcome peer_closed() const;

 private:
  std::optional<Outcome> take_line(std::string_view line);
  std::optional<Outcome> refuse_line(std::string_view line_so_far) const;

  std::string buffer_;
  std::size_t line_start_ = 0;  // where the line being received begins
  std::size_t scanned_ = 0;     // bytes already looked at for stray line-breaking bytes
  std::size_t lines_ = 0;       // complete lines taken (the request line first)
  std::size_t head_end_ = std::string::npos;
  std::size_t total_ = 0;
  LocalApiRequest request_;
};

// Where the reader takes its bytes from: up to `max` bytes, 0 for the peer's end, none for a failure.
using ReceiveFn = std::function<std::optional<std::size_t>(char* buffer, std::size_t max)>;
std::variant<LocalApiRequest, RequestReadError> read_local_api_request(const ReceiveFn& receive);
// On a connected socket, within `deadline` in all.
std::variant<LocalApiRequest, RequestReadError> read_local_api_request(int fd,
                                                                       std::chrono::steady_clock::time_point deadline);

Result<std::map<std::string, std::string>> parse_request_headers(const std::vector<std::string_view>& lines);
// One header line: the lower-case name and the trimmed value, or "invalid header".
Result<std::pair<std::string, std::string>> parse_header_line(std::string_view line);

struct RequestTarget {
  std::string path;
  std::optional<std::string> query;
};
Result<RequestTarget> parse_request_target(std::string_view target);

// Members of objects in ascending byte order at every level, no white space.
struct LocalApiResponse {
  std::uint16_t status = 200;
  nlohmann::json body = nlohmann::json::object();
};
LocalApiResponse error_response(std::uint16_t status, std::string_view error);

// The whole response text (status line, fixed headers, body) with a fresh request id.
std::string format_local_api_response(const LocalApiResponse& response);
// Writes it; a failure of the peer ends the writing silently.
void write_local_api_response(int fd, const LocalApiResponse& response, std::chrono::steady_clock::time_point deadline);

// An optional single "+" and decimal digits that fit 64 bits (leading zeros allowed); nothing else.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text);
// Decimal digits alone that fit 64 bits (leading zeros allowed).
std::optional<std::uint64_t> parse_decimal_digits(std::string_view text);

std::string_view default_error_code(std::uint16_t status);
std::string_view status_text(std::uint16_t status);
bool is_loopback_host(const std::string* host);
bool is_json_content_type(const std::string* content_type);
bool text_matches_any(const std::vector<std::string>& texts, std::string_view query);

}  // namespace dovevid::local_api
