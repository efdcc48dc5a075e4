#pragma once
// Role-based access control: three roles, ten permissions, the in-memory administrator session and the gate
// that privileged work passes first. While access control is off everybody acts as administrator; while it
// is on the desktop acts in the policy's default role until the administrator passphrase opens a session.
// The gate knows no caller: a page, the local API and a background task are judged alike.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access_control/access_policy.hpp"
#include "base/json.hpp"
#include "base/lock.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"

namespace dovevid::access_control {

// In this order; the operator holds the first five.
enum class AccessPermission : std::uint8_t {
  ProfileManage,
  ProfileRun,
  ProxyCheck,
  BackupCreate,
  WindowLayout,
  Destructive,
  Secrets,
  Governance,
  Repair,
  Transfer,
};
inline constexpr std::array<AccessPermission, 10> kAllAccessPermissions{
    AccessPermission::ProfileManage, AccessPermission::ProfileRun,  AccessPermission::ProxyCheck,
    AccessPermission::BackupCreate,  AccessPermission::WindowLayout, AccessPermission::Destructive,
    AccessPermission::Secrets,       AccessPermission::Governance,  AccessPermission::Repair,
    AccessPermission::Transfer};
std::string_view permission_name(AccessPermission permission);

inline constexpr std::string_view kAdministratorRole = "administrator";
inline constexpr std::string_view kOperatorRole = "operator";
inline constexpr std::string_view kAuditorRole = "auditor";

// Whether a role holds a permission, and all the names it holds, in enumeration order.
bool role_has_permission(std::string_view role, AccessPermission permission);
std::vector<std::string> permissions_for_role(std::string_view role);

// Instants on a clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME), so that a session cannot
// outlive its length by a suspend, and a change of the wall clock neither lengthens nor shortens it.
using BootInstant = std::chrono::nanoseconds;
BootInstant boot_clock_now();

inline constexpr std::string_view kStateLockMessage = "访问控制状态锁定失败";
inline constexpr std::size_t kUnlockAttemptLimit = 5;
inline constexpr std::chrono::seconds kUnlockWindow{300};

struct AccessControlSession {
  // Failed unlock attempts, oldest first.
  std::deque<BootInstant> failed_attempts;
  // Attempts that passed the throttle and are being checked right now; they count against the limit so that
  // parallel attempts cannot get past it.
  std::size_t attempts_in_flight = 0;
  // End of the open administrator session; none while no session is open.
  std::optional<BootInstant> deadline;
};

// One per run, shared by every thread; nothing of it is persisted.
struct AccessControlState {
  Guarded<AccessControlSession> session;
  // The clock of sessions and of the unlock throttle; tests install their own.
  std::atomic<BootInstant (*)()> clock{&boot_clock_now};
  BootInstant now() const { return clock.load()(); }
};

// The current time of the state's clock plus the minutes.
BootInstant session_deadline_from_now(const AccessControlState& state, std::uint16_t minutes);

struct ActingRole {
  std::string role;
  std::optional<std::chrono::nanoseconds> session_remaining;
};
Result<ActingRole> resolve_acting_role(const AccessPolicy& policy, AccessControlState& state);

// The gate. Nothing but a lapsed session deadline changes, and nothing is audited.
Status require_access_permission(command::AppContext& app, AccessPermission permission);
Status require_access_permission_in(const std::filesystem::path& workspace_root, AccessControlState& state,
                                    AccessPermission permission);

struct AccessControlStatus {
  bool enabled = false;
  std::string role;
  std::string default_role;
  bool elevated = false;
  std::optional<std::string> session_expires_at;
  std::uint16_t session_timeout_minutes = 0;
  std::vector<std::string> permissions;
  bool credential_ready = false;
};
Json access_control_status_to_json(const AccessControlStatus& status);
Result<AccessControlStatus> build_access_control_status(const std::filesystem::path& workspace_root,
                                                        AccessControlState& state);

// The direct command-line modes that write data (profile import and export, proxy-file import, the check of
// all proxies) run only while access control is off. On a message the front end prints
// kCliRefusalTemplate filled with it and exits with 1.
Status ensure_cli_allowed_by_access_policy();
inline constexpr std::string_view kCliRefusalTemplate = "写入型 CLI 已拒绝：{}";

// Unlock and lock of the administrator session. Unlock answers the status after it; lock only ends the
// session (it works even when no workspace can be found), and its command then answers the status.
Result<AccessControlStatus> unlock_administrator(const std::filesystem::path& workspace_root,
                                                 AccessControlState& state, std::string_view passphrase);
Status lock_access_control(AccessControlState& state);

}  // namespace dovevid::access_control
