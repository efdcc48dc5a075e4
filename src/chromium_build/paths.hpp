#pragma once
// Plain paths and volumes: the stateless, read-only path questions that every stage of the build pipeline
// answers the same way. A symbolic link is the one kind of reparse point here; mount roots are ordinary
// directories for these questions (the walks of later stages refuse them inside their trees).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dovevid::chromium_build {

namespace fs = std::filesystem;

// The entry's own attributes show a regular file (no link, no directory, no FIFO, socket or device).
bool is_plain_file(const fs::path& path);
// The entry's own attributes show a directory that is not a link.
bool is_plain_directory(const fs::path& path);
// A folder inside a stage root that a stage walks, copies, moves or deletes: a directory that is neither a link
// nor the root of another mount (one planted there would carry the stage onto another file system), with no
// link among its ancestors. Roots themselves may be mount roots; this is for what lies inside them.
bool is_own_directory_entry(const fs::path& path);
// Neither the path nor any existing ancestor (all of them, up to the root) is a symbolic link; a path that
// does not exist passes when none of its existing ancestors is one.
bool ancestors_free_of_reparse_points(const fs::path& path);
// Begins with "/", lies outside /proc, /sys and /dev, and its mount (or, while it does not exist, its nearest
// existing ancestor's) is neither a network nor a pseudo file system.
bool is_local_disk_path(const fs::path& path);
// The mount's file-system type ("ext4", "tmpfs"); none when the path or its mount cannot be found.
std::optional<std::string> volume_file_system_name(const fs::path& path);
// The mount point of the mount that holds the path; two paths are on one volume when these are equal.
std::optional<std::string> volume_root_path(const fs::path& path);
// The real path with its trailing "/" removed (so the root is the empty text), or
// "Chromium autoninja 备份路径无法规范化".
Result<std::string> canonicalize_backup_path(const fs::path& path);
// Equal, or one continues the other at a "/" boundary.
Result<bool> paths_overlap(const fs::path& first, const fs::path& second);
// Both plain directories free of links, and the checkout's real path is that of <workspace>/src.
bool checkout_is_workspace_src(const fs::path& workspace, const fs::path& checkout);
Result<std::uint64_t> backup_root_free_bytes(const fs::path& root);
// The path itself or its nearest existing ancestor (links followed), or none.
std::optional<fs::path> nearest_existing_path(const fs::path& path);
// Whether an entry can be reached with links followed.
bool path_exists(const fs::path& path);

// Settings (environment overrides of the defaults in config/chromium_build.hpp).
std::vector<std::string> accepted_build_file_systems();
bool is_accepted_build_file_system(std::string_view name);
std::string official_source_host();

}  // namespace dovevid::chromium_build
