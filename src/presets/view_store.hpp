#pragma once
// "saved-views.json": versions 1 to 6 read (the older ones carried forward in memory, never rewritten by a
// read), version 6 written; the list rules; the upsert core and the quick-access workbench.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "presets/records.hpp"

namespace dovevid::presets {

inline constexpr std::string_view kSavedViewsFileName = "saved-views.json";
inline constexpr std::size_t kMaxSavedViews = 50;
inline constexpr std::size_t kMaxPinnedViews = 5;

Result<std::vector<SavedView>> load_saved_views(const std::filesystem::path& root);
// From the document's bytes (the loader after its read; the fuzz target).
Result<std::vector<SavedView>> parse_saved_view_document(std::string_view bytes);
Status write_saved_views_verified(const std::filesystem::path& root, const std::vector<SavedView>& views);

Status check_saved_view_uniqueness(const std::vector<SavedView>& views);
Status check_single_startup_default(const std::vector<SavedView>& views);
Status check_quick_access_workbench(const std::vector<SavedView>& views);
void sort_saved_views(std::vector<SavedView>& views);
std::string serialize_view_store_compact(unsigned version, const std::vector<SavedView>& views);
// The indented document text as the writer stores it.
Result<std::string> serialize_view_store_indented(const std::vector<SavedView>& views);

Result<SavedView> apply_saved_view_upsert(const std::filesystem::path& root, const std::optional<std::string>& id,
                                          const SavedViewInput& input);
Status place_view_in_quick_access(std::vector<SavedView>& views, std::string_view id, bool pinned,
                                  std::optional<std::uint8_t> order);
Status compact_quick_access_order(std::vector<SavedView>& views);

}  // namespace dovevid::presets
