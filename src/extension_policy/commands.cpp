/*
 * Serves the page's two requests on the extension policy: reading it as JSON, and clearing the
 * markers left by an automatic recovery. Clearing needs the governance permission and the exact
 * confirmation text before it takes the profile operation lock and touches the workspace, and it
 * is then written to the audit log.
 */
#include "extension_policy/commands.hpp"

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "cloud_account/account_workspace.hpp"
#include "profiles/runtime_state.hpp"
#include "extension_policy/policy_store.hpp"

namespace dovevid::extension_policy {

Result<Json> cmd_get_extension_policy(const command::Args&, command::AppContext&) {
  auto root = TRY(cloud_account::resolve_workspace_dir());
  auto loaded = TRY(load_extension_policy(root));
  return extension_policy_to_json(loaded.policy);
}

Result<Json> cmd_acknowledge_extension_policy_recovery(const command::Args& args, command::AppContext& app) {
  std::string confirmation = TRY(args.string("confirmation"));
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Governance));
  if (confirmation != kRecoveryConfirmation) return fail("扩展策略恢复确认内容无效");
  // Held until the function returns, so the removal and its audit entry happen under the lock.
  auto guard = TRY(app.state<profiles::RuntimeState>().acquire_profile_operation_lock());
  auto root = TRY(cloud_account::resolve_workspace_dir());
  bool removed = TRY(remove_extension_policy_recovery_markers(root));
  (void)audit::append_audit_event("desktop", "acknowledge-extension-policy-recovery", std::nullopt, true,
                                  removed ? "用户已复核自动恢复的扩展策略，告警已清除" : "当前没有待确认的扩展策略恢复告警");
  // False means there was nothing to clear, which is not an error.
  return Json(removed);
}

}  // namespace dovevid::extension_policy
