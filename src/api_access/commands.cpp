/*
 * Implements the commands that show, preview and change the API access policy, handle temporary
 * sessions and clear the recovery alert. A policy change takes two calls: the preview returns a
 * token hashed from the current policy, the request and the session count, and the commit
 * recomputes that token and goes ahead only if it is unchanged. The cmd_ functions only read
 * arguments, call the typed functions and turn results into JSON. Policies come from disk on each
 * call, while sessions live in the shared ApiAccessState.
 */
#include "api_access/commands.hpp"

#include <cerrno>

#include "access_control/access_control.hpp"
#include "access_control/profile_store_link.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "cloud_account/account_workspace.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"

namespace dovevid::api_access {
namespace {

using access_control::AccessPermission;


// Serves both the preview reply and the hashed text in compute_preview, so renaming or adding a
// member here also changes the tokens.
Json input_to_json(const ApiAccessPolicyInput& input) {
  Json out = Json::object();
  out["enabled"] = input.enabled;
  out["allowLegacyToken"] = input.allow_legacy_token;
  out["maxActiveSessions"] = input.max_active_sessions;
  out["maxSessionMinutes"] = input.max_session_minutes;
  return out;
}

// The input checked as a policy of version 1 without an update time.
Status check_input(const ApiAccessPolicyInput& input) {
  // With updated_at unset, the clock passed below plays no part; what can fail is the range of 1
  // to 20 sessions or 5 to 120 minutes.
  ApiAccessPolicy as_policy;
  as_policy.enabled = input.enabled;
  as_policy.allow_legacy_token = input.allow_legacy_token;
  as_policy.max_active_sessions = input.max_active_sessions;
  as_policy.max_session_minutes = input.max_session_minutes;
  return validate_api_access_policy(as_policy, now_utc());
}

// Carries the count next to the token, so that the preview and the audit text report the same
// number that was hashed.
struct PreviewState {
  std::uint64_t live_sessions = 0;
  std::string token;
};

// What a change depends on: the policy in force, the request and the number of sessions it would end.
Result<PreviewState> compute_preview(ApiAccessState& state, const std::filesystem::path& root,
                                     const ApiAccessPolicyInput& input) {
  // Checked first, so a token is never issued for a policy that the save would refuse for its
  // ranges.
  TRY(check_input(input));
  // The JSON of this policy includes updatedAt, so the token depends on when the policy was last
  // saved as well as on its settings.
  ApiAccessPolicy current = TRY(load_api_access_policy(root));
  auto sessions = TRY(snapshot_api_sessions(state));
  PreviewState out;
  out.live_sessions = sessions.size();
  // The hashed text is a JSON array of policy, input and count. With 2 live sessions it ends in
  // ",2]"; once a third is created it ends in ",3]" and the hash differs.
  std::string text = "[";
  text += TRY(dump_json_compact(api_access_policy_to_json(current)));
  text += ",";
  text += TRY(dump_json_compact(input_to_json(input)));
  text += ",";
  text += std::to_string(out.live_sessions);
  text += "]";
  // 64 hex digits, the length commit_api_access_policy demands before it does any work.
  out.token = sha256_lower_hex(text);
  return out;
}

Result<ApiAccessPolicyInput> read_policy_input(const command::Args& args) {
  return api_access_policy_input_from_record(TRY(args.read("input", *api_access_policy_input_type())));
}

}  // namespace

const record::TypeRef& api_access_policy_input_type() {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "ApiAccessPolicyInput";
    spec->fields = {record::required("enabled", record::boolean()), record::required("allowLegacyToken", record::boolean()),
                    record::required("maxActiveSessions", record::u8()),
                    record::required("maxSessionMinutes", record::u16())};
    return record::record(spec);
  }();
  return type;
}

// Takes the four members without checking presence, type or width, so the value must already have
// been read through api_access_policy_input_type, as read_policy_input does.
ApiAccessPolicyInput api_access_policy_input_from_record(const Json& value) {
  return ApiAccessPolicyInput{value["enabled"].get<bool>(), value["allowLegacyToken"].get<bool>(),
                              value["maxActiveSessions"].get<std::uint8_t>(),
                              value["maxSessionMinutes"].get<std::uint16_t>()};
}

Json api_access_status_to_json(const ApiAccessStatus& status) {
  Json out = Json::object();
  out["policy"] = api_access_policy_to_json(status.policy);
  out["activeSessions"] = status.active_sessions;
  out["recoveryPending"] = status.recovery_pending;
  Json scopes = Json::array();
  for (std::string_view scope : kSupportedScopes) scopes.push_back(std::string(scope));
  out["supportedScopes"] = std::move(scopes);
  return out;
}

// Needs no permission and gives out only the number of sessions. A policy, session list or
// recovery alert that cannot be read fails the whole status; none is replaced by a default.
Result<ApiAccessStatus> get_api_access_status(ApiAccessState& state) {
  auto root = TRY(cloud_account::resolve_workspace_dir());
  ApiAccessStatus status;
  status.policy = TRY(load_api_access_policy(root));
  status.active_sessions = TRY(snapshot_api_sessions(state)).size();
  status.recovery_pending = TRY(read_api_access_recovery_alert(root));
  return status;
}

Json api_access_policy_preview_to_json(const ApiAccessPolicyPreview& preview) {
  Json out = input_to_json(preview.input);
  out["sessionsToRevoke"] = preview.sessions_to_revoke;
  out["token"] = preview.token;
  return out;
}

// Changes no policy and ends no session; it only works out what a commit would do now. Permission
// is checked before the workspace is touched.
Result<ApiAccessPolicyPreview> preview_api_access_policy(command::AppContext& app, ApiAccessState& state,
                                                         const ApiAccessPolicyInput& input) {
  TRY(access_control::require_access_permission(app, AccessPermission::Governance));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  PreviewState computed = TRY(compute_preview(state, root, input));
  return ApiAccessPolicyPreview{input, computed.live_sessions, std::move(computed.token)};
}

// Applies a previewed change. The order matters: permission, token shape, lock, recomputation,
// save, and only then the end of the sessions. An error before the save leaves the sessions
// running.
Result<ApiAccessStatus> commit_api_access_policy(command::AppContext& app, ApiAccessState& state,
                                                 const ApiAccessPolicyInput& input, std::string_view expected_token) {
  TRY(access_control::require_access_permission(app, AccessPermission::Governance));
  if (!is_hex_text(expected_token, 64)) return fail("本地 API 策略预览令牌无效");
  // Held until the function returns and taken before the recomputation, so another holder of this
  // lock cannot alter the policy between the token check and the save.
  auto operation_lock = TRY(access_control::acquire_profile_operation_lock(app));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  PreviewState computed = TRY(compute_preview(state, root, input));
  // Guards against acting on an outdated preview: a policy saved since, a different input or a
  // changed session count all end here, and the caller has to preview again.
  if (computed.token != expected_token) return fail("本地 API 策略状态已变化，请重新预检");

  ApiAccessPolicy policy;
  policy.enabled = input.enabled;
  policy.allow_legacy_token = input.allow_legacy_token;
  policy.max_active_sessions = input.max_active_sessions;
  policy.max_session_minutes = input.max_session_minutes;
  // The time is set here and is not part of the input, so the token can be compared without it.
  policy.updated_at = format_rfc3339(now_utc());
  // On failure the function returns here, with no session cleared and no audit event written.
  TRY(save_api_access_policy(root, policy));
  // Clearing cannot fail (it heals a poisoned list too), so what was saved is always revoked and audited.
  (void)clear_api_sessions(state);
  (void)audit::append_audit_event(
      "desktop", "update-api-access-policy", std::nullopt, true,
      format_message("本地 API {}；长期令牌 {}；会话上限 {} 个/{} 分钟；已撤销 {} 个会话",
                     policy.enabled ? "已启用" : "已停用", policy.allow_legacy_token ? "允许" : "拒绝",
                     policy.max_active_sessions, policy.max_session_minutes, computed.live_sessions));
  // Reads policy, sessions and alert afresh, so the reply shows what was stored. An error from
  // this read does not undo the change.
  return get_api_access_status(state);
}

// Deletes the alert file that the start-up repair left behind. True means it was removed, false
// that there was none, so a repeated call is not an error. The policy itself is not touched.
Result<bool> acknowledge_api_access_recovery(command::AppContext& app, std::string_view confirmation) {
  TRY(access_control::require_access_permission(app, AccessPermission::Governance));
  if (confirmation != kApiAccessRecoveryConfirmation) return fail("本地 API 策略恢复确认内容无效");
  auto root = TRY(cloud_account::resolve_workspace_dir());
  auto removed = platform::remove_file(root / std::string(kPolicyRecoveryFileName));
  if (removed) return true;
  if (removed.error() == ENOENT) return false;
  return fail(with_os_error("无法清除本地 API 策略恢复告警：{}", removed.error()));
}

Result<Json> cmd_get_api_access_status(const command::Args&, command::AppContext& app) {
  return api_access_status_to_json(TRY(get_api_access_status(app.state<ApiAccessState>())));
}

Result<Json> cmd_preview_api_access_policy(const command::Args& args, command::AppContext& app) {
  // The type check in read_policy_input rejects a malformed request before any policy is loaded.
  ApiAccessPolicyInput input = TRY(read_policy_input(args));
  return api_access_policy_preview_to_json(TRY(preview_api_access_policy(app, app.state<ApiAccessState>(), input)));
}

Result<Json> cmd_commit_api_access_policy(const command::Args& args, command::AppContext& app) {
  ApiAccessPolicyInput input = TRY(read_policy_input(args));
  std::string token = TRY(args.string("expectedToken"));
  return api_access_status_to_json(TRY(commit_api_access_policy(app, app.state<ApiAccessState>(), input, token)));
}

Result<Json> cmd_create_api_session(const command::Args& args, command::AppContext& app) {
  ApiSessionInput input = api_session_input_from_record(TRY(args.read("input", *api_session_input_type())));
  return api_session_created_to_json(TRY(create_api_session(app, app.state<ApiAccessState>(), input)));
}

Result<Json> cmd_list_api_sessions(const command::Args&, command::AppContext& app) {
  // Checked here because snapshot_api_sessions is handed only the state and no app context to
  // check a permission with.
  TRY(access_control::require_access_permission(app, AccessPermission::Secrets));
  auto sessions = TRY(snapshot_api_sessions(app.state<ApiAccessState>()));
  Json out = Json::object();
  out["formatVersion"] = 1;
  out["appVersion"] = std::string(config::kAppVersion);
  out["generatedAt"] = format_rfc3339(now_utc());
  // Counted from the same snapshot as the list below, so total and the number of entries agree.
  out["total"] = sessions.size();
  Json list = Json::array();
  for (const ApiSession& session : sessions) list.push_back(api_session_summary_to_json(session));
  out["sessions"] = std::move(list);
  return out;
}

Result<Json> cmd_revoke_api_session(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("sessionId"));
  return Json(TRY(revoke_api_session(app, app.state<ApiAccessState>(), id)));
}

Result<Json> cmd_revoke_all_api_sessions(const command::Args&, command::AppContext& app) {
  return Json(TRY(revoke_all_api_sessions(app, app.state<ApiAccessState>())));
}

Result<Json> cmd_acknowledge_api_access_recovery(const command::Args& args, command::AppContext& app) {
  // Passed on unchanged; the permission and the exact wording are checked in
  // acknowledge_api_access_recovery.
  std::string confirmation = TRY(args.string("confirmation"));
  return Json(TRY(acknowledge_api_access_recovery(app, confirmation)));
}

}  // namespace dovevid::api_access
