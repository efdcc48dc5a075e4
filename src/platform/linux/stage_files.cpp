/*
 * Wraps Linux file calls so that their failures come back as errno values in the result. Paths are
 * treated in two ways: real_path resolves links first, and stat_follow and mount_of build on it,
 * while open_without_links refuses links and serves the directory listing by path. Descriptors
 * passed in stay the caller's to close.
 */
#include "platform/stage_files.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace dovevid::platform {
namespace fs = std::filesystem;

namespace {

// Repeats a call that a signal interrupted. It suits only calls that report failure as -1 with
// errno set.
template <class F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

// mountinfo escapes blanks, tabs, new lines and backslashes in paths as three octal digits.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    // Three octal digits must follow: \040 becomes 0*64 + 4*8 + 0 = 32, a blank. Any other
    // backslash is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      if (oct(field[i + 1]) && oct(field[i + 2]) && oct(field[i + 3])) {
        out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

struct MountLine {
  std::uint64_t id = 0;
  std::string point;
  std::string type;
};

std::vector<MountLine> read_mountinfo() {
  std::vector<MountLine> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    MountLine m;
    std::string parent, devno, root, point;
    if (!(fields >> m.id >> parent >> devno >> root >> point)) continue;
    m.point = unescape_mount_field(point);
    std::string word;
    // A varying number of optional fields stands before the lone dash, and the file system type is
    // the first word after it.
    while (fields >> word && word != "-") {
    }
    if (!(fields >> m.type)) continue;
    out.push_back(std::move(m));
  }
  return out;
}

// Compares whole components: /mnt/a contains /mnt/a and /mnt/a/b but not /mnt/ab. The root is
// handled apart because its slash is already the separator.
bool path_within(std::string_view path, std::string_view mount_point) {
  if (mount_point == "/") return true;
  if (path.size() < mount_point.size() || path.compare(0, mount_point.size(), mount_point) != 0) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

}  // namespace

SysResult<FileInfo> stat_follow(const fs::path& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  struct stat st {};
  if (retry_eintr([&] { return ::stat(path.c_str(), &st); }) != 0) return std::unexpected(errno);
  // The full attribute set comes from the platform's own reader of the resolved entry.
  auto real = real_path(path);
  if (!real) return std::unexpected(real.error());
  return stat_no_follow(*real);
}

// Refuses a symbolic link in any component of the path, where O_NOFOLLOW alone would cover only
// the last one.
SysResult<UniqueFd> open_without_links(const fs::path& path, int flags, mode_t mode) {
  if (path.empty()) return std::unexpected(ENOENT);
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // Unlike open, openat2 fails with EINVAL when a mode comes without a creating flag.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = retry_eintr([&] { return syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how); });
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(static_cast<int>(fd));
}

// Does not wait: a lock held through another open file description gives EWOULDBLOCK at once.
SysStatus try_lock_exclusive(int fd) {
  if (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) return std::unexpected(errno);
  return {};
}

// Names a file known by its descriptor. The /proc entry is itself a link, so AT_SYMLINK_FOLLOW is
// needed to reach the file behind it. An existing new_name is not replaced but gives EEXIST.
SysStatus link_open_file(int fd, const fs::path& new_name) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (retry_eintr([&] { return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, new_name.c_str(), AT_SYMLINK_FOLLOW); }) != 0)
    return std::unexpected(errno);
  return {};
}

// Works like link_open_file, but a relative new_name is resolved from directory_fd and not from
// the working directory.
SysStatus link_open_file_at(int fd, int directory_fd, const std::string& new_name) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (retry_eintr([&] { return ::linkat(AT_FDCWD, proc.c_str(), directory_fd, new_name.c_str(), AT_SYMLINK_FOLLOW); }) != 0)
    return std::unexpected(errno);
  return {};
}

SysResult<fs::path> real_path(const fs::path& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(errno);
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

SysResult<MountEntry> mount_of(const fs::path& existing_path) {
  auto real = real_path(existing_path);
  if (!real) return std::unexpected(real.error());
  struct statx sx {};
  std::optional<std::uint64_t> mount_id;
  // The call can succeed without filling in the mount id, so the mask is checked too. Without an
  // id, the mount is chosen by path prefix below.
  if (::statx(AT_FDCWD, real->c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID))
    mount_id = sx.stx_mnt_id;
  auto mounts = read_mountinfo();
  if (mounts.empty()) return std::unexpected(EIO);
  const MountLine* best = nullptr;
  if (mount_id) {
    for (const auto& m : mounts)
      if (m.id == *mount_id) best = &m;
  }
  if (!best) {
    // The last of the longest matching mount points is the one on top.
    for (const auto& m : mounts)
      if (path_within(real->native(), m.point) && (!best || m.point.size() >= best->point.size())) best = &m;
  }
  if (!best) return std::unexpected(ENOENT);
  return MountEntry{best->id, best->point, best->type};
}

SysResult<std::vector<std::string>> list_directory_names(const fs::path& directory, std::size_t max_entries) {
  auto fd = open_without_links(directory, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return list_directory_names_at(fd->get(), max_entries);
}

SysResult<std::vector<std::string>> list_directory_names_at(int directory_fd, std::size_t max_entries) {
  // A descriptor of its own: fdopendir takes it over, and the caller's keeps its offset and stays open.
  const int own = retry_eintr([&] { return ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (own < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    const int error = errno;
    ::close(own);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      int error = errno;
      ::closedir(dir);
      if (error != 0) return std::unexpected(error);
      return names;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
    // One name more than max_entries is returned to show that the directory holds more: with a
    // limit of 2, a folder of five gives three names.
    if (names.size() > max_entries) {
      ::closedir(dir);
      return names;
    }
  }
}

// Loops over short reads, so a result shorter than size means the end of the file: 10 bytes asked
// at offset 95 of a 100-byte file give 5. The descriptor's own offset does not move.
SysResult<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = retry_eintr([&] { return ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got)); });
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace dovevid::platform
