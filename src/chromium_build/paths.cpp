/*
 * Answers path and volume questions from the live file system, so a result describes only the
 * moment of the call. Checks of an entry's own kind do not follow a link in its last name, while
 * existence checks and real paths do. Questions about a path that may not exist yet climb from it
 * towards the root, and overlap is decided on real paths, so two spellings of one folder compare
 * equal. The settings are read from the environment at each call, with an empty variable counting
 * as unset.
 */
#include "chromium_build/paths.hpp"

#include <cstdlib>

#include "base/format.hpp"
#include "base/text.hpp"
#include "config/chromium_build.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

// "a/b/", "a/b/." and "a/b" name one entry, but the first two make lstat follow a link at "b".
fs::path without_trailing_dots(const fs::path& path) {
  // Repeats both trims until neither applies: "a/b/./" becomes "a/b/." and then "a/b". The size
  // guards keep "/" and "/." from shrinking to nothing, and a lone "." comes back as ".".
  std::string text = path.native();
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
      continue;
    }
    if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
      continue;
    }
    if (text == ".") text = "";
    break;
  }
  return fs::path(text.empty() ? std::string(".") : text);
}

// The kind comes from the trimmed name, so "link/" is still seen as a link and not as the folder
// behind it.
std::optional<platform::FileInfo> own_info(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  auto info = platform::stat_no_follow(without_trailing_dots(path));
  if (!info) return std::nullopt;
  if (path.native().ends_with("/")) {
    // With a trailing slash the name must also be a directory once resolved.
    auto as_given = platform::stat_no_follow(path);
    // For "file/" the trimmed name is found, but the name as given fails, so a regular file with a
    // trailing slash yields none.
    if (!as_given) return std::nullopt;
  }
  return *info;
}

// Normalizing works on the text alone: "/proc/../etc" becomes "/etc" and is outside "/proc". The
// added "/" keeps "/process" from matching "/proc".
bool lexically_under(const fs::path& path, std::string_view top) {
  std::string text = path.lexically_normal().native();
  return text == top || text.starts_with(std::string(top) + "/");
}

// Whole names are compared, ignoring ASCII case. A type that is not listed, such as tmpfs, counts
// as local.
bool is_remote_or_pseudo(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      // network
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "fuse.sshfs", "sshfs", "afs", "ceph", "glusterfs",
      "fuse.glusterfs", "lustre", "gfs2", "ocfs2", "davfs", "fuse.davfs2", "fuse.rclone", "fuse.s3fs", "ncpfs",
      "coda", "virtiofs",
      // pseudo
      "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs", "debugfs", "tracefs", "pstore",
      "bpf", "configfs", "fusectl", "mqueue", "hugetlbfs", "autofs", "binfmt_misc", "efivarfs", "rpc_pipefs",
      "nsfs", "selinuxfs"};
  for (auto t : kTypes)
    if (ascii_iequals(t, type)) return true;
  return false;
}

std::string setting(std::string_view variable, std::string_view fallback) {
  // The temporary string supplies the terminating zero that getenv needs and a string_view need
  // not have.
  const char* value = std::getenv(std::string(variable).c_str());
  if (value && *value) return value;
  return std::string(fallback);
}

}  // namespace

// Links are followed, so a dangling link does not exist for this question.
bool path_exists(const fs::path& path) { return platform::stat_follow(path).has_value(); }

bool is_plain_file(const fs::path& path) {
  auto info = own_info(path);
  return info && info->kind == platform::FileKind::Regular;
}

bool is_plain_directory(const fs::path& path) {
  auto info = own_info(path);
  return info && info->kind == platform::FileKind::Directory;
}

bool is_own_directory_entry(const fs::path& path) {
  auto info = platform::stat_no_follow(path);
  return info && info->kind == platform::FileKind::Directory && !info->is_reparse_point &&
         ancestors_free_of_reparse_points(path);
}

bool ancestors_free_of_reparse_points(const fs::path& path) {
  if (path.empty()) return true;
  fs::path candidate = path;
  for (;;) {
    if (path_exists(candidate)) {
      auto info = platform::stat_no_follow(candidate);
      if (!info) return false;
      if (info->kind == platform::FileKind::Symlink) return false;
    }
    // The climb ends at "/", which is its own parent, or at the first name of a relative path: for
    // "a/b" it looks at "a/b" and "a", not at the folders above the current one.
    fs::path parent = candidate.parent_path();
    if (parent.empty() || parent == candidate) break;
    candidate = parent;
  }
  return true;
}

bool is_local_disk_path(const fs::path& path) {
  if (!path.native().starts_with("/")) return false;
  // This first pass judges the text before the file system is asked; the second pass below repeats
  // it on the real path, to catch a link that leads into one of these trees.
  for (auto top : {"/proc", "/sys", "/dev"})
    if (lexically_under(path, top)) return false;
  // For "/data/new/x" with only "/data" present, the mount of "/data" decides.
  auto existing = nearest_existing_path(path);
  if (!existing) return false;
  auto real = platform::real_path(*existing);
  if (!real) return false;
  for (auto top : {"/proc", "/sys", "/dev"})
    if (lexically_under(*real, top)) return false;
  auto mount = platform::mount_of(*real);
  if (!mount) return false;
  return !is_remote_or_pseudo(mount->file_system_type);
}

std::optional<std::string> volume_file_system_name(const fs::path& path) {
  auto mount = platform::mount_of(path);
  if (!mount || mount->file_system_type.empty()) return std::nullopt;
  return mount->file_system_type;
}

std::optional<std::string> volume_root_path(const fs::path& path) {
  auto mount = platform::mount_of(path);
  if (!mount) return std::nullopt;
  return mount->mount_point;
}

Result<std::string> canonicalize_backup_path(const fs::path& path) {
  auto real = platform::real_path(path);
  if (!real) return fail("Chromium autoninja 备份路径无法规范化");
  // The root becomes the empty text here, and paths_overlap relies on that.
  std::string text = real->native();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

Result<bool> paths_overlap(const fs::path& first, const fs::path& second) {
  std::string a = TRY(canonicalize_backup_path(first));
  std::string b = TRY(canonicalize_backup_path(second));
  if (a == b) return true;
  // The "/" test keeps "/a/b" and "/a/bc" apart, because the character after the shorter text is
  // 'c'. Against the root, which is the empty text, the first character of "/home" is "/", so the
  // root overlaps with every other path.
  auto continues = [](const std::string& longer, const std::string& shorter) {
    return longer.size() > shorter.size() && longer.starts_with(shorter) && longer[shorter.size()] == '/';
  };
  return continues(a, b) || continues(b, a);
}

bool checkout_is_workspace_src(const fs::path& workspace, const fs::path& checkout) {
  if (!is_plain_directory(workspace) || !is_plain_directory(checkout)) return false;
  if (!ancestors_free_of_reparse_points(workspace) || !ancestors_free_of_reparse_points(checkout)) return false;
  // A missing "src" has no real path, so the answer is false.
  auto src = platform::real_path(workspace / "src");
  auto real_checkout = platform::real_path(checkout);
  return src && real_checkout && *src == *real_checkout;
}

Result<std::uint64_t> backup_root_free_bytes(const fs::path& root) {
  if (!is_plain_directory(root) || !ancestors_free_of_reparse_points(root))
    return fail("Chromium autoninja 备份根目录不安全");
  auto real = platform::real_path(root);
  if (!real) return fail("Chromium autoninja 备份根目录无法定位");
  auto free_bytes = platform::free_bytes_for_caller(*real);
  if (!free_bytes) return fail(with_os_error("Chromium autoninja 备份根目录可用空间读取失败：{}", free_bytes.error()));
  return *free_bytes;
}

std::optional<fs::path> nearest_existing_path(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  fs::path candidate = path;
  for (;;) {
    if (path_exists(candidate)) return candidate;
    fs::path parent = candidate.parent_path();
    // A relative path with no existing part gives none, not the current folder.
    if (parent.empty() || parent == candidate) return std::nullopt;
    candidate = parent;
  }
}

std::vector<std::string> accepted_build_file_systems() {
  std::string value = setting(config::kChromiumBuildFileSystemsVariable, config::kChromiumBuildFileSystemsDefault);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    std::string name = value.substr(start, end - start);
    // Empty pieces are dropped, so "ext4,,xfs," gives two names. Spaces are kept: "ext4, xfs"
    // yields " xfs", which matches no plain name.
    if (!name.empty()) out.push_back(name);
    start = end + 1;
  }
  return out;
}

bool is_accepted_build_file_system(std::string_view name) {
  for (const auto& accepted : accepted_build_file_systems())
    if (ascii_iequals(accepted, name)) return true;
  return false;
}

std::string official_source_host() {
  return setting(config::kChromiumSourceHostVariable, config::kChromiumSourceHostDefault);
}

}  // namespace dovevid::chromium_build
