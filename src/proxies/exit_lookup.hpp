#pragma once
// The exit-IP lookup: one strict HTTPS GET of the lookup service through the route under test (a proxy, a
// loopback gateway, or direct), whose answer must be a fresh, uncached, plain JSON document from the configured
// origin about a public address; and the timed step of a check around it (two attempts within 15 s).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace dovevid::proxies {

struct ExitIpLookup {
  std::uint64_t latency_ms = 0;
  std::string exit_ip;
  std::string country;
  std::string region;
  std::string city;
  std::optional<std::string> timezone;
  bool operator==(const ExitIpLookup&) const = default;
};

// ----- Setting -----
// DOVEVID_EXIT_IP_LOOKUP_URL (default "https://ipcheck.dovevid.com/"): https, path "/", no query, fragment or
// user information; a port only when written. Read once per process.
struct ExitLookupEndpoint {
  std::string url;   // as requested
  std::string host;  // lower-case, IPv6 without brackets
  std::optional<std::uint16_t> port;
};
inline constexpr std::string_view kDefaultExitLookupUrl = "https://ipcheck.dovevid.com/";
Result<ExitLookupEndpoint> parse_exit_lookup_endpoint(std::string_view url);
const Result<ExitLookupEndpoint>& exit_lookup_endpoint();

// ----- Response checks (pure) -----
struct ExitResponseHead {
  std::string url;        // the address the response answers
  int http_version = 0;   // 10, 11, 20, 30
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
};
bool check_exit_response_source(const ExitResponseHead& head, const ExitLookupEndpoint& endpoint);
bool check_exit_response_header_limits(const ExitResponseHead& head);
bool check_exit_response_content_type(const ExitResponseHead& head);
bool check_exit_response_encoding(const ExitResponseHead& head);
bool check_exit_response_control_headers(const ExitResponseHead& head);
bool check_exit_response_date(const ExitResponseHead& head, UtcTime now);
bool check_exit_response_expires(const ExitResponseHead& head, UtcTime now);
bool check_exit_response_cache_control(const ExitResponseHead& head);
// No length, the declared length, or the message.
Result<std::optional<std::uint64_t>> read_declared_content_length(const ExitResponseHead& head);
// All checks in order; the declared length when they pass.
Result<std::optional<std::uint64_t>> check_exit_response_head(const ExitResponseHead& head,
                                                              const ExitLookupEndpoint& endpoint);

// IMF-fixdate only ("Sun, 06 Nov 1994 08:49:37 GMT"), and only when it formats back to the same 29 bytes.
std::optional<UtcTime> parse_http_date(std::string_view text);

// ----- Body -----
struct IpCheckResponse {
  std::optional<bool> success;
  std::string ip, country, region, city;
  std::optional<std::string> timezone;
};
// The strict reader of the service's document (the texts are for tests; the lookup shows its own).
Result<IpCheckResponse> read_ip_check_response(std::string_view body);
// Trimmed, control and invisible formatting characters dropped, white-space runs as one space, 128 characters.
std::string sanitize_location_text(std::string_view text);
Result<ExitIpLookup> parse_exit_ip_response(std::string_view body, std::uint64_t latency_ms);

// ----- The exchange -----
// The client of every check: the proxy URL (none: direct, and the *_proxy variables never apply).
struct NetworkCheckClient {
  std::optional<std::string> proxy_url;
};
Result<NetworkCheckClient> build_network_check_client(std::optional<std::string> proxy_url);

// One request with its own time limit.
Result<ExitIpLookup> fetch_exit_ip_once(const NetworkCheckClient& client, std::chrono::milliseconds limit,
                                        bool via_proxy);
bool is_retryable_exit_lookup_failure(std::string_view message, bool via_proxy);
std::string merge_exit_lookup_failures(std::string_view first, std::string_view second, bool via_proxy);
// Begins with "IP 检测服务" or "出口 IP 响应", or is "无法解析出口 IP" / "无法读取出口 IP 响应".
bool is_exit_service_failure(std::string_view message);
// The check's lookup step: two attempts (5 s, then 15 s after a no-reply failure) within 15 s; the latency
// covers the whole step.
Result<ExitIpLookup> lookup_exit_ip_within_deadline(const NetworkCheckClient& client, bool via_proxy);

Json exit_ip_lookup_to_json(const ExitIpLookup& lookup);

}  // namespace dovevid::proxies
