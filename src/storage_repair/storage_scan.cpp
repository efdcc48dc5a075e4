/*
 * Compares the profile store with the folders on disk and describes each difference as a row:
 * unsafe, missing or orphan. scan_profile_storage lists the profiles root, matches folders with
 * profile ids ignoring ASCII case, and digests the tree of each orphan.
 * build_storage_repair_preview adds counts and a token, and the commit later computes that token
 * again from a new scan. Row order, fingerprints and the layout of the hashed bytes must therefore
 * come out the same for an unchanged disk. Entries are examined without following links.
 */
#include "storage_repair/storage_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "browser/profile_leftovers.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "platform/stage_files.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/profile_store.hpp"

namespace dovevid::storage_repair {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

// Each label is hashed first, which keeps tree digests and preview tokens apart. Changing the tree
// label changes every tree digest, so one stored earlier would no longer match its folder.
constexpr std::string_view kTreeLabel = "dovevid/storage-repair-tree/v1";
constexpr std::string_view kPreviewLabel = "dovevid/storage-repair-preview/v1";
constexpr std::string_view kUnsafeBlocker = "名称、类型或链接属性不符合自动修复条件";

bool is_plain_directory(const pf::FileInfo& info) {
  return info.kind == pf::FileKind::Directory && !info.is_reparse_point;
}

// Times before 1970 are negative and become 0; a bare cast would turn them into huge numbers.
std::uint64_t nanos_since_epoch(const pf::FileInfo& info) {
  return info.modified_ns < 0 ? 0 : static_cast<std::uint64_t>(info.modified_ns);
}

// A plain file of 5 bytes modified at 7 ns gives "false:false:5:7". As the fingerprint of an
// unsafe row it goes into the preview token, so a change to such an entry outdates the preview
// too.
std::string metadata_text(const pf::FileInfo& info) {
  const bool directory = info.kind == pf::FileKind::Directory;
  return std::string(directory ? "true" : "false") + ":" + (info.is_reparse_point ? "true" : "false") + ":" +
         std::to_string(info.size) + ":" + std::to_string(nanos_since_epoch(info));
}

// The row shows a hash of the name, not the name itself: 16 hex digits in the id and the first 8
// of them in the label. The same name gets the same id on every scan.
StorageRepairRow unsafe_row(const std::string& name, const pf::FileInfo& info, std::string_view blocker) {
  const std::string h = sha256_lower_hex(name).substr(0, 16);
  StorageRepairRow row;
  row.id = "unsafe-" + h;
  row.kind = std::string(kKindUnsafe);
  row.label = "异常目录项 " + h.substr(0, 8);
  row.action = "manual-review";
  row.repairable = false;
  row.blocker = std::string(blocker);
  row.fingerprint = metadata_text(info);
  return row;
}

// The first `count` characters of a name made only of ASCII (valid ids are).
std::string first_characters(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, std::min(count, text.size())));
}

// `name` keeps the bytes as the file system stores them, since a lookup needs exactly those.
struct Listed {
  std::string name;
  pf::FileInfo info;
};

}  // namespace

Status require_labelled_plain_directory(const fs::path& path, std::string_view label) {
  auto info = pf::stat_no_follow(path);
  if (!info) return fail(format_message("无法读取{}：{}", label, os_error_text(info.error())));
  if (!is_plain_directory(*info)) return fail(format_message("{}不是普通目录，已拒绝处理", label));
  return ok();
}

Status ensure_labelled_directory(const fs::path& path, std::string_view label) {
  auto info = pf::stat_no_follow(path);
  if (!info) {
    if (info.error() != ENOENT) return fail(format_message("无法读取{}：{}", label, os_error_text(info.error())));
    // An entry that appears after the check above makes the exclusive create fail and is not taken
    // over. The new folder is then examined like an existing one.
    if (auto made = pf::create_directory_exclusive(path); !made)
      return fail(format_message("无法创建{}：{}", label, os_error_text(made.error())));
    return require_labelled_plain_directory(path, label);
  }
  if (!is_plain_directory(*info)) return fail(format_message("{}不是普通目录，已拒绝处理", label));
  return ok();
}

// Hashes relative names, sizes, modification times and kinds; file contents are not read. `budget`
// counts entries over several calls: the caller starts it at 0 and passes the same variable on,
// and a failed call keeps what it has used.
Result<std::string> storage_repair_tree_digest(const fs::path& directory, std::uint64_t& budget) {
  TRY(require_labelled_plain_directory(directory, "环境目录"));
  Sha256 digest;
  digest.update(kTreeLabel);
  digest.update(std::string_view("\0", 1));
  struct Pending {
    fs::path absolute;
    std::string relative;
  };
  // An explicit stack keeps deep trees from deepening the call stack. The last folder pushed is
  // read first, so of a and b in one folder b is entered before a; that order is part of the
  // digest.
  std::vector<Pending> stack{{directory, ""}};
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    auto fd = pf::open_directory_no_follow(folder.absolute);
    if (!fd) return fail(with_os_error("无法扫描环境目录：{}", fd.error()));
    auto names = pf::list_directory_fd(fd->get());
    if (!names) return fail(with_os_error("无法扫描环境目录：{}", names.error()));
    struct Entry {
      std::string name;  // as stored
      std::string shown; // UTF-8, invalid sequences replaced
      std::string key;
    };
    std::vector<Entry> entries;
    entries.reserve(names->size());
    for (auto& name : *names) {
      Entry e;
      e.shown = to_valid_utf8_lossy(name);
      // When lower-casing gives no result, the shown name itself becomes the sort key.
      e.key = unicode_lower(e.shown).value_or(e.shown);
      e.name = std::move(name);
      entries.push_back(std::move(e));
    }
    // Without the sort, the order in which the file system happens to list names would get into
    // the digest.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (const auto& e : entries) {
      const std::string relative = folder.relative.empty() ? e.shown : folder.relative + "/" + e.shown;
      // Looked up by the stored name: the shown one may contain replacement characters and match
      // nothing.
      auto info = pf::stat_at_no_follow(fd->get(), e.name);
      if (!info) return fail(with_os_error("无法读取环境目录元数据：{}", info.error()));
      // What Chromium leaves behind (its singleton links, its temporary folder) is no part of the tree: else
      // the folder of every profile that ever ran would be refused for good.
      if (browser::is_exempt_profile_entry(relative, info->kind)) continue;
      if (budget == std::numeric_limits<std::uint64_t>::max()) return fail(std::string("目录条目计数溢出"));
      const std::uint64_t before = budget++;
      // `before` leaves out the current entry: with a limit of 200000, the 200000th entry sees
      // 199999 and passes, and the next one is refused. Exempt entries were skipped earlier and
      // cost nothing.
      if (before >= kTreeEntryLimit) return fail(std::string("目录条目超过 200000 个，已拒绝自动处理"));
      if (info->kind == pf::FileKind::Symlink || info->is_reparse_point)
        return fail(std::string("目录树包含链接或重解析点，已拒绝自动处理"));
      digest.update(relative);
      // A file name cannot contain NUL, so this byte marks where the name ends and the size
      // begins.
      digest.update(std::string_view("\0", 1));
      digest.update_u64_le(info->size);
      digest.update_u64_le(nanos_since_epoch(*info));
      digest.update_u64_le(0);  // the upper half of the 128-bit count
      const bool is_directory = info->kind == pf::FileKind::Directory;
      // The length is given explicitly because a view made from the bare literal would stop before
      // the NUL.
      digest.update(is_directory ? std::string_view("d\0", 2) : std::string_view("f\0", 2));
      // The path to open is built from the stored name, the path to hash from the shown one.
      if (is_directory) stack.push_back({folder.absolute / e.name, relative});
    }
  }
  return hex_upper(digest.finish());
}

// Profiles and rows are hashed in the order given, so both must come straight from a scan. Label,
// action and blocker are left out: a change in those alone keeps the token.
std::string storage_repair_preview_token(const std::vector<profiles::BrowserProfile>& profiles,
                                         const std::vector<StorageRepairRow>& rows) {
  static constexpr std::string_view kZero("\0", 1);
  Sha256 digest;
  digest.update(kPreviewLabel);
  digest.update(kZero);
  for (const auto& p : profiles) {
    for (std::string_view part : {std::string_view(p.id), std::string_view(p.name), std::string_view(p.updatedAt)}) {
      digest.update(part);
      digest.update(kZero);
    }
  }
  for (const auto& row : rows) {
    for (std::string_view part : {std::string_view(row.kind), std::string_view(row.id), std::string_view(row.fingerprint)}) {
      digest.update(part);
      digest.update(kZero);
    }
    // Always a single byte, so it needs no terminator.
    digest.update(row.repairable ? std::string_view("\1", 1) : kZero);
  }
  return hex_upper(digest.finish());
}

Result<StorageRepairScan> scan_profile_storage(const fs::path& workspace) {
  StorageRepairScan scan;
  scan.profiles = TRY(profiles::read_profile_store(workspace));

  const fs::path root = profiles::profiles_root(workspace);
  std::vector<Listed> listed;
  if (auto info = pf::stat_no_follow(root); !info) {
    // A root that does not exist is no error: nothing is listed, and every profile then shows up
    // as missing.
    if (info.error() != ENOENT) return fail(with_os_error("无法读取环境目录根：{}", info.error()));
  } else {
    if (!is_plain_directory(*info)) return fail(std::string("环境目录根不是普通目录，已拒绝扫描"));
    auto fd = pf::open_directory_no_follow(root);
    if (!fd) return fail(with_os_error("无法扫描环境目录根：{}", fd.error()));
    auto names = pf::list_directory_names_at(fd->get(), kRootEntryLimit);
    if (!names) return fail(with_os_error("无法扫描环境目录根：{}", names.error()));
    // Exactly as many entries as the limit are still accepted.
    if (names->size() > kRootEntryLimit) return fail(std::string("环境目录根超过 10000 个条目，已拒绝扫描"));
    for (auto& name : *names) {
      auto entry = pf::stat_at_no_follow(fd->get(), name);
      if (!entry) return fail(with_os_error("无法读取环境目录项：{}", entry.error()));
      listed.push_back({std::move(name), *entry});
    }
  }

  // Lower-cased id -> the ids spelt that way, of profiles and of valid folders.
  std::map<std::string, std::set<std::string>> profile_spellings;
  for (const auto& p : scan.profiles) profile_spellings[ascii_lower(p.id)].insert(p.id);
  // The pointers lead into `listed`, so that vector must not grow or be reordered from here on.
  std::map<std::string, std::vector<const Listed*>> folders;  // valid plain folders by lower-cased name
  std::set<std::string> folder_names;
  for (const auto& entry : listed) {
    const std::string shown = to_valid_utf8_lossy(entry.name);
    // The validity test uses the stored name, not the shown one, in which bad bytes have already
    // been replaced.
    if (is_plain_directory(entry.info) && profiles::is_valid_profile_id(entry.name)) {
      folders[ascii_lower(entry.name)].push_back(&entry);
      folder_names.insert(entry.name);
    } else {
      scan.rows.push_back(unsafe_row(shown, entry.info, kUnsafeBlocker));
    }
  }

  std::set<std::string> twinned_keys;
  std::vector<const Listed*> orphans;
  for (const auto& [key, group] : folders) {
    const auto spelt = profile_spellings.find(key);
    for (const Listed* folder : group) {
      // Twins are two folders that differ only in case, or a folder whose profile spells the id
      // otherwise. Profile "Twin" with the single folder "twin" is the second sort; with the
      // folder "Twin" it would be in order and get no row, and without any profile the folder
      // would be an orphan.
      bool twin = group.size() > 1;
      if (!twin && spelt != profile_spellings.end())
        twin = std::any_of(spelt->second.begin(), spelt->second.end(),
                           [&](const std::string& id) { return id != folder->name; });
      if (twin) {
        twinned_keys.insert(key);
        scan.rows.push_back(unsafe_row(folder->name, folder->info, kCaseTwinBlocker));
      } else if (spelt == profile_spellings.end()) {
        orphans.push_back(folder);
      }
    }
  }

  for (const auto& p : scan.profiles) {
    // The profile's own folder is there and has no twin, so there is nothing to report.
    if (folder_names.contains(p.id) && !twinned_keys.contains(ascii_lower(p.id))) continue;
    StorageRepairRow row;
    row.id = p.id;
    row.kind = std::string(kKindMissing);
    row.label = p.name;
    row.fingerprint = "missing";
    if (twinned_keys.contains(ascii_lower(p.id))) {
      // Its own folder may be among the twins: nothing is created beside them.
      if (folder_names.contains(p.id)) continue;
      // Only a twin exists: creating "Twin" beside "twin" would produce the very pair that the
      // scan refuses, so this is left to a person.
      row.action = "manual-review";
      row.repairable = false;
      row.blocker = std::string(kCaseTwinBlocker);
    } else {
      row.action = "recreate-empty";
      row.repairable = true;
    }
    scan.rows.push_back(std::move(row));
  }

  // Orphans draw on one shared budget in name order, so the same tree is blocked the same way on every scan.
  std::sort(orphans.begin(), orphans.end(), [](const Listed* a, const Listed* b) { return a->name < b->name; });
  // Never reset between orphans. If the first has 150000 entries and the second 60000, the first
  // is digested and the second blocked, as is each later orphan with at least one counted entry.
  std::uint64_t budget = 0;
  for (const Listed* folder : orphans) {
    StorageRepairRow row;
    row.id = folder->name;
    row.kind = std::string(kKindOrphan);
    auto digest = storage_repair_tree_digest(root / folder->name, budget);
    if (digest) {
      row.label = "孤儿目录 " + first_characters(folder->name, 8);
      row.action = "adopt-or-quarantine";
      row.repairable = true;
      row.fingerprint = *digest;
    } else {
      row.label = "孤儿目录（自动处理已阻止）";
      row.action = "manual-review";
      row.repairable = false;
      row.blocker = digest.error();
      // There is no digest to use, so a fixed text stands in its place; the reason goes into
      // `blocker`.
      row.fingerprint = "blocked";
    }
    scan.rows.push_back(std::move(row));
  }

  // Sorted by kind and then by id, so the order of the directory listing does not reach the token.
  std::stable_sort(scan.rows.begin(), scan.rows.end(), [](const StorageRepairRow& a, const StorageRepairRow& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
  });
  return scan;
}

StorageRepairPreview build_storage_repair_preview(StorageRepairScan scan, std::string generated_at) {
  StorageRepairPreview p;
  p.generatedAt = std::move(generated_at);
  // The token and the counts are taken before the rows are moved out of the scan at the end.
  p.token = storage_repair_preview_token(scan.profiles, scan.rows);
  // Counts all stored profiles, including those whose folder is in order and that have no row.
  p.configured = scan.profiles.size();
  for (const auto& row : scan.rows) {
    if (row.kind == kKindMissing) ++p.missingDirectories;
    else if (row.kind == kKindOrphan) ++p.orphanDirectories;
    else ++p.unsafeEntries;
    if (row.repairable) ++p.repairable;
  }
  p.rows = std::move(scan.rows);
  return p;
}

// The fingerprint is not sent to the pages; it reaches them only through the token. `blocker` is
// always present, as null when there is none.
Json to_json(const StorageRepairRow& row) {
  Json o = Json::object();
  o["id"] = row.id;
  o["kind"] = row.kind;
  o["label"] = row.label;
  o["action"] = row.action;
  o["repairable"] = row.repairable;
  o["blocker"] = row.blocker ? Json(*row.blocker) : Json(nullptr);
  return o;
}

Json to_json(const StorageRepairPreview& p) {
  Json o = Json::object();
  o["generatedAt"] = p.generatedAt;
  o["token"] = p.token;
  o["configured"] = p.configured;
  o["missingDirectories"] = p.missingDirectories;
  o["orphanDirectories"] = p.orphanDirectories;
  o["unsafeEntries"] = p.unsafeEntries;
  o["repairable"] = p.repairable;
  Json rows = Json::array();
  for (const auto& row : p.rows) rows.push_back(to_json(row));
  o["rows"] = std::move(rows);
  return o;
}

}  // namespace dovevid::storage_repair
