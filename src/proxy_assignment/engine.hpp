#pragma once
// Binding many profiles to pool proxies at once: the strategy a user picks, the planner that decides which
// stored proxy each selected profile gets (pure: it reads only what it is handed), the scan of profiles whose
// proxies share one confirmed exit, and the review that a unique-exit result really left every target an exit
// of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"
#include "profiles/profile_record.hpp"
#include "proxies/proxy_record.hpp"

namespace dovevid::proxy_assignment {

inline constexpr std::string_view kAppVersion = "11.0.28";
inline constexpr std::size_t kAssignmentTargetLimit = 50;
inline constexpr std::size_t kRepairBatchLimit = 50;

enum class ProxyAssignmentMode { FillUnassigned, ReplaceUnavailable, ResolveExitConflicts };
enum class ProxyAssignmentPolicy { CapacityBalanced, UniqueConfirmedExit };

struct ProxyAssignmentStrategy {
  ProxyAssignmentMode mode = ProxyAssignmentMode::FillUnassigned;
  ProxyAssignmentPolicy policy = ProxyAssignmentPolicy::CapacityBalanced;
};

std::string_view mode_word(ProxyAssignmentMode mode);
std::string_view policy_word(ProxyAssignmentPolicy policy);
// The `strategy` argument: an object {mode, policy} or a two-element array, each value a word or a one-key
// object whose value is null.
const record::TypeRef& proxy_assignment_strategy_type();
// From the reader's normalised value.
ProxyAssignmentStrategy strategy_from_normalized(const Json& value);

struct ProxyAssignmentPair {
  std::string profileId;
  std::string profileName;
  std::string proxyId;
  std::string proxyName;
  std::uint64_t latencyMs = 0;
  std::string country;
  bool replacesExisting = false;
  friend bool operator==(const ProxyAssignmentPair&, const ProxyAssignmentPair&) = default;
};

struct ProxyAssignmentPreview {
  std::string generatedAt;
  std::string requestId;
  ProxyAssignmentStrategy strategy;
  std::vector<std::string> requestedIds;
  std::string previewToken;
  std::uint64_t requested = 0;
  std::uint64_t assignable = 0;
  std::uint64_t blocked = 0;
  std::uint64_t availableProxies = 0;
  std::uint64_t availableProxySlots = 0;
  std::uint64_t unassignedProfiles = 0;
  std::uint64_t replacedProfiles = 0;
  std::uint64_t unchangedProfiles = 0;
  std::vector<ProxyAssignmentPair> pairs;
  std::vector<std::string> blockers;
};
Json to_json(const ProxyAssignmentPair& pair);
Json to_json(const ProxyAssignmentPreview& preview);

// Lower-cased ids of the proxies whose credentials are ready (no authentication, or a stored credential).
using CredentialReadySet = std::unordered_set<std::string>;

// The request id must be a canonical version-4 UUID, and `expected` in 1 to 50 and equal to `count`.
Status validate_proxy_assignment_request(std::string_view request_id, std::size_t count, std::uint64_t expected);
// Reads the pool credential of every proxy with authentication; one that cannot be read ends the call.
Result<CredentialReadySet> proxy_assignment_candidates(const std::vector<proxies::ProxyRecord>& proxies);

// The plan; `profiles` carry running flags already reconciled with the runtime state. Per-profile refusals
// and shortages are blockers of the preview, not failures.
Result<ProxyAssignmentPreview> plan_proxy_assignments(const std::vector<profiles::BrowserProfile>& profiles,
                                                      const std::vector<proxies::ProxyRecord>& proxies,
                                                      const CredentialReadySet& ready,
                                                      const std::vector<std::string>& requested_ids,
                                                      std::string_view request_id, ProxyAssignmentStrategy strategy);

// After a unique-exit write: every target bound to an existing proxy with a confirmed exit nobody else uses.
Status review_independent_exits(const std::vector<profiles::BrowserProfile>& profiles,
                                const std::vector<proxies::ProxyRecord>& proxies,
                                const std::vector<std::string>& target_ids);

struct ProxyExitConflictReport {
  std::string generatedAt;
  std::string requestId;
  std::uint64_t profilesScanned = 0;
  std::uint64_t proxyPoolProfiles = 0;
  std::uint64_t confirmedExitProfiles = 0;
  std::uint64_t conflictGroups = 0;
  std::uint64_t conflictProfiles = 0;
  std::uint64_t stoppedConflictProfiles = 0;
  std::uint64_t runningConflictProfiles = 0;
  std::vector<std::string> batchProfileIds;
  std::uint64_t remainingStoppedConflictProfiles = 0;
};
// Names profile ids only: no exit address and no proxy id.
Json to_json(const ProxyExitConflictReport& report);
Result<ProxyExitConflictReport> scan_proxy_exit_conflicts(const std::vector<profiles::BrowserProfile>& profiles,
                                                          const std::vector<proxies::ProxyRecord>& proxies,
                                                          std::string_view request_id);

}  // namespace dovevid::proxy_assignment
