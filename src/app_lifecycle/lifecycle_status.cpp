/*
 * Builds the lifecycle status from the incident store, the session record and the recovery marker
 * in one folder, adds the number of preserved evidence files, and converts the result to JSON. A
 * missing record counts as an empty or not-started state, while a record that cannot be read ends
 * the call with its error. Acknowledging changes the store, then clears the marker, and finally
 * builds the status again from disk, so the caller gets what was really stored.
 */
#include "app_lifecycle/lifecycle_status.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include "app_lifecycle/app_session.hpp"
#include "app_lifecycle/lifecycle_files.hpp"
#include "app_lifecycle/record_reader.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "platform/files.hpp"

namespace dovevid::app_lifecycle {
namespace fs = std::filesystem;

namespace {

// Damaged records moved aside keep these prefixes; the count is what the user is told was kept as evidence.
std::uint64_t count_preserved_evidence(const fs::path& folder) {
  constexpr std::array<std::string_view, 3> kPrefixes = {"app-session.invalid-", "app-incidents.invalid-",
                                                         "app-incidents.last-good.invalid-"};
  std::uint64_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that is missing or cannot be listed counts as no evidence and does not fail the
  // status.
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error in mid-listing ends the loop and keeps the count reached so far.
    if (ec) break;
    std::string name = it->path().filename().string();
    for (std::string_view prefix : kPrefixes) {
      if (std::string_view(name).starts_with(prefix)) {
        ++count;
        break;
      }
    }
  }
  return count;
}

}  // namespace

Json app_lifecycle_status_to_json(const AppLifecycleStatus& status) {
  Json j = Json::object();
  j["currentState"] = status.current_state;
  // A missing value is written as null, so the member is present in either case.
  j["currentStartedAt"] = detail::optional_text(status.current_started_at);
  j["incidentCount"] = status.incident_count;
  j["unacknowledgedCount"] = status.unacknowledged_count;
  j["lastIncidentAt"] = detail::optional_text(status.last_incident_at);
  j["recoveryPending"] = status.recovery_pending;
  j["preservedEvidence"] = status.preserved_evidence;
  j["retentionLimit"] = status.retention_limit;
  Json recent = Json::array();
  for (const auto& incident : status.recent_incidents) recent.push_back(incident_to_json(incident));
  j["recentIncidents"] = std::move(recent);
  return j;
}

Result<AppLifecycleStatus> build_app_lifecycle_status(const fs::path& folder) {
  // No store file means no incidents, so the counts below become zero.
  auto store = TRY(read_incident_store_file(folder / kIncidentStoreFile, kIncidentStoreLabel))
                   .value_or(IncidentStore{});
  auto session = TRY(read_app_session_record(folder));
  auto marker = TRY(read_lifecycle_recovery_marker(folder));

  AppLifecycleStatus status;
  if (session) {
    status.current_state = session->state;
    status.current_started_at = session->started_at;
  } else {
    status.current_state = "not-started";
  }
  // The content of the marker is not used, but it must be readable, or the call has already failed
  // above.
  status.recovery_pending = marker.has_value();
  status.incident_count = store.incidents.size();
  for (const auto& incident : store.incidents)
    if (!incident.acknowledged_at) ++status.unacknowledged_count;
  // The last in store order, which is append order; the times are not compared.
  if (!store.incidents.empty()) status.last_incident_at = store.incidents.back().detected_at;
  // With 12 incidents this is 12 - 10 = 2, so indexes 2 to 11 are shown. The comparison keeps the
  // unsigned subtraction from wrapping when there are fewer than ten.
  std::size_t first = store.incidents.size() > kRecentIncidentCount ? store.incidents.size() - kRecentIncidentCount : 0;
  status.recent_incidents.assign(store.incidents.begin() + static_cast<std::ptrdiff_t>(first), store.incidents.end());
  status.preserved_evidence = count_preserved_evidence(folder);
  status.retention_limit = kIncidentRetention;
  return status;
}

Status check_incidents_reviewed_confirmation(std::string_view confirmation) {
  if (confirmation != kIncidentsReviewedConfirmation) return fail("应用生命周期事件确认内容无效");
  return ok();
}

Result<AppLifecycleStatus> acknowledge_app_lifecycle_incidents_in(const fs::path& folder) {
  auto store = TRY(read_incident_store_file(folder / kIncidentStoreFile, kIncidentStoreLabel))
                   .value_or(IncidentStore{});
  // Taken once before the loop, so the incidents acknowledged together carry the same time.
  const std::string now = lifecycle_now_text();
  std::uint64_t acknowledged = 0;
  for (auto& incident : store.incidents) {
    // An earlier acknowledgement keeps its own time and is not counted again.
    if (incident.acknowledged_at) continue;
    incident.acknowledged_at = now;
    ++acknowledged;
  }
  // Written before the alert is removed: if this fails, the alert stays and the user can
  // acknowledge again.
  TRY(write_incident_store(folder, store));
  // A marker that does not exist is fine, since acknowledging is allowed without a pending alert.
  if (auto removed = platform::remove_file(folder / kRecoveryMarkerFile); !removed && removed.error() != ENOENT)
    return fail(with_os_error("无法清除应用生命周期恢复告警：{}", removed.error()));
  (void)audit::append_audit_event("desktop", "acknowledge-app-lifecycle-incidents", std::nullopt, true,
                                  format_message("用户已复核 {} 条匿名应用生命周期事件", acknowledged));
  return build_app_lifecycle_status(folder);
}

}  // namespace dovevid::app_lifecycle
