#include "access_control/policy_changes.hpp"

#include <cerrno>

#include "access_control/administrator_verifier.hpp"
#include "access_control/profile_store_link.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"

namespace dovevid::access_control {
namespace fs = std::filesystem;

Json access_policy_preview_to_json(const AccessPolicyPreview& preview) {
  Json out = Json::object();
  out["enabled"] = preview.enabled;
  out["defaultRole"] = preview.default_role;
  out["sessionTimeoutMinutes"] = preview.session_timeout_minutes;
  out["requiresNewPassphrase"] = preview.requires_new_passphrase;
  out["activeProfileCount"] = preview.active_profile_count;
  out["token"] = preview.token;
  return out;
}

Result<AccessPolicyPreview> build_access_policy_preview(command::AppContext& app, const fs::path& workspace_root,
                                                        AccessControlState& state, const AccessPolicyInput& input) {
  TRY(validate_access_policy_input(input));
  AccessPolicy current = TRY(read_access_policy(workspace_root));
  if (current.enabled) {
    ActingRole acting = TRY(resolve_acting_role(current, state));
    if (acting.role != kAdministratorRole) return fail("需要先解锁管理员会话才能修改访问控制策略");
  }
  bool verifier_stored = TRY(read_administrator_verifier()).has_value();
  std::uint64_t running = TRY(count_running_profiles(app, workspace_root));

  Json depends_on = Json::array();
  depends_on.push_back(access_policy_to_json(current));
  depends_on.push_back(access_policy_input_to_json(input));
  depends_on.push_back(verifier_stored);
  depends_on.push_back(running);
  auto compact = dump_json_compact(depends_on);
  if (!compact) return fail(compact.error());

  AccessPolicyPreview preview;
  preview.enabled = input.enabled;
  preview.default_role = input.default_role;
  preview.session_timeout_minutes = input.session_timeout_minutes;
  preview.requires_new_passphrase = input.enabled && !verifier_stored;
  preview.active_profile_count = running;
  preview.token = sha256_lower_hex(*compact);
  return preview;
}

namespace {

std::string policy_change_message(const AccessPolicy& policy) {
  return format_message("访问控制 {}；默认角色 {}；管理员会话 {} 分钟", policy.enabled ? "已启用" : "已停用",
                        policy.default_role, policy.session_timeout_minutes);
}

void audit_policy_change(bool success, std::string_view message) {
  (void)audit::append_audit_event("desktop", "update-access-policy", std::nullopt, success, message);
}

}  // namespace

Result<AccessControlStatus> commit_access_policy(command::AppContext& app, const AccessPolicyInput& input,
                                                 std::optional<std::string_view> admin_passphrase,
                                                 std::string_view expected_token) {
  if (!is_hex_text(expected_token, 64)) return fail("访问控制预览令牌无效");
  // Held to the end: no profile starts or stops between the checked preview and the write, and two commits
  // never overlap.
  auto operation_lock = TRY(acquire_profile_operation_lock(app));
  fs::path root = TRY(cloud_account::resolve_workspace_dir());
  AccessControlState& state = app.state<AccessControlState>();

  AccessPolicyPreview preview = TRY(build_access_policy_preview(app, root, state, input));
  if (preview.token != expected_token) return fail("访问控制状态已变化，请重新预检");

  TRY(validate_access_policy_input(input));
  AccessPolicy previous_policy = TRY(read_access_policy(root));
  std::optional<std::string> previous_verifier = TRY(read_administrator_verifier());

  std::optional<std::string> verifier_to_store;
  if (input.enabled) {
    if (admin_passphrase)
      verifier_to_store = TRY(derive_administrator_verifier(*admin_passphrase));
    else if (previous_verifier)
      verifier_to_store = previous_verifier;
    else
      return fail("首次启用访问控制必须设置管理员口令");
  } else if (admin_passphrase) {
    return fail("停用访问控制时不能提交新的管理员口令");
  }

  std::optional<AdministratorVerifierEntry> entry;
  if (verifier_to_store) {
    entry = TRY(open_administrator_verifier_entry());
    if (auto written = write_administrator_verifier(*entry, *verifier_to_store); !written)
      return fail(format_message("无法保存管理员口令校验值：{}", written.error()));
  }

  AccessPolicy next;
  next.format_version = 1;
  next.enabled = input.enabled;
  next.default_role = input.default_role;
  next.session_timeout_minutes = input.session_timeout_minutes;
  next.updated_at = format_rfc3339(now_utc());

  if (auto saved = save_access_policy(root, next); !saved) {
    // When even the save's own rollback failed, the new policy is what is now in force: it was saved, so it
    // is audited, and its verifier must stay, or access control would be on with no way to unlock it. A
    // policy that cannot be read now is treated the same way: a verifier too many locks nobody out.
    auto in_force = read_access_policy(root);
    bool new_policy_in_force = !in_force || *in_force == next;
    if (entry && !new_policy_in_force) {
      // Put the store back as it was before this commit; what cannot be undone here is undone by nobody,
      // and the save's message is the one the user needs.
      if (previous_verifier)
        (void)restore_administrator_verifier(*entry, *previous_verifier);
      else
        (void)remove_administrator_verifier(*entry);
    }
    if (in_force && *in_force == next) audit_policy_change(false, saved.error());
    return fail(std::move(saved).error());
  }

  // From here on the change has been saved, so every outcome is audited.
  if (!next.enabled) {
    auto opened = open_administrator_verifier_entry();
    if (!opened) {
      audit_policy_change(false, policy_change_message(next));
      return fail(std::move(opened).error());
    }
    if (auto removed = remove_administrator_verifier(*opened); !removed) {
      // Access control must not end up off with an old verifier left behind for the next time it is turned
      // on: the previous policy goes back.
      if (save_access_policy(root, previous_policy)) {
        std::string message = format_message("无法移除管理员凭据，策略已回滚：{}", removed.error());
        audit_policy_change(false, message);
        return fail(message);
      }
      audit_policy_change(false, policy_change_message(next));
      return fail(format_message("无法移除管理员凭据，策略回滚失败：{}", removed.error()));
    }
  }

  {
    auto session = state.session.lock(kStateLockMessage);
    if (!session) {
      audit_policy_change(false, policy_change_message(next));
      return fail(std::move(session).error());
    }
    (*session)->failed_attempts.clear();
    if (next.enabled)
      (*session)->deadline = session_deadline_from_now(state, next.session_timeout_minutes);
    else
      (*session)->deadline.reset();
  }
  audit_policy_change(true, policy_change_message(next));
  return build_access_control_status(root, state);
}

Result<bool> acknowledge_access_policy_recovery(command::AppContext& app, std::string_view confirmation) {
  TRY(require_access_permission(app, AccessPermission::Governance));
  if (confirmation != kRecoveryConfirmation) return fail("访问控制恢复确认内容无效");
  fs::path root = TRY(cloud_account::resolve_workspace_dir());
  auto removed = platform::remove_file(root / std::string(kRecoveryAlertFileName));
  bool had_alert = removed.has_value();
  if (!removed && removed.error() != ENOENT)
    return fail(with_os_error("无法清除访问控制恢复告警：{}", removed.error()));
  std::string_view message =
      had_alert ? "用户已复核自动恢复的访问控制策略，告警已清除" : "当前没有待确认的访问控制恢复告警";
  (void)audit::append_audit_event("desktop", "acknowledge-access-policy-recovery", std::nullopt, true, message);
  return had_alert;
}

}  // namespace dovevid::access_control
