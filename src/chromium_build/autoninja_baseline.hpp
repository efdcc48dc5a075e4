#pragma once
// Getting back from a failed or interrupted autoninja run to the clean GN output tree without deleting
// anything: the partial work tree is moved aside under a unique -failed- name (at most eight are kept), the
// recovery baseline is renamed back to out/Dovevid and the build intent is removed. Also the stage's lock.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "chromium_build/stage_locks.hpp"

namespace dovevid::chromium_build {

inline constexpr std::string_view kAutoninjaBaselineName = ".dovevid-autoninja-baseline";
inline constexpr std::string_view kIsolatedWorktreePrefix = ".dovevid-autoninja-failed-";
inline constexpr std::uint64_t kIsolatedWorktreeLimit = 8;

Result<StageLock> acquire_autoninja_lock(const std::filesystem::path& output_root);

// The number of isolated work trees in the output root; each must be the prefix and 32 of 0-9, a-f, a plain
// directory.
Result<std::uint64_t> list_isolated_worktrees(const std::filesystem::path& output_root);

// True when a partial work tree was moved aside. All moves are renames within the held output-root folder
// that never replace an entry, each followed by a flush of the folder.
Result<bool> restore_autoninja_baseline(const std::filesystem::path& output_root, const std::filesystem::path& work_tree,
                                        const std::filesystem::path& baseline, const std::filesystem::path& intent);

}  // namespace dovevid::chromium_build
