#pragma once
// Arranging the windows of running profiles on one monitor: the planner shared by the preview and the commit,
// its arithmetic and the preview token (a digest of everything the plan depends on, so that the commit proves
// by computing it again that nothing changed; nothing is stored).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "browser/process_identity.hpp"
#include "command/app_context.hpp"
#include "profiles/profile_record.hpp"
#include "window_layout/monitors.hpp"

namespace dovevid::window_layout {

inline constexpr std::uint32_t kMaxLayoutGap = 32;
inline constexpr std::size_t kMaxLayoutWindows = 10;

struct WindowPlacement {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

struct WindowLayoutPreviewRow {
  std::string id;
  std::string name;
  bool ready = false;
  std::optional<std::string> blocker;
  std::optional<WindowPlacement> placement;
};

struct ArrangeableWindow {
  std::string profileId;
  browser::ProcessIdentity identity;
  std::uint64_t window = 0;
  WindowPlacement placement;
};

struct WindowLayoutPreview {
  std::uint8_t formatVersion = 1;
  std::string appVersion;
  std::string generatedAt;
  std::string requestId;
  std::string previewToken;
  std::string profileStateSha256;
  std::vector<std::string> requestedIds;
  std::string layoutMode;
  std::uint32_t gap = 0;
  std::uint64_t requested = 0, arrangeable = 0, blocked = 0;
  std::int32_t workAreaX = 0, workAreaY = 0, workAreaWidth = 0, workAreaHeight = 0;
  std::string monitorId;
  std::string monitorLabel;
  std::vector<DisplayMonitor> monitors;
  std::vector<WindowLayoutPreviewRow> rows;
  bool runtimeStateVerified = true;
};
Json to_json(const WindowLayoutPreview& preview);

struct WindowLayoutPlan {
  WindowLayoutPreview preview;
  std::vector<ArrangeableWindow> windows;
};

struct WindowLayoutRequest {
  std::string requestId;
  std::vector<std::string> requestedIds;
  std::string layoutMode;
  std::uint32_t gap = 0;
  std::optional<std::string> monitorId;
};

// Parses as a UUID, version digit 4, and is exactly its lower-case hyphenated form.
bool is_canonical_uuid_v4(std::string_view text);

Result<std::vector<std::pair<std::int32_t, std::int32_t>>> split_span(std::int32_t start, std::int32_t length,
                                                                      std::uint32_t count, std::int32_t gap);
Result<std::vector<WindowPlacement>> compute_layout_placements(const WindowPlacement& work_area, std::size_t count,
                                                               std::string_view mode, std::uint32_t gap);
Result<std::string> window_layout_profile_state_digest(const std::vector<profiles::BrowserProfile>& profiles);
std::string window_layout_preview_token(const WindowLayoutPlan& plan);

// The chosen monitor: the primary one for none, else the one with exactly this id.
Result<DisplayMonitor> select_layout_monitor(const std::vector<DisplayMonitor>& monitors,
                                             const std::optional<std::string>& monitor_id);
// The requested ids checked against the profile list (count, form, existence, no two equal ignoring case).
Status validate_layout_request_ids(const std::vector<std::string>& ids,
                                   const std::vector<profiles::BrowserProfile>& profiles);

Result<WindowLayoutPlan> plan_window_layout(command::AppContext& app, const WindowLayoutRequest& request);
Result<WindowLayoutPreview> preview_window_layout(command::AppContext& app, const WindowLayoutRequest& request);

}  // namespace dovevid::window_layout
