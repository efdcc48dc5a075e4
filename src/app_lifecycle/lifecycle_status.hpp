#pragma once
// What the pages (and the diagnostics) are shown of the lifecycle record, and the user's acknowledgement that
// the incidents were reviewed, which also ends the recovery alert.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lifecycle/incident_store.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::app_lifecycle {

inline constexpr std::string_view kIncidentsReviewedConfirmation = "APP_LIFECYCLE_INCIDENTS_REVIEWED";
inline constexpr std::size_t kRecentIncidentCount = 10;

struct AppLifecycleStatus {
  std::string current_state;  // "running", "clean" or "not-started"
  std::optional<std::string> current_started_at;
  std::uint64_t incident_count = 0;
  std::uint64_t unacknowledged_count = 0;
  std::optional<std::string> last_incident_at;
  bool recovery_pending = false;
  std::uint64_t preserved_evidence = 0;
  std::uint64_t retention_limit = kIncidentRetention;
  std::vector<AppLifecycleIncident> recent_incidents;
};

Json app_lifecycle_status_to_json(const AppLifecycleStatus& status);

// Reads only; a damaged file is reported, not repaired (the next start repairs it).
Result<AppLifecycleStatus> build_app_lifecycle_status(const std::filesystem::path& folder);

// The typed confirmation, exactly (no trimming, no case folding).
Status check_incidents_reviewed_confirmation(std::string_view confirmation);

// The acknowledgement in the given lifecycle folder, after the permission and the confirmation were checked:
// every open incident gets one common acknowledgement time, both store files are rewritten, the alert is
// removed and the review is audited (an audit failure is ignored). Returns the new status.
Result<AppLifecycleStatus> acknowledge_app_lifecycle_incidents_in(const std::filesystem::path& folder);

}  // namespace dovevid::app_lifecycle
