#pragma once
// The switchboard of the loopback API: on or off, whether the local API's own bearer token still works, how
// many temporary sessions may exist and how long one may live. One small document in the account workspace,
// "api-access-policy.json", with a last-good copy, damaged files moved aside at start-up and a recovery alert
// until somebody acknowledges it. Never cached: every authentication and command reads the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace dovevid::api_access {

inline constexpr std::string_view kPolicyFileName = "api-access-policy.json";
inline constexpr std::string_view kPolicyLastGoodFileName = "api-access-policy.last-good.json";
inline constexpr std::string_view kPolicyRecoveryFileName = "api-access-policy-recovery.json";
inline constexpr std::string_view kPolicyLabel = "本地 API 访问策略";
inline constexpr std::string_view kPolicyLastGoodLabel = "本地 API 访问策略恢复副本";
inline constexpr std::string_view kCurrentPolicyLabel = "当前本地 API 访问策略";
inline constexpr std::uint64_t kPolicyFileLimit = 16384;
inline constexpr std::uint64_t kPolicyRecoveryFileLimit = 4096;
inline constexpr std::string_view kPolicyFieldsInvalid = "本地 API 访问策略字段无效";

struct ApiAccessPolicy {
  std::uint8_t format_version = 1;
  bool enabled = true;
  bool allow_legacy_token = true;
  std::uint8_t max_active_sessions = 10;
  std::uint16_t max_session_minutes = 60;
  std::optional<std::string> updated_at;

  bool operator==(const ApiAccessPolicy&) const = default;
};

Json api_access_policy_to_json(const ApiAccessPolicy& policy);
Result<ApiAccessPolicy> api_access_policy_from_json(const Json& value, std::string_view message);
// The field rules; `now` decides what counts as "in the future".
Status validate_api_access_policy(const ApiAccessPolicy& policy, UtcTime now);

struct ApiAccessPolicyFile {
  ApiAccessPolicy policy;
  std::string bytes;
};
Result<ApiAccessPolicyFile> read_api_access_policy_file(const std::filesystem::path& path, std::string_view label);

// The policy in force. The default only when neither the policy nor its last-good copy exists: a policy that
// vanished beside its copy, or that cannot be examined, is damaged and gives the reader's message, so that the
// local API never opens up by a file's absence. Never falls back to the copy: repair is the start-up's work.
Result<ApiAccessPolicy> load_api_access_policy(const std::filesystem::path& workspace_root);
Status save_api_access_policy(const std::filesystem::path& workspace_root, const ApiAccessPolicy& policy);

struct ApiAccessPolicyRecovery {
  bool restored_from_last_good = false;
  bool last_good_initialized = false;
  bool damaged_file_preserved = false;
  bool recovery_alert_recorded = false;
  // The files were left alone because their only fault is a time ahead of the clock (a clock set back); the
  // readers keep refusing them until the clock has caught up.
  bool deferred_for_clock = false;
};
// `now` is the clock the repair judges times by.
Result<ApiAccessPolicyRecovery> recover_api_access_policy(const std::filesystem::path& workspace_root, UtcTime now);
// The repair as the start-up runs it, with its audit event "recover-api-access-policy".
Result<ApiAccessPolicyRecovery> recover_api_access_policy_at_startup(const std::filesystem::path& workspace_root);

Result<bool> read_api_access_recovery_alert(const std::filesystem::path& workspace_root);

}  // namespace dovevid::api_access
