#pragma once
// Once per start: every stop that a crash cut off between its intent and its receipt is finished when its
// browser and lease are really gone (task settled, receipt written), left for a person when they are not,
// and everything the settlement cannot vouch for is counted. No evidence file is ever removed or changed; the
// only files it creates are receipts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "command/app_context.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles::recovered_proxy {

inline constexpr std::string_view kStopEvidenceStartupAction = "recover-recovered-proxy-stop-evidence";

struct RecoveredProxyStopStartupOutcome {
  std::uint64_t completed = 0;
  std::uint64_t strongProofSettled = 0;
  std::uint64_t automationLeaseCleanupRecovered = 0;
  std::uint64_t automationLeaseCleanupPendingRetry = 0;
  std::uint64_t manualAttentionRequired = 0;
  std::uint64_t invalidEvidence = 0;
  friend bool operator==(const RecoveredProxyStopStartupOutcome&, const RecoveredProxyStopStartupOutcome&) = default;
};

// The automation-lease clean-up of the last settlement, kept until the next start.
struct RecoveredProxyStopAutomationCleanupSummary {
  std::string generatedAt;
  std::uint64_t recovered = 0;
  std::uint64_t pending = 0;
};
// The record of the counts; refused when they overflow or exceed the evidence bound.
Result<RecoveredProxyStopAutomationCleanupSummary> count_automation_lease_cleanups(std::uint64_t recovered,
                                                                                   std::uint64_t pending, UtcTime now);
Json to_json(const RecoveredProxyStopAutomationCleanupSummary& summary);
struct RecoveredProxyStopCleanupState {
  Guarded<std::optional<RecoveredProxyStopAutomationCleanupSummary>> summary;
};

// The stems of the intent file names among the paths.
std::set<std::string> collect_stop_intent_stems(const std::vector<std::filesystem::path>& intent_paths);

Result<RecoveredProxyStopStartupOutcome> recover_stop_evidence_at_startup(command::AppContext& app, RuntimeState& state);

// The audit line of the start-up row: none when every counter is zero.
struct StartupAuditLine {
  bool success = false;
  std::string message;
};
std::optional<StartupAuditLine> stop_evidence_startup_audit_line(const RecoveredProxyStopStartupOutcome& outcome);

// The start-up row: the settlement, audited with actor "startup" when it counted anything.
Status recover_recovered_proxy_stop_evidence_row(command::AppContext& app, RuntimeState& state);

}  // namespace dovevid::profiles::recovered_proxy
