#include "platform/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace dovevid::platform {
namespace fs = std::filesystem;

namespace {

template <class F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

// Stamps are only compared for equality, so beyond the ±292 years that 64-bit nanoseconds hold (a file may be
// stamped with any time) the count wraps instead of overflowing.
std::int64_t to_ns(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
                                   static_cast<std::uint64_t>(t.tv_nsec));
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  return FileKind::Other;
}

FileInfo info_from(const struct statx& sx) {
  FileInfo info;
  info.mode = sx.stx_mode;
  info.kind = kind_of(sx.stx_mode);
  info.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  info.inode = sx.stx_ino;
  info.link_count = sx.stx_nlink;
  info.size = sx.stx_size;
  info.modified_ns = to_ns(sx.stx_mtime);
  info.changed_ns = to_ns(sx.stx_ctime);
  info.owner = sx.stx_uid;
  info.is_reparse_point = info.kind == FileKind::Symlink;
  return info;
}

constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_INO | STATX_SIZE |
                                STATX_MTIME | STATX_CTIME;

SysResult<FileInfo> statx_info(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (retry_eintr([&] { return statx(dirfd, path, flags, kStatxMask, &sx); }) != 0)
    return std::unexpected(errno);
  FileInfo info = info_from(sx);
  if (info.kind == FileKind::Directory) {
    // A folder that is the root of another mount is treated like a junction: walking into it leaves the
    // file system the caller meant. The kernel says so directly; older kernels are caught by comparing the
    // device with the parent's (which misses bind mounts of the same file system).
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
      info.is_reparse_point = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    } else {
      struct stat up {};
      int r = (flags & AT_EMPTY_PATH) ? fstatat(dirfd, "..", &up, 0)
                                      : fstatat(dirfd, (std::string(path) + "/..").c_str(), &up, 0);
      if (r == 0) info.is_reparse_point = up.st_dev != makedev(sx.stx_dev_major, sx.stx_dev_minor);
    }
  }
  return info;
}

SysResult<std::string> read_link_text(const char* path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = readlink(path, buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    if (buf.size() >= 1 << 20) return std::unexpected(ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
}

bool same_content_stamp(const FileInfo& a, const FileInfo& b) {
  return a.same_file(b) && a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

SysStatus UniqueFd::close() {
  int fd = release();
  if (fd < 0) return {};
  // close() must not be repeated after EINTR on Linux: the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
  return {};
}

SysResult<FileInfo> stat_no_follow(const fs::path& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  return statx_info(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT);
}

SysResult<FileInfo> stat_fd(int fd) { return statx_info(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW); }

SysResult<FileInfo> stat_at_no_follow(int directory_fd, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::unexpected(EINVAL);
  return statx_info(directory_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT);
}

SysStatus create_directories_private(const fs::path& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (mkdir(prefix.c_str(), 0700) == 0) {
      // A new folder survives a power loss only once its parent's entry for it is on disk.
      fs::path parent = prefix.parent_path();
      if (parent.empty()) parent = ".";
      if (auto synced = sync_directory(parent); !synced) return synced;
      continue;
    }
    int err = errno;
    if (err != EEXIST) return std::unexpected(err);
    struct stat st {};
    // As mkdir -p does, a link to a folder is a folder here; callers that care check the result.
    if (stat(prefix.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  }
  return {};
}

SysStatus create_directory_exclusive(const fs::path& path) {
  if (mkdir(path.c_str(), 0700) != 0) return std::unexpected(errno);
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  return sync_directory(parent);
}

SysResult<UniqueFd> create_new_file(const fs::path& path) {
  int fd = retry_eintr(
      [&] { return ::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_WRONLY, 0600); });
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

SysStatus write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A write that takes nothing would loop for ever; the device is not accepting data.
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

SysStatus sync_fd(int fd) {
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return std::unexpected(errno);
  return {};
}

SysStatus sync_directory(const fs::path& directory) {
  int fd = retry_eintr([&] { return ::open(directory.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  if (auto s = sync_fd(fd); !s) return s;
  return owned.close();
}

SysResult<fs::path> final_path_of_fd(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  auto text = read_link_text(link.c_str());
  if (!text) return std::unexpected(text.error());
  return fs::path(*text);
}

SysResult<fs::path> final_path(const fs::path& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  return final_path_of_fd(fd);
}

SysStatus rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

SysStatus rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(errno);
  return {};
}

SysStatus remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::uint64_t saturating_block_bytes(std::uint64_t blocks, std::uint64_t block_size) {
  if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * block_size;
}

SysResult<std::uint64_t> free_bytes_for_caller(const fs::path& path) {
  struct statvfs sv {};
  if (retry_eintr([&] { return ::statvfs(path.c_str(), &sv); }) != 0) return std::unexpected(errno);
  return saturating_block_bytes(sv.f_bavail, sv.f_frsize);
}

std::expected<BoundedFile, ReadFailure> read_fd_bounded(int fd, std::uint64_t max_bytes) {
  auto before = stat_fd(fd);
  if (!before) return std::unexpected(ReadFailure{ReadFailureKind::Io, before.error()});
  if (before->kind == FileKind::Symlink) return std::unexpected(ReadFailure{ReadFailureKind::Link});
  if (before->kind != FileKind::Regular) return std::unexpected(ReadFailure{ReadFailureKind::NotRegular});
  if (before->size > max_bytes) return std::unexpected(ReadFailure{ReadFailureKind::TooLarge});

  // Read one byte past the bound: a file that grew past the size fstat gave is noticed here.
  const std::uint64_t limit = max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  BoundedFile out;
  // Room for what fstat announced (and the byte past it), so that the reads do not move the bytes again.
  out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, before->size + 1)));
  std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(limit, 64 * 1024));
  std::uint64_t offset = 0;
  for (;;) {
    if (offset >= limit) break;
    // Up to the announced size and the byte past it first, so that a small file costs a small buffer (a whole
    // chunk would be allocated and zeroed for every read); only a file that grew meanwhile goes on by chunks.
    const std::uint64_t announced = before->size + 1;
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(offset < announced ? std::min<std::uint64_t>(chunk, announced - offset) : chunk,
                                limit - offset));
    out.bytes.resize(static_cast<std::size_t>(offset) + want);
    ssize_t n = ::pread(fd, out.bytes.data() + offset, want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{ReadFailureKind::Io, errno});
    }
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
  }
  out.bytes.resize(static_cast<std::size_t>(offset));
  if (offset > max_bytes) return std::unexpected(ReadFailure{ReadFailureKind::TooLarge});

  auto after = stat_fd(fd);
  if (!after) return std::unexpected(ReadFailure{ReadFailureKind::Io, after.error()});
  if (!same_content_stamp(*before, *after) || after->size != offset)
    return std::unexpected(ReadFailure{ReadFailureKind::Changed});
  out.info = *after;
  return out;
}

SysResult<UniqueFd> open_read_no_follow(const fs::path& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  // O_NONBLOCK: opening a FIFO must not hang; the reader refuses anything but a regular file anyway.
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

namespace {

std::expected<BoundedFile, ReadFailure> read_regular_file_once(const fs::path& path, std::uint64_t max_bytes) {
  auto fd = open_read_no_follow(path);
  if (!fd) {
    switch (fd.error()) {
      case ENOENT: return std::unexpected(ReadFailure{ReadFailureKind::NotFound, ENOENT});
      case ELOOP: return std::unexpected(ReadFailure{ReadFailureKind::Link});
      case ENXIO:  // a socket
      case ENODEV: return std::unexpected(ReadFailure{ReadFailureKind::NotRegular});
      default: return std::unexpected(ReadFailure{ReadFailureKind::Io, fd.error()});
    }
  }
  auto file = read_fd_bounded(fd->get(), max_bytes);
  if (!file) return file;
  // The name must still lead to what was read: a file renamed over it meanwhile is a change.
  auto now = stat_no_follow(path);
  if (!now || !same_content_stamp(*now, file->info)) return std::unexpected(ReadFailure{ReadFailureKind::Changed});
  return file;
}

}  // namespace

std::expected<BoundedFile, ReadFailure> read_regular_file_bounded(const fs::path& path, std::uint64_t max_bytes) {
  // Documents are replaced whole by a rename, so a read that met a replacement usually finds the new document
  // complete when it looks again; only a file that keeps changing is reported as changed.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto file = read_regular_file_once(path, max_bytes);
    if (file || file.error().kind != ReadFailureKind::Changed || attempt == kAttempts) return file;
  }
}

namespace {

// The folder exists (created 0700 if it was not), is a real folder owned by us, and nobody else may enter it.
SysResult<fs::path> private_folder(const fs::path& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  int fd = retry_eintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  if (st.st_uid != geteuid()) return std::unexpected(EPERM);
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) return std::unexpected(errno);
  return folder;
}

}  // namespace

SysResult<fs::path> runtime_directory_under(const fs::path& user_run_folder, const fs::path& fallback) {
  // The session's runtime folder counts only when it is a real folder of ours that nobody else may enter;
  // anything else (missing, a link, another owner, open to others) sends every process to the same fallback.
  struct stat st {};
  bool usable = ::lstat(user_run_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                (st.st_mode & 07777) == 0700;
  if (usable) return private_folder(user_run_folder / "dovevid");
  return private_folder(fallback);
}

SysResult<fs::path> user_runtime_directory() {
  // Chosen from the user id alone: two processes of one user must meet in the same folder whatever their
  // environment says (sudo, cron, `env -i` and launchers all change XDG_RUNTIME_DIR and TMPDIR), or their
  // locks and the activation socket would not see each other.
  std::string uid = std::to_string(geteuid());
  return runtime_directory_under(fs::path("/run/user") / uid, fs::path("/tmp") / ("dovevid-" + uid));
}

SysResult<std::filesystem::path> running_executable_path() {
  char* real = ::realpath("/proc/self/exe", nullptr);
  if (!real) return std::unexpected(errno);
  std::filesystem::path path(real);
  ::free(real);
  return path;
}

uid_t effective_user_id() { return ::geteuid(); }

}  // namespace dovevid::platform
