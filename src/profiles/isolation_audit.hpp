#pragma once
// The read-only answer to "do the browsers that run now stay isolated from each other, and do they run as
// their profiles and leases say?": every running and re-adopted browser observed twice, compared with
// profiles.json, process-leases.json and the automation sessions, reduced to counters and a status. Nothing
// is stopped, repaired or written.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "browser/process_identity.hpp"
#include "command/app_context.hpp"
#include "profiles/process_leases.hpp"
#include "profiles/profile_record.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles {

inline constexpr std::string_view kIsolationDrift = "运行中环境隔离状态在只读观察期间发生变化，已拒绝给出含糊结论";

struct RuntimeIsolationAuditReport {
  std::string generatedAt;
  std::string status;  // "healthy", "unverifiable" or "drift-detected"
  std::uint64_t activeProfiles = 0;
  std::uint64_t verifiedProfiles = 0;
  std::uint64_t sharedDataDirectories = 0;
  std::uint64_t dataDirectoryMismatches = 0;
  std::uint64_t processOwnershipConflicts = 0;
  std::uint64_t debuggingEndpointConflicts = 0;
  std::uint64_t debuggingEndpointMismatches = 0;
  std::uint64_t proxyRouteMismatches = 0;
  std::uint64_t orphanManagedTrees = 0;
  std::uint64_t unverifiableManagedTrees = 0;
};
Json serialize_runtime_isolation_audit_report(const RuntimeIsolationAuditReport& report);

struct ExpectedProfileBinding {
  std::string profileId;
  std::string dataDirectorySha256;
  std::string proxyRouteSha256;
  std::string proxyMode;
  bool authenticatedProxy = false;
  friend auto operator<=>(const ExpectedProfileBinding&, const ExpectedProfileBinding&) = default;
};
Result<std::vector<ExpectedProfileBinding>> expected_profile_bindings(const std::filesystem::path& workspace,
                                                                      const std::vector<BrowserProfile>& profiles,
                                                                      const std::set<std::string>& running);

// A debugging endpoint of an automation session: live in memory, or persisted in its lease file.
struct AutomationEndpoint {
  std::string profileId;
  browser::ProcessIdentity identity;
  std::uint16_t port = 0;
  friend auto operator<=>(const AutomationEndpoint&, const AutomationEndpoint&) = default;
};

struct IsolationAuditPass {
  std::vector<BrowserProfile> profiles;
  std::vector<IsolationObservation> records;
  std::set<std::string> running;
  std::vector<ExpectedProfileBinding> expected;
  std::vector<AutomationEndpoint> sessions;
  std::vector<ProcessLease> leases;
  std::vector<AutomationEndpoint> automationLeases;
};
RuntimeIsolationAuditReport build_isolation_audit_report(const IsolationAuditPass& pass);

// `between_passes` runs after the first pass (tests use it to change what the second pass sees).
Result<RuntimeIsolationAuditReport> build_runtime_isolation_audit(const std::filesystem::path& workspace,
                                                                  RuntimeState& state,
                                                                  const std::function<void()>& between_passes = {});
Result<Json> audit_runtime_isolation(command::AppContext& app);

}  // namespace dovevid::profiles
