/*
 * Keeps the map of live sessions in step with the lease file and derives the list, the bindings
 * and the health figures from them. Changes go through a copy of the map that is written to disk
 * before it is swapped in. Functions that take the whole state lock it themselves, while those
 * that take a bare map rely on the caller. Health builds on the liveness figures, which compare
 * map, file and running processes, and the JSON overloads turn the results into replies.
 */
#include "automation_sessions/session_state.hpp"

#include <algorithm>
#include <set>

#include "config/app_config.hpp"

namespace dovevid::automation_sessions {

namespace fs = std::filesystem;
namespace rp = dovevid::profiles::recovered_proxy;

Json to_json(const AutomationSessionView& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["profileId"] = v.profileId;
  j["endpoint"] = v.endpoint;
  j["createdAt"] = v.createdAt;
  j["expiresAt"] = v.expiresAt;
  j["crashContainment"] = v.crashContainment;
  j["softwareRendering"] = v.softwareRendering;
  return j;
}

Json to_json(const AutomationSessionList& l) {
  Json j = Json::object();
  j["formatVersion"] = l.formatVersion;
  j["appVersion"] = l.appVersion;
  j["generatedAt"] = l.generatedAt;
  j["total"] = l.total;
  j["sessions"] = Json::array();
  for (const auto& v : l.sessions) j["sessions"].push_back(to_json(v));
  return j;
}

Json to_json(const AutomationSessionHealth& h) {
  Json j = Json::object();
  j["formatVersion"] = h.formatVersion;
  j["appVersion"] = h.appVersion;
  j["generatedAt"] = h.generatedAt;
  j["activeSessions"] = h.activeSessions;
  j["persistedLeases"] = h.persistedLeases;
  j["preservedEvidence"] = h.preservedEvidence;
  j["drift"] = h.drift;
  j["recoveredProxyStopAutomationCleanup"] = rp::to_json(h.recoveredProxyStopAutomationCleanup);
  j["recoveryPending"] = h.recoveryPending;
  return j;
}

Status insert_automation_session(const fs::path& root, LiveSessions& live, AutomationSessionLease lease) {
  if (live.contains(lease.id)) return fail("自动化会话 ID 已存在");
  // Working on a full copy means that an early return from the write needs no rollback.
  LiveSessions next = live;
  // The key is copied out before the lease is moved, so it is not read from a moved-from object.
  std::string id = lease.id;
  next.emplace(std::move(id), std::move(lease));
  TRY(write_automation_leases_from_map(root, next));
  live = std::move(next);
  return ok();
}

Status remove_profile_sessions_persisting_first(const fs::path& root, LiveSessions& live, std::string_view profile_id) {
  LiveSessions next = live;
  std::erase_if(next, [&](const auto& entry) { return entry.second.profileId == profile_id; });
  TRY(write_automation_leases_from_map(root, next));
  live = std::move(next);
  return ok();
}

Status drop_profile_automation_sessions(const fs::path& root, AutomationSessionState& state,
                                        std::string_view profile_id) {
  // The mutex is not recursive: code that already holds it must call the inner function directly,
  // or it would deadlock.
  std::lock_guard hold(state.live_sessions_lock);
  return remove_profile_sessions_persisting_first(root, state.live_sessions, profile_id);
}

AutomationSessionList build_automation_session_list(const LiveSessions& live, UtcTime now) {
  AutomationSessionList list;
  list.appVersion = std::string(config::kAppVersion);
  list.generatedAt = format_rfc3339(now);
  for (const auto& [id, l] : live)
    list.sessions.push_back(AutomationSessionView{l.id, l.profileId, "http://127.0.0.1:" + std::to_string(l.port),
                                                  l.createdAt, l.expiresAt,
                                                  l.containment == LeaseContainment::KillOnHostClose,
                                                  l.softwareRendering});
  // Soonest expiry first. The times are compared as text, which follows time order only while all
  // of them share one format and offset. Ids are unique map keys, so ties always resolve the same
  // way.
  std::sort(list.sessions.begin(), list.sessions.end(), [](const auto& a, const auto& b) {
    return a.expiresAt != b.expiresAt ? a.expiresAt < b.expiresAt : a.id < b.id;
  });
  list.total = list.sessions.size();
  return list;
}

// Adds up three kinds of mismatch. With a, a, b in the file and a, c in the map, the repeated a
// gives 1, c missing from the file gives 1, and b missing from the map gives 1, so the drift is 3.
std::uint64_t count_session_id_drift(const LiveSessions& live, const std::vector<AutomationSessionLease>& leases) {
  std::set<std::string> in_file;
  for (const auto& l : leases) in_file.insert(l.id);
  std::uint64_t drift = leases.size() - in_file.size();
  for (const auto& [id, lease] : live)
    if (!in_file.contains(id)) ++drift;
  for (const auto& id : in_file)
    if (!live.contains(id)) ++drift;
  return drift;
}

std::vector<AutomationSessionBinding> automation_session_bindings(AutomationSessionState& state) {
  std::vector<AutomationSessionBinding> out;
  {
    // The lock covers only the copying. The sort runs on the copies after its release, so the
    // result is a snapshot that later changes do not reach.
    std::lock_guard hold(state.live_sessions_lock);
    for (const auto& [id, l] : state.live_sessions) out.push_back({l.profileId, l.identity, l.port});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.profileId != b.profileId ? a.profileId < b.profileId : a.port < b.port;
  });
  return out;
}

Result<AutomationSessionLiveness> read_automation_session_liveness(const fs::path& root, AutomationSessionState& state) {
  // Taken before the file is read, so a change made under the same lock cannot land between file
  // and map and show up as false drift.
  std::lock_guard hold(state.live_sessions_lock);
  auto leases = TRY(read_automation_lease_store(root));
  AutomationSessionLiveness out;
  out.quarantined = TRY(scan_quarantined_automation_leases(root));
  out.leases = leases.size();
  out.drift = count_session_id_drift(state.live_sessions, leases);
  // Unknown (the system would not say) is not active here.
  for (const auto& [id, l] : state.live_sessions)
    if (browser::process_identity_matches(l.identity)) ++out.live;
  return out;
}

Result<AutomationSessionHealth> build_automation_session_health(
    const fs::path& root, AutomationSessionState& state,
    const std::optional<rp::RecoveredProxyStopAutomationCleanupSummary>& cleanup, UtcTime now) {
  // The lock is already released when this returns, so the rest works on plain numbers. A lease
  // file that cannot be read ends the call here with its error.
  auto figures = TRY(read_automation_session_liveness(root, state));
  AutomationSessionHealth h;
  h.appVersion = std::string(config::kAppVersion);
  h.generatedAt = format_rfc3339(now);
  h.activeSessions = figures.live;
  h.persistedLeases = figures.leases;
  h.preservedEvidence = figures.quarantined;
  h.drift = figures.drift;
  // Without a summary the defaults stay and only the time is filled in, so the JSON has the same
  // shape either way.
  if (cleanup) h.recoveredProxyStopAutomationCleanup = *cleanup;
  else h.recoveredProxyStopAutomationCleanup.generatedAt = h.generatedAt;
  // Drift compares ids alone, so the count check catches what it misses: two sessions in both map
  // and file with one browser gone give drift 0 but 1 active against 2 persisted, hence pending.
  h.recoveryPending = h.preservedEvidence != 0 || h.drift != 0 || h.activeSessions != h.persistedLeases ||
                      h.recoveredProxyStopAutomationCleanup.pending != 0;
  return h;
}

}  // namespace dovevid::automation_sessions
