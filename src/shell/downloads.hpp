#pragma once
// What the window accepts as a download and where it puts it. The page may hand the user a file it made
// itself (the governance report): only from a blob: address of our own origin, into the user's download
// folder, under the last component of the suggested name, never over an existing file, readable by the user
// alone. No GTK here, so it is tested on its own.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::shell {

// "blob:dovevid://app/<id>": a blob our own page made. Every other download stays refused.
bool is_own_blob_uri(std::string_view uri);

// The last "/" component of the suggested name; refused when it is empty, "." or "..", or holds NUL or
// another control character.
Result<std::string> download_file_name(std::string_view suggested);

// XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config), "$HOME/..." or an absolute path;
// else $HOME/Downloads. `home` and `config_home` are the environment's values (config_home may be empty).
Result<std::filesystem::path> download_folder(std::string_view home, std::string_view config_home);

// Creates the folder 0700 when missing, then the file exclusively with mode 0600 under `name`, or
// "stem (1).ext", "stem (2).ext", … when taken. Returns the created (empty) file's path.
Result<std::filesystem::path> reserve_download_file(const std::filesystem::path& folder, std::string_view name);

}  // namespace dovevid::shell
