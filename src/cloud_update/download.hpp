#pragma once
// An official kernel package as a verified kernel.zip in its release's download folder: the file already
// there, else the copy built into the program, else the update server, resuming an earlier partial download
// with a range request. A source counts only with exactly the signed size and SHA-256; a cached or downloaded
// file that fails is moved aside as kernel.zip.invalid-<uuid>, never deleted and never installed.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "cloud_update/release_manifest.hpp"
#include "command/app_context.hpp"

namespace dovevid::cloud_update {

inline constexpr std::string_view kUpdateProgressEvent = "vodu-update-progress";

struct DownloadOptions {
  // The program's resource folder; the running executable's folder when not given.
  std::optional<std::filesystem::path> resources;
  std::chrono::seconds stall_limit{900};
};

Result<std::filesystem::path> download_official_kernel_zip(command::AppContext& app, const ReleaseManifest& release,
                                                          const std::string& url, const std::filesystem::path& folder,
                                                          const DownloadOptions& options = {});

}  // namespace dovevid::cloud_update
