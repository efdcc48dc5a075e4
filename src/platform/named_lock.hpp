#pragma once
// Path-keyed cross-process locks: flock on a file in the per-user runtime folder, named by a key. They serve
// as the single-instance guard and as writer locks of stores. Never kept in the data folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace dovevid::platform {

// 64-bit FNV-1a over the bytes of the real path (the parent's realpath joined with the last name when the
// path itself does not exist yet). Names are not case-folded: Linux file names are case-sensitive.
SysResult<std::uint64_t> instance_key_for_path(const std::filesystem::path& path);
std::uint64_t fnv1a64(std::string_view bytes);
// "Dovevid-" followed by the key in lower-case hex (16 digits).
std::string named_lock_name(std::uint64_t key);

class NamedLock {
 public:
  NamedLock() = default;
  NamedLock(NamedLock&&) noexcept = default;
  NamedLock& operator=(NamedLock&&) noexcept = default;
  ~NamedLock() = default;
  const std::string& name() const { return name_; }
  bool held() const { return static_cast<bool>(fd_); }
  void release() { fd_ = UniqueFd(); }

 private:
  friend struct NamedLockAccess;
  std::string name_;
  UniqueFd fd_;
};

enum class LockAttempt { Acquired, HeldElsewhere, Failed };
struct NamedLockResult {
  LockAttempt state = LockAttempt::Failed;
  NamedLock lock;       // held when Acquired
  int error_number = 0; // when Failed
};

// Non-blocking. Two holders in one process conflict as well (each attempt opens its own file description).
NamedLockResult try_acquire_named_lock(const std::string& name);
// Acquire and release at once: tells whether someone else holds the lock.
LockAttempt probe_named_lock(const std::string& name);
// flock on a folder itself (not on a file in the runtime folder): every process on the machine that opens the
// same folder meets this lock, whatever its user or environment. Non-blocking; a link is refused.
NamedLockResult try_lock_folder(const std::filesystem::path& folder);

}  // namespace dovevid::platform
