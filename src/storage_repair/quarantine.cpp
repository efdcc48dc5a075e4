/*
 * Moves orphaned profile folders into a quarantine area of the workspace, lists what is there and
 * moves folders back. A record is a folder named by a UUID that holds the moved tree as "data"
 * beside a manifest with its origin, time and digest. Trees are renamed and not copied, and when a
 * later step fails the code tries to rename them back. The digest decides whether a record can
 * still be restored. No lock is taken here; the restore command holds the profile operation lock
 * around its call.
 */
#include "storage_repair/quarantine.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "audit/audit_event.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "platform/stage_files.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/profile_store.hpp"
#include "storage/atomic_json.hpp"
#include "storage_repair/storage_scan.hpp"

namespace dovevid::storage_repair {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kDataName = "data";
// Bytes; a manifest must have between 1 and 8192 of them.
constexpr std::uint64_t kManifestLimit = 8192;
// Inclusive: 1000 records are listed, while one more makes the whole listing fail.
constexpr std::size_t kQuarantineRecordLimit = 1000;

// A folder move a record relies on: never over anything made meanwhile, and both parents flushed after it.
pf::SysStatus move_folder(const fs::path& from, const fs::path& to) {
  // An error from here means that nothing was moved, and the callers rely on that when they decide
  // what to undo.
  if (auto moved = pf::rename_no_replace(from, to); !moved) return moved;
  (void)pf::sync_directory(from.parent_path());
  (void)pf::sync_directory(to.parent_path());
  // A failed flush is not reported, because the folder has already moved and callers would take an
  // error to mean that it had not.
  return {};
}

// Called once the data is back at its source. Failures are ignored: what remains is a record
// without data, which the listing counts as invalid.
void remove_record_leftovers(const fs::path& record) {
  const fs::path manifest = record / kManifestName;
  if (auto info = pf::stat_no_follow(manifest);
      info && info->kind != pf::FileKind::Directory && !info->is_reparse_point)
    (void)pf::remove_file(manifest);
  std::error_code ec;
  fs::remove(record, ec);  // only an empty folder goes
}

bool rollback_single_quarantine(const fs::path& source, const fs::path& record) {
  auto occupied = path_is_occupied(source);
  // A source that cannot be examined is treated like an occupied one: the data stays in the
  // record.
  if (!occupied || *occupied) return false;
  if (!move_folder(record / kDataName, source)) return false;
  remove_record_leftovers(record);
  return true;
}

}  // namespace

// The path itself is examined and links are not followed, so even a dangling link occupies its
// name. Only ENOENT means free; another error, such as a denied access, is passed on instead of
// being read as free.
Result<bool> path_is_occupied(const fs::path& path) {
  auto info = pf::stat_no_follow(path);
  if (info) return true;
  if (info.error() == ENOENT) return false;
  return fail(std::string("无法读取目录占用状态"));
}

// The members written here must match the list that parse_quarantine_manifest demands, or new
// records could not be read back.
Result<std::string> write_quarantine_manifest(const QuarantineManifest& m) {
  Json o = Json::object();
  o["version"] = m.version;
  o["id"] = m.id;
  o["originalId"] = m.originalId;
  o["quarantinedAt"] = m.quarantinedAt;
  o["treeDigest"] = m.treeDigest;
  return dump_json_pretty(o);
}

Result<QuarantineManifest> parse_quarantine_manifest(std::string_view bytes, std::string_view record_name) {
  auto doc = parse_json_strict(bytes, "隔离记录已损坏");
  if (!doc || !doc->is_object()) return fail(std::string("隔离记录已损坏"));
  // A missing member and an additional one are both refused, so a new field needs a change on the
  // reading side as well.
  if (!require_exact_members(*doc, {"version", "id", "originalId", "quarantinedAt", "treeDigest"}, "隔离记录已损坏"))
    return fail(std::string("隔离记录已损坏"));
  const Json& v = *doc;
  const std::string invalid = "隔离记录字段无效";
  // Only the unsigned integer 1 passes; "1", 1.0 and -1 are refused.
  if (!v["version"].is_number_unsigned() || v["version"].get<std::uint64_t>() != 1) return fail(invalid);
  for (const char* key : {"id", "originalId", "quarantinedAt", "treeDigest"})
    if (!v[key].is_string()) return fail(invalid);
  QuarantineManifest m;
  m.id = v["id"].get<std::string>();
  m.originalId = v["originalId"].get<std::string>();
  m.quarantinedAt = v["quarantinedAt"].get<std::string>();
  m.treeDigest = v["treeDigest"].get<std::string>();
  // The id must equal the name of the record folder, so a record copied or renamed to another name
  // is refused.
  if (m.id != record_name || !audit::parsed_uuid_matches_text(parse_uuid_text(m.id), m.id)) return fail(invalid);
  // The restore uses this id as a folder name below the profiles root, so it has to pass the rule
  // for profile ids first.
  if (!profiles::is_valid_profile_id(m.originalId)) return fail(invalid);
  if (!parse_rfc3339(m.quarantinedAt)) return fail(invalid);
  if (!is_hex_text(m.treeDigest, 64)) return fail(invalid);
  return m;
}

// The order is check, create the record, move the tree, write the manifest. If the process stops
// between the last two, the tree lies in a record without a manifest, which the listing counts as
// invalid and the restore refuses.
Result<QuarantinedDirectory> quarantine_orphan_directory(const fs::path& workspace, std::string_view orphan_id,
                                                         std::string_view expected_digest) {
  const fs::path source = profiles::profiles_root(workspace) / std::string(orphan_id);
  TRY(require_labelled_plain_directory(source, "孤儿目录"));
  std::uint64_t budget = 0;
  // The caller's digest stands for the content it decided on; a tree that has changed since then
  // is left where it is.
  if (TRY(storage_repair_tree_digest(source, budget)) != expected_digest)
    return fail(std::string("孤儿目录内容已变化，请重新扫描"));
  const fs::path root = workspace / kQuarantineDirName;
  TRY(ensure_labelled_directory(root, "存储隔离区"));
  QuarantineManifest manifest;
  manifest.id = new_uuid_v4();
  const fs::path record = root / manifest.id;
  if (auto made = pf::create_directory_exclusive(record); !made)
    return fail(with_os_error("无法创建隔离记录：{}", made.error()));
  // The record is still empty when the move fails, so removing the folder is all there is to undo.
  if (auto moved = move_folder(source, record / kDataName); !moved) {
    std::error_code ec;
    fs::remove(record, ec);
    return fail(with_os_error("无法隔离孤儿目录：{}", moved.error()));
  }
  manifest.originalId = std::string(orphan_id);
  manifest.quarantinedAt = format_rfc3339(now_utc());
  manifest.treeDigest = std::string(expected_digest);
  auto bytes = write_quarantine_manifest(manifest);
  // A failure to render the manifest takes the same path as a failure to write it, so both lead to
  // the rollback.
  if (auto written = bytes ? storage::write_json_atomically(record / kManifestName, *bytes) : Status(fail(bytes.error()));
      !written) {
    const std::string reason = written.error();
    // The message depends on the outcome of the rollback: either the folder is back at its source
    // or it is still in the record.
    return fail(rollback_single_quarantine(source, record)
                    ? format_message("无法保存隔离记录：{}；已回滚目录", reason)
                    : format_message("无法保存隔离记录：{}；目录回滚失败，隔离现场已保留", reason));
  }
  // Both paths are returned because rollback_quarantine_batch needs them to undo the move later.
  return QuarantinedDirectory{source, record};
}

// The id becomes part of a path, and the UUID form keeps separators and ".." out of it. Only lower
// case is accepted, so a record has one spelling.
Result<fs::path> quarantine_record_dir(const fs::path& workspace, std::string_view id) {
  if (!audit::parsed_uuid_matches_text(parse_uuid_text(id), id) || !is_lower_uuid_text(id))
    return fail(std::string("隔离记录 ID 无效"));
  return workspace / kQuarantineDirName / std::string(id);
}

// Accepts a record only if it holds exactly a folder "data" and a file "manifest.json" of allowed
// size, then reads the manifest. The content of "data" is not examined here; callers compare the
// digest themselves.
Result<QuarantineManifest> read_quarantine_record(const fs::path& record) {
  TRY(require_labelled_plain_directory(record, "隔离记录目录"));
  auto fd = pf::open_directory_no_follow(record);
  if (!fd) return fail(with_os_error("无法读取隔离记录目录：{}", fd.error()));
  // Two names are all a valid record has, so the loop refuses it at the third, however many
  // follow.
  auto names = pf::list_directory_names_at(fd->get(), 2);
  if (!names) return fail(with_os_error("无法读取隔离记录目录：{}", names.error()));
  bool data = false, manifest = false;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    if (i >= 2) return fail(std::string("隔离记录目录包含未知条目"));
    if (!is_valid_utf8(name)) return fail(std::string("隔离记录目录包含无效条目"));
    // Looked up through the open folder and not by path, so the names and their details come from
    // the same folder even if the path is replaced meanwhile.
    auto info = pf::stat_at_no_follow(fd->get(), name);
    if (!info) return fail(with_os_error("无法读取隔离记录条目：{}", info.error()));
    if (info->kind == pf::FileKind::Symlink || info->is_reparse_point)
      return fail(std::string("隔离记录目录包含链接或重解析点"));
    if (name == kDataName && info->kind == pf::FileKind::Directory) data = true;
    else if (name == kManifestName && info->kind != pf::FileKind::Directory && info->size >= 1 &&
             info->size <= kManifestLimit)
      manifest = true;
    else
      return fail(std::string("隔离记录目录包含未知或无效条目"));
  }
  // Reached with one entry or none, since unknown entries have already been refused in the loop.
  if (!data || !manifest) return fail(std::string("隔离记录目录结构不完整"));
  // The bounded read refuses a link, anything but a regular file, a file over the limit and one that changes
  // while it is read.
  auto read = pf::read_regular_file_bounded(record / kManifestName, kManifestLimit);
  if (!read) {
    switch (read.error().kind) {
      case pf::ReadFailureKind::Link:
      case pf::ReadFailureKind::NotRegular:
      case pf::ReadFailureKind::TooLarge:
        return fail(std::string("隔离记录不是安全的普通文件"));
      case pf::ReadFailureKind::Changed:
        return fail(std::string("隔离记录读取期间发生变化"));
      default:
        return fail(with_os_error("无法读取隔离记录：{}", read.error().error_number));
    }
  }
  // The size seen in the loop came from an earlier look at the file, so the bytes actually read
  // are measured again.
  if (read->bytes.empty() || read->bytes.size() > kManifestLimit) return fail(std::string("隔离记录读取期间发生变化"));
  return parse_quarantine_manifest(read->bytes, record.filename().string());
}

Result<StorageQuarantineReport> list_quarantine_records(const fs::path& workspace) {
  StorageQuarantineReport report;
  const fs::path root = workspace / kQuarantineDirName;
  auto info = pf::stat_no_follow(root);
  if (!info) {
    // A workspace without a quarantine folder has nothing quarantined: the answer is an empty
    // report, not an error.
    if (info.error() == ENOENT) return report;
    return fail(with_os_error("无法读取存储隔离区：{}", info.error()));
  }
  TRY(require_labelled_plain_directory(root, "存储隔离区"));
  auto fd = pf::open_directory_no_follow(root);
  if (!fd) return fail(with_os_error("无法读取存储隔离区：{}", fd.error()));
  auto names = pf::list_directory_names_at(fd->get(), kQuarantineRecordLimit);
  if (!names) return fail(with_os_error("无法读取存储隔离区：{}", names.error()));
  if (names->size() > kQuarantineRecordLimit) return fail(std::string("存储隔离区超过 1000 条记录"));
  // One variable serves all the digests of this listing, while a restore starts its own at zero.
  std::uint64_t budget = 0;
  for (const auto& name : *names) {
    auto manifest = read_quarantine_record(root / name);
    // A damaged record is counted and passed over, so it does not hide the others.
    if (!manifest) {
      ++report.invalidRecords;
      continue;
    }
    // A digest that cannot be computed is treated like one that differs: the record is listed as
    // changed and not restorable.
    auto digest = storage_repair_tree_digest(root / name / kDataName, budget);
    StorageQuarantineEntry entry{manifest->id, manifest->originalId, manifest->quarantinedAt,
                                 digest && *digest == manifest->treeDigest};
    ++(entry.restorable ? report.restorableRecords : report.changedRecords);
    report.records.push_back(std::move(entry));
  }
  // Newest first. The times are compared as text, which follows time order as long as they share
  // one offset and precision; equal times keep the order of the folder listing.
  std::stable_sort(report.records.begin(), report.records.end(),
                   [](const StorageQuarantineEntry& a, const StorageQuarantineEntry& b) {
                     return a.quarantinedAt > b.quarantinedAt;
                   });
  return report;
}

// Does the full work of the listing, digests included, and then drops the entries to return only
// the counts.
Result<StorageQuarantineReport> scan_storage_quarantine(const fs::path& workspace) {
  auto report = TRY(list_quarantine_records(workspace));
  report.records.clear();
  return report;
}

Result<StorageQuarantineRestoreResult> restore_quarantine_record(const fs::path& workspace, std::string_view id) {
  const fs::path record = TRY(quarantine_record_dir(workspace, id));
  const auto manifest = TRY(read_quarantine_record(record));
  std::uint64_t budget = 0;
  // Checked before anything is created or moved, so a tree altered in quarantine stays there.
  if (TRY(storage_repair_tree_digest(record / kDataName, budget)) != manifest.treeDigest)
    return fail(std::string("隔离目录状态已变化，已拒绝恢复"));
  const fs::path root = profiles::profiles_root(workspace);
  TRY(ensure_labelled_directory(root, "环境目录根"));
  const fs::path target = root / manifest.originalId;
  const std::string taken = "原目录 ID 已被占用，无法恢复隔离记录";
  if (TRY(path_is_occupied(target))) return fail(taken);
  // On a case-sensitive file system a folder spelt otherwise is another folder, but putting this one beside it
  // would leave two ids equal but for case: refused like a taken name.
  auto names = pf::list_directory_names(root, kRootEntryLimit);
  if (!names) return fail(with_os_error("无法读取环境目录根：{}", names.error()));
  const std::string lower = ascii_lower(manifest.originalId);
  for (const auto& name : *names)
    if (ascii_lower(name) == lower) return fail(taken);
  // A profile in the store owns its id even when its folder is missing, so the folder checks above
  // are not enough.
  for (const auto& p : TRY(profiles::read_profile_store(workspace)))
    if (ascii_iequals(p.id, manifest.originalId)) return fail(taken);
  // The move refuses an existing target, which covers a folder created after the checks above.
  if (auto moved = move_folder(record / kDataName, target); !moved)
    return fail(with_os_error("无法恢复隔离目录：{}", moved.error()));
  int removal_error = 0;
  // The manifest has to go first, since rmdir removes only an empty folder.
  if (auto gone = pf::remove_file(record / kManifestName); !gone) removal_error = gone.error();
  else if (::rmdir(record.c_str()) != 0) removal_error = errno;
  if (removal_error != 0) {
    // The clean-up failed, so the tree goes back into the record. If that fails too, it stays
    // restored and the message says so.
    if (!move_folder(target, record / kDataName))
      return fail(with_os_error("隔离数据已恢复，但记录清理失败：{}", removal_error));
    // The manifest may already be deleted when rmdir fails, and without it the record could not be
    // restored again. This write is a best effort; the command reports the clean-up error either
    // way.
    if (auto bytes = write_quarantine_manifest(manifest))
      (void)storage::write_json_atomically(record / kManifestName, *bytes);
    return fail(with_os_error("无法完成隔离记录清理：{}；已回滚恢复", removal_error));
  }
  (void)pf::sync_directory(record.parent_path());
  return StorageQuarantineRestoreResult{manifest.id, manifest.originalId};
}

// Undoes quarantine moves from the last to the first and carries on after a failure: with three
// records and a failure at the second, the first is still tried. True means that all the folders
// are back and their records are gone.
bool rollback_quarantine_batch(const std::vector<QuarantinedDirectory>& records) {
  bool all = true;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    auto occupied = path_is_occupied(it->source);
    // When the source is occupied, cannot be examined or the move fails, the record keeps its data
    // and manifest and can be dealt with later.
    if (!occupied || *occupied || !move_folder(it->record / kDataName, it->source)) {
      all = false;
      continue;
    }
    const fs::path manifest = it->record / kManifestName;
    (void)pf::remove_file(manifest);
    std::error_code ec;
    // The tree is already back at this point, but a record folder that cannot be removed still
    // turns the result false.
    if (!fs::remove(it->record, ec)) all = false;
  }
  return all;
}

}  // namespace dovevid::storage_repair
