/*
 * Turns a presented secret into a principal and meters that principal's requests. Authorization
 * works from the store on disk, while the gate counts in a shared in-memory map with an entry per
 * client id, used under the map's lock. Admission creates the entry if needed and raises its
 * active count; the permit lowers it again. The entry of a revoked client goes once no request is
 * active: at once in snapshot or forget, otherwise when the last permit is released. The limits
 * come with the principal and are not kept in the map.
 */
#include "api_clients/request_gate.hpp"

#include <algorithm>

#include "access_control/access_control.hpp"
#include "base/digest.hpp"
#include "base/time.hpp"

namespace dovevid::api_clients {

using api_access::ApiAuthKind;
using api_access::ApiAuthOutcome;

namespace {

constexpr GateInstant kWindow = std::chrono::seconds(60);

// Cuts the front of the window up to the first instant younger than 60 seconds, which relies on
// instants being appended in rising order. With entries at 0 s and 10 s and `now` at 60 s, the
// first is exactly 60 s old and goes, the second is 50 s old and stays.
void drop_old_instants(ApiClientRuntime& runtime, GateInstant now) {
  auto keep = std::find_if(runtime.window.begin(), runtime.window.end(),
                           [&](GateInstant at) { return now - at < kWindow; });
  runtime.window.erase(runtime.window.begin(), keep);
}

// Stays at the maximum, as a wrap to 0 would make a busy client look unused.
void saturating_increment(std::uint64_t& value) {
  if (value != UINT64_MAX) ++value;
}

}  // namespace

GateInstant gate_clock_now() { return access_control::boot_clock_now(); }

ApiAuthOutcome authorize_persistent_client(const std::filesystem::path& data_root, std::string_view presented_secret,
                                           std::string_view required_scope) {
  const std::string digest = hash_api_client_token(presented_secret);
  auto store = load_api_client_store(data_root);
  if (!store) return ApiAuthOutcome::error(std::move(store).error());
  const ApiClientRecord* match = nullptr;
  // The loop has no early exit and compares before it looks at `match`, so the number of
  // comparisons is the same wherever the match lies. If two records share a digest, the first
  // wins.
  for (const ApiClientRecord& client : store->clients)
    if (constant_time_equal(client.token_hash, digest) && !match) match = &client;
  // Disabled is tested before the scope, so a disabled client gets the same verdict as an unknown
  // secret, whatever scope was asked for.
  if (!match || !match->enabled) return ApiAuthOutcome::verdict(ApiAuthKind::Unauthorized);
  if (std::find(match->scopes.begin(), match->scopes.end(), required_scope) == match->scopes.end())
    return ApiAuthOutcome::verdict(ApiAuthKind::Forbidden);
  return ApiAuthOutcome::of(api_access::build_client_principal(match->id, match->all_profile_groups,
                                                               match->profile_groups, match->requests_per_minute,
                                                               match->max_concurrent_requests));
}

// Gives back the slot held so far before taking over the other one. Without the self check,
// assigning a permit to itself would release its slot. The moved-from permit has a null map, so
// its destructor does nothing.
ApiClientPermit& ApiClientPermit::operator=(ApiClientPermit&& other) noexcept {
  if (this != &other) {
    release();
    map_ = std::move(other.map_);
    client_id_ = std::move(other.client_id_);
  }
  return *this;
}

void ApiClientPermit::release() {
  if (!map_) return;
  // Emptying `map_` first makes a second call return at the top. The local pointer keeps the map
  // alive until the lock taken after it is gone, even if this permit was the last owner.
  auto map = std::exchange(map_, nullptr);
  auto entries = map->entries.lock(kRuntimeLockMessage);
  if (!entries) return;  // a poisoned map: the end of a request never fails
  auto it = (*entries)->find(client_id_);
  if (it == (*entries)->end()) return;
  if (it->second.active_requests > 0) --it->second.active_requests;
  // The last request of a revoked client removes the entry that snapshot or forget had to leave.
  if (it->second.active_requests == 0 && it->second.revoked) (*entries)->erase(it);
}

// Checking and counting happen under one lock, so two threads cannot both take the last slot. A
// refusal raises only the rejected count: it takes no place in the window and leaves last_used_at
// alone.
ApiClientAdmission admit_api_client_request(const std::shared_ptr<ApiClientRuntimeMap>& map,
                                            const api_access::ApiPrincipal& principal, GateInstant now,
                                            std::string_view wall_clock_text) {
  ApiClientAdmission out;
  if (!principal.client_id) return out;
  auto entries = map->entries.lock(kRuntimeLockMessage);
  if (!entries) {
    out.kind = AdmissionKind::Failed;
    out.message = std::move(entries).error();
    return out;
  }
  ApiClientRuntime& runtime = (**entries)[*principal.client_id];
  runtime.revoked = false;
  drop_old_instants(runtime, now);
  // Slots are tested before the rate, so a request over both limits is told 1 second. A slot can
  // come free at any moment, so there is no wait to compute.
  if (runtime.active_requests >= principal.max_concurrent_requests) {
    saturating_increment(runtime.rejected_requests);
    out.kind = AdmissionKind::Refused;
    out.retry_after_seconds = 1;
    return out;
  }
  // The wait lasts until the oldest instant leaves the window: front at 0 s and `now` at 2 s give
  // 60 - 2 = 58. Capping the age at 59 keeps the result at 1 or more. The window is empty here
  // only with a limit of 0, which also gives 1.
  if (runtime.window.size() >= principal.requests_per_minute) {
    saturating_increment(runtime.rejected_requests);
    out.kind = AdmissionKind::Refused;
    std::uint64_t waited = runtime.window.empty()
                               ? 59
                               : static_cast<std::uint64_t>(
                                     std::chrono::duration_cast<std::chrono::seconds>(now - runtime.window.front()).count());
    out.retry_after_seconds = std::clamp<std::uint64_t>(60 - std::min<std::uint64_t>(waited, 59), 1, 60);
    return out;
  }
  runtime.window.push_back(now);
  ++runtime.active_requests;
  saturating_increment(runtime.accepted_requests);
  runtime.last_used_at = std::string(wall_clock_text);
  out.kind = AdmissionKind::Admitted;
  out.permit.emplace(map, *principal.client_id);
  return out;
}

ApiClientAdmission admit_persistent_client_request(const std::shared_ptr<ApiClientRuntimeMap>& map,
                                                   const api_access::ApiPrincipal& principal) {
  const GateInstant now = gate_clock_now();
  const std::string wall = format_rfc3339(now_utc());
  return admit_api_client_request(map, principal, now, wall);
}

// Reading also tidies the map: an id missing from `stored_ids` gets no row and is erased when idle
// or marked revoked when busy. A stored client without an entry gets no row either.
Result<std::map<std::string, ApiClientCounters>> snapshot_api_client_runtime(ApiClientRuntimeMap& map,
                                                                             const std::set<std::string>& stored_ids,
                                                                             GateInstant now) {
  auto entries = TRY(map.entries.lock(kRuntimeLockMessage));
  std::map<std::string, ApiClientCounters> out;
  for (auto it = entries->begin(); it != entries->end();) {
    ApiClientRuntime& runtime = it->second;
    if (!stored_ids.contains(it->first)) {
      runtime.revoked = true;
      if (runtime.active_requests == 0) {
        it = entries->erase(it);
        continue;
      }
      ++it;
      continue;
    }
    runtime.revoked = false;
    drop_old_instants(runtime, now);
    out[it->first] = ApiClientCounters{runtime.window.size(), runtime.active_requests, runtime.accepted_requests,
                                       runtime.rejected_requests, runtime.last_used_at};
    ++it;
  }
  return out;
}

// An unknown id or a failed lock changes nothing, and the caller is not told.
void forget_api_client_runtime(ApiClientRuntimeMap& map, std::string_view client_id) {
  auto entries = map.entries.lock(kRuntimeLockMessage);
  if (!entries) return;
  auto it = (*entries)->find(std::string(client_id));
  if (it == (*entries)->end()) return;
  it->second.revoked = true;
  if (it->second.active_requests == 0) (*entries)->erase(it);
}

// Includes revoked clients whose last requests are still running.
Result<std::size_t> count_api_client_runtime_entries(ApiClientRuntimeMap& map) {
  auto entries = TRY(map.entries.lock(kRuntimeLockMessage));
  return entries->size();
}

}  // namespace dovevid::api_clients
