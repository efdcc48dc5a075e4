#pragma once
// The bounded log of anonymous lifecycle incidents (app-incidents.json and its last-good copy) and the recovery
// alert that stays until a user has reviewed them (app-lifecycle.recovery.json). Incidents say what happened,
// when, and which version was involved; never a path, profile, proxy, address, credential or stack.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::app_lifecycle {

inline constexpr std::string_view kIncidentStoreFile = "app-incidents.json";
inline constexpr std::string_view kIncidentStoreCopyFile = "app-incidents.last-good.json";
inline constexpr std::string_view kRecoveryMarkerFile = "app-lifecycle.recovery.json";
inline constexpr std::uint64_t kIncidentStoreBound = 262'144;
inline constexpr std::uint64_t kRecoveryMarkerBound = 16'384;
inline constexpr std::size_t kIncidentRetention = 50;

inline constexpr std::string_view kIncidentStoreLabel = "生命周期事件库";
inline constexpr std::string_view kIncidentStoreCopyLabel = "生命周期事件恢复副本";

inline constexpr std::string_view kUncleanExit = "unclean-exit";
inline constexpr std::string_view kSessionMarkerInvalid = "session-marker-invalid";
inline constexpr std::string_view kIncidentStoreRecovered = "incident-store-recovered";

struct AppLifecycleIncident {
  std::string id;
  std::string kind;
  std::string detected_at;
  std::optional<std::string> previous_app_version;
  std::optional<std::string> acknowledged_at;
  bool operator==(const AppLifecycleIncident&) const = default;
};

struct IncidentStore {
  std::uint8_t format_version = 1;
  std::vector<AppLifecycleIncident> incidents;
  bool operator==(const IncidentStore&) const = default;
};

// What one start found (the result of start_app_lifecycle); the recovery alert stores the same values.
struct LifecycleStartupOutcome {
  std::uint64_t preserved_evidence = 0;
  bool unclean_exit_detected = false;
  bool invalid_session_preserved = false;
  bool incident_store_recovered = false;
  bool incident_store_reset = false;
  bool any_finding() const {
    return unclean_exit_detected || invalid_session_preserved || incident_store_recovered || incident_store_reset;
  }
};

struct LifecycleRecoveryMarker {
  std::uint8_t format_version = 1;
  std::string detected_at;
  bool unclean_exit_detected = false;
  bool invalid_session_preserved = false;
  bool incident_store_recovered = false;
  bool incident_store_reset = false;
  std::uint64_t preserved_evidence = 0;
};

Json incident_to_json(const AppLifecycleIncident& incident);
Json incident_store_to_json(const IncidentStore& store);

Status validate_incident_store(const IncidentStore& store);
Result<std::optional<IncidentStore>> read_incident_store_file(const std::filesystem::path& path,
                                                             std::string_view label);
Status write_incident_store_file(const std::filesystem::path& path, const IncidentStore& store);
// The main file, then (only when that worked) the copy.
Status write_incident_store(const std::filesystem::path& folder, const IncidentStore& store);
// In memory only; keeps the newest 50.
void append_lifecycle_incident(IncidentStore& store, std::string_view kind,
                               std::optional<std::string> previous_app_version);

struct IncidentStoreRepair {
  IncidentStore store;
  bool incident_store_recovered = false;
  bool incident_store_reset = false;
  std::uint64_t preserved = 0;
};
Result<IncidentStoreRepair> load_or_repair_incident_store(const std::filesystem::path& folder);

Status write_lifecycle_recovery_marker(const std::filesystem::path& folder, const LifecycleStartupOutcome& outcome);
Result<std::optional<LifecycleRecoveryMarker>> read_lifecycle_recovery_marker(const std::filesystem::path& folder);

}  // namespace dovevid::app_lifecycle
