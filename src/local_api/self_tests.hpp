#pragma once
// Self-tests of the server's transport over real loopback connections, each on listeners of its own: the
// desktop application's server, token and port are never touched.
//  - smoke: one GET /health through the real reader, Host rule and writer, its answer checked byte for byte;
//  - transport stress: two short-lived test servers flooded with waves of connections, so that the connection
//    limit (32 workers and 32 overload responders) and the persistent clients' limits must hold exactly.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api_clients/store.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/files.hpp"

namespace dovevid::local_api {

struct LocalApiSmokeReport {
  std::string generated_at;
  std::string app_version;
  std::string endpoint;
  std::uint16_t status_code = 0;
  std::string response_status;
  bool request_id_valid = false;
  bool version_header_valid = false;
  bool rate_limit_header_valid = false;
  bool cache_control_valid = false;
  bool content_security_policy_valid = false;
};
Json smoke_report_to_json(const LocalApiSmokeReport& report);

Result<LocalApiSmokeReport> run_local_api_smoke_test();
// The server side: accepts one connection on the listener, serves it, closes both.
Status serve_smoke_health_request(platform::UniqueFd listener);
Result<LocalApiSmokeReport> validate_smoke_response(std::string_view response, std::string_view endpoint);
bool rate_limit_header_matches(std::string_view value);

struct LocalApiTransportStressReport {
  std::uint64_t elapsed_ms = 0;  // not written in the report
  std::string app_version;
  std::uint64_t global_wave_connections = 0;
  std::uint64_t global_connections_accepted = 0;
  std::uint64_t global_connections_rejected = 0;
  std::uint64_t clients = 0;
  std::uint64_t client_wave_connections = 0;
  std::uint64_t client_concurrency_accepted = 0;
  std::uint64_t client_concurrency_rejected = 0;
  std::uint64_t rate_accepted_before_limit = 0;
  std::uint64_t rate_rejected = 0;
  std::uint64_t unauthorized_rejected = 0;
  std::uint64_t origin_rejected = 0;
  std::uint64_t invalid_host_rejected = 0;
  std::uint64_t truncated_requests_rejected = 0;
  std::uint64_t abrupt_disconnects_completed = 0;
  bool retry_after_consistent = false;
  bool request_ids_unique = false;
  bool security_headers_valid = false;
  bool server_threads_joined = false;
  bool temporary_data_cleaned = false;
};
// The published form, with the elapsed time as `durationMs`.
Json transport_stress_report_to_json(const LocalApiTransportStressReport& report);

// One parsed answer of a stress request.
struct StressOutcome {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  nlohmann::json body;
};

// Runs in a new folder of its own under `root` and removes it again, whatever happened.
Result<LocalApiTransportStressReport> run_local_api_transport_stress_test(const std::filesystem::path& root);
// The answer as the stress client reads it (at most 64 KiB), for tests.
Result<StressOutcome> parse_stress_response(std::string_view response);
bool stress_retry_after_consistent(const std::vector<StressOutcome>& outcomes);
bool stress_security_headers_valid(const std::vector<StressOutcome>& outcomes);
std::vector<std::string> collect_stress_request_ids(const std::vector<StressOutcome>& outcomes);

}  // namespace dovevid::local_api
