#pragma once
// The live automation sessions of this run and the views built from them. After every successful change the
// lease file holds exactly the entries of the map: a change is made on a copy, the copy is written, and only
// then does the copy replace the map; a failed write leaves the map as it was.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "automation_sessions/lease_store.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "profiles/recovered_proxy/startup_settlement.hpp"

namespace dovevid::automation_sessions {

using LiveSessions = std::map<std::string, AutomationSessionLease>;

struct AutomationSessionState {
  std::mutex live_sessions_lock;
  LiveSessions live_sessions;  // only under `live_sessions_lock`
  // Held for the whole of a start and of a recovery preview or retry, before `live_sessions_lock`.
  std::mutex start_gate;
  std::atomic<std::uint64_t> workflow_run_count{0};
};

struct AutomationSessionView {
  std::string id;
  std::string profileId;
  std::string endpoint;  // "http://127.0.0.1:<port>": the session token never leaves memory
  std::string createdAt;
  std::string expiresAt;
  bool crashContainment = false;
  bool softwareRendering = false;
};
struct AutomationSessionList {
  std::uint8_t formatVersion = 1;
  std::string appVersion;
  std::string generatedAt;
  std::uint64_t total = 0;
  std::vector<AutomationSessionView> sessions;
};
struct AutomationSessionHealth {
  std::uint8_t formatVersion = 2;
  std::string appVersion;
  std::string generatedAt;
  std::uint64_t activeSessions = 0;
  std::uint64_t persistedLeases = 0;
  std::uint64_t preservedEvidence = 0;
  std::uint64_t drift = 0;
  profiles::recovered_proxy::RecoveredProxyStopAutomationCleanupSummary recoveredProxyStopAutomationCleanup;
  bool recoveryPending = false;
};
struct AutomationSessionBinding {
  std::string profileId;
  browser::ProcessIdentity identity;
  std::uint16_t port = 0;
};

Json to_json(const AutomationSessionView& view);
Json to_json(const AutomationSessionList& list);
Json to_json(const AutomationSessionHealth& health);

// The caller holds the lock. Refuses an id already present; a failed write leaves the map as it was.
Status insert_automation_session(const std::filesystem::path& workspace_root, LiveSessions& live,
                                 AutomationSessionLease lease);
// Drops every session of the profile (the file is rewritten even when none matched, removed when none is left).
Status remove_profile_sessions_persisting_first(const std::filesystem::path& workspace_root, LiveSessions& live,
                                                std::string_view profile_id);
Status drop_profile_automation_sessions(const std::filesystem::path& workspace_root, AutomationSessionState& state,
                                        std::string_view profile_id);
AutomationSessionList build_automation_session_list(const LiveSessions& live, UtcTime now);
std::uint64_t count_session_id_drift(const LiveSessions& live, const std::vector<AutomationSessionLease>& leases);
std::vector<AutomationSessionBinding> automation_session_bindings(AutomationSessionState& state);

struct AutomationSessionLiveness {
  std::uint64_t live = 0, leases = 0, drift = 0, quarantined = 0;
};
// The four figures under one hold of the lock: leases whose browser still matches, leases in the file, id
// drift between map and file, quarantined lease files.
Result<AutomationSessionLiveness> read_automation_session_liveness(const std::filesystem::path& workspace_root,
                                                                   AutomationSessionState& state);
// `cleanup` absent: no recovered-proxy stop has automation-lease clean-up pending.
Result<AutomationSessionHealth> build_automation_session_health(
    const std::filesystem::path& workspace_root, AutomationSessionState& state,
    const std::optional<profiles::recovered_proxy::RecoveredProxyStopAutomationCleanupSummary>& cleanup,
    UtcTime now);

}  // namespace dovevid::automation_sessions
