/*
 * Takes, lists, prunes and deletes copies of profile data, each kept in a folder named by its UUID
 * under the workspace's backups folder, with a data tree and a backup.json manifest. Creation
 * copies the tree, hashes the copy and writes the manifest last. Listing is all or nothing: one
 * bad entry fails it, and with it retention, the due check and the reports that build on it. The
 * page commands that change snapshots ask for permission, hold the profile operation lock and note
 * the catalogue; after the change build_backup_action_report re-reads the disk and compares it
 * with the predicted catalogue. Tree walks go through held directory descriptors and refuse links.
 */
#include "backups/snapshot_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <set>

#include "access_control/access_control.hpp"
#include "app_lifecycle/data_policy.hpp"
#include "audit/audit_log.hpp"
#include "base/digest.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "browser/profile_leftovers.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "platform/stage_files.hpp"
#include "platform/tree.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/profile_launch.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "storage/atomic_json.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::backups {

namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

constexpr std::string_view kAppVersion = "11.0.28";
// These two names are part of the on-disk layout. Changing either makes every existing snapshot
// fail the listing, as its manifest or data folder would no longer be found.
constexpr std::string_view kManifestName = "backup.json";
constexpr std::string_view kDataName = "data";

UtcTime system_clock_now() { return now_utc(); }
// Atomic, so the clock can be swapped while another thread reads it. Timestamps, the future limit
// and the due check take their time from here.
std::atomic<UtcTime (*)()> g_clock{&system_clock_now};

// The room left is tested before adding, because unsigned addition would wrap silently. With total
// at max - 1 and n = 2, total exceeds max - 2, so the result is false and total keeps its old
// value.
bool add_checked(std::uint64_t& total, std::uint64_t n) {
  if (total > std::numeric_limits<std::uint64_t>::max() - n) return false;
  total += n;
  return true;
}

// A top-level name gets no leading slash, since is_safe_relative_path refuses paths that start
// with one.
std::string child_path(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

bool is_reason(std::string_view r) { return r == kReasonManual || r == kReasonPreLaunch || r == kReasonProtective; }

// U+0000..U+001F, U+007F..U+009F, U+2028 and U+2029; invalid UTF-8 counts as a control.
bool has_name_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = decode_utf8(text, pos);
    if (!c) return true;
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F) || *c == 0x2028 || *c == 0x2029) return true;
  }
  return false;
}

// Checks what the manifest parser leaves open, as that accepts any string in these members.
// createdAt is left to the caller, which has to compare it with the clock.
bool valid_record_text(const BackupRecord& r) {
  if (!parse_uuid_text(r.id) || !profiles::is_valid_profile_id(r.profileId)) return false;
  if (trim_unicode_whitespace(r.profileName).empty()) return false;
  // The length limit counts code points and not bytes, so a name in Chinese may be as long as one
  // in ASCII. A name that yields no count is refused.
  auto chars = code_point_count(r.profileName);
  if (!chars || *chars > kMaxProfileNameChars || has_name_control(r.profileName)) return false;
  return is_reason(r.reason) && r.fileCount <= kMaxSnapshotFiles;
}

// Newest first, compared as instants and not as text. Equal times fall back to ascending id, which
// keeps the order stable from one listing to the next; this matters because retention deletes by
// position. Of two snapshots with the same time, the one with the larger id is pruned first.
bool catalogue_less(const BackupRecord& a, const BackupRecord& b) {
  auto ta = parse_rfc3339(a.createdAt), tb = parse_rfc3339(b.createdAt);
  if (ta && tb && *ta != *tb) return *ta > *tb;
  return a.id < b.id;
}

void sort_catalogue(std::vector<BackupRecord>& records) { std::sort(records.begin(), records.end(), catalogue_less); }

}  // namespace

// A null pointer puts the system clock back.
void set_backup_clock_for_tests(UtcTime (*clock)()) { g_clock.store(clock ? clock : &system_clock_now); }
UtcTime backup_clock_now() { return g_clock.load()(); }

// The same members go into the manifest on disk and into the page reports. parse_manifest_document
// reads them back by these names, so renaming one makes the manifests already written unreadable.
Json backup_record_to_json(const BackupRecord& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["profileId"] = r.profileId;
  o["profileName"] = r.profileName;
  o["reason"] = r.reason;
  o["createdAt"] = r.createdAt;
  o["sizeBytes"] = r.sizeBytes;
  o["fileCount"] = r.fileCount;
  return o;
}

// ----- The store -----

Result<fs::path> ensure_backups_dir(const fs::path& workspace) {
  const fs::path root = workspace / "backups";
  if (auto made = pf::create_directories_private(root); !made) return fail(with_os_error("无法创建备份目录：{}", made.error()));
  // Runs on every call and not just when the folder was new, so whatever already stands at that
  // path is checked before use.
  TRY(storage::ensure_plain_directory(root, "备份目录"));
  return root;
}

// Goes through creation even for reads, so listing in a workspace that has no backups folder yet
// gives an empty catalogue and no error.
Result<fs::path> resolve_backups_root() { return ensure_backups_dir(TRY(profiles::resolve_workspace_dir())); }

namespace {

// Takes a signed integer too as long as it is not negative. 5 passes; -1 and 5.0 are refused, so
// no value is rounded or wrapped on the way to uint64.
Result<std::uint64_t> member_u64(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return fail("缺少成员 " + std::string(key));
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
    return fail("成员 " + std::string(key) + " 不是无符号整数");
  return it->get<std::uint64_t>();
}

Result<std::string> member_text(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return fail("缺少成员 " + std::string(key));
  if (!it->is_string()) return fail("成员 " + std::string(key) + " 不是字符串");
  return it->get<std::string>();
}

// Checks structure only: member types, the number of files and the exact shape of each file entry.
// Whether the values agree with each other is left to validate_backup_manifest. Unknown top-level
// members are ignored, while an unknown member in a file entry is an error.
Result<BackupManifest> parse_manifest_document(std::string_view bytes) {
  StrictJsonLimits limits;
  limits.max_bytes = kMaxManifestBytes;
  auto doc = TRY(parse_json_strict(bytes, "JSON 无效或包含重复成员", limits));
  if (!doc.is_object()) return fail(std::string("清单不是 JSON 对象"));
  BackupManifest m;
  m.record.id = TRY(member_text(doc, "id"));
  m.record.profileId = TRY(member_text(doc, "profileId"));
  m.record.profileName = TRY(member_text(doc, "profileName"));
  m.record.reason = TRY(member_text(doc, "reason"));
  m.record.createdAt = TRY(member_text(doc, "createdAt"));
  m.record.sizeBytes = TRY(member_u64(doc, "sizeBytes"));
  m.record.fileCount = TRY(member_u64(doc, "fileCount"));
  // A manifest without the member counts as version 0, the same as one that states 0.
  m.formatVersion = 0;
  if (doc.contains("formatVersion")) {
    auto v = TRY(member_u64(doc, "formatVersion"));
    // Must come before the narrowing cast: 4294967298 would be cut down to 2 and then pass for a
    // supported version.
    if (v > std::numeric_limits<std::uint32_t>::max()) return fail(std::string("成员 formatVersion 超出范围"));
    m.formatVersion = static_cast<std::uint32_t>(v);
  }
  if (auto it = doc.find("files"); it != doc.end()) {
    if (!it->is_array()) return fail(std::string("成员 files 不是数组"));
    // Tested before reserve, so an oversized list is refused before memory is set aside for it.
    if (it->size() > kMaxSnapshotFiles) return fail(std::string("成员 files 条目过多"));
    m.files.reserve(it->size());
    for (const auto& e : *it) {
      // Three members with none outside the three names means that each of them is present, so the
      // reads below can fail only on a value's type.
      if (!e.is_object() || e.size() != 3 || !has_only_members(e, {"path", "sizeBytes", "sha256"}))
        return fail(std::string("文件条目必须恰好包含 path、sizeBytes、sha256"));
      m.files.push_back({TRY(member_text(e, "path")), TRY(member_u64(e, "sizeBytes")), TRY(member_text(e, "sha256"))});
    }
  }
  return m;
}

// Upper case is accepted although hash_open_file writes lower case, so a stored digest may differ
// in letter case from a freshly computed one.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Walks the components between slashes. "a/b" passes: "a" ends at index 1, the next component
// starts at 2 and no slash follows. "a//b" and "a/" fail on an empty component, "a/../b" on "..".
// Backslashes are refused outright because Windows would read them as separators.
bool is_safe_relative_path(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    auto end = p.find('/', start);
    auto name = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

// Version 0 is accepted without looking at its file list. Version 2 must be consistent in itself:
// as many entries as the record counts, distinct relative paths, and sizes that add up to the
// record's total. Any other version is refused.
Status validate_backup_manifest(const BackupManifest& m) {
  if (m.formatVersion == 0) return ok();
  if (m.formatVersion != 2) return fail(format_message("不支持的快照格式版本：{}", std::to_string(m.formatVersion)));
  if (m.files.size() > kMaxSnapshotFiles || m.files.size() != m.record.fileCount)
    return fail(std::string("快照文件清单数量无效"));
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const auto& f : m.files) {
    // Paths are compared in ASCII lower case, so "Prefs" and "prefs" count as duplicates and could
    // not both exist on a file system that ignores case. list_snapshot_files applies the same rule
    // when the manifest is made.
    if (!is_safe_relative_path(f.path) || !is_hex64(f.sha256) || !seen.insert(ascii_lower(f.path)).second)
      return fail(std::string("快照文件清单包含不安全或重复路径"));
  }
  for (const auto& f : m.files)
    if (!add_checked(total, f.sizeBytes)) return fail(std::string("快照文件清单体积溢出"));
  // Entries of 10 and 20 bytes need a record that says 30. A snapshot of an empty profile passes
  // with no entries and a size of 0.
  if (total != m.record.sizeBytes) return fail(std::string("快照文件清单体积与汇总不一致"));
  return ok();
}

// Only parse failures get the "damaged" prefix; validation messages are passed on as they are.
Result<BackupManifest> parse_backup_manifest(std::string_view bytes) {
  auto m = parse_manifest_document(bytes);
  if (!m) return fail("备份清单已损坏：" + m.error());
  TRY(validate_backup_manifest(*m));
  return std::move(*m);
}

// Type and size are tested before the file is opened, and the bounded read tests them again, as
// the file may change between the two steps. Both tests give the same message.
Result<BackupManifest> read_backup_manifest(const fs::path& path) {
  auto info = pf::stat_no_follow(path);
  if (!info) return fail(std::string("无法读取备份清单属性"));
  if (info->kind != pf::FileKind::Regular || info->is_reparse_point || info->size > kMaxManifestBytes)
    return fail(std::string("备份清单类型或体积无效"));
  auto read = pf::read_regular_file_bounded(path, kMaxManifestBytes);
  if (!read) {
    switch (read.error().kind) {
      case pf::ReadFailureKind::NotRegular:
      case pf::ReadFailureKind::Link:
      case pf::ReadFailureKind::TooLarge:
        return fail(std::string("备份清单类型或体积无效"));
      default:
        // An error number of 0 is replaced by EIO, so the message does not end in the system's
        // text for success.
        return fail(with_os_error("无法读取备份清单：{}", read.error().error_number ? read.error().error_number : EIO));
    }
  }
  return parse_backup_manifest(read->bytes);
}

// Keeps the file order it is given and validates nothing; create_profile_snapshot runs
// validate_backup_manifest on the manifest first.
Result<std::string> serialize_backup_manifest(const BackupManifest& m) {
  Json o = backup_record_to_json(m.record);
  o["formatVersion"] = m.formatVersion;
  Json files = Json::array();
  for (const auto& f : m.files) {
    Json e = Json::object();
    e["path"] = f.path;
    e["sizeBytes"] = f.sizeBytes;
    e["sha256"] = f.sha256;
    files.push_back(std::move(e));
  }
  o["files"] = std::move(files);
  return dump_json_pretty(o);
}

// The profile filter is applied last, after each entry has been checked, so a stray file or a
// damaged snapshot of another profile fails a filtered listing too. This keeps callers from
// pruning or reporting on a partial catalogue.
Result<std::vector<CatalogueEntry>> list_backup_records(const std::optional<std::string>& profile_id) {
  const fs::path root = TRY(resolve_backups_root());
  TRY(storage::ensure_plain_directory(root, "备份目录"));
  if (profile_id && !profiles::is_valid_profile_id(*profile_id)) return fail(std::string("环境 ID 无效"));
  auto names = pf::list_directory_names(root, kMaxBackupEntries);
  if (!names) return fail(with_os_error("无法读取备份目录：{}", names.error()));
  if (names->size() > kMaxBackupEntries) return fail(std::string("备份记录超过 50000 条安全上限，已拒绝生成目录"));
  // Allows for small clock shifts. At 12:00 a snapshot dated 12:05 is still accepted, while one
  // dated 12:06 fails the whole listing.
  const auto limit = backup_clock_now() + std::chrono::minutes(5);
  std::vector<CatalogueEntry> out;
  std::set<std::string> ids;
  for (const auto& name : *names) {
    const fs::path entry = root / name;
    auto info = pf::stat_no_follow(entry);
    if (!info) return fail(std::string("无法校验备份记录类型"));
    if (info->kind != pf::FileKind::Directory || info->is_reparse_point)
      return fail(std::string("备份目录包含异常目录项，已拒绝生成不完整目录"));
    auto manifest = TRY(read_backup_manifest(entry / kManifestName));
    const BackupRecord& r = manifest.record;
    auto created = parse_rfc3339(r.createdAt);
    if (!created) return fail(std::string("备份记录时间无效"));
    // The folder name must equal the id letter for letter, since resolve_backup builds the path
    // from the id alone.
    if (!valid_record_text(r) || name != r.id || *created > limit)
      return fail(std::string("备份记录身份、文本、时间或计数无效"));
    // The data folder must exist even when it holds nothing. copy_profile_data creates it for a
    // profile without data for this reason.
    TRY(storage::ensure_plain_directory(entry / kDataName, "备份数据目录"));
    // Two folders whose names differ only in letter case can sit side by side on a case-sensitive
    // file system, yet they name the same UUID.
    if (!ids.insert(ascii_lower(r.id)).second) return fail(std::string("备份目录包含重复记录身份，已拒绝生成目录"));
    if (!profile_id || r.profileId == *profile_id) out.emplace_back(r, entry);
  }
  std::sort(out.begin(), out.end(), [](const CatalogueEntry& a, const CatalogueEntry& b) {
    return catalogue_less(a.first, b.first);
  });
  return out;
}

Result<ResolvedBackup> resolve_backup(std::string_view id) {
  // Has to come before the id is joined to a path: a UUID text holds no separator and no "..", so
  // the join names a direct child of the root.
  if (!parse_uuid_text(id)) return fail(std::string("备份 ID 无效"));
  const fs::path root = TRY(resolve_backups_root());
  const fs::path dir = root / std::string(id);
  TRY(storage::ensure_plain_directory(dir, "备份记录目录"));
  // The snapshot folder is opened from the held root by its single name without following a link, so that it
  // lies inside the root whatever the paths say; a mount root there is refused too.
  auto root_fd = pf::open_directory_no_follow(root);
  if (!root_fd) return fail(with_os_error("无法校验备份目录：{}", root_fd.error()));
  auto dir_fd = pf::open_directory_at(root_fd->get(), std::string(id));
  if (!dir_fd) return fail(std::string(dir_fd.error() == ENOENT ? "备份不存在" : "备份路径校验失败"));
  auto root_info = pf::stat_fd(root_fd->get());
  auto dir_info = pf::stat_fd(dir_fd->get());
  if (!root_info || !dir_info || dir_info->device != root_info->device) return fail(std::string("备份路径校验失败"));
  auto manifest = TRY(read_backup_manifest(dir / kManifestName));
  // On a file system that ignores letter case, an id in the wrong case would still open the
  // folder. The exact comparison with the manifest refuses it here.
  if (manifest.record.id != id || !profiles::is_valid_profile_id(manifest.record.profileId))
    return fail(std::string("备份清单标识无效"));
  return ResolvedBackup{std::move(manifest), dir};
}

namespace {

// Reads from the descriptor's current position to the end. The size returned is the number of
// bytes that went into the digest, not one reported by a stat, so size and digest describe the
// same content.
Result<HashedFile> hash_open_file(int fd) {
  Sha256 digest;
  HashedFile out;
  std::string buffer(64 * 1024, '\0');
  while (true) {
    auto n = pf::read_some(fd, buffer.data(), buffer.size());
    if (!n) return fail(with_os_error("无法校验快照文件：{}", n.error()));
    if (*n == 0) break;
    if (!add_checked(out.bytes, *n)) return fail(std::string("快照文件体积溢出"));
    digest.update(std::string_view(buffer.data(), *n));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // High half first: a byte of 0xA7 becomes "a7". The 32 bytes of the digest give the 64 digits
  // that is_hex64 asks for.
  for (auto b : digest.finish()) {
    out.sha256.push_back(kHex[b >> 4]);
    out.sha256.push_back(kHex[b & 15]);
  }
  return out;
}

Result<HashedFile> hash_file_at(int dir_fd, const std::string& name) {
  auto info = pf::stat_at_no_follow(dir_fd, name);
  if (!info) return fail(std::string("无法读取快照文件属性"));
  // Tested before the open, so a device or a pipe is refused without being read.
  if (info->kind != pf::FileKind::Regular) return fail(std::string("快照文件类型不安全"));
  auto fd = pf::open_read_at(dir_fd, name);
  if (!fd) return fail(with_os_error("无法读取快照文件：{}", fd.error()));
  return hash_open_file(fd->get());
}

// Depth-first walk that appends in directory order; the caller sorts. Each level keeps its
// directory open while the levels below run, so a deep tree costs one descriptor per level.
Status list_files_in(int fd, const fs::path& where, const std::string& relative, std::vector<BackupFileEntry>& out) {
  auto info = pf::stat_fd(fd);
  if (!info || info->kind != pf::FileKind::Directory || info->is_reparse_point)
    return fail(std::string("快照数据目录不是普通本地目录，已拒绝处理"));
  auto names = pf::list_directory_fd(fd);
  if (!names) return fail(with_os_error("无法读取快照目录：{}", names.error()));
  for (const auto& name : *names) {
    auto entry = pf::stat_at_no_follow(fd, name);
    if (!entry) return fail(std::string("无法读取快照数据项属性"));
    // Needed although folders are opened without following links: the walk should stop with a
    // clear message and not leave the link out of the list.
    if (entry->kind == pf::FileKind::Symlink || entry->is_reparse_point)
      return fail(std::string("快照中不允许链接或重解析点"));
    if (!is_valid_utf8(name)) return fail(std::string("快照包含无法表示的文件名"));
    if (name.find('\\') != std::string::npos) return fail(std::string("快照文件路径无效"));
    const std::string path = child_path(relative, name);
    if (entry->kind == pf::FileKind::Directory) {
      auto child = pf::open_directory_at(fd, name);
      if (!child) return fail(with_os_error("无法读取快照目录：{}", child.error()));
      // A folder adds no entry of its own. An empty folder is therefore copied into the snapshot
      // but does not show up in the manifest.
      TRY(list_files_in(child->get(), where / name, path, out));
      continue;
    }
    // Tested before hashing, so the file that goes past the limit costs no read.
    if (out.size() >= kMaxSnapshotFiles) return fail(std::string("快照文件数超过 200000 个限制"));
    auto hashed = TRY(hash_file_at(fd, name));
    out.push_back({path, hashed.bytes, std::move(hashed.sha256)});
  }
  return ok();
}

}  // namespace

// Opens the parent folder and hands over to hash_file_at, so single files get the same checks as
// the tree walk. A bare name such as "a.txt" has an empty parent path, hence the ".".
Result<HashedFile> hash_snapshot_file(const fs::path& path) {
  auto parent = pf::open_directory_no_follow(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (!parent) return fail(std::string("无法读取快照文件属性"));
  return hash_file_at(parent->get(), path.filename().string());
}

// A missing tree gives an empty list and not an error. The result is sorted by the bytes of the
// path, so the same tree gives the same manifest order whatever order the file system returns.
Result<std::vector<BackupFileEntry>> list_snapshot_files(const fs::path& tree) {
  std::error_code ec;
  if (!fs::exists(tree, ec)) return std::vector<BackupFileEntry>{};
  TRY(storage::ensure_plain_directory(tree, "快照数据目录"));
  auto fd = pf::open_directory_no_follow(tree);
  if (!fd) return fail(with_os_error("无法读取快照目录：{}", fd.error()));
  std::vector<BackupFileEntry> out;
  TRY(list_files_in(fd->get(), tree, "", out));
  std::sort(out.begin(), out.end(), [](const BackupFileEntry& a, const BackupFileEntry& b) { return a.path < b.path; });
  std::set<std::string> lower;
  // "A" and "a" are two files on a case-sensitive file system, but the manifest rules refuse the
  // pair. Creation therefore fails at this point, before a manifest exists.
  for (const auto& f : out)
    if (!lower.insert(ascii_lower(f.path)).second) return fail(std::string("快照包含大小写冲突的重复路径"));
  return out;
}

namespace {

// Adds up sizes from stat alone and reads no contents, which makes it far cheaper than
// list_files_in.
Status count_in(int fd, DataTotals& totals) {
  auto info = pf::stat_fd(fd);
  if (!info || info->kind != pf::FileKind::Directory || info->is_reparse_point)
    return fail(std::string("快照数据目录不是普通本地目录，已拒绝处理"));
  auto names = pf::list_directory_fd(fd);
  if (!names) return fail(std::string("无法读取快照数据目录"));
  for (const auto& name : *names) {
    auto entry = pf::stat_at_no_follow(fd, name);
    if (!entry) return fail(std::string("无法读取快照数据项属性"));
    if (entry->kind == pf::FileKind::Symlink || entry->is_reparse_point)
      return fail(std::string("快照数据包含链接或重解析点"));
    if (entry->kind == pf::FileKind::Directory) {
      auto child = pf::open_directory_at(fd, name);
      // ELOOP means the entry turned into a link after it was looked at above, so it gets the link
      // message and not a plain read error.
      if (!child) return fail(std::string(child.error() == ELOOP ? "快照数据包含链接或重解析点" : "无法读取快照数据目录"));
      TRY(count_in(child->get(), totals));
      continue;
    }
    if (!add_checked(totals.bytes, entry->size)) return fail(std::string("快照体积溢出"));
    if (!add_checked(totals.files, 1)) return fail(std::string("快照文件计数溢出"));
  }
  return ok();
}

}  // namespace

// A missing tree is an error here, unlike in list_snapshot_files.
Result<DataTotals> count_snapshot_data(const fs::path& tree) {
  TRY(storage::ensure_plain_directory(tree, "快照数据目录"));
  auto fd = pf::open_directory_no_follow(tree);
  if (!fd) return fail(std::string("无法读取快照数据目录"));
  DataTotals totals;
  TRY(count_in(fd->get(), totals));
  return totals;
}

Status remove_snapshot_tree(const fs::path& directory, std::string_view label) {
  // The totals are dropped. The walk is there for its checks: a tree with a link in it is refused
  // before the first file is deleted, so the snapshot stays whole.
  TRY(count_snapshot_data(directory));
  // A folder that is already gone counts as removed.
  if (auto gone = pf::remove_tree_no_follow(directory); !gone && gone.error() != ENOENT)
    return fail(std::string(label) + "：" + os_error_text(gone.error()));
  // The parent is flushed so that the removal outlasts a power loss; otherwise the snapshot could
  // be back after a restart.
  if (auto synced = pf::sync_directory(directory.parent_path()); !synced)
    return fail(std::string(label) + "：" + os_error_text(synced.error()));
  return ok();
}

// ----- Creation and retention -----

bool is_skipped_cache_name(std::string_view name) {
  // Compared without regard to ASCII case and against the bare name, so "Code Cache" is skipped at
  // any depth, whether it is a folder or a file.
  static constexpr std::string_view kNames[] = {"cache",         "code cache",        "gpucache",
                                                "shadercache",   "grshadercache",     "GraphiteDawnCache",
                                                "dawncache",     "crashpad",          "browsermetrics"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view n) { return ascii_iequals(n, name); });
}

namespace {

// Measuring and copying refuse the same kinds of entry; the two texts tell which pass stopped.
constexpr std::string_view kMeasureLink = "环境数据包含链接或重解析点，已拒绝计算备份空间";
constexpr std::string_view kCopyLink = "环境数据包含链接或重解析点，已拒绝备份";

// Must skip and refuse the same entries as copy_in. If the two drift apart, the free-space check
// in create_profile_snapshot works with a size that is not the one copied.
Status measure_in(int fd, const std::string& relative, std::uint64_t& total) {
  auto info = pf::stat_fd(fd);
  if (!info || info->kind != pf::FileKind::Directory || info->is_reparse_point)
    return fail(std::string("环境数据目录不是普通本地目录，已拒绝处理"));
  auto names = pf::list_directory_fd(fd);
  if (!names) return fail(std::string("无法读取环境数据目录"));
  for (const auto& name : *names) {
    if (is_skipped_cache_name(name)) continue;
    auto entry = pf::stat_at_no_follow(fd, name);
    if (!entry) return fail(std::string("无法读取环境数据项属性"));
    const std::string path = child_path(relative, name);
    // What Chromium leaves behind is never followed, copied or counted.
    if (browser::is_exempt_profile_entry(path, entry->kind)) continue;
    // Other stands for entries that are neither file, folder nor link, such as sockets and pipes.
    // They have no content to copy, so they stop the run and are not dropped in silence.
    if (entry->kind == pf::FileKind::Symlink || entry->is_reparse_point || entry->kind == pf::FileKind::Other)
      return fail(std::string(kMeasureLink));
    if (entry->kind == pf::FileKind::Directory) {
      auto child = pf::open_directory_at(fd, name);
      if (!child) return fail(std::string(child.error() == ELOOP ? kMeasureLink : "无法读取环境数据目录"));
      TRY(measure_in(child->get(), path, total));
      continue;
    }
    if (!add_checked(total, entry->size)) return fail(std::string("环境数据体积溢出"));
  }
  return ok();
}

// Copies depth-first between two held directories, each entry opened relative to its parent's
// descriptor, so renaming a folder higher up cannot redirect the walk. It stops at the first
// failure and leaves the partial copy; create_profile_snapshot removes it.
Status copy_in(int from, int to, const std::string& relative, DataTotals& totals) {
  auto names = pf::list_directory_fd(from);
  if (!names) return fail(with_os_error("无法读取环境数据：{}", names.error()));
  for (const auto& name : *names) {
    if (is_skipped_cache_name(name)) continue;
    auto entry = pf::stat_at_no_follow(from, name);
    if (!entry) return fail(std::string("无法读取环境数据项属性"));
    const std::string path = child_path(relative, name);
    // Must stay ahead of the link test below, which would otherwise fail the whole copy for an
    // exempt entry that is a link.
    if (browser::is_exempt_profile_entry(path, entry->kind)) continue;
    if (entry->kind == pf::FileKind::Symlink || entry->is_reparse_point || entry->kind == pf::FileKind::Other)
      return fail(std::string(kCopyLink));
    // A name the manifest could not carry faithfully is refused here rather than in every later listing.
    if (!is_valid_utf8(name)) return fail(std::string("快照包含无法表示的文件名"));
    if (name.find('\\') != std::string::npos) return fail(std::string("快照文件路径无效"));
    if (entry->kind == pf::FileKind::Directory) {
      auto child = pf::open_directory_at(from, name);
      if (!child) return fail(std::string(child.error() == ELOOP ? kCopyLink : "无法读取环境数据：") +
                              (child.error() == ELOOP ? "" : os_error_text(child.error())));
      if (auto made = pf::make_directory_at(to, name); !made)
        return fail(with_os_error("无法创建快照目录：{}", made.error()));
      auto target = pf::open_directory_at(to, name);
      if (!target) return fail(with_os_error("无法创建快照目录：{}", target.error()));
      TRY(copy_in(child->get(), target->get(), path, totals));
      // Flushed once the folder's contents are in place, so the names in it are on disk before the
      // manifest is written.
      if (auto synced = pf::sync_fd(target->get()); !synced)
        return fail(with_os_error("无法复制环境数据：{}", synced.error()));
      continue;
    }
    auto source = pf::open_read_at(from, name);
    if (!source) return fail(with_os_error("无法复制环境数据：{}", source.error()));
    auto opened = pf::stat_fd(source->get());
    // The name may have been given to another file between the stat and the open. Comparing the
    // identity of the opened file with the earlier result catches that.
    if (!opened || opened->kind != pf::FileKind::Regular || !opened->same_file(*entry))
      return fail(std::string(kCopyLink));
    // The source is opened O_NONBLOCK (a FIFO never blocks the open); the copy itself reads normally.
    ::fcntl(source->get(), F_SETFL, ::fcntl(source->get(), F_GETFL) & ~O_NONBLOCK);
    // Starts out private, so nobody else can read the content while it is being written; the
    // source's own mode is applied afterwards.
    auto target = pf::create_file_at(to, name, 0600);
    if (!target) return fail(with_os_error("无法复制环境数据：{}", target.error()));
    auto copied = pf::copy_file_contents(source->get(), target->get());
    if (!copied) return fail(with_os_error("无法复制环境数据：{}", copied.error()));
    // Has to follow the copy, as writing to the file would overwrite the modification time set
    // here.
    if (auto kept = pf::copy_owner_mode_and_times(source->get(), target->get()); !kept)
      return fail(with_os_error("无法复制环境数据：{}", kept.error()));
    // Flushed before the manifest that vouches for it is written.
    if (auto synced = pf::sync_fd(target->get()); !synced)
      return fail(with_os_error("无法复制环境数据：{}", synced.error()));
    // Counts the size seen before the copy, not the bytes written. A file that grows from 100 to
    // 120 bytes meanwhile leaves 100 here but 120 in the hashed list, and create_profile_snapshot
    // refuses the snapshot over the difference.
    if (!add_checked(totals.bytes, entry->size)) return fail(std::string("快照体积溢出"));
    if (!add_checked(totals.files, 1)) return fail(std::string("快照文件计数溢出"));
  }
  return ok();
}

}  // namespace

// Skipped caches and exempt entries are left out of the sum. A missing folder is an error here,
// whereas copy_profile_data treats it as a profile without data.
Result<std::uint64_t> measure_profile_data(const fs::path& directory) {
  TRY(storage::ensure_plain_directory(directory, "环境数据目录"));
  auto fd = pf::open_directory_no_follow(directory);
  if (!fd) return fail(std::string("无法读取环境数据目录"));
  std::uint64_t total = 0;
  TRY(measure_in(fd->get(), "", total));
  return total;
}

Result<DataTotals> copy_profile_data(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  const bool present = fs::exists(source, ec);
  if (present) TRY(storage::ensure_plain_directory(source, "环境数据目录"));
  // Made even when the source is missing, because the listing demands a data folder in each
  // snapshot.
  if (auto made = pf::create_directories_private(destination); !made)
    return fail(with_os_error("无法创建快照目录：{}", made.error()));
  TRY(storage::ensure_plain_directory(destination, "快照目录"));
  DataTotals totals;
  if (!present) return totals;
  auto from = pf::open_directory_no_follow(source);
  if (!from) return fail(with_os_error("无法读取环境数据：{}", from.error()));
  auto to = pf::open_directory_no_follow(destination);
  if (!to) return fail(with_os_error("无法创建快照目录：{}", to.error()));
  TRY(copy_in(from->get(), to->get(), "", totals));
  // copy_in flushes only the subfolders, so the top folder is flushed here.
  if (auto synced = pf::sync_fd(to->get()); !synced) return fail(with_os_error("无法复制环境数据：{}", synced.error()));
  return totals;
}

namespace {

// The name is stored in the snapshot as it is now, so the record still shows it after the profile
// is renamed or deleted. Elements that are not objects are passed over, and the first one with a
// matching id decides.
Result<std::string> read_profile_name(const fs::path& workspace, std::string_view profile_id) {
  auto read = pf::read_regular_file_bounded(workspace / "profiles.json", 256ull * 1024 * 1024);
  if (!read)
    return fail(with_os_error("无法读取环境配置：{}", read.error().error_number ? read.error().error_number : EIO));
  StrictJsonLimits limits;
  limits.max_bytes = 256ull * 1024 * 1024;
  auto doc = parse_json_strict(read->bytes, "JSON 无效", limits);
  if (!doc) return fail("环境配置已损坏：" + doc.error());
  if (!doc->is_array()) return fail(std::string("环境配置已损坏：不是数组"));
  for (const auto& p : *doc) {
    if (!p.is_object()) continue;
    auto id = p.find("id");
    if (id == p.end() || !id->is_string() || id->get<std::string>() != profile_id) continue;
    auto name = p.find("name");
    // The id has been found, so searching on is pointless. A profile without a usable name ends in
    // the same "does not exist" error as an unknown id.
    if (name == p.end() || !name->is_string()) break;
    return name->get<std::string>();
  }
  return fail(std::string("环境不存在"));
}

// The result is dropped because each caller already has the error it wants to report, and a
// cleanup failure must not replace it.
void remove_quietly(const fs::path& dir) { (void)pf::remove_tree_no_follow(dir); }

}  // namespace

// Up to the creation of the snapshot folder a failure leaves nothing to undo. From then on each
// failing step removes the folder, since one without a valid manifest would fail every later
// listing. It takes no lock itself; create_profile_backup holds the profile operation lock around
// it.
Result<BackupRecord> create_profile_snapshot(std::string_view profile_id, std::string_view reason) {
  const fs::path workspace = TRY(profiles::resolve_workspace_dir());
  const std::string name = TRY(read_profile_name(workspace, profile_id));
  const std::string id = new_uuid_v4();
  const fs::path root = TRY(ensure_backups_dir(workspace));
  const fs::path source = TRY(profiles::profile_data_dir(workspace, profile_id, false));
  const std::uint64_t needed = TRY(measure_profile_data(source));
  TRY(storage::ensure_free_disk_space(root, needed));
  const fs::path dir = root / id;
  // Fails if the folder exists, so the cleanup below can only delete what this call made.
  if (auto made = pf::create_directory_exclusive(dir); !made)
    return fail(with_os_error("无法创建备份目录：{}", made.error()));
  if (auto plain = storage::ensure_plain_directory(dir, "备份记录目录"); !plain) {
    remove_quietly(dir);
    return fail(plain.error());
  }
  auto copied = copy_profile_data(source, dir / kDataName);
  if (!copied) {
    remove_quietly(dir);
    return fail(copied.error());
  }
  // Built by reading the copy back and not the source, so the digests describe what is stored.
  auto files = list_snapshot_files(dir / kDataName);
  if (!files) {
    remove_quietly(dir);
    return fail(files.error());
  }
  std::uint64_t listed = 0;
  bool sum_ok = true;
  for (const auto& f : *files) sum_ok = sum_ok && add_checked(listed, f.sizeBytes);
  // Two separate counts have to agree: the copy's running totals and the list read back from disk.
  // A source file that changed size during the copy, or a stray file in the target, shows up here.
  if (!sum_ok || files->size() != copied->files || listed != copied->bytes) {
    remove_quietly(dir);
    return fail(std::string("快照复制结果与逐文件清单不一致"));
  }
  BackupManifest m;
  // The time is taken after copying and hashing, so createdAt marks the end of the work and not
  // its start.
  m.record = {id, std::string(profile_id), name, std::string(reason), format_rfc3339(backup_clock_now()),
              copied->bytes, copied->files};
  m.formatVersion = 2;
  m.files = std::move(*files);
  // A manifest no listing would accept is never written: it would block every later listing.
  auto written = [&]() -> Status {
    TRY(validate_backup_manifest(m));
    const std::string bytes = TRY(serialize_backup_manifest(m));
    if (auto w = storage::write_json_atomically(dir / kManifestName, bytes); !w)
      return fail("无法写入备份清单：" + w.error());
    return ok();
  }();
  // TRY inside the lambda returns from the lambda alone. Used directly in this function, it would
  // leave before the cleanup.
  if (!written) {
    remove_quietly(dir);
    return fail(written.error());
  }
  (void)pf::sync_directory(root);
  return m.record;
}

// The list holds one profile's snapshots, newest first, so everything from index keep on is
// surplus. With 5 snapshots and keep = 3, indexes 3 and 4 go and the result is 2. If a removal
// fails, the error is returned and the earlier removals stand.
Result<std::uint64_t> prune_profile_snapshots(std::string_view profile_id, std::uint64_t keep) {
  auto records = TRY(list_backup_records(std::string(profile_id)));
  // The newest snapshot survives even when a caller asks to keep none; remove_profile_snapshots is
  // the call that clears them all.
  if (keep == 0) keep = 1;
  std::uint64_t removed = 0;
  for (std::size_t i = keep; i < records.size(); ++i) {
    TRY(remove_snapshot_tree(records[i].second, "无法清理旧快照"));
    ++removed;
  }
  return removed;
}

// Deletes the profile's snapshots whatever their reason and stops at the first failure. It neither
// checks permission nor takes the lock, so both fall to the caller.
Result<std::uint64_t> remove_profile_snapshots(command::AppContext&, std::string_view profile_id) {
  auto records = TRY(list_backup_records(std::string(profile_id)));
  std::uint64_t removed = 0;
  for (const auto& [record, path] : records) {
    TRY(remove_snapshot_tree(path, "无法删除环境快照"));
    ++removed;
  }
  return removed;
}

// With an interval of 24 and the newest automatic snapshot at 10:00 yesterday, 09:59 today gives
// false and 10:00 gives true. Without a usable one the answer is true.
bool is_automatic_snapshot_due(const std::vector<BackupRecord>& records, std::uint32_t interval_hours, UtcTime now) {
  const auto limit = now + std::chrono::minutes(5);
  std::optional<UtcTime> newest;
  for (const auto& r : records) {
    // Manual and protective snapshots do not put off the next automatic one.
    if (r.reason != kReasonPreLaunch) continue;
    auto t = parse_rfc3339(r.createdAt);
    // A time far in the future is passed over, as it would otherwise hold back automatic snapshots
    // until that date.
    if (!t || *t > limit) continue;
    if (!newest || *t > *newest) newest = *t;
  }
  if (!newest) return true;
  return now - *newest >= std::chrono::hours(interval_hours);
}

// An empty optional means that nothing had to be done: the policy is off or the last automatic
// snapshot is recent enough. Errors are returned to the caller.
Result<std::optional<BackupRecord>> create_pre_launch_snapshot(std::string_view profile_id) {
  const auto policy = TRY(app_lifecycle::load_data_policy());
  if (!policy.automatic_backup_enabled) return std::optional<BackupRecord>{};
  std::vector<BackupRecord> records;
  for (auto& [r, path] : TRY(list_backup_records(std::string(profile_id)))) records.push_back(r);
  if (!is_automatic_snapshot_due(records, policy.automatic_backup_interval_hours, backup_clock_now()))
    return std::optional<BackupRecord>{};
  auto record = TRY(create_profile_snapshot(profile_id, kReasonPreLaunch));
  std::string message = "环境启动前已创建自动快照";
  // Retention counts snapshots of every reason together, so an automatic one can push out an older
  // manual one. A failed clean-up changes only the audit text, because the new snapshot already
  // exists.
  if (auto pruned = prune_profile_snapshots(profile_id, policy.backup_keep_per_profile); !pruned)
    message = "自动快照已创建，但旧快照清理失败：" + pruned.error();
  (void)audit::append_audit_event("desktop", "automatic-backup", profile_id, true, message);
  return std::optional<BackupRecord>(std::move(record));
}

// Reads the policy and the catalogue once and returns a function that can answer for many profiles
// without touching the disk. The records and the time are frozen in it, so snapshots taken later
// are not seen; a current answer needs a new checker.
Result<PreLaunchDueCheck> pre_launch_snapshot_due_checker() {
  const auto policy = TRY(app_lifecycle::load_data_policy());
  // Leaves before the catalogue is read, so a damaged snapshot is no obstacle while the policy is
  // off.
  if (!policy.automatic_backup_enabled)
    return PreLaunchDueCheck([](std::string_view, bool) -> Result<bool> { return false; });
  auto all = TRY(list_backup_records(std::nullopt));
  const UtcTime now = backup_clock_now();
  const std::uint32_t hours = policy.automatic_backup_interval_hours;
  return PreLaunchDueCheck([all = std::move(all), now, hours](std::string_view id, bool launched_before) -> Result<bool> {
    // A profile that has never been launched is not due, and its id is not even checked.
    if (!launched_before) return false;
    if (!profiles::is_valid_profile_id(id)) return fail(std::string("环境 ID 无效"));
    std::vector<BackupRecord> records;
    for (const auto& [r, path] : all)
      if (r.profileId == id) records.push_back(r);
    return is_automatic_snapshot_due(records, hours, now);
  });
}

// The same answer for a single profile, with policy and catalogue read afresh. The launch test
// comes first, as it can settle the matter without disk access.
Result<bool> check_pre_launch_snapshot_due(std::string_view profile_id, bool launched_before) {
  if (!launched_before) return false;
  const auto policy = TRY(app_lifecycle::load_data_policy());
  if (!policy.automatic_backup_enabled) return false;
  std::vector<BackupRecord> records;
  for (auto& [r, path] : TRY(list_backup_records(std::string(profile_id)))) records.push_back(r);
  return is_automatic_snapshot_due(records, policy.automatic_backup_interval_hours, backup_clock_now());
}

void install_pre_launch_snapshots() {
  profiles::install_pre_launch_snapshot(
      [](command::AppContext&, std::string_view id) -> Status {
        // Only success or failure is passed on; the record is dropped, so the launch side cannot
        // tell whether a snapshot was taken or was not due.
        TRY(create_pre_launch_snapshot(id));
        return ok();
      },
      []() -> Result<profiles::PreLaunchSnapshotCheck> {
        return profiles::PreLaunchSnapshotCheck(TRY(pre_launch_snapshot_due_checker()));
      });
}

// ----- Reports -----

namespace {

std::string_view action_word(BackupAction a) {
  switch (a) {
    case BackupAction::Create: return "create";
    case BackupAction::Restore: return "restore";
    case BackupAction::Delete: return "delete";
    case BackupAction::Prune: return "prune";
  }
  // Reached only with a value outside the enum. The switch has no default, which lets the compiler
  // warn about an action that was added but not handled.
  return "create";
}

// Fixes which optional members go with which action: Delete carries just a backup id, Prune just a
// keep count, while Create and Restore carry a record of the same profile. Anything extra is
// refused, so a report cannot mix two actions.
bool request_shape_ok(const BackupReportRequest& q) {
  if (!profiles::is_valid_profile_id(q.profileId)) return false;
  const bool uuid_id = q.backupId && parse_uuid_text(*q.backupId);
  switch (q.action) {
    case BackupAction::Create:
      // The warning must begin with the exact text that create_backup_locked puts in front of the
      // prune error. If one is reworded without the other, a snapshot whose clean-up failed no
      // longer gets a report.
      return !q.backupId && !q.keep && q.record && q.record->profileId == q.profileId &&
             q.record->reason == kReasonManual && !q.restoredDataVerified &&
             (!q.warning || q.warning->starts_with("快照已创建，但旧快照清理失败："));
    case BackupAction::Restore:
      // The record is the protective snapshot and not the one restored from, which is why its id
      // must differ from backupId.
      return uuid_id && !q.keep && q.record && q.record->profileId == q.profileId &&
             q.record->reason == kReasonProtective && q.record->id != *q.backupId && q.restoredDataVerified &&
             (!q.warning || q.warning->starts_with("恢复已完成，但旧快照清理失败："));
    case BackupAction::Delete:
      return uuid_id && !q.keep && !q.record && !q.warning && !q.restoredDataVerified;
    case BackupAction::Prune:
      // The same range that prune_profile_backup_history clamps to.
      return !q.backupId && q.keep && *q.keep >= 1 && *q.keep <= 10 && !q.record && !q.warning &&
             !q.restoredDataVerified;
  }
  return false;
}

// The catalogue with the profile's records replaced by its first `n` in catalogue order.
std::vector<BackupRecord> keep_newest(const std::vector<BackupRecord>& all, std::string_view profile, std::uint64_t n) {
  // Works by position, so the input must be in catalogue order. With n = 2, the sequence A1 B1 A2
  // A3 becomes A1 B1 A2 for profile A; other profiles' records stay where they are.
  std::vector<BackupRecord> out;
  std::uint64_t kept = 0;
  for (const auto& r : all) {
    if (r.profileId != profile) out.push_back(r);
    else if (kept < n) {
      out.push_back(r);
      ++kept;
    }
  }
  return out;
}

std::uint64_t count_of(const std::vector<BackupRecord>& all, std::string_view profile) {
  return static_cast<std::uint64_t>(
      std::count_if(all.begin(), all.end(), [&](const BackupRecord& r) { return r.profileId == profile; }));
}

}  // namespace

// Predicts the catalogue from q.before and the action, then compares it with what is on disk.
// q.before must be taken ahead of the change and under the same lock, or another operation's
// change would appear as a mismatch. It writes nothing, so an error leaves the finished change in
// place.
Result<Json> build_backup_action_report(const BackupReportRequest& q) {
  if (!request_shape_ok(q)) return fail(std::string("快照写入结果与请求身份不一致"));
  std::vector<BackupRecord> after;
  // Reads the snapshots of all profiles, so an unexpected change to another profile's snapshots is
  // noticed as well.
  for (auto& [r, path] : TRY(list_backup_records(std::nullopt))) after.push_back(r);
  const std::uint64_t profile_total = count_of(after, q.profileId);
  std::vector<BackupRecord> expected = q.before;
  const std::uint64_t before = count_of(q.before, q.profileId);
  std::uint64_t pruned = 0;
  switch (q.action) {
    case BackupAction::Delete: {
      const bool had = std::any_of(q.before.begin(), q.before.end(), [&](const BackupRecord& r) {
        return r.id == *q.backupId && r.profileId == q.profileId;
      });
      // Without this test a wrong id would remove nothing from the expected list, and the mismatch
      // would surface later with a less exact message.
      if (!had) return fail(std::string("删除前快照身份不在权威目录中"));
      std::erase_if(expected, [&](const BackupRecord& r) { return r.id == *q.backupId; });
      break;
    }
    case BackupAction::Prune:
      expected = keep_newest(expected, q.profileId, *q.keep);
      // Guarded because the subtraction is unsigned: 5 snapshots with keep 3 give 2, while 2 with
      // keep 3 give 0 and not a huge number.
      pruned = before > *q.keep ? before - *q.keep : 0;
      break;
    case BackupAction::Create:
    case BackupAction::Restore: {
      expected.push_back(*q.record);
      // The new record was appended at the end; keep_newest needs it in its place by time.
      sort_catalogue(expected);
      const std::uint64_t m = count_of(expected, q.profileId);
      const std::uint64_t l = std::min<std::uint64_t>(m, kManualKeep);
      // m counts the profile's snapshots including the new one, l is what a full clean-up leaves.
      // If kManualKeep were 3, five old snapshots plus one give m = 6 and l = 3. Without a warning
      // exactly 3 must remain, and pruned is 3. With a warning 3 to 6 pass this test; if the very
      // first removal failed, 6 remain and pruned is 0.
      const bool fits = q.warning ? (profile_total >= l && profile_total <= m) : profile_total == l;
      if (!fits) return fail(std::string("快照创建后的保留数量与清理结果不一致"));
      expected = keep_newest(expected, q.profileId, profile_total);
      pruned = m - profile_total;
      break;
    }
  }
  // The vectors are compared position by position, so both must be in catalogue order.
  sort_catalogue(expected);
  if (expected != after)
    return fail(std::string("快照写入后的持久化目录与预期结果不一致，请刷新后运行系统诊断"));
  // Not covered by the comparison above. If the clock was set back, the new snapshot can sort
  // behind older ones and be pruned at once; expected and actual then agree, yet the record is
  // gone.
  if (q.record && std::find(after.begin(), after.end(), *q.record) == after.end())
    return fail(std::string("快照写入后的目标存在关系无效"));
  if (q.action == BackupAction::Delete &&
      std::any_of(after.begin(), after.end(), [&](const BackupRecord& r) { return r.id == *q.backupId; }))
    return fail(std::string("快照写入后的目标存在关系无效"));
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["appVersion"] = kAppVersion;
  o["generatedAt"] = format_rfc3339(backup_clock_now());
  o["action"] = action_word(q.action);
  o["requestedProfileId"] = q.profileId;
  // Values that do not apply are written as null and not left out, so each report has the same
  // members.
  o["requestedBackupId"] = q.backupId ? Json(*q.backupId) : Json(nullptr);
  o["requestedKeep"] = q.keep ? Json(*q.keep) : Json(nullptr);
  o["record"] = q.record ? backup_record_to_json(*q.record) : Json(nullptr);
  o["pruned"] = pruned;
  o["warning"] = q.warning ? Json(*q.warning) : Json(nullptr);
  o["profileBackupTotal"] = profile_total;
  o["backupTotal"] = after.size();
  o["restoredDataVerified"] = q.restoredDataVerified;
  // A constant, because every mismatch has already returned an error by this point.
  o["persistedStateVerified"] = true;
  return o;
}

// ----- Command bodies -----

namespace {

// Covers all profiles and drops the paths. As the listing fails on any bad entry, the commands
// that start with it change nothing while the catalogue is damaged.
Result<std::vector<BackupRecord>> catalogue_records() {
  std::vector<BackupRecord> out;
  for (auto& [r, path] : TRY(list_backup_records(std::nullopt))) out.push_back(r);
  return out;
}

// The caller must hold the profile operation lock and have made sure that the profile is stopped.
Result<Json> create_backup_locked(std::string_view profile_id) {
  BackupReportRequest q;
  q.action = BackupAction::Create;
  q.profileId = std::string(profile_id);
  // Has to be read before the snapshot is taken, as the report adds the new record to this list
  // itself.
  q.before = TRY(catalogue_records());
  q.record = TRY(create_profile_snapshot(profile_id, kReasonManual));
  // The snapshot already exists, so a failed clean-up becomes a warning in the report and does not
  // turn the command into a failure.
  if (auto pruned = prune_profile_snapshots(profile_id, kManualKeep); !pruned)
    q.warning = "快照已创建，但旧快照清理失败：" + pruned.error();
  return build_backup_action_report(q);
}

}  // namespace

Result<Json> create_profile_backup(command::AppContext& app, std::string_view profile_id) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::BackupCreate));
  auto& state = app.state<profiles::RuntimeState>();
  auto lock = TRY(state.acquire_profile_operation_lock());
  // Asked while the lock is held, so no operation that takes the same lock can start the profile
  // between this answer and the copy.
  if (TRY(state.is_profile_running(profile_id))) return fail(std::string("请先停止环境再创建快照"));
  // Kept in a variable and not unwrapped with TRY, so that a failure reaches the audit log before
  // it is returned. Refusals further up are not logged here.
  auto report = create_backup_locked(profile_id);
  if (!report)
    (void)audit::append_audit_event("desktop", "create-backup", profile_id, false, report.error());
  else
    (void)audit::append_audit_event("desktop", "create-backup", profile_id, true,
                                    (*report)["warning"].is_null() ? "快照已创建" : "快照已创建，但旧快照保留策略清理失败");
  return report;
}

// Without a profile id it lists all profiles and reports profileId as null. The records stay
// newest first.
Result<Json> list_profile_backups(const std::optional<std::string>& profile_id) {
  auto records = TRY(list_backup_records(profile_id));
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["generatedAt"] = format_rfc3339(backup_clock_now());
  o["profileId"] = profile_id ? Json(*profile_id) : Json(nullptr);
  o["total"] = records.size();
  Json list = Json::array();
  for (const auto& [r, path] : records) list.push_back(backup_record_to_json(r));
  o["records"] = std::move(list);
  return o;
}

// Only the snapshot folder is touched, so the profile need not be stopped. A failing step returns
// at once, and the audit entry is written only after the report has confirmed the deletion.
Result<Json> delete_profile_backup(command::AppContext& app, std::string_view id) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Destructive));
  auto& state = app.state<profiles::RuntimeState>();
  auto lock = TRY(state.acquire_profile_operation_lock());
  auto resolved = TRY(resolve_backup(id));
  BackupReportRequest q;
  q.action = BackupAction::Delete;
  // The caller names just the snapshot; which profile it belongs to comes from its manifest.
  q.profileId = resolved.manifest.record.profileId;
  q.backupId = std::string(id);
  q.before = TRY(catalogue_records());
  TRY(remove_snapshot_tree(resolved.directory, "无法删除备份"));
  auto report = TRY(build_backup_action_report(q));
  (void)audit::append_audit_event("desktop", "delete-backup", q.profileId, true, "快照已删除");
  return report;
}

Result<Json> prune_profile_backup_history(command::AppContext& app, std::string_view profile_id,
                                          std::optional<std::uint64_t> keep) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::Destructive));
  auto& state = app.state<profiles::RuntimeState>();
  auto lock = TRY(state.acquire_profile_operation_lock());
  if (TRY(state.is_profile_running(profile_id))) return fail(std::string("请先停止环境再清理快照"));
  BackupReportRequest q;
  q.action = BackupAction::Prune;
  q.profileId = std::string(profile_id);
  q.before = TRY(catalogue_records());
  // A missing value becomes 3, while 0 is raised to 1 and 25 lowered to 10, which also satisfies
  // request_shape_ok.
  q.keep = std::clamp<std::uint64_t>(keep.value_or(3), 1, 10);
  const std::uint64_t removed = TRY(prune_profile_snapshots(profile_id, *q.keep));
  auto report = TRY(build_backup_action_report(q));
  // One number counts the deletions, the other comes from the catalogue before the change. With 5
  // snapshots and keep 3 both must be 2.
  if (report["pruned"].get<std::uint64_t>() != removed) return fail(std::string("快照清理计数与持久化目录不一致"));
  (void)audit::append_audit_event("desktop", "prune-backup-history", profile_id, true,
                                  format_message("已清理 {} 份旧快照", std::to_string(removed)));
  return report;
}

}  // namespace dovevid::backups
