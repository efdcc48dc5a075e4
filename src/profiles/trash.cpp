/*
 * Manages deleted profiles kept in the workspace's trash folder: it reads and writes their
 * manifests, measures and removes their data, lists them and plans a purge by age. Listing,
 * scanning and deleting all go through read_trash_record, which checks the id, the folder and the
 * manifest before handing out a path. The catalog skips records it cannot read, while the scan
 * behind the credential functions fails on the first one, so that no owner is silently left out.
 * The purge plan works on a catalog already loaded and deletes nothing itself.
 */
#include "profiles/trash.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "base/digest.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "browser/profile_leftovers.hpp"
#include "config/app_config.hpp"
#include "platform/held_files.hpp"
#include "platform/files.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/profile_credentials.hpp"
#include "profiles/profile_store.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::profiles {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
namespace r = dovevid::record;

// ----- The manifest -----

const r::TypeRef& trash_manifest_type() {
  // Built on the first call and kept for the rest of the process, so the returned reference stays
  // valid.
  static const r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "TrashManifest";
    spec->fields = {r::required("id", r::text()), r::required("profile", browser_profile_type()),
                    r::required("deletedAt", r::text())};
    return r::record(spec);
  }();
  return type;
}

Result<TrashManifest> parse_trash_manifest(std::string_view text) {
  // The reader checks the text against the manifest type first, so the lookups below can count on
  // all three members being there with the right type.
  auto value = TRY(r::read_from_text(*trash_manifest_type(), text));
  TrashManifest m;
  m.id = value.at("id").get<std::string>();
  m.profile = browser_profile_from_normalized(value.at("profile"));
  m.deletedAt = value.at("deletedAt").get<std::string>();
  return m;
}

// The three keys must match the required fields of trash_manifest_type, or the text written here
// could not be read back.
Result<std::string> write_trash_manifest(const TrashManifest& m) {
  Json o = Json::object();
  o["id"] = m.id;
  o["profile"] = to_json(m.profile);
  o["deletedAt"] = m.deletedAt;
  return dump_json_pretty(o);
}

// plan_trash_purge hashes this JSON, so a member added, renamed or dropped here changes the
// authorization digest for the same records.
Json to_json(const TrashRecord& t) {
  Json o = Json::object();
  o["id"] = t.id;
  o["profileId"] = t.profileId;
  o["profileName"] = t.profileName;
  o["group"] = t.group;
  o["tags"] = t.tags;
  o["deletedAt"] = t.deletedAt;
  o["sizeBytes"] = t.sizeBytes;
  return o;
}

Json to_json(const std::vector<TrashRecord>& records) {
  Json a = Json::array();
  for (const auto& t : records) a.push_back(to_json(t));
  return a;
}

// ----- One record -----

Result<fs::path> ensure_trash_dir(const fs::path& workspace) {
  // Reading functions come through here too, so merely listing a workspace without a trash folder
  // creates one.
  fs::path trash = workspace / kTrashDirName;
  if (auto made = pf::create_directories_private(trash); !made)
    return fail(with_os_error("无法创建回收站目录：{}", made.error()));
  TRY(storage::ensure_plain_directory(trash, "回收站目录"));
  return trash;
}

Result<OpenedTrashRecord> read_trash_record(const fs::path& workspace, std::string_view record_id) {
  // Checked before any path is built from it: only a canonical UUID names a record.
  if (!is_canonical_uuid(record_id)) return fail(std::string("回收站记录 ID 无效"));
  fs::path trash = TRY(ensure_trash_dir(workspace));
  auto trash_fd = pf::open_directory_no_follow(trash);
  if (!trash_fd) return fail(with_os_error("无法校验回收站：{}", trash_fd.error()));
  auto trash_real = pf::final_path_of_fd(trash_fd->get());
  if (!trash_real) return fail(with_os_error("无法校验回收站：{}", trash_real.error()));
  fs::path dir = trash / std::string(record_id);
  TRY(storage::ensure_plain_directory(dir, "回收站记录目录"));
  // Opened relative to the trash descriptor, so the record comes from the folder opened above even
  // if the trash path is switched in the meantime.
  auto dir_fd = pf::open_directory_at(trash_fd->get(), std::string(record_id));
  if (!dir_fd) return fail(std::string("回收站记录不存在"));
  auto real = pf::final_path_of_fd(dir_fd->get());
  if (!real) return fail(std::string("回收站记录不存在"));
  // The resolved folder must sit directly in the resolved trash folder under the very name asked
  // for. With trash /w/t and id u, only /w/t/u passes; /w/other/u and /w/t/v are refused.
  if (real->parent_path() != *trash_real || real->filename() != std::string(record_id))
    return fail(std::string("回收站路径校验失败"));

  auto info = pf::stat_at_no_follow(dir_fd->get(), std::string(kTrashManifestFileName));
  if (!info) return fail(std::string("无法读取回收站记录属性"));
  // A manifest of exactly the limit is still accepted; one byte more is refused.
  if (info->kind != pf::FileKind::Regular || info->is_reparse_point || info->size > kTrashManifestByteLimit)
    return fail(std::string("回收站记录类型或体积无效"));
  // The read applies the limit again because the file can grow or be replaced after the check
  // above.
  auto read = pf::read_regular_file_bounded(*real / kTrashManifestFileName, kTrashManifestByteLimit);
  if (!read) {
    int e = read.error().error_number;
    // Failures that mean a wrong type or size share the message of the earlier check. The others
    // become an OS error number for the message: a file that changed during the read gives EAGAIN,
    // a vanished one ENOENT, and an I/O failure keeps its own number, or EIO if that is zero.
    switch (read.error().kind) {
      case pf::ReadFailureKind::TooLarge:
      case pf::ReadFailureKind::NotRegular:
      case pf::ReadFailureKind::Link: return fail(std::string("回收站记录类型或体积无效"));
      case pf::ReadFailureKind::Changed: e = EAGAIN; break;
      case pf::ReadFailureKind::NotFound: e = ENOENT; break;
      case pf::ReadFailureKind::Io: break;
    }
    return fail(with_os_error("无法读取回收站记录：{}", e ? e : EIO));
  }
  auto manifest = parse_trash_manifest(read->bytes);
  if (!manifest) return fail("回收站记录已损坏：" + manifest.error());
  // The id inside must equal the folder's name, so a manifest copied into another record's folder
  // is refused. The time must parse and the profile must pass the store's own record check, so
  // callers need not repeat either.
  if (manifest->id != record_id || !is_canonical_uuid(manifest->id) || !is_valid_profile_id(manifest->profile.id) ||
      !parse_rfc3339(manifest->deletedAt) || !validate_stored_profile_record(manifest->profile))
    return fail(std::string("回收站记录内容无效"));
  // Whatever the manifest stored, callers get a profile that is not running.
  manifest->profile.running = false;
  // The folder is returned as the resolved path checked above, not as one rebuilt from the
  // workspace.
  return OpenedTrashRecord{std::move(*manifest), std::move(*real)};
}

// ----- Walks -----

std::expected<std::vector<std::string>, int> list_sorted_names(int dir_fd) {
  auto names = pf::list_directory_fd(dir_fd);
  if (!names) return std::unexpected(names.error());
  // Directory listings come in no fixed order; sorting by bytes makes the walks, and the entry at
  // which they fail, repeatable.
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

namespace {

constexpr std::string_view kLinkInData = "回收站环境数据包含链接或重解析点";
constexpr std::string_view kSizeOverflow = "回收站环境数据体积溢出";

Status add_bytes(std::uint64_t& total, std::uint64_t n) {
  // Subtracting from the maximum keeps the test itself from wrapping. With the total 5 below the
  // maximum, adding 5 passes and adding 6 fails, leaving the total as it was.
  if (total > std::numeric_limits<std::uint64_t>::max() - n) return fail(std::string(kSizeOverflow));
  total += n;
  return ok();
}

// Paths below the data folder carry no leading slash: "" and "A" give "A", then "A" and "B" give
// "A/B". The exemption check is asked about paths in this form.
std::string child_path(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// `relative` is the folder's path below the data folder ("" for the data folder itself).
Status measure_folder(int fd, const std::string& relative, std::uint64_t& total) {
  auto names = list_sorted_names(fd);
  if (!names) return fail(std::string("无法读取回收站环境数据项"));
  for (const auto& name : *names) {
    auto info = pf::stat_at_no_follow(fd, name);
    if (!info) return fail(std::string("无法读取回收站数据项属性"));
    const std::string path = child_path(relative, name);
    // What Chromium leaves behind is never followed and weighs nothing.
    if (browser::is_exempt_profile_entry(path, info->kind)) continue;
    // This must come after the exemption, or a link that Chromium left behind would fail the whole
    // measurement.
    if (info->kind == pf::FileKind::Symlink || info->is_reparse_point) return fail(std::string(kLinkInData));
    if (info->kind == pf::FileKind::Directory) {
      auto child = pf::open_directory_at(fd, name);
      // The entry was a folder when it was checked, so ELOOP here means a link took its place, and
      // it is reported as one.
      if (!child) return fail(std::string(child.error() == ELOOP ? kLinkInData : "无法读取回收站环境数据"));
      std::uint64_t sub = 0;
      TRY(measure_folder(child->get(), path, sub));
      // Only entries that are not folders have weight. A file of 10 bytes beside a folder holding
      // 5 and 7 gives 10 + 12 = 22.
      TRY(add_bytes(total, sub));
    } else {
      TRY(add_bytes(total, info->size));
    }
  }
  return ok();
}

// Empties the folder open at `fd`: entries in name order, folders depth first, never through a link or into
// another mount. Inside a profile's data (`relative` set) what Chromium leaves behind is removed as it is
// (links and sockets unlinked, its folders emptied the same way); any other link stops the removal. Below an
// entry Chromium left (`leftover`) every entry is Chromium's own.
pf::SysStatus empty_folder(int fd, const std::optional<std::string>& relative, bool leftover) {
  // The names are all read before anything is removed, so the removals cannot disturb the listing.
  auto names = list_sorted_names(fd);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    auto info = pf::stat_at_no_follow(fd, name);
    if (!info) {
      // An entry that is already gone is what the removal wants, so it is no error; the unlink
      // below treats ENOENT the same way.
      if (info.error() == ENOENT) continue;
      return std::unexpected(info.error());
    }
    // Without `relative` the path stays empty and no exemption can apply, so outside a profile's
    // data any link stops the removal.
    std::optional<std::string> path;
    if (relative) path = child_path(*relative, name);
    const bool chromiums = leftover || (path && browser::is_exempt_profile_entry(*path, info->kind));
    if (info->kind == pf::FileKind::Symlink) {
      if (!chromiums) return std::unexpected(ELOOP);
    } else if (info->kind == pf::FileKind::Directory) {
      if (info->is_reparse_point) return std::unexpected(EXDEV);
      auto child = pf::open_directory_at(fd, name);
      if (!child) return std::unexpected(child.error());
      // A folder can be unlinked only once it is empty, so its contents go first. A failure inside
      // ends the whole removal, and what was removed before it stays removed.
      if (auto emptied = empty_folder(child->get(), path, chromiums); !emptied) return emptied;
    }
    if (auto gone = pf::unlink_at(fd, name, info->kind == pf::FileKind::Directory); !gone && gone.error() != ENOENT)
      return gone;
  }
  return {};
}

}  // namespace

Result<std::uint64_t> measure_trash_data(const fs::path& data_dir) {
  // A data folder that is missing or is a link fails here, while an empty one measures 0.
  TRY(storage::ensure_plain_directory(data_dir, "回收站环境数据目录"));
  auto fd = pf::open_directory_no_follow(data_dir);
  if (!fd) return fail(std::string("无法读取回收站环境数据"));
  std::uint64_t total = 0;
  TRY(measure_folder(fd->get(), std::string(), total));
  return total;
}

Result<TrashRecord> summarize_trash_record(const TrashManifest& m, const fs::path& data_dir) {
  TrashRecord t;
  t.id = m.id;
  t.profileId = m.profile.id;
  t.profileName = m.profile.name;
  t.group = m.profile.group;
  t.tags = m.profile.tags;
  t.deletedAt = m.deletedAt;
  // This walks the whole data folder on each call, and a failure there means no summary at all.
  t.sizeBytes = TRY(measure_trash_data(data_dir));
  return t;
}

pf::SysStatus remove_trash_record_dir(const fs::path& record_dir) {
  auto fd = pf::open_directory_no_follow(record_dir);
  if (!fd) return std::unexpected(fd.error());
  auto names = list_sorted_names(fd->get());
  if (!names) return std::unexpected(names.error());
  // The data first, then anything else, and the manifest last: a removal cut short leaves a record that
  // still says what it is.
  std::vector<std::string> order;
  if (std::find(names->begin(), names->end(), kTrashDataDirName) != names->end()) order.emplace_back(kTrashDataDirName);
  for (const auto& n : *names)
    if (n != kTrashDataDirName && n != kTrashManifestFileName) order.push_back(n);
  // The manifest is added only if it was listed, so a record that has lost it can still be removed
  // here.
  if (std::find(names->begin(), names->end(), kTrashManifestFileName) != names->end())
    order.emplace_back(kTrashManifestFileName);
  for (const auto& name : order) {
    auto info = pf::stat_at_no_follow(fd->get(), name);
    if (!info) return std::unexpected(info.error());
    // Only the manifest's own name may be a link at this level: unlinking removes the link and
    // leaves its target alone. Anything else that is a link stops the removal.
    if (info->kind == pf::FileKind::Symlink && name != kTrashManifestFileName) return std::unexpected(ELOOP);
    if (info->kind == pf::FileKind::Directory) {
      if (info->is_reparse_point) return std::unexpected(EXDEV);
      auto child = pf::open_directory_at(fd->get(), name);
      if (!child) return std::unexpected(child.error());
      // The empty path marks the data folder as the root for exemptions; any other folder gets no
      // path and so no exemptions.
      auto inside = name == kTrashDataDirName ? std::optional<std::string>(std::string()) : std::nullopt;
      if (auto emptied = empty_folder(child->get(), inside, false); !emptied) return emptied;
    }
    if (auto gone = pf::unlink_at(fd->get(), name, info->kind == pf::FileKind::Directory); !gone) return gone;
  }
  auto parent = pf::open_directory_no_follow(record_dir.parent_path());
  if (!parent) return std::unexpected(parent.error());
  // This succeeds only on an empty folder, so an entry added since the listing makes it fail
  // instead of being lost. A failed sync afterwards is not reported, as the record is gone by
  // then.
  if (auto gone = pf::unlink_at(parent->get(), record_dir.filename().string(), true); !gone) return gone;
  (void)pf::sync_directory(record_dir.parent_path());
  return {};
}

Result<TrashManifest> delete_trash_record(const fs::path& workspace, std::string_view record_id) {
  // The manifest is read before the removal, so the caller still learns which profile was deleted.
  // A record that does not pass the checks is not removed by this function.
  auto record = TRY(read_trash_record(workspace, record_id));
  if (auto removed = remove_trash_record_dir(record.dir); !removed)
    return fail(with_os_error("无法永久删除回收站数据：{}", removed.error()));
  return std::move(record.manifest);
}

// ----- The catalog and the inventory -----

namespace {

// The names directly in `trash`, each checked to be a plain folder with a UTF-8 name.
Result<std::vector<std::string>> list_trash_entries(const fs::path& workspace, std::string_view limit_message,
                                                    std::string_view stray_message) {
  fs::path trash = TRY(ensure_trash_dir(workspace));
  auto fd = pf::open_directory_no_follow(trash);
  if (!fd) return fail(with_os_error("无法读取回收站：{}", fd.error()));
  auto names = list_sorted_names(fd->get());
  if (!names) return fail(with_os_error("无法遍历回收站：{}", names.error()));
  // More entries than the limit refuse the whole listing; it is never cut short. The caller
  // supplies the message for its own operation.
  if (names->size() > kTrashEntryLimit) return fail(std::string(limit_message));
  for (const auto& name : *names) {
    auto info = pf::stat_at_no_follow(fd->get(), name);
    if (!info) return fail(std::string("无法校验回收站记录类型"));
    if (info->kind != pf::FileKind::Directory || info->is_reparse_point) return fail(std::string(stray_message));
    if (!is_valid_utf8(name)) return fail(std::string("回收站记录名称不是有效 UTF-8"));
  }
  return std::move(*names);
}

}  // namespace

void sort_trash_catalog(std::vector<TrashRecord>& records) {
  // Each time is parsed once; a record whose time does not parse goes after all that do.
  std::vector<std::pair<std::optional<UtcTime>, TrashRecord>> keyed;
  keyed.reserve(records.size());
  // The time is parsed before the pair is built, and only building the pair moves the record, so
  // the text is still there to parse.
  for (auto& t : records) keyed.emplace_back(parse_rfc3339(t.deletedAt), std::move(t));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Records with a time come first, newest before oldest, and equal times go by ascending id.
    // Two undated records also fall through to the id.
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    if (a.first && *a.first != *b.first) return *a.first > *b.first;
    return a.second.id < b.second.id;
  });
  records.clear();
  for (auto& [at, t] : keyed) records.push_back(std::move(t));
}

Result<std::vector<TrashRecord>> load_trash_catalog(const fs::path& workspace) {
  fs::path trash = TRY(ensure_trash_dir(workspace));
  // The folder is listed here directly because list_trash_entries fails on a single stray entry,
  // which this catalog must skip.
  auto fd = pf::open_directory_no_follow(trash);
  if (!fd) return fail(with_os_error("无法读取回收站：{}", fd.error()));
  auto names = list_sorted_names(fd->get());
  if (!names) return fail(with_os_error("无法遍历回收站：{}", names.error()));
  if (names->size() > kTrashEntryLimit) return fail(std::string("回收站记录超过 10000 条安全上限，已拒绝生成目录"));
  std::vector<TrashRecord> out;
  out.reserve(names->size());
  std::set<std::string> record_ids, profile_ids;
  for (const auto& name : *names) {
    // An entry that is no readable record (a stray file, a record whose manifest or data is damaged or gone)
    // is left out: it is the start-up repair's and a person's to settle, and the records beside it stay
    // listed, restorable and purgeable.
    auto info = pf::stat_at_no_follow(fd->get(), name);
    if (!info || info->kind != pf::FileKind::Directory || info->is_reparse_point || !is_valid_utf8(name)) continue;
    auto record = read_trash_record(workspace, name);
    if (!record) continue;
    auto row = summarize_trash_record(record->manifest, record->dir / kTrashDataDirName);
    if (!row) continue;
    // Ids are compared in lower case, so two that differ only in case count as duplicates. Unlike
    // a damaged record, a duplicate refuses the whole catalog.
    if (!record_ids.insert(ascii_lower(record->manifest.id)).second ||
        !profile_ids.insert(ascii_lower(record->manifest.profile.id)).second)
      return fail(std::string("回收站包含重复记录或环境身份，已拒绝生成目录"));
    out.push_back(std::move(*row));
  }
  sort_trash_catalog(out);
  return out;
}

Result<std::vector<BrowserProfile>> scan_trash_records(const fs::path& workspace) {
  auto names = TRY(list_trash_entries(workspace, "回收站记录超过 10000 条安全上限，已拒绝凭据清理",
                                      "回收站包含异常目录项，已拒绝凭据清理"));
  std::vector<BrowserProfile> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto record = TRY(read_trash_record(workspace, name));
    // The data folder must exist as a plain folder, but its contents are not walked.
    TRY(storage::ensure_plain_directory(record.dir / kTrashDataDirName, "回收站环境数据"));
    out.push_back(std::move(record.manifest.profile));
  }
  return out;
}

Result<std::uint64_t> count_trash_records(const fs::path& workspace) {
  // The count runs the strict scan, so one bad record gives an error and not a lower number.
  return static_cast<std::uint64_t>(TRY(scan_trash_records(workspace)).size());
}

// ----- Purge plan -----

Result<TrashPurgePreview> plan_trash_purge(const std::vector<TrashRecord>& catalog, std::uint32_t days, UtcTime now) {
  if (days < 1 || days > 3650) return fail(std::string("回收站保留天数必须为 1—3650"));
  // A retention of 30 days puts the cutoff 2,592,000 seconds before `now`, and a record deleted
  // exactly then is already due.
  const UtcTime cutoff = now - std::chrono::seconds(static_cast<std::int64_t>(days) * 86400);
  // The pointers refer into the caller's catalog, which does not change during this call.
  struct Due {
    UtcTime at;
    const TrashRecord* record;
  };
  std::vector<Due> due;
  for (const auto& t : catalog) {
    auto at = parse_rfc3339(t.deletedAt);
    // A record whose time does not parse never becomes due.
    if (at && *at <= cutoff) due.push_back({*at, &t});
  }
  // Oldest first, the reverse of the catalog's order, so a limited batch takes the records that
  // have waited longest.
  std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.record->id < b.record->id;
  });
  TrashPurgePreview p;
  p.generatedAt = format_rfc3339(now);
  p.retentionDays = days;
  p.deletedProfileTotal = catalog.size();
  p.eligibleTotal = due.size();
  // With 7 records due and a limit of 5, the plan would hold 5 and report 2 remaining.
  std::size_t batch = std::min(due.size(), kTrashPurgeBatchLimit);
  p.remainingAfterBatch = due.size() - batch;
  for (std::size_t i = 0; i < batch; ++i) {
    if (p.totalBytes > std::numeric_limits<std::uint64_t>::max() - due[i].record->sizeBytes)
      return fail(std::string("过期回收站数据体积溢出"));
    p.totalBytes += due[i].record->sizeBytes;
    p.records.push_back(*due[i].record);
  }
  // The digest covers the retention days and the whole catalog, not just this batch. The same
  // catalog gives the same digest at a later time, while a record added, removed or changed in
  // size gives another.
  Json input = Json::array({days, to_json(catalog)});
  auto text = dump_json_compact(input);
  if (!text) return fail(std::string("无法生成回收站清理授权摘要"));
  p.authorizationDigest = sha256_upper_hex(*text);
  return p;
}

Json to_json(const TrashPurgePreview& p) {
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["appVersion"] = std::string(config::kAppVersion);
  o["generatedAt"] = p.generatedAt;
  o["retentionDays"] = p.retentionDays;
  o["deletedProfileTotal"] = p.deletedProfileTotal;
  o["eligibleTotal"] = p.eligibleTotal;
  // This is the size of the batch, whereas eligibleTotal counts all the records that are due.
  o["count"] = p.records.size();
  o["remainingAfterBatch"] = p.remainingAfterBatch;
  o["totalBytes"] = p.totalBytes;
  Json ids = Json::array();
  for (const auto& t : p.records) ids.push_back(t.id);
  o["ids"] = ids;
  o["records"] = to_json(p.records);
  o["authorizationDigest"] = p.authorizationDigest;
  return o;
}

// ----- Credential owners and health -----

Result<std::vector<BrowserProfile>> collect_credential_owner_profiles(const fs::path& dir,
                                                                      std::vector<BrowserProfile> active) {
  std::set<std::string> ids;
  for (const auto& p : active) ids.insert(p.id);
  auto trashed = TRY(scan_trash_records(dir));
  for (auto& p : trashed) {
    // The set starts with the active ids and grows with each trashed one, so this catches a clash
    // with an active profile as well as one between two trashed records.
    if (!ids.insert(p.id).second) return fail(std::string("活动环境与回收站存在重复环境 ID，已拒绝凭据操作"));
    active.push_back(std::move(p));
  }
  return active;
}

namespace {

Result<ProfileProxyCredentialHealth> count_health(const fs::path& dir, std::vector<BrowserProfile> active) {
  auto owners = TRY(collect_credential_owner_profiles(dir, std::move(active)));
  ProfileProxyCredentialHealth h;
  for (const auto& p : owners) {
    // A profile that refers to a proxy by id, or has no password flag, needs no password of its
    // own and is left out of the counts.
    if (p.proxyId || !p.hasProxyPassword) continue;
    ++h.required;
    // Each required profile lands in exactly one group, so unreadable, missing and readable add up
    // to required. A password stored as empty text counts as missing.
    auto read = read_profile_proxy_password(p.id);
    if (!read) ++h.unreadable;
    else if (!*read || (*read)->empty()) ++h.missing;
    else ++h.readable;
  }
  return h;
}

}  // namespace

Result<ProfileProxyCredentialHealth> profile_proxy_credential_health(const fs::path& dir) {
  return count_health(dir, TRY(read_profile_store(dir)));
}

Result<ProfileProxyCredentialHealth> profile_proxy_credential_health_for_document(
    const fs::path& dir, const std::optional<std::string>& document) {
  // Without a document there are no active profiles, and the result covers the trash alone.
  std::vector<BrowserProfile> active;
  if (document) {
    constexpr std::string_view kLabel = "升级检查点环境配置";
    auto list = read_profile_list(*document);
    if (!list) return fail(format_message("{}已损坏：{}", kLabel, list.error()));
    // The records are checked before they are counted, so a document with invalid ones gives an
    // error and no figures.
    TRY(validate_profile_records(*list, kLabel));
    active = std::move(*list);
  }
  return count_health(dir, std::move(active));
}

}  // namespace dovevid::profiles
