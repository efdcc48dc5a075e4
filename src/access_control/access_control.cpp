/*
 * Decides whether an action may run, from the workspace policy on disk and the administrator
 * session held in memory. Each check reads the policy afresh and turns policy and session into an
 * acting role, which is then matched against the permission. Unlocking sets the session deadline,
 * locking clears it, and a deadline found lapsed during role resolution is cleared there. Session
 * data is touched only under the state's lock, and an unreadable policy or a failed lock comes
 * back as an error, so the action is refused.
 */
#include "access_control/access_control.hpp"

#include <time.h>

#include <algorithm>

#include "access_control/administrator_verifier.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "cloud_account/account_workspace.hpp"

namespace dovevid::access_control {
namespace fs = std::filesystem;

std::string_view permission_name(AccessPermission permission) {
  switch (permission) {
    case AccessPermission::ProfileManage: return "profile-manage";
    case AccessPermission::ProfileRun: return "profile-run";
    case AccessPermission::ProxyCheck: return "proxy-check";
    case AccessPermission::BackupCreate: return "backup-create";
    case AccessPermission::WindowLayout: return "window-layout";
    case AccessPermission::Destructive: return "destructive";
    case AccessPermission::Secrets: return "secrets";
    case AccessPermission::Governance: return "governance";
    case AccessPermission::Repair: return "repair";
    case AccessPermission::Transfer: return "transfer";
  }
  // Reached only by a value outside the enumerators; the switch has no default case.
  return "";
}

bool role_has_permission(std::string_view role, AccessPermission permission) {
  if (role == kAdministratorRole) return true;
  // Compares positions in the enumeration, so a new permission placed before WindowLayout would at
  // once belong to the operator.
  if (role == kOperatorRole) return static_cast<std::uint8_t>(permission) <= static_cast<std::uint8_t>(AccessPermission::WindowLayout);
  // The auditor and every unknown name end here; the comparison is exact, so "Administrator" holds
  // nothing.
  return false;
}

std::vector<std::string> permissions_for_role(std::string_view role) {
  std::vector<std::string> out;
  for (AccessPermission permission : kAllAccessPermissions)
    if (role_has_permission(role, permission)) out.emplace_back(permission_name(permission));
  return out;
}

BootInstant boot_clock_now() {
  timespec ts{};
  // CLOCK_BOOTTIME cannot fail on the kernels this program supports; a zero would only end sessions early.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return BootInstant{0};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

BootInstant session_deadline_from_now(const AccessControlState& state, std::uint16_t minutes) {
  return state.now() + std::chrono::minutes(minutes);
}

Result<ActingRole> resolve_acting_role(const AccessPolicy& policy, AccessControlState& state) {
  // Returns before the lock is taken: while access control is off, a poisoned state cannot refuse
  // and a leftover deadline stays untouched.
  if (!policy.enabled) return ActingRole{std::string(kAdministratorRole), std::nullopt};
  // One reading serves both the comparison and the subtraction, so the remaining time handed out
  // is above zero.
  BootInstant now = state.now();
  auto session = TRY(state.session.lock(kStateLockMessage));
  if (session->deadline && now < *session->deadline)
    return ActingRole{std::string(kAdministratorRole), *session->deadline - now};
  // Clears a lapsed deadline; with no session open it changes nothing.
  session->deadline.reset();
  return ActingRole{policy.default_role, std::nullopt};
}

Status require_access_permission_in(const fs::path& workspace_root, AccessControlState& state,
                                    AccessPermission permission) {
  AccessPolicy policy = TRY(read_access_policy(workspace_root));
  ActingRole acting = TRY(resolve_acting_role(policy, state));
  if (role_has_permission(acting.role, permission)) return ok();
  return fail(format_message("当前 {} 角色没有执行此操作的权限，请管理员解锁", acting.role));
}

Status require_access_permission(command::AppContext& app, AccessPermission permission) {
  fs::path root = TRY(cloud_account::resolve_workspace_dir());
  return require_access_permission_in(root, app.state<AccessControlState>(), permission);
}

Json access_control_status_to_json(const AccessControlStatus& status) {
  Json out = Json::object();
  out["enabled"] = status.enabled;
  out["role"] = status.role;
  out["defaultRole"] = status.default_role;
  out["elevated"] = status.elevated;
  // The key is present even without a session, then with null.
  out["sessionExpiresAt"] = status.session_expires_at ? Json(*status.session_expires_at) : Json(nullptr);
  out["sessionTimeoutMinutes"] = status.session_timeout_minutes;
  out["permissions"] = Json::array();
  for (const auto& name : status.permissions) out["permissions"].push_back(name);
  out["credentialReady"] = status.credential_ready;
  return out;
}

Result<AccessControlStatus> build_access_control_status(const fs::path& workspace_root, AccessControlState& state) {
  AccessPolicy policy = TRY(read_access_policy(workspace_root));
  ActingRole acting = TRY(resolve_acting_role(policy, state));
  AccessControlStatus status;
  status.enabled = policy.enabled;
  status.role = acting.role;
  status.default_role = policy.default_role;
  // While access control is off the acting role is administrator too, but nobody unlocked
  // anything, so this stays false.
  status.elevated = policy.enabled && acting.role == kAdministratorRole;
  // The deadline lies on the boot clock and means nothing as a date, so the time left is added to
  // the wall clock: 5 minutes left at 12:00 gives 12:05.
  if (acting.session_remaining) status.session_expires_at = format_rfc3339(now_utc() + *acting.session_remaining);
  status.session_timeout_minutes = policy.session_timeout_minutes;
  status.permissions = permissions_for_role(acting.role);
  // A missing verifier gives false; one that cannot be read fails the whole status.
  status.credential_ready = TRY(read_administrator_verifier()).has_value();
  return status;
}

Status ensure_cli_allowed_by_access_policy() {
  fs::path root = TRY(cloud_account::resolve_workspace_dir());
  AccessPolicy policy = TRY(read_access_policy(root));
  // An open administrator session makes no difference here; only the policy's switch is asked.
  if (policy.enabled) return fail("访问控制已启用；写入型 CLI 已停用，请在桌面应用中按角色权限操作");
  return ok();
}

namespace {

// Whole seconds until the oldest remembered failure leaves the window, at least 1.
std::int64_t throttle_wait_seconds(const AccessControlSession& session, BootInstant now) {
  // With no failure on record the limit was filled by attempts still being checked, which may
  // finish at any moment.
  if (session.failed_attempts.empty()) return 1;
  // A failure at 100 s seen at 250 s leaves 100 + 300 - 250 = 150 s. The cast drops fractions, so
  // 0.4 s would become 0 without the lower bound.
  auto left = session.failed_attempts.front() + kUnlockWindow - now;
  return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(left).count());
}

void release_reservation(AccessControlState& state) {
  // A poisoned lock refuses every later attempt anyway; there is nothing left to give back.
  if (auto session = state.session.lock(kStateLockMessage); session && (*session)->attempts_in_flight > 0)
    --(*session)->attempts_in_flight;
}

}  // namespace

// Runs in three steps: reserve a slot under the lock, check the passphrase without it, then settle
// the result under the lock again. The slow check therefore does not hold up the gate, which needs
// the same lock.
Result<AccessControlStatus> unlock_administrator(const fs::path& workspace_root, AccessControlState& state,
                                                 std::string_view passphrase) {
  AccessPolicy policy = TRY(read_access_policy(workspace_root));
  if (!policy.enabled) return build_access_control_status(workspace_root, state);

  // This one instant both prunes old failures and stamps a new one, so a failure ages from the
  // start of its attempt.
  const BootInstant attempted_at = state.now();
  {
    auto session = TRY(state.session.lock(kStateLockMessage));
    auto& failures = session->failed_attempts;
    while (!failures.empty() && attempted_at - failures.front() >= kUnlockWindow) failures.pop_front();
    // Three recorded failures and two running checks make five, so a sixth attempt is refused.
    if (failures.size() + session->attempts_in_flight >= kUnlockAttemptLimit)
      return fail(format_message("管理员解锁失败次数过多，请在 {} 秒后重试",
                                 throttle_wait_seconds(*session, attempted_at)));
    // Reserved before the slow check, so that attempts running side by side count against the limit.
    ++session->attempts_in_flight;
  }

  auto verifier = read_administrator_verifier();
  if (!verifier || !*verifier) {
    // No passphrase was judged, so the slot is given back and no failure is recorded.
    release_reservation(state);
    if (!verifier) return fail(std::move(verifier).error());
    return fail("管理员凭据缺失，请检查诊断并恢复凭据");
  }
  bool matched = verify_administrator_passphrase(passphrase, **verifier);

  {
    auto session = TRY(state.session.lock(kStateLockMessage));
    // The slot is freed under the same lock that records the failure, so no other attempt sees the
    // count drop in between.
    if (session->attempts_in_flight > 0) --session->attempts_in_flight;
    if (!matched) {
      auto& failures = session->failed_attempts;
      // Attempts that ran side by side may finish out of order; the queue stays oldest first.
      failures.insert(std::upper_bound(failures.begin(), failures.end(), attempted_at), attempted_at);
      (void)audit::append_audit_event("desktop", "unlock-administrator", std::nullopt, false, "管理员口令验证失败");
      return fail("管理员口令错误");
    }
    session->failed_attempts.clear();
    // Reads the clock again, so the session's length starts after the check.
    session->deadline = session_deadline_from_now(state, policy.session_timeout_minutes);
  }
  (void)audit::append_audit_event("desktop", "unlock-administrator", std::nullopt, true, "管理员会话已解锁");
  // Takes the session lock itself through resolve_acting_role, which is why the block above has to
  // end first.
  return build_access_control_status(workspace_root, state);
}

Status lock_access_control(AccessControlState& state) {
  {
    auto session = TRY(state.session.lock(kStateLockMessage));
    // The failed attempts stay on record, so locking does not reset the throttle.
    session->deadline.reset();
  }
  (void)audit::append_audit_event("desktop", "lock-access-control", std::nullopt, true, "管理员会话已锁定");
  return ok();
}

}  // namespace dovevid::access_control
