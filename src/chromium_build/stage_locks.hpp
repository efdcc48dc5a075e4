#pragma once
// Stage lock files: an ordinary small file in the folder a stage changes, held open with an exclusive flock
// for the stage's whole run and never deleted. A second holder fails at once, in another process or in this
// one. Audits and readers take an existing lock without creating it (a probe), which also keeps a writer out
// while they look.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace dovevid::chromium_build {

inline constexpr std::uint64_t kLockFileLimit = 64;

// A held lock: released when it is destroyed (or the process ends).
class StageLock {
 public:
  StageLock() = default;
  explicit StageLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return static_cast<bool>(fd_); }
  void release() { fd_ = platform::UniqueFd(); }

 private:
  platform::UniqueFd fd_;
};

// One lock of the pipeline's table: its file name and the messages of its checks.
struct StageLockSpec {
  std::string_view lock_name;
  bool check_root;                      // the folder itself is checked first (not for the GN output folder)
  std::string_view root_unsafe;
  std::string_view lock_path_unsafe;    // acquire: a folder or link under the name; probe: also a missing file
  std::string_view occupied;
  std::string_view identity_unreadable;  // the open file's information cannot be read
  std::string_view identity;
};

// Creates the file when it is missing; never truncates or writes it.
Result<StageLock> acquire_stage_lock(const StageLockSpec& spec, const std::filesystem::path& directory);
// Requires the existing file; never creates it.
Result<StageLock> probe_stage_lock_idle(const StageLockSpec& spec, const std::filesystem::path& directory);

Result<StageLock> acquire_gn_args_lock(const std::filesystem::path& gn_output_directory);
Result<StageLock> acquire_gn_gen_lock(const std::filesystem::path& gn_output_directory);
Result<StageLock> acquire_backup_lock(const std::filesystem::path& backup_root);
Result<StageLock> acquire_transfer_lock(const std::filesystem::path& transfer_root);
Result<StageLock> probe_autoninja_lock_idle(const std::filesystem::path& output_root);
Result<StageLock> probe_backup_lock_idle(const std::filesystem::path& backup_root);
Result<StageLock> probe_restore_lock_idle(const std::filesystem::path& restore_root);
Result<StageLock> probe_transfer_lock_idle(const std::filesystem::path& transfer_root);

}  // namespace dovevid::chromium_build
