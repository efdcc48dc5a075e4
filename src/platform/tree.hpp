#pragma once
// Removal of a whole folder that the program made itself (self-test folders): a walk on descriptors that
// never follows a link, so that a link placed inside can never make it delete anything outside.
#include <filesystem>

#include "platform/files.hpp"

namespace dovevid::platform {

// Removes the folder and everything below it; links are removed as links. ENOENT when it does not exist.
SysStatus remove_tree_no_follow(const std::filesystem::path& folder);

}  // namespace dovevid::platform
