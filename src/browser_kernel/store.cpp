/*
 * Handles the kernel store on disk: creating its folders, naming and ordering versions, pinning
 * paths, reading bounded files and removing manifests or whole version trees. Paths are examined
 * without following links, and where an object is opened afterwards its identity is often compared
 * with what was examined, so a swap in between is noticed. Confined paths go further and keep
 * descriptors open for each component, which the caller holds through the returned value. Removal
 * scans the complete tree before it deletes anything. Most failures come back as the message meant
 * for the user.
 */
#include "browser_kernel/store.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/format.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "browser_kernel/manifests.hpp"
#include "platform/held_files.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::browser_kernel {
namespace pf = dovevid::platform;

fs::path kernel_folder(const fs::path& store_root) { return store_root / "browser-kernels" / "chromium"; }
fs::path versions_folder(const fs::path& store_root) { return kernel_folder(store_root) / "versions"; }

std::string upper(std::string_view text) { return ascii_upper(text); }

// Keeps the primary error in front and appends the cleanup error only if the cleanup failed too,
// so neither hides the other.
std::string join_cleanup_error(const Status& cleanup, std::string primary) {
  if (cleanup) return primary;
  return primary + "；" + cleanup.error();
}

// Requires a real directory at the path itself; a link to a directory is refused. Absence gets its
// own message, apart from other read failures.
Status ensure_plain_directory(const fs::path& path, std::string_view label) {
  auto info = pf::stat_no_follow(path);
  if (!info) {
    if (info.error() == ENOENT) return fail(std::string(label) + "缺失");
    return fail("无法读取" + std::string(label) + "属性");
  }
  if (info->kind != pf::FileKind::Directory || info->is_reparse_point)
    return fail(std::string(label) + "不是普通本地目录，已拒绝处理");
  return ok();
}

namespace {

// Checks again after creating, since the path may have existed already and creation alone does not
// show what kind of object is there.
Status make_folder(const fs::path& path, std::string_view create_message, std::string_view label) {
  if (auto made = pf::create_directories_private(path); !made) return fail(with_os_error(create_message, made.error()));
  return ensure_plain_directory(path, label);
}

}  // namespace

// Works from the outside in, so each parent is known to be a plain folder before something is
// created below it. The store root itself must already exist.
Result<KernelDirectories> ensure_kernel_directories(const fs::path& store_root) {
  TRY(ensure_plain_directory(store_root, "应用数据目录"));
  TRY(make_folder(store_root / "browser-kernels", "无法创建浏览器内核目录：{}", "浏览器内核目录"));
  TRY(make_folder(kernel_folder(store_root), "无法创建 Chromium 内核目录：{}", "Chromium 内核目录"));
  TRY(make_folder(versions_folder(store_root), "无法创建 Chromium 内核版本目录：{}", "Chromium 内核版本目录"));
  return KernelDirectories{kernel_folder(store_root), versions_folder(store_root)};
}

// Accepts exactly four dot-separated groups of ASCII digits. \"120.0.6099.109\" passes;
// \"120.0.1\", \"1..2.3\" and \"1.2.3.4.\" do not. Leading zeros and groups too large for an
// integer pass, which is why versions are compared as text.
bool is_kernel_version_number(std::string_view text) {
  if (text.size() > 64) return false;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading, doubled or trailing dot, and empty text as well.
    if (part.empty()) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

Result<std::string> kernel_version_directory_name(std::uint16_t schema, std::string_view version,
                                                  std::string_view digest) {
  if (schema < 2 || schema > 6 || !is_kernel_version_number(version)) return fail("内核版本号或格式无效");
  if (schema < 6) return std::string(version);
  if (!is_sha256_hex(digest)) return fail("内核修订摘要无效");
  return std::string(version) + "+" + ascii_lower(digest.substr(0, 16));
}

// Returns the version without its suffix, not the whole label. The suffix must be 16 lower-case
// hex digits, the form kernel_version_directory_name writes; a second plus sign ends up in the
// suffix and is refused there.
std::optional<std::string> is_kernel_version_label(std::string_view text) {
  std::size_t plus = text.find('+');
  if (plus == std::string_view::npos) {
    if (is_kernel_version_number(text)) return std::string(text);
    return std::nullopt;
  }
  std::string_view base = text.substr(0, plus), suffix = text.substr(plus + 1);
  if (!is_kernel_version_number(base) || suffix.size() != 16) return std::nullopt;
  for (char c : suffix)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(base);
}

// An unreadable record and an invalid version or digest both give an empty result, so callers
// cannot tell why there is no label.
std::optional<std::string> manifest_version_label(std::string_view bytes) {
  auto manifest = read_active_manifest_record(bytes, ManifestRecordName::Active);
  if (!manifest) return std::nullopt;
  auto label = kernel_version_directory_name(manifest->schemaVersion, manifest->version, manifest->archiveSha256);
  if (!label) return std::nullopt;
  return *label;
}

namespace {

// Compares digit groups of any length without converting them, so nothing can overflow. Once
// leading zeros are gone the longer group is larger, and equal lengths compare as text: \"007\"
// against \"12\" becomes \"7\" against \"12\" and gives -1.
int compare_component(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  // A group of zeros only was stripped to nothing; it counts as a single zero.
  if (a.empty()) a = "0";
  if (b.empty()) b = "0";
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The parts are views into the argument, so they must not outlive its text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

VersionOrder compare_kernel_versions(std::string_view first, std::string_view second) {
  auto base = [](std::string_view t) { return t.substr(0, t.find('+')); };
  auto a = split_dots(base(first)), b = split_dots(base(second));
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    int c = compare_component(a[i], b[i]);
    if (c != 0) return c < 0 ? VersionOrder::Greater : VersionOrder::Less;
  }
  int c = first.compare(second);  // unsigned byte order, the shorter prefix first
  if (c == 0) return VersionOrder::Equal;
  return c < 0 ? VersionOrder::Greater : VersionOrder::Less;
}

namespace {

constexpr std::string_view kRelativeInvalid = "内核相对路径无效";
constexpr std::string_view kReparseOnWay = "内核路径包含重解析点或非目录父级";
constexpr std::string_view kCannotPin = "无法固定内核路径身份，可能正被修改";
constexpr std::string_view kLinkedOrHardLinked = "内核路径不能是重解析点或多硬链接文件";

// Splits on both slash kinds and drops empty and \".\" parts after the first, so \"a//b/./c\"
// gives a, b, c. Any \"..\" is refused rather than resolved.
Result<std::vector<std::string>> split_relative(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.front() == '\\') return fail(std::string(kRelativeInvalid));
  std::vector<std::string> parts;
  std::size_t start = 0;
  bool first = true;
  // The bound includes the end of the text: after a trailing separator one more round sees an
  // empty part and stops.
  while (start <= relative.size()) {
    std::size_t sep = relative.find_first_of("/\\", start);
    std::string_view part = relative.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (!part.empty()) {
      // The first part is held to more: it may not begin with a dot, which also refuses \"./a\"
      // and \".hidden\", nor look like a drive such as \"C:\".
      if (first && (part.front() == '.' || (part.size() >= 2 && part[1] == ':')))
        return fail(std::string(kRelativeInvalid));
      if (part == "..") return fail(std::string(kRelativeInvalid));
      if (part != ".") parts.emplace_back(part);
      first = false;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  if (parts.empty()) return fail(std::string(kRelativeInvalid));
  return parts;
}

// Takes over the descriptor and closes it on every failure; on success it moves into the result,
// which keeps the object pinned.
Result<KernelPathIdentity> identity_of(pf::UniqueFd fd, const pf::FileInfo& seen) {
  auto info = pf::stat_fd(fd.get());
  if (!info || info->is_reparse_point || info->kind == pf::FileKind::Symlink) return fail(std::string(kLinkedOrHardLinked));
  // The object opened must be the one whose attributes were read: otherwise it was swapped meanwhile.
  if (!info->same_file(seen)) return fail(std::string(kCannotPin));
  // A file with a second hard link could be changed through a name outside the store. Directories
  // are exempt because their link count often exceeds one by nature.
  if (info->kind != pf::FileKind::Directory && info->link_count != 1) return fail(std::string(kLinkedOrHardLinked));
  if (info->inode == 0) return fail("无法确认内核路径身份");
  return KernelPathIdentity{info->device, info->inode, std::move(fd)};
}

// Walks from `start` along `parts`, holding a descriptor for every component.
Status pin_kernel_path_components(const fs::path& start, const std::vector<std::string>& parts,
                                  std::vector<KernelPathIdentity>& held) {
  fs::path current = start;
  // Round 0 is the start folder itself, so parts {a, b} add three descriptors: start, a and b. The
  // last one added is the target, the only component that need not be a directory.
  for (std::size_t i = 0; i <= parts.size(); ++i) {
    if (i > 0) current /= parts[i - 1];
    auto seen = pf::stat_no_follow(current);
    if (!seen) return fail("无法读取内核路径边界");
    bool is_target = i == parts.size();
    if (seen->is_reparse_point || (!is_target && seen->kind != pf::FileKind::Directory))
      return fail(std::string(kReparseOnWay));
    // Each part is opened from its parent's descriptor, so renaming a parent during the walk
    // cannot lead it elsewhere; identity_of then compares the opened object with the one seen by
    // path.
    auto fd = i == 0 ? pf::open_path_no_follow(current) : pf::open_path_at(held.back().fd.get(), parts[i - 1]);
    if (!fd) return fail(std::string(kCannotPin));
    held.push_back(TRY(identity_of(std::move(*fd), *seen)));
  }
  return ok();
}

// Pins a single path, without checking the folders above it.
Result<KernelPathIdentity> open_identity(const fs::path& path) {
  auto seen = pf::stat_no_follow(path);
  if (!seen) return fail(std::string(kCannotPin));
  auto fd = pf::open_path_no_follow(path);
  if (!fd) return fail(std::string(kCannotPin));
  return identity_of(std::move(*fd), *seen);
}

// A failed stat counts as not plain.
bool plain_folder(const fs::path& path) {
  auto info = pf::stat_no_follow(path);
  return info && info->kind == pf::FileKind::Directory && !info->is_reparse_point;
}

}  // namespace

// Walks the path twice, once from the given root and once from the canonical root, and demands
// that both end at the same object. The result carries the canonical path and all descriptors; the
// pinning lasts as long as the caller keeps it.
Result<ConfinedKernelPath> confine_kernel_path(const fs::path& root, std::string_view relative) {
  auto parts = TRY(split_relative(relative));
  ConfinedKernelPath out;
  TRY(pin_kernel_path_components(root, parts, out.held));
  auto canonical = pf::final_path_of_fd(out.held.back().fd.get());
  if (!canonical) return fail("无法规范化内核受控路径");
  fs::path rest = *canonical;
  // Strips the requested parts from the end of the canonical path: /s/k/a/b with parts a, b leaves
  // /s/k. A differing name means that the path resolved somewhere else.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!rest.has_filename() || rest.filename().string() != *it)
      return fail("内核路径逃逸出受控目录（相对路径不一致）");
    if (!rest.has_parent_path() || rest.parent_path() == rest) return fail("内核路径缺少受控父级");
    rest = rest.parent_path();
  }
  if (!plain_folder(root) || !plain_folder(rest)) return fail("内核根目录不是可信普通目录");
  auto root_id = TRY(open_identity(root));
  auto canonical_root_id = TRY(open_identity(rest));
  // Three views of the root must be one directory: opened by the given path, opened by the
  // canonical path, and held since the first walk.
  if (root_id.device != canonical_root_id.device || root_id.inode != canonical_root_id.inode ||
      root_id.device != out.held.front().device || root_id.inode != out.held.front().inode)
    return fail("内核路径逃逸出受控目录（目录身份不一致）");
  // Repeats the walk over the canonical path to catch a change made while the checks above ran.
  std::vector<KernelPathIdentity> second;
  TRY(pin_kernel_path_components(rest, parts, second));
  auto again = pf::final_path_of_fd(second.back().fd.get());
  if (!again) return fail("无法复核内核路径");
  if (*again != *canonical || second.back().device != out.held.back().device ||
      second.back().inode != out.held.back().inode)
    return fail("内核路径在检查期间发生变化");
  out.path = *canonical;
  // Appended only now, because the comparison above needs held.back() to be the first walk's
  // target. The second walk goes last, so the final entry is the target again.
  out.held.push_back(std::move(root_id));
  out.held.push_back(std::move(canonical_root_id));
  for (auto& h : second) out.held.push_back(std::move(h));
  return out;
}

// Lists only names made of the prefix and a lower-case UUID, sorted by path; other entries are
// passed over silently. A missing kernel folder gives an empty list.
Result<std::vector<fs::path>> list_kernel_staging_directories(const fs::path& chromium) {
  auto info = pf::stat_no_follow(chromium);
  if (!info) {
    if (info.error() == ENOENT) return std::vector<fs::path>{};
    return fail(with_os_error("无法读取 Chromium 内核目录：{}", info.error()));
  }
  if (info->kind != pf::FileKind::Directory || info->is_reparse_point) return fail("Chromium 内核目录不是可信普通目录");
  auto dir = pf::open_directory_no_follow(chromium);
  if (!dir) return fail(with_os_error("无法枚举 Chromium 内核目录：{}", dir.error()));
  auto names = pf::list_directory_fd(dir->get());
  if (!names) return fail(with_os_error("无法读取 Chromium 内核目录项：{}", names.error()));
  std::vector<fs::path> out;
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) continue;
    constexpr std::string_view kPrefix = ".staging-";
    // The prefix has 9 characters and the UUID 36, so only names of 45 bytes go on to the UUID
    // check.
    if (name.size() != kPrefix.size() + 36 || name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    if (!is_lower_uuid_text(std::string_view(name).substr(kPrefix.size()))) continue;
    // Exactly 128 matches are still returned; one more fails the call instead of giving a
    // shortened list.
    if (out.size() == 128) return fail("Chromium 内核暂存目录数量超限，已停止自动处理");
    out.push_back(chromium / name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Turns the platform's read failures into messages naming the file by its label. Wrong type, link
// and excess size share one message, and a file that changed during the read is reported as
// EAGAIN.
Result<std::string> bounded_result(std::expected<pf::BoundedFile, pf::ReadFailure> read, std::uint64_t maximum,
                                   std::string_view label) {
  const std::string not_plain = std::string(label) + "不是大小受限的普通文件";
  if (!read) {
    switch (read.error().kind) {
      case pf::ReadFailureKind::NotRegular:
      case pf::ReadFailureKind::Link:
      case pf::ReadFailureKind::TooLarge: return fail(not_plain);
      case pf::ReadFailureKind::NotFound: return fail(with_os_error("无法读取" + std::string(label) + "：{}", ENOENT));
      case pf::ReadFailureKind::Changed: return fail(with_os_error("无法读取" + std::string(label) + "：{}", EAGAIN));
      case pf::ReadFailureKind::Io: break;
    }
    return fail(with_os_error("无法读取" + std::string(label) + "：{}", read.error().error_number));
  }
  // An empty file is refused as well, so callers never receive empty contents.
  if (read->bytes.empty() || read->bytes.size() > maximum) return fail(not_plain);
  return std::move(read->bytes);
}

}  // namespace

// The stat refuses unsuitable files before they are opened; the bounded read applies the limit
// again, since the file can grow in between.
Result<std::string> read_bounded_kernel_file(const fs::path& path, std::uint64_t maximum, std::string_view label) {
  auto info = pf::stat_no_follow(path);
  if (!info) return fail(with_os_error("无法读取" + std::string(label) + "：{}", info.error()));
  if (info->kind != pf::FileKind::Regular || info->is_reparse_point || info->size == 0 || info->size > maximum)
    return fail(std::string(label) + "不是大小受限的普通文件");
  return bounded_result(pf::read_regular_file_bounded(path, maximum), maximum, label);
}

// Reopens the pinned object through its descriptor, not its path, so a file renamed into its place
// is not read. Device and inode are compared again before the contents are used.
Result<std::string> read_bounded_kernel_file_held(const KernelPathIdentity& held, std::uint64_t maximum,
                                                  std::string_view label) {
  auto fd = pf::reopen_for_reading(held.fd.get());
  if (!fd) return fail(with_os_error("无法读取" + std::string(label) + "：{}", fd.error()));
  auto info = pf::stat_fd(fd->get());
  if (!info) return fail(with_os_error("无法读取" + std::string(label) + "：{}", info.error()));
  if (info->device != held.device || info->inode != held.inode || info->kind != pf::FileKind::Regular ||
      info->size == 0 || info->size > maximum)
    return fail(std::string(label) + "不是大小受限的普通文件");
  return bounded_result(pf::read_fd_bounded(fd->get(), maximum), maximum, label);
}

// Absence counts as success, both at the first look and when the file disappears just before the
// removal.
Status remove_kernel_manifest_file(const fs::path& path) {
  auto info = pf::stat_no_follow(path);
  if (!info) {
    if (info.error() == ENOENT) return ok();
    return fail(with_os_error("无法读取待删除内核清单：{}", info.error()));
  }
  if (info->kind == pf::FileKind::Directory || info->is_reparse_point) return fail("待删除内核清单不是普通文件");
  if (auto removed = pf::remove_file(path); !removed && removed.error() != ENOENT)
    return fail(with_os_error("无法删除内核清单：{}", removed.error()));
  return ok();
}

// An empty optional stands for a manifest that should not exist, so a saved earlier state can be
// put back whether or not there was a file.
Status write_or_remove_kernel_manifest(const fs::path& path, const std::optional<std::string>& bytes) {
  if (bytes) return storage::write_json_atomically(path, *bytes);
  return remove_kernel_manifest_file(path);
}

namespace {

// Counts files and folders over the whole tree, since the recursion shares one counter: the
// 25001st entry is refused.
constexpr std::size_t kRemovalEntryLimit = 25000;

// Depth-first over descriptors; counts entries and refuses any link or mount point.
Status scan_fd(int dir_fd, std::size_t& count, std::size_t depth) {
  // Each level keeps a descriptor open and uses stack, so the depth is bounded apart from the
  // entry count.
  if (depth > 4096) return fail("待清理内核目录项超限");
  auto names = pf::list_directory_fd(dir_fd);
  if (!names) return fail("无法枚举待清理内核目录");
  for (const std::string& name : *names) {
    if (++count > kRemovalEntryLimit) return fail("待清理内核目录项超限");
    auto fd = pf::open_path_at(dir_fd, name);
    if (!fd) return fail("无法读取待清理内核目录项");
    auto info = pf::stat_fd(fd->get());
    if (!info) return fail("无法读取待清理内核目录项");
    if (info->is_reparse_point || info->kind == pf::FileKind::Symlink) return fail("待清理内核目录包含重解析点，已保留现场");
    if (info->kind == pf::FileKind::Directory) {
      // The descriptor above served to check the type; listing needs the entry opened as a
      // directory.
      auto sub = pf::open_directory_at(dir_fd, name);
      if (!sub) return fail("无法枚举待清理内核目录");
      TRY(scan_fd(sub->get(), count, depth + 1));
    }
  }
  return ok();
}

// Unlinks the tree below an open folder; a link is unlinked itself, never followed.
pf::SysStatus remove_below(int dir_fd, std::size_t depth) {
  if (depth > 4096) return std::unexpected(ELOOP);
  auto names = pf::list_directory_fd(dir_fd);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    // Opening as a directory decides the case: on success the contents go first, because a folder
    // must be empty to be removed. Anything else is unlinked as a plain entry.
    auto sub = pf::open_directory_at(dir_fd, name);
    if (sub) {
      if (auto r = remove_below(sub->get(), depth + 1); !r) return r;
      if (auto r = pf::unlink_at(dir_fd, name, true); !r) return r;
    } else {
      if (auto r = pf::unlink_at(dir_fd, name, false); !r) return r;
    }
  }
  return {};
}

}  // namespace

// Runs only the check, so a caller can learn whether a tree would be refused without deleting
// anything.
Status scan_kernel_directory_for_removal(const fs::path& folder) {
  auto info = pf::stat_no_follow(folder);
  if (!info) return fail("无法读取待清理内核目录");
  if (info->kind != pf::FileKind::Directory || info->is_reparse_point) return fail("待清理内核目录不是普通目录");
  auto dir = pf::open_directory_no_follow(folder);
  if (!dir) return fail("无法枚举待清理内核目录");
  std::size_t count = 0;
  return scan_fd(dir->get(), count, 0);
}

// Deletes a folder only if it resolves to a direct child of the expected parent and, when a prefix
// is given, its name starts with it. Every check and the scan come before the first deletion.
Status remove_kernel_directory_confined(const fs::path& folder, const fs::path& expected_parent,
                                        std::optional<std::string_view> prefix) {
  auto parent = pf::final_path(expected_parent);
  if (!parent) return fail(with_os_error("无法规范化内核目录父级：{}", parent.error()));
  std::string name = folder.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return fail("待清理内核目录名称无效");
  if (prefix && name.compare(0, prefix->size(), *prefix) != 0) return fail("拒绝清理名称不匹配的内核目录");
  auto canonical = pf::final_path(folder);
  if (!canonical) return fail(with_os_error("无法规范化待清理内核目录：{}", canonical.error()));
  // Compares resolved paths, so a link or \"..\" in either argument cannot disguise another
  // parent.
  if (!canonical->has_parent_path() || canonical->parent_path() == *canonical || canonical->parent_path() != *parent)
    return fail("拒绝清理不在受控父目录下的内核目录");
  auto info = pf::stat_no_follow(folder);
  if (!info) return fail("无法读取待清理内核目录");
  if (info->kind != pf::FileKind::Directory || info->is_reparse_point) return fail("待清理内核目录不是普通目录");
  // Hold the parent, then the folder from it: what is scanned and removed is the folder checked above.
  auto parent_fd = pf::open_directory_no_follow(*parent);
  if (!parent_fd) return fail(with_os_error("无法规范化内核目录父级：{}", parent_fd.error()));
  auto dir = pf::open_directory_at(parent_fd->get(), name);
  if (!dir) return fail("待清理内核目录不是普通目录");
  auto held = pf::stat_fd(dir->get());
  if (!held || !held->same_file(*info) || held->is_reparse_point) return fail("待清理内核目录不是普通目录");
  std::size_t count = 0;
  // The whole tree is scanned first, so one that holds a link or too many entries is left complete
  // and not half deleted.
  TRY(scan_fd(dir->get(), count, 0));
  if (auto r = remove_below(dir->get(), 0); !r) return fail(with_os_error("无法清理内核目录：{}", r.error()));
  // The folder goes last, once emptied, and by name from the held parent. A failure before this
  // leaves the folder with whatever remains in it.
  if (auto r = pf::unlink_at(parent_fd->get(), name, true); !r)
    return fail(with_os_error("无法清理内核目录：{}", r.error()));
  return ok();
}

}  // namespace dovevid::browser_kernel
