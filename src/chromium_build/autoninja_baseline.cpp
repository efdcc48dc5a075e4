/*
 * Takes the autoninja lock, counts the work trees set aside by failed runs, and puts the recovery
 * baseline back in place of a partial tree. A restore goes in a fixed order: move the partial tree
 * aside, rename the baseline into the freed name, then remove the intent. An interruption between
 * these steps leaves the intent on disk, by which the next build run recognises the state and
 * carries on. Callers hold the lock during a restore, as the count and the renames assume that no
 * other run is changing the folder.
 */
#include "chromium_build/autoninja_baseline.hpp"

#include <errno.h>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "chromium_build/gn_gen.hpp"
#include "chromium_build/paths.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

using platform::FileKind;

constexpr StageLockSpec kAutoninjaLock{".dovevid-autoninja.lock", true, "Chromium autoninja 输出根目录不安全",
                                       "Chromium autoninja 执行锁路径不安全", "Chromium autoninja 执行已被另一个进程占用",
                                       "Chromium autoninja 执行锁身份复核失败", "Chromium autoninja 执行锁身份复核失败"};

bool is_plain_own_directory(const fs::path& p) {
  auto info = platform::stat_no_follow(p);
  return info && info->kind == FileKind::Directory && !info->is_reparse_point;
}

// Matches what the restore generates: a 36-character UUID less its 4 dashes leaves 32 lower-case
// hex digits.
bool is_isolated_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A rename inside the held output root that never replaces an entry (rename(2) would replace an empty folder),
// then a flush of the folder so that the move survives a crash.
Status move_within(int root_fd, const std::string& from, const std::string& to, std::string_view message) {
  if (!platform::rename_at_no_replace(root_fd, from, root_fd, to)) return fail(std::string(message));
  if (!platform::sync_fd(root_fd)) return fail(std::string(message));
  return ok();
}

}  // namespace

Result<StageLock> acquire_autoninja_lock(const fs::path& output_root) { return acquire_stage_lock(kAutoninjaLock, output_root); }

Result<std::uint64_t> list_isolated_worktrees(const fs::path& output_root) {
  auto names = platform::list_directory_names(output_root, SIZE_MAX - 1);
  if (!names) return fail("Chromium autoninja 输出根目录枚举失败");
  std::uint64_t count = 0;
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) return fail("Chromium autoninja 输出根条目名称无效");
    if (!name.starts_with(kIsolatedWorktreePrefix)) continue;
    // A name with the prefix but another form is an error and not a skip, so the limit is not
    // judged from a count that leaves out doubtful entries.
    if (!is_isolated_id(std::string_view(name).substr(kIsolatedWorktreePrefix.size())) ||
        !is_plain_own_directory(output_root / name))
      return fail("Chromium autoninja 隔离工作树身份无效");
    if (count == UINT64_MAX) return fail("Chromium autoninja 隔离工作树计数溢出");
    ++count;
  }
  return count;
}

Result<bool> restore_autoninja_baseline(const fs::path& output_root, const fs::path& work_tree, const fs::path& baseline,
                                        const fs::path& intent) {
  if (!is_plain_own_directory(baseline) || !ancestors_free_of_reparse_points(baseline))
    return fail("Chromium autoninja 恢复基线不安全");
  auto root_fd = platform::open_directory_no_follow(output_root);
  if (!root_fd) return fail("Chromium autoninja 恢复基线不安全");
  bool quarantined = false;
  // A missing work tree is a normal case: an interruption after the first rename leaves just the
  // baseline, and then there is nothing to isolate and the result is false.
  if (record_present(work_tree)) {
    if (!is_plain_own_directory(work_tree)) return fail("Chromium autoninja 部分工作树无法安全隔离");
    const std::uint64_t isolated = TRY(list_isolated_worktrees(output_root));
    // With 7 isolated trees this move makes the eighth; with 8 the restore stops before changing
    // anything, and both the baseline and the intent stay.
    if (isolated >= kIsolatedWorktreeLimit) return fail("Chromium autoninja 部分工作树无法安全隔离");
    std::string id = new_uuid_v4();
    std::erase(id, '-');
    const std::string target = std::string(kIsolatedWorktreePrefix) + id;
    if (record_present(output_root / target)) return fail("Chromium autoninja 隔离工作树目标冲突");
    TRY(move_within(root_fd->get(), work_tree.filename().string(), target, "Chromium autoninja 部分工作树隔离失败"));
    quarantined = true;
  }
  // The work tree's name must be free by now, since the rename refuses to replace an entry.
  TRY(move_within(root_fd->get(), baseline.filename().string(), work_tree.filename().string(),
                  "Chromium autoninja 基线恢复失败"));
  // The intent goes last. If the run stops before this, the next one finds an intent without a
  // baseline, verifies the restored work tree and clears the intent.
  if (!record_present(intent)) return quarantined;
  auto own = platform::stat_no_follow(intent);
  if (!own || own->kind != FileKind::Regular) return fail("Chromium autoninja 恢复意图路径不安全");
  auto removed = platform::remove_file(intent);
  // An intent that has vanished since the check is as good as removed.
  if (!removed && removed.error() != ENOENT) return fail("Chromium autoninja 恢复意图清理失败");
  if (!platform::sync_fd(root_fd->get())) return fail("Chromium autoninja 恢复意图清理失败");
  return quarantined;
}

}  // namespace dovevid::chromium_build
