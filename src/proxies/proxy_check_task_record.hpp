#pragma once
// The records of a background proxy check task: the public snapshot of one task (kept in the task store,
// answered to the pages and bound into every receipt) and the failed targets a retry checks again, with the
// structure and count rules every snapshot obeys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "base/result.hpp"

namespace dovevid::proxies {

// "connection", "authentication", "handshake", "exitService", "unknown" (in this order).
enum class ProxyCheckFailureStage : std::uint8_t { Connection, Authentication, Handshake, ExitService, Unknown };
std::string_view proxy_check_failure_stage_word(ProxyCheckFailureStage stage);
std::optional<ProxyCheckFailureStage> parse_proxy_check_failure_stage(std::string_view word);

struct ProxyCheckTaskSnapshot {
  std::uint8_t format_version = 3;
  std::string id;
  std::string status;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t online = 0;
  std::uint64_t failed = 0;
  bool failure_breakdown_complete = true;
  std::uint64_t connection_failed = 0;
  std::uint64_t authentication_failed = 0;
  std::uint64_t handshake_failed = 0;
  std::uint64_t exit_service_failed = 0;
  std::uint64_t unknown_failed = 0;
  bool retry_available = false;
  std::uint64_t retry_target_count = 0;
  std::uint64_t skipped = 0;
  bool cancel_requested = false;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> last_error;
  bool operator==(const ProxyCheckTaskSnapshot&) const = default;
};

struct ProxyCheckRetryTarget {
  std::string proxy_id;
  std::string expected_updated_at;
  ProxyCheckFailureStage stage = ProxyCheckFailureStage::Unknown;
  bool operator==(const ProxyCheckRetryTarget&) const = default;
};

const record::TypeRef& proxy_check_task_snapshot_type();
const record::TypeRef& proxy_check_retry_target_type();

// Object form (exactly the names) or the positional array; the record reader's messages.
Result<ProxyCheckTaskSnapshot> proxy_check_task_snapshot_from_value(const Json& value);
Result<ProxyCheckRetryTarget> proxy_check_retry_target_from_value(const Json& value);
Json proxy_check_task_snapshot_to_json(const ProxyCheckTaskSnapshot& snapshot);
Json proxy_check_retry_target_to_json(const ProxyCheckRetryTarget& target);

bool is_active_proxy_check_status(std::string_view status);
// More than 300 characters, or a control character (C0, DEL, C1).
bool is_unsafe_task_error_text(std::string_view text);
// The fifteen rules in order; "代理检测任务记录结构或计数无效" for the first broken one.
Status check_proxy_check_task_snapshot(const ProxyCheckTaskSnapshot& snapshot);

}  // namespace dovevid::proxies
