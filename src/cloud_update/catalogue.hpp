#pragma once
// The official kernel catalogue of the update server, every item proved by its signed release manifest, and
// the report cloud_update_catalog shows beside the installed kernels and the Chromium profiles.
#include <atomic>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"

namespace dovevid::cloud_update {

inline constexpr std::size_t kMaxCatalogueBytes = 2097152;
inline constexpr std::size_t kMaxCatalogueItems = 60;

// True while an official kernel download and install runs. Nothing installs official kernels yet, so it
// stays false; the report shows it.
extern std::atomic<bool> g_kernel_download_running;

Result<Json> fetch_kernel_catalogue(command::AppContext& app, std::string_view channel);
// The body of the catalogue answer: a JSON object whose items are each a checked kernel release.
Result<Json> parse_kernel_catalogue(std::string_view body);
Result<Json> build_kernel_catalogue_report(command::AppContext& app, std::string_view channel);
// Whether `items` still lists the release `id` with the candidate's signed envelope unchanged.
bool catalogue_lists_release(std::string_view id, const Json& candidate, const Json& items);

}  // namespace dovevid::cloud_update
