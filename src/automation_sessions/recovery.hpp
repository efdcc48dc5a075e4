#pragma once
// What a crashed run left behind: at start-up the leases of the last run are settled before anything else may
// start a browser, and at a clean exit the file keeps only the leases whose browser still runs.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "browser/process_identity.hpp"

namespace dovevid::automation_sessions {

struct AutomationLeaseRecoveryOutcome {
  std::uint64_t stopped = 0;
  std::uint64_t stale = 0;
  std::uint64_t retainedFailedStops = 0;
  std::uint64_t fallbackStopped = 0;
  bool quarantined = false;
  bool any() const { return stopped || stale || retainedFailedStops || fallbackStopped || quarantined; }
  bool success() const { return stale == 0 && retainedFailedStops == 0; }
};

// A lease's browser is ours to end only when the process under its identity still runs and its live command
// line carries the DevTools pipe switch; anything else makes the lease stale.
bool lease_browser_is_live_pipe_browser(const browser::ProcessIdentity& identity);

// The start-up recovery: every live leased browser's tree is ended (a failed stop keeps its lease), stale leases
// are dropped and the rest written back. A file that does not read is renamed aside when it is a plain file
// (nothing else is moved) and every browser of the profile process leases is stopped conservatively.
Result<AutomationLeaseRecoveryOutcome> recover_automation_leases(const std::filesystem::path& workspace_root);
// "已停止 … 个中断自动化进程；…" of the start-up audit event.
std::string automation_recovery_audit_message(const AutomationLeaseRecoveryOutcome& outcome);

// At a clean exit: only the leases whose browser still runs stay, for the next start's recovery.
Status normalize_automation_lease_store(const std::filesystem::path& workspace_root);

}  // namespace dovevid::automation_sessions
