#pragma once
// The built-in self-test of the proxy pool workflows: replacement plans, the write and its failure, unique
// exits, the exit-conflict audit and repair, and the runtime proofs and launch gates of running pool-bound
// profiles, all on fixtures in a folder of its own in the temporary folder. It never reads or writes the
// user's data.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::proxy_assignment {

inline constexpr std::string_view kReplacementSmokePrefix = "dovevid-proxy-assignment-replacement-smoke-";

// The 24 findings, in report order; each true when its check held.
struct ReplacementSmokeFindings {
  bool replacementPlanVerified = false;
  bool healthyBindingRejected = false;
  bool manualBindingRejected = false;
  bool capacityBound = false;
  bool modeBound = false;
  bool uniqueExitPolicyVerified = false;
  bool duplicateExitRejected = false;
  bool occupiedExitRejected = false;
  bool unconfirmedExitRejected = false;
  bool policyBound = false;
  bool conflictAuditVerified = false;
  bool conflictRepairVerified = false;
  bool existingUniquePreserved = false;
  bool conflictPostWriteVerified = false;
  bool runtimeExitLaunchGuardVerified = false;
  bool runtimeProxyIdentityBound = false;
  bool runtimeProxyAssignmentDriftRejected = false;
  bool previousRuntimeLeaseUnverified = false;
  bool runtimeProxyStateProjected = false;
  bool runtimeProxyStateDriftActionable = false;
  bool previousRuntimeStateActionable = false;
  bool unverifiedRuntimeFailClosed = false;
  bool persistenceFailurePreservedOriginal = false;
  bool persistedBindingVerified = false;
};

struct ProxyAssignmentReplacementSmokeReport {
  ReplacementSmokeFindings findings;
  bool temporaryDataCleaned = false;
  bool privateInputsOmitted = false;
};

// formatVersion 7, appVersion, the findings, then the two closing flags.
Json to_json(const ProxyAssignmentReplacementSmokeReport& report);
// The keys of the report's booleans that are false, in report order.
std::vector<std::string> false_report_keys(const ProxyAssignmentReplacementSmokeReport& report);

// Scenarios A to E in `dir` (which must exist and be empty); the first operation that fails ends the run.
Result<ReplacementSmokeFindings> run_proxy_assignment_replacement_scenarios(const std::filesystem::path& dir);
// The whole run in a fresh folder of the temporary folder (TMPDIR, else /tmp), removed again whatever the outcome.
Result<ProxyAssignmentReplacementSmokeReport> run_proxy_assignment_replacement_smoke_test();

// The runner's publication: a report with any false boolean is a failure (nothing printed or written),
// otherwise the pretty report goes to --output (when given) and standard output.
Status publish_proxy_assignment_replacement_report(const std::optional<std::filesystem::path>& output,
                                                   const ProxyAssignmentReplacementSmokeReport& report);

}  // namespace dovevid::proxy_assignment
