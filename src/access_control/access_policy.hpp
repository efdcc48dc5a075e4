#pragma once
// The access policy of one account workspace: whether role-based access control is on, the role the desktop
// acts in without an administrator session, and how long such a session lasts. One small document,
// "access-policy.json", kept crash-safe by a last-good copy, damaged files moved aside at start-up and a
// recovery alert that stays until somebody acknowledges it. It is never cached: every check reads the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::access_control {

inline constexpr std::string_view kPolicyFileName = "access-policy.json";
inline constexpr std::string_view kLastGoodFileName = "access-policy.last-good.json";
inline constexpr std::string_view kRecoveryAlertFileName = "access-policy-recovery.json";

inline constexpr std::string_view kPolicyLabel = "访问控制策略";
inline constexpr std::string_view kLastGoodLabel = "访问控制策略恢复副本";
inline constexpr std::string_view kCurrentPolicyLabel = "当前访问控制策略";

inline constexpr std::uint64_t kPolicyFileLimit = 16384;
inline constexpr std::uint64_t kRecoveryAlertFileLimit = 4096;

struct AccessPolicy {
  std::uint8_t format_version = 1;
  bool enabled = false;
  std::string default_role = "operator";
  std::uint16_t session_timeout_minutes = 30;
  std::optional<std::string> updated_at;

  bool operator==(const AccessPolicy&) const = default;
};

// What the pages send to preview or commit a change.
struct AccessPolicyInput {
  bool enabled = false;
  std::string default_role;
  std::uint16_t session_timeout_minutes = 0;
};

// The policy in force while no policy file has ever been written: access control off.
AccessPolicy default_access_policy();

Json access_policy_to_json(const AccessPolicy& policy);
Json access_policy_input_to_json(const AccessPolicyInput& input);
// Strict reader of the stored record; the message is the caller's.
Result<AccessPolicy> access_policy_from_json(const Json& value, std::string_view message);
// Reader of the `input` argument: exactly the three members, each of its type and width.
Result<AccessPolicyInput> access_policy_input_from_json(const Json& value, std::string_view message);

Status validate_access_policy(const AccessPolicy& policy);
Result<AccessPolicyInput> validate_access_policy_input(const AccessPolicyInput& input);
// Two-space pretty JSON, no line break at the end.
Result<std::string> serialize_access_policy(const AccessPolicy& policy);

struct AccessPolicyFile {
  AccessPolicy policy;
  std::string bytes;
};
// Reads, parses and validates one policy file; `label` names it in the messages.
Result<AccessPolicyFile> read_access_policy_file(const std::filesystem::path& path, std::string_view label);

// The policy in force for the workspace. Only a workspace that has neither the policy nor its last-good copy
// gets the default; a policy that vanished beside its copy, or that cannot be read for any reason, is a
// damaged policy and yields the reader's message, so that gated work is refused until start-up repairs it.
Result<AccessPolicy> read_access_policy(const std::filesystem::path& workspace_root);

// Writes the policy and then its last-good copy; undoes the policy write when the copy cannot be written.
Status save_access_policy(const std::filesystem::path& workspace_root, const AccessPolicy& policy);

struct AccessPolicyRecovery {
  bool restored_from_last_good = false;
  bool last_good_initialized = false;
  bool damaged_file_preserved = false;
  bool recovery_alert_recorded = false;

  bool anything_done() const {
    return restored_from_last_good || last_good_initialized || damaged_file_preserved || recovery_alert_recorded;
  }
};

// The start-up repair of the policy and its copy; a message means start-up must stop.
Result<AccessPolicyRecovery> recover_access_policy(const std::filesystem::path& workspace_root);
// The repair as the start-up sequence runs it: the repair, then its audit event (actor "startup") when it
// did anything. A message ends start-up.
Result<AccessPolicyRecovery> recover_access_policy_at_startup(const std::filesystem::path& workspace_root);

Status write_access_recovery_marker(const std::filesystem::path& workspace_root, bool corrupt_file_preserved,
                                   std::string_view restored_bytes);

// The summary the diagnostic report shows.
struct AccessRecoveryAlert {
  std::string default_role;
  bool enabled = false;
  bool credential_ready = false;
  bool recovery_pending = false;
};
Result<AccessRecoveryAlert> read_access_recovery_alert(const std::filesystem::path& workspace_root);

}  // namespace dovevid::access_control
