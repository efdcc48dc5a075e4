#include "platform/named_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>

namespace dovevid::platform {
namespace fs = std::filesystem;

struct NamedLockAccess {
  static NamedLock make(std::string name, UniqueFd fd) {
    NamedLock lock;
    lock.name_ = std::move(name);
    lock.fd_ = std::move(fd);
    return lock;
  }
};

namespace {

SysResult<std::string> real_path_text(const fs::path& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

// A lock name becomes one file name in the runtime folder; anything that could leave it is refused.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() <= 200;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

SysResult<std::uint64_t> instance_key_for_path(const fs::path& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  auto real = real_path_text(path);
  if (!real) {
    if (real.error() != ENOENT) return std::unexpected(real.error());
    // Not there yet: the real folder it will be created in, plus its own name.
    fs::path trimmed = path;
    while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
    fs::path name = trimmed.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(ENOENT);
    fs::path parent = trimmed.parent_path();
    if (parent.empty()) parent = ".";
    auto real_parent = real_path_text(parent);
    if (!real_parent) return std::unexpected(real_parent.error());
    real = (fs::path(*real_parent) / name).string();
  }
  return fnv1a64(*real);
}

std::string named_lock_name(std::uint64_t key) { return fmt::format("Dovevid-{:016x}", key); }

namespace {

// Opens `path` with `flags` and takes an exclusive, non-blocking flock on it; the lock carries `label`.
NamedLockResult lock_opened_file(const fs::path& path, int flags, mode_t mode, std::string label) {
  NamedLockResult result;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    result.error_number = errno;
    return result;
  }
  UniqueFd owned(fd);
  // Each attempt has its own open file description, so a second attempt in this process conflicts too.
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == EWOULDBLOCK) {
      result.state = LockAttempt::HeldElsewhere;
    } else {
      result.error_number = errno;
    }
    return result;
  }
  result.state = LockAttempt::Acquired;
  result.lock = NamedLockAccess::make(std::move(label), std::move(owned));
  return result;
}

}  // namespace

NamedLockResult try_acquire_named_lock(const std::string& name) {
  NamedLockResult result;
  if (!is_plain_name(name)) {
    result.error_number = EINVAL;
    return result;
  }
  auto dir = user_runtime_directory();
  if (!dir) {
    result.error_number = dir.error();
    return result;
  }
  // The file stays behind on release: removing it would let two holders lock two different files.
  return lock_opened_file(*dir / (name + ".lock"), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600, name);
}

LockAttempt probe_named_lock(const std::string& name) { return try_acquire_named_lock(name).state; }

NamedLockResult try_lock_folder(const fs::path& folder) {
  return lock_opened_file(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, folder.string());
}

}  // namespace dovevid::platform
