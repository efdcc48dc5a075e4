/*
 * Carries out three profile commands: clearing the configuration recovery alert, summarising one
 * profile's fingerprint, and running the runtime isolation audit. The cmd_ functions are thin:
 * they read string arguments where needed and hand over to a body that takes typed values. Both
 * bodies written here check their argument first and then hold the profile operation lock from
 * RuntimeState until they return, so a call refused for a bad argument does not wait for the lock.
 */
#include "profiles/commands.hpp"

#include <algorithm>
#include <cerrno>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "platform/files.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/fingerprint.hpp"
#include "profiles/isolation_audit.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::profiles {

Result<bool> acknowledge_profile_config_recovery(command::AppContext& app, std::string_view confirmation) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Governance));
  if (confirmation != kRecoveryConfirmation) return fail(std::string("环境配置恢复确认内容无效"));
  auto guard = TRY(app.state<RuntimeState>().acquire_profile_operation_lock());
  auto workspace = TRY(resolve_workspace_dir());
  bool removed = true;
  // A missing alert file is an ordinary outcome: ENOENT becomes a false result, while another
  // error number fails the call before an audit event is written. The audit append's own result is
  // discarded, so a failed log write does not turn a finished removal into an error.
  if (auto gone = platform::remove_file(workspace / kRecoveryAlertFileName); !gone) {
    if (gone.error() != ENOENT) return fail(with_os_error("无法清除环境配置恢复告警：{}", gone.error()));
    removed = false;
  }
  (void)audit::append_audit_event("desktop", "acknowledge-profile-config-recovery", std::nullopt, true,
                                  removed ? "用户已复核自动恢复的环境配置，告警已清除"
                                          : "当前没有待确认的环境配置恢复告警");
  return removed;
}

Result<Json> cmd_acknowledge_profile_config_recovery(const command::Args& args, command::AppContext& app) {
  std::string confirmation = TRY(args.string("confirmation"));
  return Json(TRY(acknowledge_profile_config_recovery(app, confirmation)));
}

Result<Json> get_profile_fingerprint_summary_body(command::AppContext& app, std::string_view id) {
  if (!is_valid_profile_id(id)) return fail(std::string("环境 ID 无效"));
  auto guard = TRY(app.state<RuntimeState>().acquire_profile_operation_lock());
  auto workspace = TRY(resolve_workspace_dir());
  auto profiles = TRY(read_profile_store(workspace));
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const BrowserProfile& p) { return p.id == id; });
  if (it == profiles.end()) return fail(std::string("环境不存在"));
  // A profile on another engine is refused here, before its data directory is resolved.
  if (it->browserEngine != BrowserEngine::Chromium) return fail(std::string("当前环境未使用受控 Chromium 指纹内核"));
  auto dir = TRY(profile_data_dir(workspace, id, false));
  return build_fingerprint_summary(id, it->locale, it->fingerprintTimezone, dir);
}

Result<Json> cmd_get_profile_fingerprint_summary(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  return get_profile_fingerprint_summary_body(app, id);
}

Result<Json> cmd_audit_runtime_isolation(const command::Args&, command::AppContext& app) {
  return audit_runtime_isolation(app);
}

}  // namespace dovevid::profiles
