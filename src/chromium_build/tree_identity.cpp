#include "chromium_build/tree_identity.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "chromium_build/file_hash.hpp"
#include "chromium_build/paths.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"

namespace dovevid::chromium_build {

std::function<void(const std::string&)> g_after_tree_file_hashed;

namespace {

using platform::FileInfo;
using platform::FileKind;
using platform::UniqueFd;

constexpr std::string_view kGeneratedFileUnstable = "Chromium GN 生成文件不存在、超限或读取不稳定";

constexpr std::array<std::string_view, 9> kControlFiles{
    "args.gn",
    ".dovevid-gn-gen.lock",
    ".dovevid-gn-args.lock",
    ".dovevid-gn-gen-intent.json",
    ".dovevid-gn-gen-receipt.json",
    ".dovevid-gn-gen-intent.partial",
    ".dovevid-gn-gen-receipt.partial",
    ".dovevid-gn-generated-tree-receipt.json",
    ".dovevid-gn-generated-tree-receipt.partial",
};

bool same_stamp(const FileInfo& a, const FileInfo& b) {
  return a.same_file(b) && a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// A link, a mount root, a FIFO, a socket or a device: nothing a walk may enter, open or count as a file.
bool is_unwalkable(const FileInfo& info) {
  return info.is_reparse_point || (info.kind != FileKind::Regular && info.kind != FileKind::Directory);
}

// ---- The walk: folders on an explicit stack, each reopened below the held root one component at a time.

struct PendingDirectory {
  std::string relative;  // "" for the root
  std::uint64_t device = 0, inode = 0;
};

struct WalkEntry {
  int directory_fd;
  const std::string& name;
  const std::string& relative;
  const FileInfo& info;
  bool top_level;
};

struct WalkHooks {
  std::string_view enumerate_failed;
  std::string_view metadata_failed;
  // Runs on the relative path before the entry's metadata is read.
  std::function<Status(const std::string& relative)> check_path;
  // True: the entry is a directory to walk into.
  std::function<Result<bool>(const WalkEntry&)> visit;
};

platform::SysResult<UniqueFd> reopen_below(int root_fd, const PendingDirectory& want) {
  UniqueFd current;
  auto first = platform::open_directory_at(root_fd, ".");
  if (!first) return std::unexpected(first.error());
  current = std::move(*first);
  std::size_t start = 0;
  while (start < want.relative.size()) {
    std::size_t end = want.relative.find('/', start);
    if (end == std::string::npos) end = want.relative.size();
    auto next = platform::open_directory_at(current.get(), want.relative.substr(start, end - start));
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
    start = end + 1;
  }
  auto info = platform::stat_fd(current.get());
  if (!info) return std::unexpected(info.error());
  if (info->device != want.device || info->inode != want.inode) return std::unexpected(ESTALE);
  return current;
}

Status walk_below(int root_fd, const FileInfo& root_info, const WalkHooks& hooks) {
  std::vector<PendingDirectory> stack{{"", root_info.device, root_info.inode}};
  while (!stack.empty()) {
    PendingDirectory directory = std::move(stack.back());
    stack.pop_back();
    auto fd = reopen_below(root_fd, directory);
    if (!fd) return fail(std::string(hooks.enumerate_failed));
    auto names = platform::list_directory_fd(fd->get());
    if (!names) return fail(std::string(hooks.enumerate_failed));
    for (const std::string& name : *names) {
      const std::string relative = directory.relative.empty() ? name : directory.relative + "/" + name;
      if (hooks.check_path) TRY(hooks.check_path(relative));
      auto info = platform::stat_at_no_follow(fd->get(), name);
      if (!info) return fail(std::string(hooks.metadata_failed));
      bool descend = TRY(hooks.visit(WalkEntry{fd->get(), name, relative, *info, directory.relative.empty()}));
      if (descend) stack.push_back({relative, info->device, info->inode});
    }
  }
  return ok();
}

// The root: a directory of its own (no link, no mount root) whose ancestors are no links, held open.
Result<std::pair<UniqueFd, FileInfo>> open_walk_root(const fs::path& root, std::string_view unsafe) {
  auto info = platform::stat_no_follow(root);
  if (!info || info->kind != FileKind::Directory || info->is_reparse_point || !ancestors_free_of_reparse_points(root))
    return fail(std::string(unsafe));
  auto fd = platform::open_directory_no_follow(root);
  if (!fd) return fail(std::string(unsafe));
  auto held = platform::stat_fd(fd->get());
  if (!held || !held->same_file(*info)) return fail(std::string(unsafe));
  return std::pair{std::move(*fd), *held};
}

// The folder `name` of an open folder as a walk root: a directory of its own (no link, no mount root), held open.
Result<std::pair<UniqueFd, FileInfo>> open_walk_root_at(int parent_fd, const std::string& name, std::string_view unsafe) {
  auto info = platform::stat_at_no_follow(parent_fd, name);
  if (!info || info->kind != FileKind::Directory || info->is_reparse_point) return fail(std::string(unsafe));
  auto fd = platform::open_directory_at(parent_fd, name);
  if (!fd) return fail(std::string(unsafe));
  auto held = platform::stat_fd(fd->get());
  if (!held || !held->same_file(*info) || held->is_reparse_point) return fail(std::string(unsafe));
  return std::pair{std::move(*fd), *held};
}

// The digest of a file the walk stands beside, read through the walk's folder descriptor.
Result<Sha256Digest> hash_entry(int directory_fd, const std::string& name, const FileInfo& seen, std::uint64_t max,
                                std::vector<char>& buffer) {
  auto fd = platform::open_read_at(directory_fd, name);
  if (!fd) return fail(std::string(kGeneratedFileUnstable));
  auto before = platform::stat_fd(fd->get());
  if (!before || before->kind != FileKind::Regular || !before->same_file(seen) || before->size != seen.size ||
      before->size > max)
    return fail(std::string(kGeneratedFileUnstable));
  Sha256 sha;
  std::uint64_t total = 0;
  for (;;) {
    auto n = platform::read_some(fd->get(), buffer.data(), buffer.size());
    if (!n) return fail(std::string(kGeneratedFileUnstable));
    if (*n == 0) break;
    total += *n;
    if (total > before->size) return fail(std::string(kGeneratedFileUnstable));
    sha.update(std::string_view(buffer.data(), *n));
  }
  auto after = platform::stat_fd(fd->get());
  if (!after || !same_stamp(*before, *after) || total != before->size) return fail(std::string(kGeneratedFileUnstable));
  return sha.finish();
}

bool has_path_controls(std::string_view path) {
  std::size_t pos = 0;
  while (pos < path.size()) {
    auto c = decode_utf8(path, pos);
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return true;
  }
  return false;
}

struct MeasuredEntry {
  std::string path;
  bool directory = false;
  std::uint64_t size = 0;
  Sha256Digest digest{};
};

void put_u32_le(Sha256& sha, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                         static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  sha.update(std::string_view(bytes, 4));
}

}  // namespace

bool tree_summary_eq(const TreeSummary& a, const TreeSummary& b) {
  return a.sha256 == b.sha256 && a.entry_count == b.entry_count && a.file_count == b.file_count &&
         a.directory_count == b.directory_count && a.bytes == b.bytes;
}

bool is_tree_control_file(std::string_view relative_path) {
  return std::find(kControlFiles.begin(), kControlFiles.end(), relative_path) != kControlFiles.end();
}

Result<std::string> hash_gn_generated_file(const fs::path& path, std::uint64_t minimum, std::uint64_t maximum) {
  auto check = hash_plain_file_bounded(path, ancestors_free_of_reparse_points(path), minimum, maximum, "");
  if (!check.exists || !check.plain_file || !check.size_within_bounds || !check.stable_read || !check.sha256)
    return fail(std::string(kGeneratedFileUnstable));
  return *check.sha256;
}

Result<std::string> hash_gn_generated_file_at(int directory_fd, const std::string& name, std::uint64_t minimum,
                                              std::uint64_t maximum) {
  const std::string unstable(kGeneratedFileUnstable);
  auto seen = platform::stat_at_no_follow(directory_fd, name);
  if (!seen || seen->kind != FileKind::Regular || seen->is_reparse_point || seen->size < minimum || seen->size > maximum)
    return fail(unstable);
  std::vector<char> buffer(65536);
  const Sha256Digest digest = TRY(hash_entry(directory_fd, name, *seen, maximum, buffer));
  // The name must still lead to the file that was read, unchanged.
  auto named = platform::stat_at_no_follow(directory_fd, name);
  if (!named || !same_stamp(*named, *seen)) return fail(unstable);
  return hex_upper(std::span<const std::uint8_t>(digest));
}

namespace {

Result<TreeSummary> measure_open_tree(const UniqueFd& root_fd, const FileInfo& root_info, std::uint64_t entry_limit,
                                      std::uint64_t byte_limit, std::string_view label) {
  std::uint64_t seen = 0, scanned = 0, files = 0, directories = 0, bytes = 0;
  std::vector<MeasuredEntry> entries;
  std::vector<char> buffer(1 << 20);  // one read buffer for every file of the walk

  WalkHooks hooks;
  hooks.enumerate_failed = "Chromium GN 生成树枚举失败";
  hooks.metadata_failed = "Chromium GN 生成树元数据读取失败";
  hooks.check_path = [](const std::string& relative) -> Status {
    // On Linux "\" is part of a name; read as a separator it would give a file "a\b" and a folder "a" holding
    // "b" one digest.
    if (relative.find('\\') != std::string::npos) return fail("Chromium GN 生成树包含非规范相对路径");
    if (!is_valid_utf8(relative)) return fail("Chromium GN 生成树相对路径编码无效");
    if (relative.empty() || relative.size() > 1024 || has_path_controls(relative))
      return fail("Chromium GN 生成树相对路径超限或包含控制字符");
    return ok();
  };
  hooks.visit = [&](const WalkEntry& e) -> Result<bool> {
    ++seen;
    if (seen > entry_limit || is_unwalkable(e.info)) return fail("Chromium 生成树包含重解析点或超过条目上限");
    if (e.info.kind == FileKind::Directory) {
      ++directories;
      entries.push_back(MeasuredEntry{e.relative, true, 0, {}});
      return true;
    }
    if (scanned > UINT64_MAX - e.info.size) return fail("Chromium 生成树扫描大小溢出");
    scanned += e.info.size;
    if (scanned > byte_limit) return fail("Chromium 生成树超过大小上限");
    if (e.top_level && is_tree_control_file(e.relative)) return false;
    ++files;
    bytes += e.info.size;
    Sha256Digest digest = TRY(hash_entry(e.directory_fd, e.name, e.info, byte_limit, buffer));
    if (g_after_tree_file_hashed) g_after_tree_file_hashed(e.relative);
    auto again = platform::stat_at_no_follow(e.directory_fd, e.name);
    if (!again) return fail("Chromium GN 生成树文件稳定性复核失败");
    if (again->size != e.info.size || again->kind != FileKind::Regular || is_unwalkable(*again) ||
        again->modified_ns != e.info.modified_ns || again->changed_ns != e.info.changed_ns || !again->same_file(e.info))
      return fail("Chromium GN 生成树文件在摘要期间发生变化");
    entries.push_back(MeasuredEntry{e.relative, false, e.info.size, digest});
    return false;
  };
  TRY(walk_below(root_fd.get(), root_info, hooks));

  if (files < 2) return fail("Chromium GN 生成树缺少必要文件或超过条目上限");
  std::sort(entries.begin(), entries.end(), [](const MeasuredEntry& a, const MeasuredEntry& b) { return a.path < b.path; });

  Sha256 sha;
  sha.update(label);
  sha.update(std::string_view("\0", 1));
  std::unordered_set<std::string> folded;
  folded.reserve(entries.size());
  for (const MeasuredEntry& e : entries) {
    // ASCII text lower-cases the same under the full Unicode mapping; only other text goes through ICU.
    const bool ascii = std::all_of(e.path.begin(), e.path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    auto lower = ascii ? std::optional<std::string>(ascii_lower(e.path)) : unicode_lower(e.path);
    if (!lower) return fail("Chromium GN 生成树相对路径编码无效");
    if (!folded.insert(std::move(*lower)).second) return fail("Chromium GN 生成树包含大小写冲突路径");
    sha.update(e.directory ? "D" : "F");
    put_u32_le(sha, static_cast<std::uint32_t>(e.path.size()));
    sha.update(e.path);
    sha.update_u64_le(e.size);
    if (!e.directory)
      sha.update(std::string_view(reinterpret_cast<const char*>(e.digest.data()), e.digest.size()));
  }
  Sha256Digest digest = sha.finish();
  TreeSummary summary;
  summary.sha256 = hex_upper(std::span<const std::uint8_t>(digest));
  summary.file_count = files;
  summary.directory_count = directories;
  summary.entry_count = files + directories;
  summary.bytes = bytes;
  return summary;
}

}  // namespace

Result<TreeSummary> measure_tree(const fs::path& root, std::uint64_t entry_limit, std::uint64_t byte_limit,
                                 std::string_view label) {
  auto [root_fd, root_info] = TRY(open_walk_root(root, "Chromium 生成树根目录不安全"));
  return measure_open_tree(root_fd, root_info, entry_limit, byte_limit, label);
}

Result<TreeSummary> measure_tree_at(int parent_fd, const std::string& name, std::uint64_t entry_limit,
                                    std::uint64_t byte_limit, std::string_view label) {
  auto [root_fd, root_info] = TRY(open_walk_root_at(parent_fd, name, "Chromium 生成树根目录不安全"));
  return measure_open_tree(root_fd, root_info, entry_limit, byte_limit, label);
}

Result<TreeSummary> measure_tree_stable(const fs::path& root, std::uint64_t entry_limit, std::uint64_t byte_limit,
                                        std::string_view label) {
  TreeSummary first = TRY(measure_tree(root, entry_limit, byte_limit, label));
  TreeSummary second = TRY(measure_tree(root, entry_limit, byte_limit, label));
  if (!tree_summary_eq(first, second)) return fail("Chromium GN 生成树在完整双次读取期间发生变化");
  return first;
}

Result<TreeSummary> measure_tree_stable_at(int parent_fd, const std::string& name, std::uint64_t entry_limit,
                                           std::uint64_t byte_limit, std::string_view label) {
  TreeSummary first = TRY(measure_tree_at(parent_fd, name, entry_limit, byte_limit, label));
  TreeSummary second = TRY(measure_tree_at(parent_fd, name, entry_limit, byte_limit, label));
  if (!tree_summary_eq(first, second)) return fail("Chromium GN 生成树在完整双次读取期间发生变化");
  return first;
}

Result<TreeBounds> check_gn_output_tree_bounds(const fs::path& output_directory) {
  auto [root_fd, root_info] = TRY(open_walk_root(output_directory, "Chromium GN 输出树根目录不安全"));
  TreeBounds bounds;
  WalkHooks hooks;
  hooks.enumerate_failed = "Chromium GN 输出树枚举失败";
  hooks.metadata_failed = "Chromium GN 输出树元数据读取失败";
  hooks.visit = [&](const WalkEntry& e) -> Result<bool> {
    ++bounds.entries;
    if (bounds.entries > kGnGeneratedTreeEntryLimit || is_unwalkable(e.info))
      return fail("Chromium GN 输出树包含重解析点或超过条目上限");
    if (e.info.kind == FileKind::Directory) return true;
    if (bounds.bytes > UINT64_MAX - e.info.size) return fail("Chromium GN 输出树大小计数溢出");
    bounds.bytes += e.info.size;
    if (bounds.bytes > kGnGeneratedTreeByteLimit) return fail("Chromium GN 输出树超过大小上限");
    return false;
  };
  TRY(walk_below(root_fd.get(), root_info, hooks));
  return bounds;
}

}  // namespace dovevid::chromium_build
