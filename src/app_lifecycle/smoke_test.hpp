#pragma once
// The command-line self-test of the lifecycle record: on a real disk, in a fresh work folder under the given
// root, a clean exit is recognised, an unclean one detected, a damaged incident store recovered with evidence
// kept, and the status shown to the pages carries no private data.
#include <cstdint>
#include <filesystem>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::app_lifecycle {

struct AppLifecycleSmokeReport {
  bool clean_exit_verified = false;
  bool unclean_exit_verified = false;
  bool recovery_verified = false;
  std::uint64_t evidence_preserved = 0;
  std::uint64_t incident_count = 0;
  bool privacy_fields_verified = false;
  bool temporary_data_cleaned = false;
};

Json app_lifecycle_smoke_report_to_json(const AppLifecycleSmokeReport& report);

// The work folder is removed when every check passed and kept for inspection otherwise.
Result<AppLifecycleSmokeReport> run_app_lifecycle_smoke_test(const std::filesystem::path& root);

}  // namespace dovevid::app_lifecycle
