/*
 * Walks a version folder from one held root descriptor, turns away entries whose kind, name or
 * size breaks the rules, and hashes the files it accepts. The list of paths, sizes and digests is
 * sorted and folded into one tree digest, returned with the root executable's digest, the byte
 * total and the file count. File digests go through a process-wide map guarded by one mutex: both
 * modes fill it, but only the reuse mode reads it. A failed step ends the walk with an error, so a
 * partial summary is not returned.
 */
#include "browser_kernel/tree.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "browser_kernel/store.hpp"
#include "platform/held_files.hpp"

namespace dovevid::browser_kernel {
namespace pf = dovevid::platform;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 1024 * 1024;
// Counts the bytes of the UTF-8 path below the root, separators included; exactly 512 still
// passes.
constexpr std::size_t kMaxPathBytes = 512;
// The root is counted as the first directory, so at most 4999 folders may lie below it.
constexpr std::size_t kMaxDirectories = 5000;
constexpr std::size_t kMaxFiles = 20000;
constexpr std::uint64_t kMaxFileBytes = 536870912ull;
constexpr std::uint64_t kMaxTotalBytes = 4294967296ull;

// The digest holds only while the size and both times still equal those of the file.
struct Stamp {
  std::uint64_t size;
  std::int64_t modified_ns;
  std::int64_t changed_ns;
  std::string digest;
};

// Never destroyed: a launch or a listing may still be verifying a kernel on another thread while the process
// ends, and must not find the remembered digests freed under it.
std::mutex g_cache_mutex;
// Keyed by device and inode, not by path. The reference is handed out without locking, so a caller
// must hold g_cache_mutex for as long as it uses it.
std::map<std::pair<std::uint64_t, std::uint64_t>, Stamp>& cache() {
  static auto* c = new std::map<std::pair<std::uint64_t, std::uint64_t>, Stamp>;
  return *c;
}

Result<std::string> hash_fd(int fd) {
  Sha256 h;
  std::vector<char> buffer(kBlock);
  for (;;) {
    auto n = pf::read_some(fd, buffer.data(), buffer.size());
    if (!n) return fail(with_os_error("无法校验内核可执行文件：{}", n.error()));
    if (*n == 0) break;
    h.update(std::string_view(buffer.data(), *n));
  }
  auto d = h.finish();
  return hex_lower(d);
}

// Gives the digest of the entry described by `seen`, from the map or by reading the file. The name
// may be bound to another file between the listing and the open, so the opened descriptor is
// compared with `seen` before its bytes count.
Result<std::string> hash_held_file(int dir_fd, const std::string& name, const pf::FileInfo& seen, HashMode mode) {
  auto key = std::make_pair(seen.device, seen.inode);
  if (mode == HashMode::ReuseVerified) {
    // The lock covers only the lookup. Hashing runs without it, so two threads that miss on the
    // same file both read it and store under the same key.
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto it = cache().find(key);
    if (it != cache().end() && it->second.size == seen.size && it->second.modified_ns == seen.modified_ns &&
        it->second.changed_ns == seen.changed_ns)
      return it->second.digest;
  }
  auto fd = pf::open_read_at(dir_fd, name);
  if (!fd) return fail(with_os_error("无法读取内核可执行文件：{}", fd.error()));
  auto opened = pf::stat_fd(fd->get());
  if (!opened) return fail(with_os_error("无法读取内核可执行文件：{}", opened.error()));
  if (!opened->same_file(seen) || opened->kind != pf::FileKind::Regular)
    return fail("内核路径在检查期间发生变化");
  std::string digest = TRY(hash_fd(fd->get()));
  auto after = pf::stat_fd(fd->get());
  if (!after) return fail(with_os_error("无法校验内核可执行文件：{}", after.error()));
  // A write during the read would give a digest of mixed content; comparing with the values taken
  // just before the read keeps such a digest out of the map.
  if (after->size != opened->size || after->modified_ns != opened->modified_ns ||
      after->changed_ns != opened->changed_ns)
    return fail("内核路径在检查期间发生变化");
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  // A full pass stores its result as well, so a later reuse pass can profit from it.
  cache()[key] = Stamp{after->size, after->modified_ns, after->changed_ns, digest};
  return digest;
}

// Windows drops a trailing space or dot and gives ':' and both slashes a meaning of their own, so
// such a name would denote something else there.
bool windows_unsafe_component(std::string_view c) {
  if (c.empty() || c.back() == ' ' || c.back() == '.') return true;
  if (c.find_first_of("/:\\") != std::string_view::npos) return true;
  return has_control_characters(c);
}

struct Recorded {
  std::string path;
  std::uint64_t size;
  std::string digest;
};

// A folder still to list: its path below the root and the identity it had when its parent was listed. Only
// the folder being listed is open, so a tree of thousands of folders never runs out of descriptors.
struct Pending {
  std::string prefix;  // relative path of the folder, "" for the root
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Opens a folder below the held root one component at a time, never through a link, and checks that it is
// still the folder that was seen.
pf::SysResult<pf::UniqueFd> open_below(int root_fd, const Pending& folder) {
  // Opening "." yields a separate descriptor, so the caller owns the result in the same way for
  // the root as for a sub-folder. The root needs no identity check here, because it was compared
  // when it was opened.
  auto current = pf::open_directory_at(root_fd, ".");
  if (!current || folder.prefix.empty()) return current;
  std::size_t start = 0;
  for (;;) {
    // For "a/b" the first pass finds the slash at 1 and opens "a"; the second starts at 2, finds
    // none, opens "b" relative to "a" and ends the loop.
    std::size_t sep = folder.prefix.find('/', start);
    std::string part = folder.prefix.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    auto next = pf::open_directory_at(current->get(), part);
    if (!next) return next;
    current = std::move(next);
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  auto info = pf::stat_fd(current->get());
  if (!info) return std::unexpected(info.error());
  // ESTALE marks a folder that was replaced since its parent was listed; the walk reports it as a
  // change during the check.
  if (info->device != folder.device || info->inode != folder.inode || info->is_reparse_point) return std::unexpected(ESTALE);
  return current;
}

}  // namespace

void forget_verified_file_digests() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  cache().clear();
}

// Goes straight to hash_fd, so it neither consults nor fills the remembered digests.
Result<std::string> sha256_file_hex(const fs::path& path) {
  auto fd = pf::open_read_no_follow(path);
  if (!fd) return fail(with_os_error("无法读取内核可执行文件：{}", fd.error()));
  return hash_fd(fd->get());
}

Result<KernelTreeSummary> verify_kernel_version_directory(const fs::path& path, HashMode mode) {
  auto info = pf::stat_no_follow(path);
  if (!info) return fail(with_os_error("无法读取内核版本目录：{}", info.error()));
  if (info->kind != pf::FileKind::Directory || info->is_reparse_point) return fail("内核版本目录不是可信普通目录");
  auto canonical = pf::final_path(path);
  if (!canonical) return fail(with_os_error("无法规范化内核版本目录：{}", canonical.error()));
  auto root = pf::open_directory_no_follow(*canonical);
  if (!root) return fail(with_os_error("无法枚举内核版本目录：{}", root.error()));
  auto root_info = pf::stat_fd(root->get());
  // The folder opened through the resolved name must be the one inspected first, or a swap between
  // the two steps would have another tree verified.
  if (!root_info || !root_info->same_file(*info)) return fail("内核路径在检查期间发生变化");

  std::vector<Pending> stack;
  stack.push_back({"", root_info->device, root_info->inode});
  std::size_t directories = 1;
  std::unordered_set<std::string> folded;
  std::vector<Recorded> files;
  std::uint64_t total = 0;
  std::optional<std::string> executable;

  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    auto folder = open_below(root->get(), current);
    if (!folder) {
      if (folder.error() == ESTALE || folder.error() == ELOOP || folder.error() == ENOTDIR)
        return fail("内核路径在检查期间发生变化");
      return fail(with_os_error("无法枚举内核版本目录：{}", folder.error()));
    }
    auto names = pf::list_directory_fd(folder->get());
    if (!names) return fail(with_os_error("无法枚举内核版本目录：{}", names.error()));
    for (const std::string& name : *names) {
      auto fd = pf::open_path_at(folder->get(), name);
      if (!fd) return fail(with_os_error("无法读取内核目录项元数据：{}", fd.error()));
      auto entry = pf::stat_fd(fd->get());
      if (!entry) return fail(with_os_error("无法读取内核目录项元数据：{}", entry.error()));
      if (entry->is_reparse_point || entry->kind == pf::FileKind::Symlink) return fail("内核目录包含重解析点");
      // A FIFO, socket or device is never opened: reading a FIFO would block for good.
      if (entry->kind == pf::FileKind::Other) return fail("内核目录包含非普通文件");
      if (!is_valid_utf8(name)) return fail("内核文件路径必须是 UTF-8");
      if (windows_unsafe_component(name)) return fail("内核文件路径包含 Windows 不安全名称");
      std::string relative = current.prefix.empty() ? name : current.prefix + "/" + name;
      if (relative.size() > kMaxPathBytes) return fail("内核文件路径过长");
      // Folders are exempt, since their link count commonly exceeds one. A second link to a file
      // would let its content change through a name outside this tree.
      if (entry->kind == pf::FileKind::Regular && entry->link_count != 1)
        return fail("内核路径不能是重解析点或多硬链接文件");
      auto lower = unicode_lower(relative);
      if (!lower) return fail("内核文件路径必须是 UTF-8");
      // Folders enter the set too, so a folder "Lib" and a file "lib" side by side collide, as
      // they would on a file system that ignores case.
      if (!folded.insert(*lower).second) return fail("内核目录包含大小写折叠后的重复路径");
      if (entry->kind == pf::FileKind::Directory) {
        if (++directories > kMaxDirectories) return fail("内核目录数量超限");
        // The identity recorded now is what open_below compares once the folder is popped.
        stack.push_back({relative, entry->device, entry->inode});
        continue;
      }
      // These two are left out of the digest, the count and the total, but only at the root: the
      // whole relative path is compared, so "sub/kernel.json" is hashed like other files.
      if (relative == "kernel.json" || relative == "package-signature.json") continue;
      if (files.size() >= kMaxFiles) return fail("内核文件数量超限");
      if (entry->size > kMaxFileBytes) return fail("内核单文件大小超限");
      // The size was limited to 512 MiB just before and the sum to 4 GiB in the previous round, so
      // the 64-bit addition cannot wrap.
      total += entry->size;
      if (total > kMaxTotalBytes) return fail("内核文件总大小超限");
      std::string digest = TRY(hash_held_file(folder->get(), name, *entry, mode));
      // The match without regard to case finds a variant spelling, which the exact comparison then
      // turns into an error instead of an ordinary file.
      if (relative.size() == kRootExecutable.size() && ascii_lower(relative) == kRootExecutable) {
        if (relative != kRootExecutable || entry->size == 0) return fail("内核 chrome 名称或大小无效");
        executable = digest;
      }
      files.push_back({relative, entry->size, digest});
    }
  }
  if (!executable) return fail("内核版本目录缺少根 chrome");
  // Sorting makes the tree digest independent of the order in which the stack and the listings
  // delivered the files.
  std::sort(files.begin(), files.end(), [](const Recorded& a, const Recorded& b) { return a.path < b.path; });
  Sha256 tree;
  for (const Recorded& f : files) {
    // A record is the path length in four little-endian bytes, the path, the size and the 32 raw
    // digest bytes. The length prefix keeps the path from running into the size; a length of 300
    // (0x012C) is written as 2C 01 00 00.
    std::uint32_t n = static_cast<std::uint32_t>(f.path.size());
    char len[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
                   static_cast<char>((n >> 24) & 0xFF)};
    tree.update(std::string_view(len, 4));
    tree.update(f.path);
    tree.update_u64_le(f.size);
    auto raw = hex_decode(f.digest);
    if (!raw || raw->size() != 32) return fail("内核文件 SHA-256 编码无效");
    tree.update(*raw);
  }
  auto d = tree.finish();
  return KernelTreeSummary{*executable, hex_lower(d), total, static_cast<std::uint32_t>(files.size())};
}

}  // namespace dovevid::browser_kernel
