#pragma once
// An exact copy of a folder tree into a new, empty folder, for the stages that must keep a tree aside while a
// tool writes into its twin. Both trees are reached through descriptors held from their roots down; only
// folders and regular files are copied (a link, mount root, FIFO, socket or device is refused before it is
// opened); every target is created exclusively; a file keeps its owner permission bits and its times to the
// nanosecond (new times would make ninja regenerate its files), and the bytes copied must equal the size seen.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace dovevid::chromium_build {

struct TreeCopyRules {
  std::uint64_t entry_limit = 0;  // files and folders below the root
  std::uint64_t byte_limit = 0;   // total file bytes, inclusive
  std::string_view enumerate_failed;
  std::string_view metadata_failed;
  std::string_view count_overflow;
  std::string_view reparse_or_limit;
  std::string_view directory_copy_failed;
  std::string_view size_overflow;
  std::string_view size_limit;
  std::string_view file_copy_failed;
  std::string_view file_identity_failed;
};

// Opens `relative` ("" for the root itself) below a held root one component at a time, never through a link,
// and proves it is still the folder `want` describes.
platform::SysResult<platform::UniqueFd> open_directory_below(int root_fd, const std::string& relative,
                                                             const platform::FileInfo& want);

// `target` must be an existing, empty folder of its own.
Status copy_tree_exact(const std::filesystem::path& source, const std::filesystem::path& target,
                       const TreeCopyRules& rules);
// The same between two folders the caller holds open.
Status copy_tree_exact_at(int source_root_fd, int target_root_fd, const TreeCopyRules& rules);

}  // namespace dovevid::chromium_build
