/*
 * Runs the real start, clean-exit and status calls through a fixed sequence in a new UUID-named
 * folder under the caller's root, and turns the outcome into a report. The order of the steps
 * matters, because each start is judged by what the step before it left in that folder. The root
 * is checked before the work folder is made. The work folder is removed once the four checks hold,
 * and a run that stops earlier leaves it on disk.
 */
#include "app_lifecycle/smoke_test.hpp"

#include <cerrno>
#include <system_error>

#include "app_lifecycle/app_session.hpp"
#include "app_lifecycle/incident_store.hpp"
#include "app_lifecycle/lifecycle_status.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::app_lifecycle {
namespace fs = std::filesystem;

namespace {

// The four flags start false, so a check that was never reached counts as failed.
struct Checks {
  bool clean_exit = false;
  bool unclean_exit = false;
  bool recovery = false;
  bool privacy = false;
  std::uint64_t evidence = 0;
  std::uint64_t incidents = 0;
};

// Four starts make up the run: one closed cleanly, one left open, one that must notice the open
// one, and one after the store is damaged. A failing call returns at once, before the later steps.
Result<Checks> run_checks(const fs::path& work) {
  const std::string_view version = config::kAppVersion;
  Checks checks;

  TRY(start_app_lifecycle(work, version));
  TRY(mark_app_session_clean_exit(work));

  // No clean-exit mark follows this start. The session stays open on purpose, so that the next
  // start has an unclean exit to detect.
  auto after_clean = TRY(start_app_lifecycle(work, version));
  if (!after_clean.unclean_exit_detected) {
    auto status = TRY(build_app_lifecycle_status(work));
    checks.clean_exit = status.incident_count == 0;
  }

  auto after_unclean = TRY(start_app_lifecycle(work, version));
  checks.unclean_exit = after_unclean.unclean_exit_detected;
  TRY(mark_app_session_clean_exit(work));

  // A torn write of the main store: the next start must fall back to the copy and keep the damaged file.
  if (auto injected = storage::write_json_atomically(work / kIncidentStoreFile, "fault-injected"); !injected)
    return fail(format_message("无法注入生命周期事件库故障：{}", injected.error()));

  auto after_damage = TRY(start_app_lifecycle(work, version));
  auto status = TRY(build_app_lifecycle_status(work));
  bool listed = false;
  for (const auto& incident : status.recent_incidents) listed = listed || incident.kind == kIncidentStoreRecovered;
  // Three views must agree: the result of the start, the pending flag in the status, and the
  // incident in the recent list.
  checks.recovery = after_damage.incident_store_recovered && status.recovery_pending && listed;

  // The search covers member names as well as values, and lower-casing lets "url" match inside a
  // name such as "proxyUrl".
  std::string text = ascii_lower(TRY(dump_json_compact(app_lifecycle_status_to_json(status))));
  checks.privacy = true;
  for (std::string_view word : {"url", "proxy", "profile", "credential", "stack"})
    if (text.find(word) != std::string::npos) checks.privacy = false;

  TRY(mark_app_session_clean_exit(work));
  checks.evidence = status.preserved_evidence;
  checks.incidents = status.incident_count;
  return checks;
}

// The entry a root path names. "dir/", "dir//" and "dir/." all mean dir itself, but a no-follow look at such a
// spelling still goes through a link named dir, so the trailing separators and "." are dropped first.
fs::path named_entry(const fs::path& root) {
  fs::path entry = root;
  for (;;) {
    // "dir/./" takes two turns: its last part is empty, which leaves "dir/.", whose last part is
    // ".", which leaves "dir".
    const fs::path last = entry.filename();
    if (!last.empty() && last != ".") break;
    fs::path parent = entry.parent_path();
    // "/" is its own parent and "." has an empty one; both come back unchanged instead of looping
    // or becoming an empty path.
    if (parent.empty() || parent == entry) break;
    entry = std::move(parent);
  }
  return entry;
}

}  // namespace

Json app_lifecycle_smoke_report_to_json(const AppLifecycleSmokeReport& report) {
  Json j = Json::object();
  j["cleanExitVerified"] = report.clean_exit_verified;
  j["uncleanExitVerified"] = report.unclean_exit_verified;
  j["recoveryVerified"] = report.recovery_verified;
  j["evidencePreserved"] = report.evidence_preserved;
  j["incidentCount"] = report.incident_count;
  j["privacyFieldsVerified"] = report.privacy_fields_verified;
  j["temporaryDataCleaned"] = report.temporary_data_cleaned;
  return j;
}

Result<AppLifecycleSmokeReport> run_app_lifecycle_smoke_test(const fs::path& root) {
  if (auto created = platform::create_directories_private(root); !created)
    return fail(with_os_error("无法创建生命周期冒烟目录：{}", created.error()));
  // Looked at after the creation step, since a root that did not exist has just been made.
  auto info = platform::stat_no_follow(named_entry(root));
  if (!info) return fail(with_os_error("无法读取生命周期冒烟目录：{}", info.error()));
  if (info->kind != platform::FileKind::Directory || info->is_reparse_point)
    return fail("生命周期冒烟根目录不是安全的普通目录");

  const fs::path work = root / ("lifecycle-smoke-" + new_uuid_v4());
  // The work folder must be new: a fresh name that already exists is refused rather than reused.
  if (auto existing = platform::stat_no_follow(work); existing || existing.error() != ENOENT)
    return fail(with_os_error("无法创建隔离冒烟目录：{}", existing ? EEXIST : existing.error()));
  if (auto created = platform::create_directories_private(work); !created)
    return fail(with_os_error("无法创建隔离冒烟目录：{}", created.error()));

  Checks checks = TRY(run_checks(work));
  if (!checks.clean_exit || !checks.unclean_exit || !checks.recovery || !checks.privacy)
    return fail("生命周期冒烟断言失败，隔离现场已保留");

  std::error_code ec;
  fs::remove_all(work, ec);
  if (ec) return fail(format_message("无法清理隔离冒烟目录：{}", os_error_text(ec.value())));
  // The report claims the data is gone, so the disk is asked again; only "no such entry" counts as
  // proof.
  if (auto gone = platform::stat_no_follow(work); gone || gone.error() != ENOENT)
    return fail("生命周期冒烟临时目录未完成清理");

  // The flags can be constants because each failed check has already returned above.
  return AppLifecycleSmokeReport{
      .clean_exit_verified = true,
      .unclean_exit_verified = true,
      .recovery_verified = true,
      .evidence_preserved = checks.evidence,
      .incident_count = checks.incidents,
      .privacy_fields_verified = true,
      .temporary_data_cleaned = true,
  };
}

}  // namespace dovevid::app_lifecycle
