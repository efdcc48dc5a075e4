/*
 * Locks a small file inside a stage's folder without waiting and returns the open descriptor as
 * the lock. Acquiring and probing differ in their checks beforehand and in whether the file may be
 * created; both then go through open_and_lock, which opens, locks and finally calls
 * check_identity. A table of specs supplies the file name and the message for each failure, and
 * the named functions at the end bind one spec each. An acquire and a probe that share a file name
 * exclude each other on the same folder.
 */
#include "chromium_build/stage_locks.hpp"

#include <errno.h>
#include <fcntl.h>

#include "chromium_build/paths.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

using platform::FileKind;

// Both tests are needed: a plain folder can still be reached through a link higher up, and the
// same path could then lead somewhere else later.
bool root_is_safe(const fs::path& root) { return is_plain_directory(root) && ancestors_free_of_reparse_points(root); }

// The open file is a regular file of at most 64 bytes, and its name (no link) still leads to it.
Status check_identity(const StageLockSpec& spec, int fd, const fs::path& lock) {
  // Asking the descriptor, not the path, describes the file that was really opened, whatever
  // happens to its name meanwhile.
  auto info = platform::stat_fd(fd);
  if (!info) return fail(std::string(spec.identity_unreadable));
  // A file of exactly 64 bytes passes and one of 65 fails.
  if (info->kind != FileKind::Regular || info->size > kLockFileLimit) return fail(std::string(spec.identity));
  // The name is looked up again because the file may have been removed or replaced between the
  // open and the lock. The lock would then sit on a file the name no longer reaches, and a second
  // process could lock the new one and run at the same time.
  auto named = platform::stat_no_follow(lock);
  if (!named || named->kind != FileKind::Regular || !named->same_file(*info) || !ancestors_free_of_reparse_points(lock))
    return fail(std::string(spec.identity));
  return ok();
}

// The identity check must come after the lock, since a check made earlier could be out of date by
// the time the lock is held. On a failure after the open, the descriptor is closed on return,
// which also gives up the lock.
Result<StageLock> open_and_lock(const StageLockSpec& spec, const fs::path& lock, bool create) {
  // Without O_EXCL an existing lock file is simply opened, so one left by an earlier run does no
  // harm. The mode 0600 matters only when the file is created here.
  auto fd = platform::open_without_links(lock, O_RDWR | (create ? O_CREAT : 0), 0600);
  if (!fd) {
    // A link under the name is not followed: it is what stands there, and it is no lock file.
    if (fd.error() == ELOOP) return fail(std::string(spec.identity));
    // Other open errors, such as a missing permission, get this message too, so it does not prove
    // that another holder exists.
    return fail(std::string(spec.occupied));
  }
  if (!platform::try_lock_exclusive(fd->get())) return fail(std::string(spec.occupied));
  TRY(check_identity(spec, fd->get(), lock));
  return StageLock(std::move(*fd));
}

}  // namespace

// With check_root false the folder is not tested here, but check_identity still refuses a link
// among the lock file's ancestors.
Result<StageLock> acquire_stage_lock(const StageLockSpec& spec, const fs::path& directory) {
  if (spec.check_root && !root_is_safe(directory)) return fail(std::string(spec.root_unsafe));
  const fs::path lock = directory / std::string(spec.lock_name);
  // A missing file is fine here because the open creates it. Something already there must be a
  // regular file, tested without following a link.
  if (path_exists(lock)) {
    auto own = platform::stat_no_follow(lock);
    if (!own || own->kind != FileKind::Regular) return fail(std::string(spec.lock_path_unsafe));
  }
  return open_and_lock(spec, lock, true);
}

// The root is tested whatever check_root says, unlike in acquire_stage_lock.
Result<StageLock> probe_stage_lock_idle(const StageLockSpec& spec, const fs::path& directory) {
  if (!root_is_safe(directory)) return fail(std::string(spec.root_unsafe));
  const fs::path lock = directory / std::string(spec.lock_name);
  auto own = platform::stat_no_follow(lock);
  if (!own || own->kind != FileKind::Regular || !ancestors_free_of_reparse_points(lock))
    return fail(std::string(spec.lock_path_unsafe));
  // If the file vanishes after the test above, the open fails instead of creating a new one.
  return open_and_lock(spec, lock, false);
}

namespace {

// The fields are set by position and most are text, so two swapped messages would still compile;
// keep the order of StageLockSpec.
constexpr StageLockSpec kGnArgsLock{".dovevid-gn-args.lock", false, "", "Chromium GN 参数写者锁路径不安全",
                                    "Chromium GN 参数写入已有另一个进程占用", "Chromium GN 参数写者锁复核失败",
                                    "Chromium GN 参数写者锁身份不安全"};
// An unreadable and a wrong identity share one message here and in the specs below; only
// kGnArgsLock tells them apart.
constexpr StageLockSpec kGnGenLock{".dovevid-gn-gen.lock", false, "", "Chromium GN 执行锁路径不安全",
                                   "Chromium GN 执行已被另一个进程占用", "Chromium GN 执行锁身份复核失败",
                                   "Chromium GN 执行锁身份复核失败"};
constexpr StageLockSpec kBackupLock{".dovevid-autoninja-backup.lock", true, "Chromium autoninja 备份根目录不安全",
                                    "Chromium autoninja 备份执行锁路径不安全", "Chromium autoninja 备份已被另一个进程占用",
                                    "Chromium autoninja 备份执行锁身份复核失败", "Chromium autoninja 备份执行锁身份复核失败"};
constexpr StageLockSpec kTransferLock{".dovevid-autoninja-transfer.lock", true, "Chromium autoninja 转移目标根目录不安全",
                                      "Chromium autoninja 转移执行锁路径不安全",
                                      "Chromium autoninja 转移已被另一个进程占用",
                                      "Chromium autoninja 转移执行锁身份复核失败",
                                      "Chromium autoninja 转移执行锁身份复核失败"};
constexpr StageLockSpec kAutoninjaProbe{".dovevid-autoninja.lock", true, "Chromium autoninja 归档审计输出根目录不安全",
                                        "Chromium autoninja 归档审计要求现有的普通执行锁",
                                        "Chromium autoninja 归档审计被活动构建或归档占用",
                                        "Chromium autoninja 归档审计执行锁身份复核失败",
                                        "Chromium autoninja 归档审计执行锁身份复核失败"};
// The file name must stay equal to the one in kBackupLock, or an audit and a backup would no
// longer shut each other out. The same holds for kTransferProbe and kTransferLock.
constexpr StageLockSpec kBackupProbe{".dovevid-autoninja-backup.lock", true, "Chromium autoninja 外部备份审计根目录不安全",
                                     "Chromium autoninja 外部备份审计要求现有的普通执行锁",
                                     "Chromium autoninja 外部备份审计被活动写者占用",
                                     "Chromium autoninja 外部备份审计执行锁身份复核失败",
                                     "Chromium autoninja 外部备份审计执行锁身份复核失败"};
constexpr StageLockSpec kRestoreProbe{".dovevid-autoninja-restore.lock", true, "Chromium autoninja 恢复审计根目录不安全",
                                      "Chromium autoninja 恢复审计要求现有的普通执行锁",
                                      "Chromium autoninja 恢复审计被活动写者占用",
                                      "Chromium autoninja 恢复审计执行锁身份复核失败",
                                      "Chromium autoninja 恢复审计执行锁身份复核失败"};
constexpr StageLockSpec kTransferProbe{".dovevid-autoninja-transfer.lock", true, "Chromium autoninja 转移审计根目录不安全",
                                       "Chromium autoninja 转移审计要求现有的普通执行锁",
                                       "Chromium autoninja 转移审计被活动写者占用",
                                       "Chromium autoninja 转移审计执行锁身份复核失败",
                                       "Chromium autoninja 转移审计执行锁身份复核失败"};

}  // namespace

// The GN argument and GN run locks use different files, so holding one does not block the other in
// the same folder.
Result<StageLock> acquire_gn_args_lock(const fs::path& d) { return acquire_stage_lock(kGnArgsLock, d); }
Result<StageLock> acquire_gn_gen_lock(const fs::path& d) { return acquire_stage_lock(kGnGenLock, d); }
Result<StageLock> acquire_backup_lock(const fs::path& d) { return acquire_stage_lock(kBackupLock, d); }
Result<StageLock> acquire_transfer_lock(const fs::path& d) { return acquire_stage_lock(kTransferLock, d); }
Result<StageLock> probe_autoninja_lock_idle(const fs::path& d) { return probe_stage_lock_idle(kAutoninjaProbe, d); }
Result<StageLock> probe_backup_lock_idle(const fs::path& d) { return probe_stage_lock_idle(kBackupProbe, d); }
Result<StageLock> probe_restore_lock_idle(const fs::path& d) { return probe_stage_lock_idle(kRestoreProbe, d); }
Result<StageLock> probe_transfer_lock_idle(const fs::path& d) { return probe_stage_lock_idle(kTransferProbe, d); }

}  // namespace dovevid::chromium_build
