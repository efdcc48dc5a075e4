/*
 * Carries out a storage repair that the user has confirmed. commit_storage_repair checks the
 * permission, takes the profile-operation lock, refuses running profiles, and passes the request
 * to apply_storage_repair, whose outcome it audits. That function rescans the disk, compares
 * tokens and validates both id lists against the fresh rows before it creates or moves anything.
 * Missing folders come first; the orphans are then either quarantined one by one or registered by
 * a single store write. The folders created and the records made so far are kept in two lists,
 * from which a failing step undoes the batch.
 */
#include "storage_repair/repair_commit.hpp"

#include <cerrno>
#include <set>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/files.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/import_rows.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "storage_repair/quarantine.hpp"

namespace dovevid::storage_repair {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

constexpr std::string_view kRecoveredGroup = "修复恢复";

}  // namespace

Result<StorageRepairRequest> read_storage_repair_request(const command::Args& args) {
  namespace r = dovevid::record;
  StorageRepairRequest request;
  // TRY returns at the first argument that fails to read, so the caller sees one error at a time.
  // The value of the action is not checked here but in apply_storage_repair.
  request.missingIds = TRY(args.read("missingIds", *r::array_of(r::text()))).get<std::vector<std::string>>();
  request.orphanIds = TRY(args.read("orphanIds", *r::array_of(r::text()))).get<std::vector<std::string>>();
  request.orphanAction = TRY(args.string("orphanAction"));
  request.expectedToken = TRY(args.string("expectedToken"));
  return request;
}

Result<std::vector<std::string>> validate_repair_selection(const std::vector<std::string>& ids, std::string_view kind,
                                                           const std::vector<StorageRepairRow>& rows) {
  // Holds lower-cased ids, so "gone" and "GONE" in one request count as a repeat: the second
  // insert reports false.
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!profiles::is_valid_profile_id(id) || !seen.insert(ascii_lower(id)).second)
      return fail(std::string("修复请求包含无效或重复目录 ID"));
    // Byte for byte: on a case-sensitive file system a row spelt otherwise is another folder.
    const bool selectable = std::any_of(rows.begin(), rows.end(), [&](const StorageRepairRow& r) {
      return r.kind == kind && r.repairable && r.id == id;
    });
    // The same answer covers an id without a row, a row of the other kind and a row that is not
    // repairable.
    if (!selectable) return fail(std::string("修复对象已变化，请重新扫描后确认"));
  }
  return ids;
}

// `list` must already hold the profiles adopted earlier in the batch, or two orphans with the same
// first 8 characters would get the same name.
profiles::BrowserProfile build_adopted_profile(const std::string& id, const std::vector<profiles::BrowserProfile>& list,
                                               const std::string& now) {
  const std::string base = "恢复环境 " + id.substr(0, std::min<std::size_t>(8, id.size()));
  auto taken = [&](const std::string& name) {
    return std::any_of(list.begin(), list.end(),
                       [&](const profiles::BrowserProfile& p) { return ascii_iequals(p.name, name); });
  };
  std::string name = base;
  // Counting starts at 2: with the base name and "base 2" both taken, the result is "base 3".
  for (std::uint64_t n = 2; taken(name); ++n) name = base + " " + std::to_string(n);
  profiles::BrowserProfile p;
  p.id = id;
  p.name = name;
  p.group = std::string(kRecoveredGroup);
  p.tags = {std::string(kRecoveredGroup)};
  p.color = "#6b5eae";
  p.favorite = false;
  p.launchPaused = true;
  p.browserEngine = profiles::BrowserEngine::Edge;
  p.proxyMode = "none";
  p.requireProxy = true;
  // No port rather than port 0: the pages refuse a list that holds port 0.
  p.proxyPort = std::nullopt;
  p.hasProxyPassword = false;
  p.locale = "zh-CN";
  p.startUrl = std::string(profiles::kDefaultStartPage);
  p.notes = "由存储修复中心重新登记；原目录内容未被读取或修改。";
  p.createdAt = now;
  p.updatedAt = now;
  p.running = false;
  return p;
}

bool remove_created_directories(const std::vector<fs::path>& created) {
  bool all = true;
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    // rmdir refuses a folder that is not empty, so anything put there in the meantime survives and
    // the result is false. A folder already gone counts as removed.
    if (::rmdir(it->c_str()) != 0 && errno != ENOENT) all = false;
  }
  return all;
}

Result<StorageRepairResult> apply_storage_repair(const fs::path& workspace, const StorageRepairRequest& request) {
  // Checked even when no orphan is chosen: a request with missing ids alone must still name one of
  // the two actions.
  if (request.orphanAction != "adopt" && request.orphanAction != "quarantine")
    return fail(std::string("孤儿目录操作必须为 adopt 或 quarantine"));
  if (request.missingIds.empty() && request.orphanIds.empty()) return fail(std::string("请至少选择一个可修复目录"));
  // The limit is on both lists together: 30 missing and 21 orphan ids make 51 and are refused.
  if (request.missingIds.size() + request.orphanIds.size() > kRepairBatchLimit)
    return fail(std::string("单次最多处理 50 个目录"));
  auto scan = TRY(scan_profile_storage(workspace));
  // The token covers every profile and row, so a change to an entry that was not selected also
  // calls for a new scan.
  if (storage_repair_preview_token(scan.profiles, scan.rows) != request.expectedToken)
    return fail(std::string("存储状态已变化，请重新扫描后确认"));
  const auto missing = TRY(validate_repair_selection(request.missingIds, kKindMissing, scan.rows));
  const auto orphans = TRY(validate_repair_selection(request.orphanIds, kKindOrphan, scan.rows));

  const fs::path root = profiles::profiles_root(workspace);
  // The scan accepts an absent root, so it may have to be made before any folder can go into it.
  TRY(ensure_labelled_directory(root, "环境目录根"));
  std::vector<fs::path> created;
  for (const auto& id : missing) {
    const fs::path path = root / id;
    std::error_code ec;
    // The status is taken without following links, so a dangling link counts as occupied. So does
    // an error other than ENOENT, because absence is then not established.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found || (ec && ec.value() != ENOENT)) {
      (void)remove_created_directories(created);
      return fail(std::string("缺失目录已被其他操作创建，请重新扫描"));
    }
    if (auto made = pf::create_directory_exclusive(path); !made) {
      const std::string reason = os_error_text(made.error());
      // Something can still appear between the check above and the creation; the exclusive create
      // reports it as EEXIST, and it gets the same message.
      if (made.error() == EEXIST) {
        (void)remove_created_directories(created);
        return fail(std::string("缺失目录已被其他操作创建，请重新扫描"));
      }
      return fail(remove_created_directories(created)
                      ? format_message("无法重建空环境目录：{}；已回滚", reason)
                      : format_message("无法重建空环境目录：{}；部分空目录回滚失败", reason));
    }
    // Listed only once its creation has succeeded, so a rollback cannot remove a folder that was
    // there before.
    created.push_back(path);
  }

  StorageRepairResult result;
  result.recreated = missing.size();
  if (request.orphanAction == "quarantine") {
    std::vector<QuarantinedDirectory> records;
    for (const auto& id : orphans) {
      // The selection was validated against these same rows, so the search finds its row and `row`
      // can be dereferenced.
      const auto row = std::find_if(scan.rows.begin(), scan.rows.end(),
                                    [&](const StorageRepairRow& r) { return r.kind == kKindOrphan && r.id == id; });
      // The fingerprint of a repairable orphan row is its tree digest from this scan.
      auto record = quarantine_orphan_directory(workspace, id, row->fingerprint);
      if (!record) {
        // Both undo steps run before either outcome is looked at, so a record that cannot go back
        // does not keep the empty folders from being removed.
        const bool undone = rollback_quarantine_batch(records);
        const bool removed = remove_created_directories(created);
        return fail(undone && removed ? format_message("{}；已回滚本批次", record.error())
                                      : format_message("{}；本批次存在未完全回滚的隔离现场", record.error()));
      }
      records.push_back(std::move(*record));
    }
    result.quarantined = orphans.size();
    return result;
  }

  auto list = scan.profiles;
  const std::string now = format_rfc3339(now_utc());
  for (const auto& id : orphans) list.push_back(build_adopted_profile(id, list, now));
  // One write registers all the orphans. Adopting changes nothing in their folders, so after a
  // failure only the newly created empty folders have to go.
  if (auto saved = profiles::write_profile_store(workspace, list); !saved) {
    return fail(remove_created_directories(created) ? saved.error()
                                                    : format_message("{}；部分空目录回滚失败", saved.error()));
  }
  result.adopted = orphans.size();
  return result;
}

Result<StorageRepairResult> commit_storage_repair(command::AppContext& app, const StorageRepairRequest& request) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Repair));
  auto& state = app.state<profiles::RuntimeState>();
  // The guard lives until the function returns, so the running check, the repair and the audit
  // entry all happen under the lock.
  auto guard = TRY(state.acquire_profile_operation_lock());
  for (const auto* ids : {&request.missingIds, &request.orphanIds})
    for (const auto& id : *ids)
      if (TRY(state.is_profile_running(id))) return fail(std::string("运行中的环境不能执行存储修复"));
  const auto workspace = TRY(profiles::resolve_workspace_dir());
  auto result = apply_storage_repair(workspace, request);
  // On failure the audit gets a fixed text and only the caller gets the detailed error. A failed
  // append does not change the result of the repair.
  const std::string message =
      result ? format_message("重建 {} 个空目录；重新登记 {} 个孤儿目录；隔离 {} 个孤儿目录", result->recreated,
                              result->adopted, result->quarantined)
             : std::string("存储修复未完成，详情已在当前界面返回");
  (void)audit::append_audit_event("user", "repair-profile-storage", std::nullopt, result.has_value(), message);
  return result;
}

}  // namespace dovevid::storage_repair
