#pragma once
// The two steps every request of a persistent client passes: the secret becomes a principal (or a refusal) by
// its digest, and the admission gate counts the request against that client's own per-minute window and
// concurrency slots, handing out a permit that gives its slot back when it ends.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api_access/principal.hpp"
#include "api_clients/store.hpp"

namespace dovevid::api_clients {

// Reads the store afresh; changes nothing. Unauthorized for an unknown or disabled client, Forbidden for a
// missing scope.
api_access::ApiAuthOutcome authorize_persistent_client(const std::filesystem::path& data_root,
                                                       std::string_view presented_secret,
                                                       std::string_view required_scope);

// One admitted request's slot; released when it ends. Move-only.
class ApiClientPermit {
 public:
  ApiClientPermit(std::shared_ptr<ApiClientRuntimeMap> map, std::string client_id)
      : map_(std::move(map)), client_id_(std::move(client_id)) {}
  ApiClientPermit(ApiClientPermit&& other) noexcept = default;
  ApiClientPermit& operator=(ApiClientPermit&& other) noexcept;
  ApiClientPermit(const ApiClientPermit&) = delete;
  ApiClientPermit& operator=(const ApiClientPermit&) = delete;
  ~ApiClientPermit() { release(); }
  const std::string& client_id() const { return client_id_; }
  // Gives the slot back now (idempotent).
  void release();

 private:
  std::shared_ptr<ApiClientRuntimeMap> map_;
  std::string client_id_;
};

enum class AdmissionKind { NotPersistentClient, Admitted, Refused, Failed };
struct ApiClientAdmission {
  AdmissionKind kind = AdmissionKind::NotPersistentClient;
  std::optional<ApiClientPermit> permit;
  std::uint64_t retry_after_seconds = 0;  // Refused: 1 to 60
  std::string message;                    // Failed
};

// The gate with the clock readings given (self-tests pass computed instants).
ApiClientAdmission admit_api_client_request(const std::shared_ptr<ApiClientRuntimeMap>& map,
                                            const api_access::ApiPrincipal& principal, GateInstant now,
                                            std::string_view wall_clock_text);
// The gate as the router calls it: both clocks read once, before any lock.
ApiClientAdmission admit_persistent_client_request(const std::shared_ptr<ApiClientRuntimeMap>& map,
                                                   const api_access::ApiPrincipal& principal);

struct ApiClientCounters {
  std::uint64_t requests_last_minute = 0;
  std::uint64_t active_requests = 0;
  std::uint64_t accepted_requests = 0;
  std::uint64_t rejected_requests = 0;
  std::optional<std::string> last_used_at;
};
Result<std::map<std::string, ApiClientCounters>> snapshot_api_client_runtime(ApiClientRuntimeMap& map,
                                                                             const std::set<std::string>& stored_ids,
                                                                             GateInstant now);
void forget_api_client_runtime(ApiClientRuntimeMap& map, std::string_view client_id);
// Entries in the map, for the self-tests.
Result<std::size_t> count_api_client_runtime_entries(ApiClientRuntimeMap& map);

GateInstant gate_clock_now();

}  // namespace dovevid::api_clients
