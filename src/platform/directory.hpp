#pragma once
// Walking one folder's own entries without following links.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace dovevid::platform {

struct RemovalFailure {
  std::string name;
  int error_number = 0;
};
struct FolderRemoval {
  std::uint64_t removed = 0;
  std::vector<RemovalFailure> failures;
};

// Opens a folder for reading its entries or flushing it (links along the path followed, as open(2) does).
SysResult<UniqueFd> open_directory(const std::filesystem::path& folder);

// Opens the folder itself without following a link (a linked folder is ELOOP, a missing one ENOENT), and
// unlinks every entry whose name `matches` and that is, seen without following it, a regular file. Links,
// folders and other kinds of that name are left alone, and nothing below the folder is entered. The removal
// works on the opened folder, so a rename of the folder meanwhile cannot send it elsewhere.
SysResult<FolderRemoval> remove_matching_regular_files(const std::filesystem::path& folder,
                                                      const std::function<bool(std::string_view)>& matches);

}  // namespace dovevid::platform
