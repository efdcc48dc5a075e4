#pragma once
// Safe deletion for the prune: a folder tree removed bottom-up through descriptors held from its parent down,
// never following or removing a link, a mount root or a special file, each folder's identity checked again
// right before it goes; the bound on a quarantine tree; and the output root's listings.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "chromium_build/backup_payload.hpp"

namespace dovevid::chromium_build {

// Deletes `directory` and everything below it. Stops at the first fault; what was removed stays removed and
// the same call can finish the rest later.
Status delete_tree_safely(const std::filesystem::path& directory);
// The same below the entry `name` of the held folder `parent_fd`.
Status delete_tree_safely_at(int parent_fd, const std::string& name);

// The quarantine folder must be a plain folder with no link among its ancestors; then `delete_tree_safely`.
Status delete_quarantined_archive(const std::filesystem::path& quarantine);

// The capacity walk of a quarantine tree; any refusal is "Chromium autoninja 清理隔离树包含重解析点、特殊对象或规模超限".
Result<BackupTreeSize> check_cleanup_quarantine_tree(const std::filesystem::path& root, std::uint64_t entry_limit,
                                                     std::uint64_t byte_limit);

// The output root's names: valid UTF-8 of 1 to 1024 bytes without control characters, any number of them.
Result<std::set<std::string>> list_output_root_entries(const std::filesystem::path& output_root);

// The names of a listing that begin with the quarantine prefix, in ascending order.
std::vector<std::string> list_prune_quarantine_names(const std::set<std::string>& listing);

}  // namespace dovevid::chromium_build
