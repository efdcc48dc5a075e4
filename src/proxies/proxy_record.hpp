#pragma once
// The stored proxy and its quality window, in the one JSON form that proxies.json, the command replies and the
// cloud documents share. Reading is strict: an unknown or repeated key, a wrong type or a missing required
// member refuses the record (and with it the whole document); the positional form of an array is accepted.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::proxies {

struct ProxyHealthSample {
  std::string status;
  // Up to 128 bits may be written; anything beyond 64 bits is kept as the largest 64-bit value, which every
  // rule that looks at a latency refuses just the same.
  std::optional<std::uint64_t> latency_ms;
  std::string checked_at;
  bool operator==(const ProxyHealthSample&) const = default;
};

struct ProxyRecord {
  std::string id;
  std::string name;
  std::string provider;
  std::string group;
  std::vector<std::string> tags;
  std::string notes;
  std::optional<std::string> expires_on;
  bool favorite = false;
  bool enabled = true;
  std::uint64_t assignment_limit = 1;
  std::string proxy_mode;
  std::string host;
  std::uint16_t port = 0;
  bool has_authentication = false;
  std::string status;
  std::optional<std::string> exit_ip;
  std::optional<std::string> confirmed_exit_ip;
  std::string country;
  std::string region;
  std::string city;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_check_transport;
  std::optional<std::string> error_message;
  std::string created_at;
  std::string updated_at;
  std::vector<ProxyHealthSample> recent_checks;
  std::uint64_t assigned_profiles = 0;
  bool operator==(const ProxyRecord&) const = default;
};

inline constexpr std::string_view kTransportGateway = "browser-loopback-gateway-v1";
inline constexpr std::string_view kTransportDirect = "upstream-direct-v1";

// The check route the record's settings give; none for an unknown proxy type.
std::optional<std::string_view> proxy_check_transport(const ProxyRecord& record);

// All 28 members in their order, absent values as null.
Json proxy_record_to_json(const ProxyRecord& record);
Json proxy_health_sample_to_json(const ProxyHealthSample& sample);

// One record from a parsed JSON value (an element of proxies.json or of a cloud document). The message names
// the first problem ("unknown field `x`, expected one of ...", "missing field `host`", "invalid type: ...").
Result<ProxyRecord> proxy_record_from_value(const Json& value);
Result<ProxyHealthSample> proxy_health_sample_from_value(const Json& value);

// The library document: a JSON array of records. The message is the reader's (without a label).
Result<std::vector<ProxyRecord>> parse_proxy_records(std::string_view bytes);
// Two-space indentation, no final line feed, "[]" when empty.
Result<std::string> serialize_proxy_records(const std::vector<ProxyRecord>& records);

}  // namespace dovevid::proxies
