#pragma once
// The reading side of the audit log: integrity inspection, the health status of the pages and the pages of
// newest events. Reading never migrates, repairs or writes anything.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit_format.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::audit {

inline constexpr std::string_view kDamagedDetail =
    "审计日志无法通过结构、序号或哈希验证；现场已保留，请运行系统诊断";

struct AuditIntegrityStatus {
  std::string integrity;  // "verified", "legacy", "empty" or "damaged"
  std::uint64_t current_records = 0;
  std::uint64_t rotated_records = 0;
  std::uint64_t legacy_records = 0;
  std::optional<std::uint64_t> last_sequence;
  std::optional<std::string> detail;
};
Json audit_integrity_status_to_json(const AuditIntegrityStatus& status);

struct AuditEventPage {
  std::uint8_t format_version = 1;
  std::string generated_at;
  std::uint64_t limit = 0;
  std::uint64_t total = 0;
  std::vector<AuditEvent> events;
};
Json audit_event_page_to_json(const AuditEventPage& page);

inline constexpr std::uint64_t kDefaultPageLimit = 50;
inline constexpr std::uint64_t kMaxPageLimit = 200;
// Absent: 50; 0 becomes 1; above 200 becomes 200.
std::uint64_t clamp_audit_page_limit(std::optional<std::uint64_t> limit);

// Verifies all three files of a root and counts their records; no lock.
Result<AuditIntegrityStatus> inspect_audit_log(const std::filesystem::path& root);
// The newest events of the whole history (archive, rotated, current), oldest first; no lock.
Result<std::vector<AuditEvent>> read_audit_page(const std::filesystem::path& root, std::uint64_t limit);

// The health of the current workspace's log; never fails (any failure is "damaged" with the fixed detail).
AuditIntegrityStatus get_audit_health();
Result<AuditEventPage> list_audit_events(std::optional<std::uint64_t> limit);
// The same history for the support bundle.
Result<std::vector<AuditEvent>> read_audit_events_for_support(std::uint64_t limit);

}  // namespace dovevid::audit
