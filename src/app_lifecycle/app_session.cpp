/*
 * Keeps the record that shows whether the previous run ended cleanly, and works out at start-up
 * what that run left behind. A start repairs the incident store, judges the old record, saves the
 * incidents and only then writes a fresh running record, so the findings are stored before the old
 * state is replaced. The clean exit reads the record back and turns it to clean, so it needs an
 * earlier start in the same folder. Reading applies the full validation, so a record that breaks a
 * rule is an error and not a third state.
 */
#include "app_lifecycle/app_session.hpp"

#include "app_lifecycle/lifecycle_files.hpp"
#include "app_lifecycle/record_reader.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::app_lifecycle {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionLabel = "应用会话标记";

// Writes the record as given, without validating it: the start fills it from checked or freshly
// made values, and the clean exit validates before it calls.
Status write_app_session_record(const fs::path& folder, const AppSessionRecord& record) {
  std::string text = TRY(dump_json_pretty(app_session_to_json(record)));
  return storage::write_json_atomically(folder / kAppSessionFile, text);
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// The members are set in the order in which they appear in the file. cleanExitAt is written as
// null while the run is open, not left out.
Json app_session_to_json(const AppSessionRecord& record) {
  Json j = Json::object();
  j["formatVersion"] = record.format_version;
  j["sessionId"] = record.session_id;
  j["appVersion"] = record.app_version;
  j["startedAt"] = record.started_at;
  j["state"] = record.state;
  j["cleanExitAt"] = detail::optional_text(record.clean_exit_at);
  return j;
}

// State and exit time must agree: clean needs a time and running must have none. A running record
// with an exit time is refused, not read as either.
Status validate_app_session_record(const AppSessionRecord& record) {
  if (record.format_version != 1) return fail("应用会话标记版本不受支持");
  if (!parses_as_uuid(record.session_id)) return fail("应用会话标识无效");
  if (!is_version_text(record.app_version)) return fail("应用会话版本无效");
  TRY(check_lifecycle_timestamp(record.started_at, "应用会话启动"));
  if (record.state == "clean") {
    if (!record.clean_exit_at) return fail("应用会话退出状态不一致");
    TRY(check_lifecycle_timestamp(*record.clean_exit_at, "应用会话退出"));
  } else if (record.state == "running") {
    if (record.clean_exit_at) return fail("应用会话退出状态不一致");
  } else {
    return fail("应用会话状态无效");
  }
  return ok();
}

Result<std::optional<AppSessionRecord>> read_app_session_record(const fs::path& folder) {
  auto bytes = TRY(read_bounded_regular_file(folder / kAppSessionFile, kAppSessionBound, kSessionLabel));
  if (!bytes) return std::optional<AppSessionRecord>{};
  constexpr std::string_view damaged = "应用会话标记 JSON 已损坏";
  Json j = TRY(parse_json_strict(*bytes, damaged, {.max_bytes = kAppSessionBound, .max_depth = 8}));
  // Only cleanExitAt may be missing. The other five members are required, and any member outside
  // both lists makes the record damaged.
  TRY(detail::require_known_members(j, {"formatVersion", "sessionId", "appVersion", "startedAt", "state"},
                                    {"cleanExitAt"}, damaged));
  AppSessionRecord record;
  record.format_version = TRY(detail::read_u8(j, "formatVersion", damaged));
  record.session_id = TRY(json_string(j, "sessionId", damaged));
  record.app_version = TRY(json_string(j, "appVersion", damaged));
  record.started_at = TRY(json_string(j, "startedAt", damaged));
  record.state = TRY(json_string(j, "state", damaged));
  record.clean_exit_at = TRY(json_optional_string(j, "cleanExitAt", damaged));
  // A file that parses but contradicts itself, such as clean without an exit time, becomes an
  // error here, and the next start then handles it as unusable.
  TRY(validate_app_session_record(record));
  return std::optional<AppSessionRecord>(std::move(record));
}

Result<LifecycleStartupOutcome> start_app_lifecycle(const fs::path& folder, std::string_view current_version) {
  // Checked before the folder is created, so a refused version leaves nothing on disk.
  if (!is_version_text(current_version)) return fail("当前应用版本无效");
  if (auto created = platform::create_directories_private(folder); !created)
    return fail(with_os_error("无法创建应用数据目录：{}", created.error()));

  LifecycleStartupOutcome outcome;
  IncidentStoreRepair repair = TRY(load_or_repair_incident_store(folder));
  outcome.incident_store_recovered = repair.incident_store_recovered;
  outcome.incident_store_reset = repair.incident_store_reset;
  outcome.preserved_evidence = repair.preserved;
  IncidentStore store = std::move(repair.store);

  auto previous = read_app_session_record(folder);
  if (!previous) {
    // An unusable record is evidence, never a reason to refuse the start.
    if (TRY(preserve_invalid_lifecycle_file(folder / kAppSessionFile, kSessionLabel))) {
      // Counted only when something was really set aside; the incident below is raised either way.
      outcome.invalid_session_preserved = true;
      ++outcome.preserved_evidence;
    }
    append_lifecycle_incident(store, kSessionMarkerInvalid, std::nullopt);
  } else if (*previous && (*previous)->state == "running") {
    outcome.unclean_exit_detected = true;
    // The version comes from the old record, so after an update the incident names the version
    // that ended badly, not the one starting now.
    append_lifecycle_incident(store, kUncleanExit, (*previous)->app_version);
  }
  if (outcome.incident_store_recovered || outcome.incident_store_reset)
    append_lifecycle_incident(store, kIncidentStoreRecovered, std::nullopt);

  // This must precede the new session record: if it fails, an old running record is still in place
  // and the next start can detect the same unclean exit.
  TRY(write_incident_store(folder, store));

  AppSessionRecord record{
      .format_version = 1,
      .session_id = new_uuid_v4(),
      .app_version = std::string(current_version),
      .started_at = lifecycle_now_text(),
      .state = "running",
      .clean_exit_at = std::nullopt,
  };
  TRY(write_app_session_record(folder, record));

  if (outcome.any_finding()) TRY(write_lifecycle_recovery_marker(folder, outcome));
  return outcome;
}

Status mark_app_session_clean_exit(const fs::path& folder) {
  auto record = TRY(read_app_session_record(folder));
  if (!record) return fail("当前应用会话标记不存在");
  // A second call is refused, so the exit time written first is kept.
  if (record->state != "running") return fail("当前应用会话已经结束");
  record->state = "clean";
  record->clean_exit_at = lifecycle_now_text();
  TRY(validate_app_session_record(*record));
  return write_app_session_record(folder, *record);
}

std::string app_lifecycle_startup_audit_message(const LifecycleStartupOutcome& outcome) {
  return format_message("识别异常退出 {}；保留异常会话标记 {}；恢复事件库 {}；重建事件库 {}；保留现场 {} 个",
                        flag(outcome.unclean_exit_detected), flag(outcome.invalid_session_preserved),
                        flag(outcome.incident_store_recovered), flag(outcome.incident_store_reset),
                        outcome.preserved_evidence);
}

void audit_app_lifecycle_startup(const LifecycleStartupOutcome& outcome) {
  if (!outcome.any_finding()) return;
  (void)audit::append_audit_event("startup", "recover-app-lifecycle", std::nullopt, !outcome.incident_store_reset,
                                  app_lifecycle_startup_audit_message(outcome));
}

}  // namespace dovevid::app_lifecycle
