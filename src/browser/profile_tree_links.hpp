#pragma once
// A browser follows every link it finds in its data folder: a `Default` pointed elsewhere would have it write
// cookies and history outside the private folder. Before a launch the whole tree is walked without following
// anything, and any link that is not one of Chromium's own leftovers refuses it.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace dovevid::browser {

inline constexpr std::string_view kProfileFolderLinkRefused = "环境数据目录不是普通本地目录，已拒绝处理";

// The first link (by its path below the folder) that `is_exempt_profile_entry` does not name, or none; a
// folder that cannot be read is a message.
Result<std::optional<std::string>> find_unexempt_profile_link(const std::filesystem::path& data_directory);
// Refuses the launch (kProfileFolderLinkRefused) when the folder holds such a link.
Status check_profile_folder_links(const std::filesystem::path& data_directory);

}  // namespace dovevid::browser
