#pragma once
// The application-data root: every store lives below it (or below the account workspace derived from it).
#include <filesystem>

#include "base/result.hpp"

namespace dovevid::storage {

// ${XDG_DATA_HOME:-$HOME/.local/share} joined with the bundle identifier; neither created nor checked.
Result<std::filesystem::path> locate_app_data_root_without_app();
// Creates the folder with its parents and accepts it only as a plain local directory (no link, no mount
// root); returns the path exactly as given.
Result<std::filesystem::path> ensure_app_data_dir(const std::filesystem::path& folder);
// Pins the root for the whole process (isolated runs); set once.
Status set_data_dir_override(const std::filesystem::path& folder);
// The pinned folder when there is one, else the located root; passed through ensure_app_data_dir.
Result<std::filesystem::path> resolve_app_data_dir();

}  // namespace dovevid::storage
