/*
 * Moves browser profiles between the active store and the trash, purges trashed ones, repairs
 * moves that were cut short and retries queued proxy password removals. The operations that change
 * something check a permission, take the profile operation lock of RuntimeState and only then read
 * the store and the trash. Delete saves the manifest, renames the data folder and then saves the
 * store; restore renames the data back, saves the store and then drops the record. Because of that
 * order, the folders and the store together show the start-up repair how far a cut-off move had
 * come. Delete, restore and permanent delete build their receipt from what they read back from
 * disk.
 */
#include "profiles/trash_operations.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>

#include "access_control/access_control.hpp"
#include "app_lifecycle/data_policy.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "platform/held_files.hpp"
#include "platform/files.hpp"
#include "platform/tree.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/fingerprint.hpp"
#include "profiles/profile_operations.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/views.hpp"
#include "proxies/proxy_store.hpp"
#include "storage/atomic_json.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::profiles {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
using access_control::AccessPermission;

namespace {

// Null means the real clock; the pointer is atomic so that it can be swapped while another thread
// reads the time.
std::atomic<UtcTime (*)()> g_clock{nullptr};
// Feeds deletedAt and the purge plan only. The generatedAt and updatedAt values set here come from
// now_utc() directly, so a replaced clock does not shift them.
UtcTime trash_now() {
  auto* clock = g_clock.load();
  return clock ? clock() : now_utc();
}

// Guards g_snapshot_remover, both when it is installed and when it is copied out for a call.
std::mutex g_snapshot_mutex;
ProfileSnapshotRemover g_snapshot_remover;

std::string_view action_word(TrashWriteAction a) {
  switch (a) {
    case TrashWriteAction::Trash: return "trash";
    case TrashWriteAction::Restore: return "restore";
    case TrashWriteAction::PermanentDelete: return "permanent-delete";
  }
  return "trash";
}

// Has three outcomes: true means ENOENT; false with error 0 means something stands there, be it a
// folder, file or link; false with another error means the path could not be examined. A caller
// that treats false as "exists" must look at error first.
bool path_absent(const fs::path& path, int& error) {
  auto info = pf::stat_no_follow(path);
  error = info ? 0 : info.error();
  return !info && info.error() == ENOENT;
}

// For paths where an earlier result matters more than this one: the caller reports its own error,
// and after a restore the final verification notices a record folder that stayed.
void remove_record_quietly(const fs::path& record_dir) { (void)remove_trash_record_dir(record_dir); }

// Whether a profile id also stands active: its password and snapshots then belong to the active profile.
bool is_active_id(const std::vector<BrowserProfile>& active, std::string_view id) {
  return std::any_of(active.begin(), active.end(), [&](const BrowserProfile& p) { return p.id == id; });
}

// Checks first that the arguments fit the action, then reads the store and the catalog again and
// compares them with what the caller expects. profile_stays_active matters only to a permanent
// delete, where the same id may legitimately belong to an active profile.
Result<Json> verify_trash_write_core(command::AppContext& app, RuntimeState& state, TrashWriteAction action,
                                     const std::optional<std::string>& requested_profile_id,
                                     const std::optional<std::string>& requested_trash_id,
                                     std::string_view profile_id, const std::optional<BrowserProfile>& expected_profile,
                                     const std::optional<TrashRecord>& expected_record, bool profile_stays_active) {
  const std::string kMismatch = "回收站写入结果与请求身份不一致";
  // Ids are checked before the disk is touched; the requested trash id becomes part of a path
  // further down.
  if (!is_valid_profile_id(profile_id) || (requested_profile_id && !is_valid_profile_id(*requested_profile_id)) ||
      (requested_trash_id && !is_canonical_uuid(*requested_trash_id)))
    return fail(kMismatch);
  bool fits = false;
  switch (action) {
    case TrashWriteAction::Trash:
      // Each action accepts exactly one combination of arguments. Here the profile id was
      // requested and a catalog row is expected; a trash id or an expected profile would belong to
      // another action and is refused.
      fits = requested_profile_id && *requested_profile_id == profile_id && expected_record &&
             expected_record->profileId == profile_id && is_canonical_uuid(expected_record->id) &&
             !requested_trash_id && !expected_profile;
      break;
    case TrashWriteAction::Restore:
      // A restore is requested by trash id and must name the profile it saved, which has to be
      // stopped.
      fits = requested_trash_id && expected_profile && expected_profile->id == profile_id && !expected_profile->running &&
             !requested_profile_id && !expected_record;
      break;
    case TrashWriteAction::PermanentDelete:
      // After a permanent delete there is nothing left to compare with, so neither an expected
      // profile nor an expected row may be given.
      fits = requested_trash_id && !requested_profile_id && !expected_profile && !expected_record;
      break;
  }
  if (!fits) return fail(kMismatch);
  auto profiles = TRY(load_workspace_profiles(app));
  if (expected_profile) {
    auto it = std::find_if(profiles.begin(), profiles.end(), [&](const BrowserProfile& p) { return p.id == profile_id; });
    if (it == profiles.end()) return fail(std::string("回收站恢复后未找到活动环境"));
    // Compares the whole profile, not just the id, so a field that was lost or altered on its way
    // through the store fails the restore's receipt.
    if (!(*it == *expected_profile)) return fail(std::string("回收站恢复结果与持久化配置不一致，请刷新后核对"));
  }
  TRY(reconcile_runtime_for_workspace(app, profiles));
  if (profiles.size() > kMaxProfiles) return fail(std::string("回收站写入后的活动环境数量无效，请运行系统诊断"));
  auto workspace = TRY(resolve_workspace_dir());
  auto catalog = TRY(load_trash_catalog(workspace));
  auto find_row = [&](std::string_view id) {
    return std::find_if(catalog.begin(), catalog.end(), [&](const TrashRecord& t) { return t.id == id; });
  };
  // The catalog leaves out what it cannot read, so the record's folder itself must be gone too.
  int absent_error = 0;
  // Trivially true for a move to the trash, which has no requested trash id. Otherwise the folder
  // must be missing with ENOENT; a path that cannot be examined counts as still there.
  bool record_gone = !requested_trash_id || (find_row(*requested_trash_id) == catalog.end() &&
                                             path_absent(workspace / kTrashDirName / *requested_trash_id, absent_error));
  bool active = is_active_id(profiles, profile_id);
  Json profile_view = nullptr, trash_row = nullptr;
  switch (action) {
    case TrashWriteAction::PermanentDelete:
      if (!record_gone || (active && !profile_stays_active))
        return fail(std::string("永久删除后仍存在活动环境或回收站记录"));
      break;
    case TrashWriteAction::Restore: {
      if (!record_gone) return fail(std::string("环境恢复后回收站记录仍然存在"));
      if (!active) return fail(std::string("环境恢复后未找到活动配置"));
      auto views = TRY(list_profile_views(workspace, state));
      auto v = std::find_if(views.begin(), views.end(), [&](const ProfileView& x) { return x.profile.id == profile_id; });
      if (v == views.end()) return fail(std::string("无法生成回收站恢复结果"));
      profile_view = to_json(*v);
      break;
    }
    case TrashWriteAction::Trash: {
      if (active) return fail(std::string("环境移入回收站后仍存在于活动配置"));
      if (!expected_record) return fail(std::string("缺少回收站写入记录"));
      auto row = find_row(expected_record->id);
      if (row == catalog.end()) return fail(std::string("环境移入回收站后未找到持久化记录"));
      // The row comparison includes sizeBytes, so the data must still measure the same as it did
      // before the store was saved.
      if (!(*row == *expected_record)) return fail(std::string("回收站写入记录与持久化目录不一致，请刷新后核对"));
      trash_row = to_json(*row);
      break;
    }
  }
  Json o = Json::object();
  o["formatVersion"] = 3;
  o["appVersion"] = std::string(config::kAppVersion);
  o["generatedAt"] = format_rfc3339(now_utc());
  o["action"] = std::string(action_word(action));
  o["requestedProfileId"] = requested_profile_id ? Json(*requested_profile_id) : Json(nullptr);
  o["requestedTrashId"] = requested_trash_id ? Json(*requested_trash_id) : Json(nullptr);
  o["profileId"] = std::string(profile_id);
  // Stays null except after a restore, just as trashRecord stays null except after a move to the
  // trash.
  o["profile"] = profile_view;
  o["trashRecord"] = trash_row;
  o["activeProfileTotal"] = profiles.size();
  o["deletedProfileTotal"] = catalog.size();
  o["persistedStateVerified"] = true;
  return o;
}

// A trash record (readable) that already holds this profile id, ASCII case ignored.
Result<bool> trash_holds_profile_id(const fs::path& workspace, std::string_view id) {
  fs::path trash = TRY(ensure_trash_dir(workspace));
  auto fd = pf::open_directory_no_follow(trash);
  if (!fd) return fail(with_os_error("无法读取回收站：{}", fd.error()));
  auto names = list_sorted_names(fd->get());
  if (!names) return fail(with_os_error("无法遍历回收站：{}", names.error()));
  for (const auto& name : *names) {
    // Foreign names and records that cannot be read are passed over, so a damaged entry does not
    // block the delete of an unrelated profile.
    if (!is_canonical_uuid(name)) continue;
    auto record = read_trash_record(workspace, name);
    if (record && ascii_iequals(record->manifest.profile.id, id)) return true;
  }
  return false;
}

bool holds_id_ignoring_case(const std::vector<BrowserProfile>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const BrowserProfile& q) { return ascii_iequals(q.id, id); });
}

// The trashed profile as a restore puts it back beside `list`: a name no current profile holds ("X（恢复 2）",
// "X（恢复 3）", … when X is taken), no binding to a proxy that is gone, stopped, updated now.
BrowserProfile profile_as_restored(BrowserProfile p, const std::vector<BrowserProfile>& list,
                                   const std::set<std::string>& proxy_ids) {
  auto name_taken = [&](const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const BrowserProfile& q) { return q.name == name; });
  };
  std::string name = p.name;
  // The number is put on the original name each time, never on the previous attempt. With "Shop"
  // and "Shop（恢复 2）" both taken, n = 2 fails and n = 3 gives "Shop（恢复 3）". The list is finite, so
  // a free number is reached.
  for (std::uint64_t n = 2; name_taken(name); ++n) name = p.name + "（恢复 " + std::to_string(n) + "）";
  p.name = name;
  // When the proxy is gone, every field copied from it goes as well, including the password flag;
  // otherwise the profile would still describe a proxy it can no longer use. A profile without a
  // proxyId keeps its own proxy settings.
  if (p.proxyId && !proxy_ids.contains(*p.proxyId)) {
    p.proxyId.reset();
    p.proxyPort.reset();
    p.proxyMode = "none";
    p.proxyHost.clear();
    p.proxyUsername.clear();
    p.hasProxyPassword = false;
  }
  p.updatedAt = format_rfc3339(now_utc());
  p.running = false;
  return p;
}

// A proxy store that cannot be read is an error rather than an empty set; an empty set would strip
// the binding from every restored profile.
Result<std::set<std::string>> existing_proxy_ids(const fs::path& workspace) {
  std::set<std::string> ids;
  for (const auto& r : TRY(proxies::read_proxy_store(workspace))) ids.insert(r.id);
  return ids;
}

}  // namespace

void set_trash_clock_for_tests(UtcTime (*clock)()) { g_clock.store(clock); }

void install_profile_snapshot_remover(ProfileSnapshotRemover remover) {
  std::lock_guard<std::mutex> lock(g_snapshot_mutex);
  g_snapshot_remover = std::move(remover);
}

// The remover is copied under the mutex and called after it is released, so a slow remover does
// not hold up an installation, and one that calls install_profile_snapshot_remover does not
// deadlock. With none installed the answer is 0 and the deletion goes on.
Result<std::uint64_t> remove_profile_snapshots(command::AppContext& app, std::string_view profile_id) {
  ProfileSnapshotRemover remover;
  {
    std::lock_guard<std::mutex> lock(g_snapshot_mutex);
    remover = g_snapshot_remover;
  }
  if (!remover) return std::uint64_t{0};
  return remover(app, profile_id);
}

// Passes false for profile_stays_active: after a permanent delete checked through here, the id
// must not be active.
Result<Json> verify_trash_write(command::AppContext& app, RuntimeState& state, TrashWriteAction action,
                                const std::optional<std::string>& requested_profile_id,
                                const std::optional<std::string>& requested_trash_id, std::string_view profile_id,
                                const std::optional<BrowserProfile>& expected_profile,
                                const std::optional<TrashRecord>& expected_record) {
  return verify_trash_write_core(app, state, action, requested_profile_id, requested_trash_id, profile_id,
                                 expected_profile, expected_record, false);
}

// ----- Delete -----

namespace {

// The delete under the gate and the lock; delete_profile records a failure.
Result<Json> move_profile_to_trash(command::AppContext& app, RuntimeState& state, std::string_view id) {
  // The caller holds the operation lock, so this answer is obtained under the same lock as the
  // move that relies on it.
  if (TRY(state.is_profile_running(id))) return fail(std::string("请先停止环境再删除"));
  auto workspace = TRY(resolve_workspace_dir());
  // Must come before the id is joined to the profiles root below.
  if (!is_valid_profile_id(id)) return fail(std::string("环境 ID 无效"));
  auto list = TRY(read_profile_store(workspace));
  auto it = std::find_if(list.begin(), list.end(), [&](const BrowserProfile& p) { return p.id == id; });
  if (it == list.end()) return fail(std::string("环境不存在"));
  // A copy, because the iterator points into list, which is changed further down.
  const BrowserProfile kept = *it;
  // One id in both places would let a later purge of the old record take the active profile's password.
  if (TRY(trash_holds_profile_id(workspace, id)))
    return fail(std::string("回收站已有同一环境 ID 的记录，请先恢复或永久删除该记录"));

  fs::path root = TRY(ensure_profiles_root(workspace));
  fs::path target = root / std::string(id);
  int error = 0;
  // A missing folder is allowed: a profile may have no data yet, and then the record gets an empty
  // data folder.
  if (!path_absent(target, error)) {
    if (error != 0) return fail(std::string("无法读取环境数据目录属性"));
    TRY(storage::ensure_plain_directory(target, "环境数据目录"));
  }

  const std::string record_id = new_uuid_v4();
  fs::path trash = TRY(ensure_trash_dir(workspace));
  fs::path record_dir = trash / record_id;
  if (auto made = pf::create_directories_private(record_dir); !made)
    return fail(with_os_error("无法创建回收站记录：{}", made.error()));
  // From here an empty record folder would break the catalog: every early return removes it.
  if (auto plain = storage::ensure_plain_directory(record_dir, "回收站记录目录"); !plain) {
    remove_record_quietly(record_dir);
    return fail(plain.error());
  }
  // The profile goes into the manifest as the store held it, apart from running, which is cleared
  // because a trashed profile is stopped.
  TrashManifest manifest{record_id, kept, format_rfc3339(trash_now())};
  manifest.profile.running = false;
  auto text = write_trash_manifest(manifest);
  if (!text) {
    remove_record_quietly(record_dir);
    return fail(text.error());
  }
  // Written before the data moves. If the process dies right after the rename, the manifest
  // already tells the repair whose data lies in the record.
  if (auto written = storage::write_json_atomically(record_dir / kTrashManifestFileName, *text); !written) {
    remove_record_quietly(record_dir);
    return fail("无法保存回收站记录：" + written.error());
  }

  // Looked at again, never following a link: a link that appeared meanwhile is refused, and a dangling one is
  // not "no data".
  fs::path data = record_dir / kTrashDataDirName;
  auto info = pf::stat_no_follow(target);
  if (info) {
    if (info->kind != pf::FileKind::Directory || info->is_reparse_point) {
      remove_record_quietly(record_dir);
      return fail(std::string("环境数据目录不是普通本地目录，已拒绝处理"));
    }
    // The rename moves the whole folder in one step, so there is no half-copied state to recover
    // from.
    if (auto moved = pf::rename_no_replace(target, data); !moved) {
      remove_record_quietly(record_dir);
      return fail(with_os_error("无法移动环境数据到回收站：{}", moved.error()));
    }
  } else if (info.error() == ENOENT) {
    // The record always gets a data folder. The repair reads a missing one as "not moved yet" and
    // would drop the record if its profile were still listed.
    if (auto made = pf::create_directory_exclusive(data); !made) {
      remove_record_quietly(record_dir);
      return fail(with_os_error("无法创建回收站数据目录：{}", made.error()));
    }
  } else {
    remove_record_quietly(record_dir);
    return fail(std::string("无法读取环境数据目录属性"));
  }

  // Undoes the move: the data goes back when its place is free, and only then does the record go. Otherwise
  // the record stays whole for the start-up repair; the data is never removed here.
  auto roll_back = [&] {
    int e = 0;
    if (!path_absent(target, e)) return;
    if (!pf::rename_no_replace(data, target)) return;
    remove_record_quietly(record_dir);
  };
  // Measured while the profile is still in the store, so a refused measurement can be rolled back.
  // The same summary is then the row that the verification expects to find.
  auto summary = summarize_trash_record(manifest, data);
  if (!summary) {
    roll_back();
    return fail(summary.error());
  }
  list.erase(std::find_if(list.begin(), list.end(), [&](const BrowserProfile& p) { return p.id == id; }));
  // This save makes the delete final. Before it the profile is still listed and roll_back applies;
  // after it a failed verification is reported, but the profile stays in the trash.
  if (auto saved = write_profile_store(workspace, list); !saved) {
    roll_back();
    return fail(saved.error());
  }
  auto receipt = TRY(verify_trash_write(app, state, TrashWriteAction::Trash, std::string(id), std::nullopt, id,
                                        std::nullopt, *summary));
  (void)audit::append_audit_event("desktop", "trash-profile", id, true, "环境已移入回收站：" + record_id);
  return receipt;
}

}  // namespace

// Audits failures of the move itself; a missing permission or a lock that cannot be taken returns
// before that. Success is audited inside move_profile_to_trash.
Result<Json> delete_profile(command::AppContext& app, std::string_view id) {
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileManage));
  auto& state = app.state<RuntimeState>();
  auto operation = TRY(state.acquire_profile_operation_lock());
  auto moved = move_profile_to_trash(app, state, id);
  if (!moved) {
    std::optional<std::string_view> target;
    // Only a well-formed id is named in the audit event; for other input the event has no target,
    // though it still carries the error text.
    if (is_valid_profile_id(id)) target = id;
    (void)audit::append_audit_event("desktop", "trash-profile", target, false, moved.error());
  }
  return moved;
}

// ----- List and restore -----

Result<Json> list_deleted_profiles(command::AppContext&) {
  auto workspace = TRY(resolve_workspace_dir());
  auto catalog = TRY(load_trash_catalog(workspace));
  sort_trash_catalog(catalog);
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["generatedAt"] = format_rfc3339(now_utc());
  o["total"] = catalog.size();
  o["records"] = to_json(catalog);
  return o;
}

// Reads everything it needs before anything moves, so a proxy store, record or profile store that
// cannot be read leaves the trash as it was. From the rename on, each failure up to the saved
// store moves the data back.
Result<Json> restore_deleted_profile(command::AppContext& app, std::string_view trash_id) {
  TRY(access_control::require_access_permission(app, AccessPermission::ProfileManage));
  auto& state = app.state<RuntimeState>();
  auto operation = TRY(state.acquire_profile_operation_lock());
  auto workspace = TRY(resolve_workspace_dir());
  const auto proxy_ids = TRY(existing_proxy_ids(workspace));
  auto record = TRY(read_trash_record(workspace, trash_id));
  auto list = TRY(read_profile_store(workspace));
  // The store keeps ids unique ignoring ASCII case, so the clash is judged the same way.
  if (holds_id_ignoring_case(list, record.manifest.profile.id))
    return fail(std::string("该环境 ID 已存在，无法覆盖恢复"));
  // The id comes from a manifest on disk and is about to become a folder name, so it is checked
  // again here.
  if (!is_valid_profile_id(record.manifest.profile.id)) return fail(std::string("回收站环境 ID 无效"));
  BrowserProfile p = profile_as_restored(record.manifest.profile, list, proxy_ids);

  fs::path data = record.dir / kTrashDataDirName;
  TRY(storage::ensure_plain_directory(data, "回收站环境数据"));
  fs::path root = TRY(ensure_profiles_root(workspace));
  fs::path target = root / p.id;
  int error = 0;
  // Any entry at the target refuses the restore, even an empty folder, so existing data is neither
  // merged nor replaced.
  if (!path_absent(target, error)) {
    if (error != 0) return fail(std::string("无法读取环境数据目录属性"));
    return fail(std::string("环境数据目录已存在，已拒绝覆盖"));
  }
  // The data moves before the store is saved, because a rename can be undone by the reverse rename
  // if the save fails.
  if (auto moved = pf::rename_no_replace(data, target); !moved)
    return fail(with_os_error("无法恢复环境数据：{}", moved.error()));
  if (auto plain = storage::ensure_plain_directory(target, "恢复后的环境数据目录"); !plain) {
    (void)pf::rename_no_replace(target, data);
    return fail(plain.error());
  }
  list.push_back(p);
  if (auto saved = write_profile_store(workspace, list); !saved) {
    (void)pf::rename_no_replace(target, data);
    return fail(saved.error());
  }
  // The record goes last. Until here its manifest lets the repair finish the restore; if the
  // process stops just before this line, the repair finds the profile listed and the data gone,
  // and drops the record.
  remove_record_quietly(record.dir);
  // p is passed exactly as it was saved, with its possibly new name and cleared proxy, since the
  // check compares every field.
  auto receipt = TRY(verify_trash_write(app, state, TrashWriteAction::Restore, std::nullopt, std::string(trash_id),
                                        p.id, p, std::nullopt));
  (void)audit::append_audit_event("desktop", "restore-trashed-profile", p.id, true, "环境已从回收站恢复");
  return receipt;
}

// ----- Expired records -----

Result<Json> preview_expired_trash(command::AppContext&) {
  // Changes nothing on disk. The ids and the digest of this plan are what purge_expired_trash
  // expects to receive back.
  auto policy = TRY(app_lifecycle::load_data_policy());
  auto workspace = TRY(resolve_workspace_dir());
  UtcTime now = trash_now();
  auto catalog = TRY(load_trash_catalog(workspace));
  return to_json(TRY(plan_trash_purge(catalog, policy.trash_retention_days, now)));
}

namespace {

// Requires exactly 64 characters and refuses lower-case letters; the digest is later compared as
// text, without any case folding.
bool is_upper_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

// Purges one previewed batch. The plan is computed again under the lock and must equal the one the
// caller confirmed. After that each row stands alone: one that fails is reported and the rest go
// on, so a returned result may contain failures.
Result<Json> purge_expired_trash(command::AppContext& app, const std::vector<std::string>& expected_ids,
                                 std::string_view expected_digest) {
  TRY(access_control::require_access_permission(app, AccessPermission::Destructive));
  auto& state = app.state<RuntimeState>();
  auto operation = TRY(state.acquire_profile_operation_lock());
  const std::string kInvalid = "回收站清理授权无效，请重新预览";
  // Accepts 1 to 500 ids; an empty request is an error, not an empty purge.
  if (expected_ids.empty() || expected_ids.size() > kTrashPurgeBatchLimit || !is_upper_hex_digest(expected_digest))
    return fail(kInvalid);
  std::set<std::string> seen;
  // Duplicates are found ignoring case, so one id written once in capitals and once in small
  // letters is refused.
  for (const auto& id : expected_ids)
    if (!parse_uuid_text(id) || !seen.insert(ascii_lower(id)).second) return fail(kInvalid);

  auto policy = TRY(app_lifecycle::load_data_policy());
  auto workspace = TRY(resolve_workspace_dir());
  auto before = TRY(load_trash_catalog(workspace));
  // The time is taken anew, so a record that came of age since the preview can change the plan and
  // call for a new preview.
  UtcTime now = trash_now();
  auto plan = TRY(plan_trash_purge(before, policy.trash_retention_days, now));
  bool same = plan.records.size() == expected_ids.size() && plan.authorizationDigest == expected_digest;
  // Order counts too: for a plan of [a, b] the request [b, a] is refused. The loop stops at the
  // first difference, and the size check before it keeps the index within plan.records.
  for (std::size_t i = 0; same && i < expected_ids.size(); ++i) same = plan.records[i].id == expected_ids[i];
  if (!same) return fail(std::string("回收站内容已变化，请重新预览后再确认"));

  auto active = TRY(read_profile_store(workspace));
  std::vector<std::string> purged, failed, errors;
  std::uint64_t total = 0;
  for (const auto& row : plan.records) {
    bool ok_row = true;
    // An id that also stands active keeps its password and snapshots: they are the active profile's.
    const bool shared_id = is_active_id(active, row.profileId);
    // Holds what the password removal took out, for cleanup_profile_credentials should a later
    // step of this row fail. It stays empty for a shared id.
    CredentialJournal journal;
    // Password first, then snapshots, and the record last. While the record stands, the profile
    // remains in the catalog and a failed row can be tried again.
    if (!shared_id) {
      auto removed = remove_profile_credentials(workspace, {row.profileId});
      if (!removed) ok_row = false;
      else journal = std::move(*removed);
    }
    if (ok_row) {
      std::optional<std::string> message;
      if (!shared_id) {
        if (auto snaps = remove_profile_snapshots(app, row.profileId); !snaps) message = snaps.error();
      }
      if (!message) {
        if (auto deleted = delete_trash_record(workspace, row.id); !deleted) message = deleted.error();
      }
      if (message) {
        (void)cleanup_profile_credentials(workspace, *message, journal);
        ok_row = false;
      }
    }
    // The old passwords are wiped from memory whether the row succeeded or failed, so this must
    // follow the cleanup call above, which takes the journal.
    for (auto& entry : journal)
      if (entry.previous) entry.previous->wipe();
    if (ok_row) {
      if (total > std::numeric_limits<std::uint64_t>::max() - row.sizeBytes)
        return fail(std::string("回收站清理结果体积溢出"));
      total += row.sizeBytes;
      purged.push_back(row.id);
    } else {
      failed.push_back(row.id);
      errors.push_back("“" + row.profileName + "”清理失败，请刷新并运行系统诊断");
    }
  }

  auto after = TRY(load_trash_catalog(workspace));
  const std::string kMismatch = "回收站批量清理后的持久化目录与预期结果不一致，请刷新并运行系统诊断";
  std::set<std::string> purged_set(purged.begin(), purged.end()), failed_set(failed.begin(), failed.end());
  std::vector<TrashRecord> expected_after;
  // Failed rows must still be in the trash unchanged. With [a, b, c] before, a purged and b
  // failed, the catalog must now be exactly [b, c]; filtering keeps the order, so the lists can be
  // compared directly.
  for (const auto& t : before)
    if (!purged_set.contains(t.id)) expected_after.push_back(t);
  std::set<std::string> all = purged_set;
  all.insert(failed_set.begin(), failed_set.end());
  // Comparing the set sizes with the vector sizes rules out an id reported twice, and the size of
  // the union rules out one that is both purged and failed.
  bool consistent = after == expected_after && expected_ids.size() == purged.size() + failed.size() &&
                    purged_set.size() == purged.size() && failed_set.size() == failed.size() &&
                    all.size() == expected_ids.size() &&
                    std::all_of(expected_ids.begin(), expected_ids.end(), [&](const std::string& id) { return all.contains(id); });
  for (const auto& t : after) consistent = consistent && !purged_set.contains(t.id);
  if (!consistent) return fail(kMismatch);

  (void)audit::append_audit_event("desktop", "purge-expired-trash", std::nullopt, errors.empty(),
                                  fmt::format("成功 {}；失败 {}；已清理 {} 字节", purged.size(), failed.size(), total));
  // Also returned when rows failed; a caller has to read failedIds and errors to tell a partial
  // purge from a full one.
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["appVersion"] = std::string(config::kAppVersion);
  o["generatedAt"] = format_rfc3339(now_utc());
  o["action"] = "purge-expired-trash";
  o["requestedAuthorizationDigest"] = std::string(expected_digest);
  o["requestedIds"] = expected_ids;
  o["purgedIds"] = purged;
  o["failedIds"] = failed;
  o["purged"] = purged.size();
  o["failed"] = failed.size();
  o["totalBytes"] = total;
  o["errors"] = errors;
  o["deletedProfileTotal"] = after.size();
  o["persistedStateVerified"] = true;
  return o;
}

// Deletes one record whatever its age, in the same order as a purge row: password, snapshots,
// record. If the profile id is also active, only the record and its data go.
Result<Json> permanently_delete_profile(command::AppContext& app, std::string_view trash_id) {
  TRY(access_control::require_access_permission(app, AccessPermission::Destructive));
  auto& state = app.state<RuntimeState>();
  auto operation = TRY(state.acquire_profile_operation_lock());
  auto workspace = TRY(resolve_workspace_dir());
  auto record = TRY(read_trash_record(workspace, trash_id));
  const std::string profile_id = record.manifest.profile.id;
  // Read before anything is removed, because it decides whether the password and the snapshots may
  // be touched at all.
  const bool shared_id = is_active_id(TRY(read_profile_store(workspace)), profile_id);
  CredentialJournal journal;
  if (!shared_id) {
    journal = TRY(remove_profile_credentials(workspace, {profile_id}));
    if (auto snaps = remove_profile_snapshots(app, profile_id); !snaps)
      return fail(cleanup_profile_credentials(workspace, snaps.error(), journal));
  }
  if (auto deleted = delete_trash_record(workspace, trash_id); !deleted)
    return fail(cleanup_profile_credentials(workspace, deleted.error(), journal));
  // Only wiped once the record is gone; until then a failed step still needs the journal.
  for (auto& entry : journal)
    if (entry.previous) entry.previous->wipe();
  // shared_id tells the check that an active profile with this id is expected to remain.
  auto receipt = TRY(verify_trash_write_core(app, state, TrashWriteAction::PermanentDelete, std::nullopt,
                                             std::string(trash_id), profile_id, std::nullopt, std::nullopt, shared_id));
  (void)audit::append_audit_event("desktop", "purge-profile", profile_id, true, "回收站环境已永久删除");
  return receipt;
}

// ----- Start-up repair -----

namespace {

// Present as a plain folder, absent, or something a person has to look at.
enum class Seen { Present, Absent, Manual };
// A link, a plain file and any stat error other than ENOENT all give Manual, so the repair does
// not act on a path it could not clearly identify.
Seen look(const fs::path& path) {
  auto info = pf::stat_no_follow(path);
  if (!info) return info.error() == ENOENT ? Seen::Absent : Seen::Manual;
  return info->kind == pf::FileKind::Directory && !info->is_reparse_point ? Seen::Present : Seen::Manual;
}

// What a create leaves in a new profile's folder before the profile is saved: nothing, the fingerprint file
// and the writer's temporary copies of it. Anything else is data that a person has to look at.
bool holds_only_new_profile_files(const fs::path& dir) {
  // Whatever cannot be opened, listed or examined gives false, which keeps the folder. An empty
  // folder gives true.
  auto fd = pf::open_directory_no_follow(dir);
  if (!fd) return false;
  auto names = list_sorted_names(fd->get());
  if (!names) return false;
  const std::string fingerprint(kFingerprintFileName);
  for (const auto& name : *names) {
    // Looked up through the open descriptor, so the entries belong to the folder that was listed
    // even if its path is replaced meanwhile. A subfolder fails here under any name.
    auto info = pf::stat_at_no_follow(fd->get(), name);
    if (!info || info->kind != pf::FileKind::Regular) return false;
    if (name != fingerprint && !name.starts_with("." + fingerprint + ".tmp-")) return false;
  }
  return true;
}

// A create cut short before its profile was saved leaves a folder under profiles/ that no profile and no trash
// record names, and may leave the profile's proxy password in the keyring. The password is queued for the
// orphan clean-up first and the folder goes after, so that a repair cut short finds the folder again.
// Nothing here stops the start: what cannot be listed, queued or removed is counted for a person.
void remove_unsaved_profile_folders(const fs::path& root, const fs::path& workspace,
                                    const std::vector<BrowserProfile>& active, const std::set<std::string>& trashed,
                                    TrashRepairCounts& counts) {
  // names starts out as an error, so a failed open and a failed listing end in the same branch and
  // add a single manual count.
  auto fd = pf::open_directory_no_follow(root);
  std::expected<std::vector<std::string>, int> names = std::unexpected(EIO);
  if (fd) names = list_sorted_names(fd->get());
  if (!names) {
    ++counts.manual;
    return;
  }
  for (const auto& name : *names) {
    // Left alone are names that are no profile id and ids that a profile or a trash record still
    // holds. The keys in trashed are lower case, hence the conversion.
    if (!is_valid_profile_id(name) || holds_id_ignoring_case(active, name) || trashed.contains(ascii_lower(name)))
      continue;
    fs::path dir = root / name;
    // A folder with other contents is left in place without being counted, so it causes no audit
    // event.
    if (look(dir) != Seen::Present || !holds_only_new_profile_files(dir)) continue;
    // Only ids in canonical UUID form are queued; a folder with another valid id is removed
    // without a queue entry.
    if (is_canonical_uuid(name)) {
      if (auto queued = add_to_credential_cleanup_queue(workspace, {name}); !queued) {
        ++counts.manual;
        continue;
      }
    }
    if (auto removed = pf::remove_tree_no_follow(dir); !removed) {
      ++counts.manual;
      continue;
    }
    ++counts.rolledBack;
  }
}

}  // namespace

// Judges each record by three facts: whether its data folder is there, whether the profile's own
// folder is there, and whether the store lists the profile. An unclear record is counted and
// skipped, while a failed move or removal ends the repair with an error.
Result<TrashRepairCounts> repair_interrupted_trash_operations(const fs::path& workspace) {
  auto active = TRY(read_profile_store(workspace));
  std::set<std::string> ids;
  for (const auto& p : active) ids.insert(p.id);
  fs::path trash = TRY(ensure_trash_dir(workspace));
  fs::path root = TRY(ensure_profiles_root(workspace));
  auto fd = pf::open_directory_no_follow(trash);
  if (!fd) return fail(with_os_error("无法读取回收站：{}", fd.error()));
  auto names = list_sorted_names(fd->get());
  if (!names) return fail(with_os_error("无法读取回收站：{}", names.error()));

  TrashRepairCounts counts;
  std::set<std::string> trashed;  // profile ids (ASCII lower case) that records still name
  std::optional<std::set<std::string>> proxy_ids;
  for (const auto& name : *names) {
    // Without a readable manifest there is no profile id to note in trashed, so such an entry is
    // only counted.
    if (!is_valid_utf8(name)) {
      ++counts.manual;
      continue;
    }
    auto record = read_trash_record(workspace, name);
    if (!record) {
      ++counts.manual;
      continue;
    }
    const std::string profile_id = record->manifest.profile.id;
    fs::path target = root / profile_id;
    fs::path data = record->dir / kTrashDataDirName;
    Seen d = look(data), t = look(target);
    // The id is still noted, so that the folder sweep at the end does not take this record's
    // profile folder for an abandoned one.
    if (d == Seen::Manual || t == Seen::Manual) {
      ++counts.manual;
      trashed.insert(ascii_lower(profile_id));
      continue;
    }
    const bool listed = ids.contains(profile_id);
    // This is also the normal state of any record at rest, so completed grows with every intact
    // record at each start.
    if (d == Seen::Present && t == Seen::Absent && !listed) {
      ++counts.completed;
      trashed.insert(ascii_lower(profile_id));
    } else if (d == Seen::Present && t == Seen::Absent && listed) {
      // The delete stopped between moving the data and saving the store. The store still lists the
      // profile, so the data goes back and the record is dropped.
      if (auto moved = pf::rename_no_replace(data, target); !moved)
        return fail(with_os_error("无法回滚中断的回收站操作：{}", moved.error()));
      if (auto plain = storage::ensure_plain_directory(target, "恢复后的环境数据目录"); !plain) {
        (void)pf::rename_no_replace(target, data);
        return fail(plain.error());
      }
      if (auto removed = remove_trash_record_dir(record->dir); !removed)
        return fail(with_os_error("无法清理回收站事务记录：{}", removed.error()));
      ++counts.rolledBack;
    } else if (d == Seen::Absent && listed) {
      // A delete that had not moved anything yet (its data folder there, or none at all), or a restore whose
      // profile was saved: the record is all that is left.
      if (auto removed = remove_trash_record_dir(record->dir); !removed)
        return fail(with_os_error("无法清理未开始的回收站记录：{}", removed.error()));
      ++counts.rolledBack;
    } else if (d == Seen::Absent && t == Seen::Present && !holds_id_ignoring_case(active, profile_id)) {
      // A restore cut short after its data moved back and before the profile was saved: the restore is
      // finished as it would have ended (the same name rule, proxy check and record) and the record dropped.
      // When the profile cannot be saved, the data goes back into the record, as the restore itself does.
      if (!proxy_ids) proxy_ids = TRY(existing_proxy_ids(workspace));
      // Works on a copy, so active still matches the disk if the save fails.
      auto list = active;
      list.push_back(profile_as_restored(record->manifest.profile, active, *proxy_ids));
      if (auto saved = write_profile_store(workspace, list); !saved) {
        if (auto moved = pf::rename_no_replace(target, data); !moved)
          return fail(with_os_error("无法回滚中断的回收站操作：{}", moved.error()));
        ++counts.rolledBack;
        trashed.insert(ascii_lower(profile_id));
        continue;
      }
      // Later records must see this profile. If two cut-off restores both hold the name "X", the
      // first keeps it and the second becomes "X（恢复 2）".
      active = std::move(list);
      ids.insert(profile_id);
      if (auto removed = remove_trash_record_dir(record->dir); !removed)
        return fail(with_os_error("无法清理回收站事务记录：{}", removed.error()));
      ++counts.rolledBack;
    } else {
      // What remains fits no known cut: both folders present, neither present for an unlisted
      // profile, or an id that differs from an active one only in case.
      ++counts.manual;
      trashed.insert(ascii_lower(profile_id));
    }
  }
  // Must run after the loop. Until every record has been read, a folder whose record comes later
  // would look as if nobody owned it.
  remove_unsaved_profile_folders(root, workspace, active, trashed, counts);
  return counts;
}

Status recover_trash_at_startup(const fs::path& workspace) {
  auto counts = TRY(repair_interrupted_trash_operations(workspace));
  // Intact records alone write no event, otherwise every start with a filled trash would. Three
  // completed and nothing else stays silent; one rolled back is logged as a success, and one
  // manual case as a failure.
  if (counts.rolledBack + counts.manual > 0)
    (void)audit::append_audit_event("startup", kTrashRecoveryAuditAction, std::nullopt, counts.manual == 0,
                                    fmt::format("已完成 {} / 已回滚 {} / 待人工处理 {}", counts.completed,
                                                counts.rolledBack, counts.manual));
  return ok();
}

// ----- Orphan passwords -----

Result<ProfileCredentialCleanupRetrySummary> retry_orphan_credential_cleanup(const fs::path& dir) {
  // Trashed profiles own their passwords too, since a restore needs them. If the owners cannot be
  // established, the function returns before deleting anything.
  auto profiles = TRY(read_profile_store(dir));
  auto owners = TRY(collect_credential_owner_profiles(dir, std::move(profiles)));
  std::set<std::string> owner_ids;
  for (const auto& p : owners) owner_ids.insert(p.id);
  auto queued = TRY(read_credential_cleanup_queue(dir));
  ProfileCredentialCleanupRetrySummary s;
  s.attempted = queued.size();
  std::vector<std::string> stay;
  for (const auto& id : queued) {
    // A protected id is not put into stay, so it leaves the queue while its password is kept.
    if (owner_ids.contains(id)) {
      ++s.protected_;
      continue;
    }
    if (!delete_profile_proxy_password(id)) stay.push_back(id);
  }
  // Saved after the deletions, so a stop in between leaves finished ids queued for another try
  // instead of losing unfinished ones.
  TRY(write_credential_cleanup_queue(dir, stay));
  s.remaining = stay.size();
  // With 5 queued, 2 protected and 1 failed, cleaned is 5 - 1 - 2 = 2. The comparison keeps the
  // unsigned subtraction from wrapping.
  s.cleaned = s.attempted >= s.remaining + s.protected_ ? s.attempted - s.remaining - s.protected_ : 0;
  return s;
}

// Runs under the operation lock, so that no profile operation holding it can change the owners
// between reading them and deleting passwords.
Result<ProfileCredentialCleanupRetrySummary> retry_orphan_profile_credentials(command::AppContext& app) {
  TRY(access_control::require_access_permission(app, AccessPermission::Governance));
  auto operation = TRY(app.state<RuntimeState>().acquire_profile_operation_lock());
  auto workspace = TRY(resolve_workspace_dir());
  auto s = TRY(retry_orphan_credential_cleanup(workspace));
  (void)audit::append_audit_event("desktop", kOrphanProfileCredentialAuditAction, std::nullopt, s.remaining == 0,
                                  fmt::format("尝试清理 {} 条孤儿环境凭据；成功 {}；保护当前引用 {}；仍待处理 {}",
                                              s.attempted, s.cleaned, s.protected_, s.remaining));
  return s;
}

// Returns nothing, so a failed retry shows up in the audit log and does not stop the start.
void retry_orphan_profile_credentials_at_startup(const fs::path& workspace) {
  auto s = retry_orphan_credential_cleanup(workspace);
  if (!s) {
    (void)audit::append_audit_event("startup", kOrphanProfileCredentialAuditAction, std::nullopt, false,
                                    "孤儿环境凭据清理队列无法安全读取或更新，现场已保留");
    return;
  }
  // An empty queue is the usual case and leaves no audit event.
  if (s->attempted == 0) return;
  (void)audit::append_audit_event("startup", kOrphanProfileCredentialAuditAction, std::nullopt, s->remaining == 0,
                                  fmt::format("启动时尝试清理 {} 条孤儿环境凭据；成功 {}；保护当前引用 {}；仍待处理 {}",
                                              s->attempted, s->cleaned, s->protected_, s->remaining));
}

}  // namespace dovevid::profiles
