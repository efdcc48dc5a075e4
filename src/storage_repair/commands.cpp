/*
 * Answers the page's requests to preview and commit a storage repair and to list and restore
 * quarantined folders, by calling the scan, commit and quarantine code and shaping the results as
 * JSON. An error in a step wrapped in TRY ends the command at once. The restore does its own
 * permission check, locking and audit record here, while the commit hands the application context
 * on to commit_storage_repair.
 */
#include "storage_repair/commands.hpp"

#include "base/time.hpp"
#include "profiles/profile_store.hpp"
#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "profiles/runtime_state.hpp"
#include "storage_repair/quarantine.hpp"
#include "storage_repair/repair_commit.hpp"
#include "storage_repair/repair_result.hpp"
#include "storage_repair/storage_scan.hpp"

namespace dovevid::storage_repair {

// Read-only: no permission, no lock and no audit record; the commit scans again under the lock and compares
// the token, so whatever changes in between is refused there.
Result<Json> cmd_preview_storage_repair(const command::Args&, command::AppContext&) {
  const auto workspace = TRY(profiles::resolve_workspace_dir());
  auto scan = TRY(scan_profile_storage(workspace));
  return to_json(build_storage_repair_preview(std::move(scan), format_rfc3339(now_utc())));
}

Result<Json> cmd_commit_storage_repair(const command::Args& args, command::AppContext& app) {
  const auto request = TRY(read_storage_repair_request(args));
  const auto result = TRY(commit_storage_repair(app, request));
  // The encoded result is read back by the strict parser. An error here comes after the commit has
  // already returned successfully, so it does not mean that nothing was changed.
  return parse_json_strict(encode_storage_repair_result(result), "存储修复结果无效");
}

// Read-only, like the preview.
Result<Json> cmd_list_storage_quarantine(const command::Args&, command::AppContext&) {
  const auto report = TRY(list_quarantine_records(TRY(profiles::resolve_workspace_dir())));
  Json records = Json::array();
  for (const auto& r : report.records)
    records.push_back(Json{{"id", r.id}, {"originalId", r.originalId}, {"quarantinedAt", r.quarantinedAt},
                           {"restorable", r.restorable}});
  Json o = Json::object();
  o["records"] = std::move(records);
  o["restorableRecords"] = report.restorableRecords;
  o["changedRecords"] = report.changedRecords;
  // Invalid records have no entry in the array, only this count; the array holds the restorable
  // and the changed ones.
  o["invalidRecords"] = report.invalidRecords;
  return o;
}

Result<Json> cmd_restore_storage_quarantine(const command::Args& args, command::AppContext& app) {
  const std::string id = TRY(args.string("id"));
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Repair));
  auto& state = app.state<profiles::RuntimeState>();
  // Held until the command returns, so the check for a running profile and the move happen under
  // the same lock.
  auto guard = TRY(state.acquire_profile_operation_lock());
  const auto workspace = TRY(profiles::resolve_workspace_dir());
  // Read here only to learn the original id for the running check; restore_quarantine_record reads
  // and checks the record again.
  const auto manifest = TRY(read_quarantine_record(TRY(quarantine_record_dir(workspace, id))));
  if (TRY(state.is_profile_running(manifest.originalId))) return fail(std::string("运行中的环境不能恢复隔离目录"));
  // Kept without TRY so that a failed restore is audited as well. The earlier returns write no
  // audit record, and a failure to write one does not change the answer.
  auto restored = restore_quarantine_record(workspace, id);
  (void)audit::append_audit_event("user", "restore-storage-quarantine", std::nullopt, restored.has_value(),
                                  restored ? "已将一条隔离目录恢复为待处理孤儿目录"
                                           : "隔离目录恢复未完成，详情已在当前界面返回");
  if (!restored) return fail(restored.error());
  Json o = Json::object();
  o["id"] = restored->id;
  o["originalId"] = restored->originalId;
  return o;
}

}  // namespace dovevid::storage_repair
