#pragma once
// The record of the current run (app-session.json): written "running" at start-up and turned "clean" after
// the event loop. A start that still finds "running" knows the previous run did not end cleanly.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_lifecycle/incident_store.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::app_lifecycle {

inline constexpr std::string_view kAppSessionFile = "app-session.json";
inline constexpr std::uint64_t kAppSessionBound = 16'384;

struct AppSessionRecord {
  std::uint8_t format_version = 1;
  std::string session_id;
  std::string app_version;
  std::string started_at;
  std::string state;  // "running" or "clean"
  std::optional<std::string> clean_exit_at;
};

Json app_session_to_json(const AppSessionRecord& record);
Status validate_app_session_record(const AppSessionRecord& record);
// Absent only when the file does not exist.
Result<std::optional<AppSessionRecord>> read_app_session_record(const std::filesystem::path& folder);

// The first step of the start-up recovery: repairs the incident store, inspects the previous run, raises the
// incidents, writes a fresh "running" record and, when anything was found, the recovery alert. An error ends
// start-up.
Result<LifecycleStartupOutcome> start_app_lifecycle(const std::filesystem::path& folder,
                                                    std::string_view current_version);
// After a clean end of the event loop, with the folder given to start_app_lifecycle. Callers ignore the result:
// the record then stays "running" and the next start reports an unclean exit.
Status mark_app_session_clean_exit(const std::filesystem::path& folder);

// The start-up sequence's audit row for the outcome (actor "startup", action "recover-app-lifecycle"): appended
// only when something was found, failure only when the incident store had to be reset. Its own failure is
// ignored, as for every start-up row.
void audit_app_lifecycle_startup(const LifecycleStartupOutcome& outcome);
std::string app_lifecycle_startup_audit_message(const LifecycleStartupOutcome& outcome);

}  // namespace dovevid::app_lifecycle
