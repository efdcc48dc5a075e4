#pragma once
// The audit log's self-test on a real disk: it works in a one-time folder and removes it in every case.
#include <cstdint>
#include <filesystem>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::audit {

struct AuditIntegritySmokeReport {
  std::uint64_t records_verified = 0;
  std::uint64_t last_sequence = 0;
  bool tampering_detected = false;
  bool sensitive_values_absent = false;
  bool interrupted_rotation_recovered = false;
  bool data_directory_cleaned = false;
  std::uint64_t duration_ms = 0;
};
Json audit_smoke_report_to_json(const AuditIntegritySmokeReport& report);

inline constexpr std::string_view kSmokeFolderPrefix = ".audit-smoke-";

// Runs in root/.audit-smoke-<uuid>; takes no audit lock (nothing else uses that folder).
Result<AuditIntegritySmokeReport> run_audit_smoke(const std::filesystem::path& root);
// The same in the account workspace root, located as the command-line modes locate it.
Result<AuditIntegritySmokeReport> run_audit_smoke_in_data_dir();

}  // namespace dovevid::audit
