/*
 * Thin wrappers over Linux calls that work through open descriptors, so that a caller can hold a
 * directory and act on names inside it even if its path is renamed meanwhile. Opens pass through
 * retry and owned, which turn a raw descriptor into a UniqueFd or an errno. The rest list, create,
 * rename, remove and copy, and report failures the same way.
 */
#include "platform/held_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace dovevid::platform {
namespace fs = std::filesystem;

namespace {

// Repeats a call that a signal interrupted. The callable must return a negative value and set
// errno on failure; any other error is returned with errno intact for the caller to read.
template <class F>
auto retry(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Reads errno on failure, so nothing that could change it may run between the system call and
// this.
SysResult<UniqueFd> owned(int fd) {
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

}  // namespace

// O_PATH yields a handle on the object without opening it for reading. Combined with O_NOFOLLOW, a
// link in the last place is held itself instead of being refused; links earlier in the path are
// still followed.
SysResult<UniqueFd> open_path_no_follow(const fs::path& path) {
  return owned(retry([&] { return ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
}

SysResult<UniqueFd> open_path_at(int directory_fd, const std::string& name) {
  return owned(retry([&] { return ::openat(directory_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
}

SysResult<UniqueFd> open_directory_at(int directory_fd, const std::string& name) {
  return owned(retry(
      [&] { return ::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

SysResult<UniqueFd> open_directory_no_follow(const fs::path& path) {
  return owned(retry([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

// O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOCTTY keeps a terminal
// from becoming the controlling one. A link as the last component fails with ELOOP.
SysResult<UniqueFd> open_read_at(int directory_fd, const std::string& name) {
  return owned(retry(
      [&] { return ::openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
}

SysResult<UniqueFd> reopen_for_reading(int path_fd) {
  std::string link = "/proc/self/fd/" + std::to_string(path_fd);
  // Opening the magic link opens the very object the descriptor holds; O_NOFOLLOW would refuse the magic link
  // itself, and the object is known not to be a link (callers checked it through the descriptor).
  return owned(retry([&] { return ::open(link.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
}

SysResult<std::vector<std::string>> list_directory_fd(int directory_fd) {
  // fdopendir takes over its descriptor and closedir closes it, so a duplicate is used and the
  // caller's stays open. Both share one read position, hence the rewind: without it a second
  // listing would start at the end and come back empty.
  int copy = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    int e = errno;
    ::close(copy);
    return std::unexpected(e);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      int e = errno;
      ::closedir(dir);
      if (e != 0) return std::unexpected(e);
      return names;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
}

SysStatus make_directory_at(int directory_fd, const std::string& name) {
  if (::mkdirat(directory_fd, name.c_str(), 0700) != 0) return std::unexpected(errno);
  return {};
}

// O_EXCL makes an existing name fail with EEXIST, links included. The mask drops set-id and sticky
// bits, and the umask can still take away more.
SysResult<UniqueFd> create_file_at(int directory_fd, const std::string& name, mode_t mode) {
  return owned(retry([&] {
    return ::openat(directory_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  }));
}

SysStatus unlink_at(int directory_fd, const std::string& name, bool directory) {
  if (::unlinkat(directory_fd, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return std::unexpected(errno);
  return {};
}

SysStatus rename_at_no_replace(int from_directory_fd, const std::string& from_name, int to_directory_fd,
                               const std::string& to_name) {
  // The kernel checks the target and renames in one step, so no other process can create the name
  // in between; a taken name gives EEXIST.
  if (::renameat2(from_directory_fd, from_name.c_str(), to_directory_fd, to_name.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(errno);
  return {};
}

SysResult<std::uint64_t> copy_file_contents(int from_fd, int to_fd) {
  std::uint64_t total = 0;
  for (;;) {
    // Null offsets make the call use and advance both descriptors' own positions. The buffered
    // loop below can therefore take over in the middle of a file, and total stays right across the
    // switch.
    ssize_t n = retry([&] { return ::copy_file_range(from_fd, nullptr, to_fd, nullptr, std::size_t{1} << 30, 0); });
    if (n == 0) return total;
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    // Between two file systems (or where the kernel has no in-kernel copy) the bytes go through a buffer.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(errno);
    std::vector<char> buffer(1 << 20);
    for (;;) {
      ssize_t got = retry([&] { return ::read(from_fd, buffer.data(), buffer.size()); });
      if (got < 0) return std::unexpected(errno);
      if (got == 0) return total;
      // A write may accept only part of the buffer, so it goes on from the first byte not yet
      // written.
      for (ssize_t done = 0; done < got;) {
        ssize_t put = retry([&] { return ::write(to_fd, buffer.data() + done, static_cast<std::size_t>(got - done)); });
        if (put < 0) return std::unexpected(errno);
        done += put;
      }
      total += static_cast<std::uint64_t>(got);
    }
  }
}

// Only the owner's permission bits carry over: 0755 becomes 0700 and 0644 becomes 0600. Call it
// after the contents are written, since a later write would move the modification time again.
SysStatus copy_owner_mode_and_times(int from_fd, int to_fd) {
  struct stat st {};
  if (::fstat(from_fd, &st) != 0) return std::unexpected(errno);
  if (::fchmod(to_fd, st.st_mode & S_IRWXU) != 0) return std::unexpected(errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(to_fd, times) != 0) return std::unexpected(errno);
  return {};
}

// A result of 0 for a non-zero size means end of file; fewer bytes than asked for is not an error.
SysResult<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  ssize_t n = retry([&] { return ::read(fd, buffer, size); });
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

}  // namespace dovevid::platform
