/*
 * Turns a request to arrange browser windows into a plan: which window goes where on one monitor,
 * which profiles are blocked and why, and a token that stands for that state. plan_window_layout
 * reads the profiles, running browsers, windows and monitors, then has compute_layout_placements
 * cut the monitor's area into cells by way of split_span. The ready rows of the preview and the
 * plan's window list are kept in the same order, and both the placing and the token walk them in
 * step. The token comes after every field it hashes is set. preview_window_layout adds the
 * permission check and the operation lock, which the planner itself doesn't take. Nothing here
 * moves a window.
 */
#include "window_layout/layout.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "access_control/access_control.hpp"
#include "base/digest.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "browser/window_discovery.hpp"
#include "config/app_config.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::window_layout {
namespace {

using I32 = std::int32_t;

constexpr std::string_view kModeMessage = "窗口布局必须为 grid、horizontal 或 vertical";

bool is_layout_mode(std::string_view mode) { return mode == "grid" || mode == "horizontal" || mode == "vertical"; }

// Signed overflow is undefined in C++, so the sum is tested by the builtin. For example,
// 2147483640 + 8 gives nullopt.
std::optional<I32> checked_add(I32 a, I32 b) {
  I32 out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The closing zero byte keeps neighbouring texts apart: "ab", "c" and "a", "bc" would otherwise
// hash alike.
void put_text(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back('\0');
}

template <class T>
void put_le(std::string& out, T value) {
  using U = std::make_unsigned_t<T>;
  // Going through the unsigned type gives negative values a fixed bit pattern, and the bytes go
  // out lowest first on any host: -1280 becomes 00 FB FF FF.
  U bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// Accepts 1 to 64 ASCII letters, digits, underscores and hyphens. Plain ranges are used, so the
// locale has no say.
bool is_layout_id_form(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The member pointer picks the coordinate, so one helper serves all four; a row without a
// placement gives null.
Json placement_or_null(const std::optional<WindowPlacement>& p, I32 WindowPlacement::*field) {
  return p ? Json((*p).*field) : Json(nullptr);
}

}  // namespace

Json to_json(const WindowLayoutPreview& p) {
  Json j = Json::object();
  j["formatVersion"] = p.formatVersion;
  j["appVersion"] = p.appVersion;
  j["generatedAt"] = p.generatedAt;
  j["requestId"] = p.requestId;
  j["previewToken"] = p.previewToken;
  j["profileStateSha256"] = p.profileStateSha256;
  j["requestedIds"] = p.requestedIds;
  j["layoutMode"] = p.layoutMode;
  j["gap"] = p.gap;
  j["requested"] = p.requested;
  j["arrangeable"] = p.arrangeable;
  j["blocked"] = p.blocked;
  j["workAreaX"] = p.workAreaX;
  j["workAreaY"] = p.workAreaY;
  j["workAreaWidth"] = p.workAreaWidth;
  j["workAreaHeight"] = p.workAreaHeight;
  j["monitorId"] = p.monitorId;
  j["monitorLabel"] = p.monitorLabel;
  Json monitors = Json::array();
  for (const auto& m : p.monitors) monitors.push_back(to_json(m));
  j["monitors"] = std::move(monitors);
  Json rows = Json::array();
  for (const auto& r : p.rows) {
    Json row = Json::object();
    row["id"] = r.id;
    row["name"] = r.name;
    row["ready"] = r.ready;
    row["blocker"] = r.blocker ? Json(*r.blocker) : Json(nullptr);
    row["x"] = placement_or_null(r.placement, &WindowPlacement::x);
    row["y"] = placement_or_null(r.placement, &WindowPlacement::y);
    row["width"] = placement_or_null(r.placement, &WindowPlacement::width);
    row["height"] = placement_or_null(r.placement, &WindowPlacement::height);
    rows.push_back(std::move(row));
  }
  j["rows"] = std::move(rows);
  j["runtimeStateVerified"] = p.runtimeStateVerified;
  return j;
}

bool is_canonical_uuid_v4(std::string_view text) {
  // In the 8-4-4-4-12 form, index 14 is the first character of the third group, which holds the
  // version.
  return text.size() == 36 && is_lower_uuid_text(text) && text[14] == '4';
}

// Cuts a length into count pieces given as (offset, size), with a gap before, between and after
// them, so count + 1 gaps. For start 0, length 1920, count 3 and gap 8, the gaps take 32 and leave
// 1888, or 629 each with 1 over: (8, 630), (646, 629), (1283, 629). The last ends at 1912, 8 short
// of the edge.
Result<std::vector<std::pair<I32, I32>>> split_span(I32 start, I32 length, std::uint32_t count, I32 gap) {
  std::vector<std::pair<I32, I32>> segments;
  if (count == 0) return segments;
  if (count >= (1u << 31)) return fail("窗口数量超出范围");
  const I32 n = static_cast<I32>(count);
  I32 gaps;
  // The largest value is ruled out first, because n + 1 would itself overflow before the
  // multiplication could be checked.
  if (n == std::numeric_limits<I32>::max() || __builtin_mul_overflow(gap, n + 1, &gaps)) return fail("窗口间距计算溢出");
  I32 available;
  if (__builtin_sub_overflow(length, gaps, &available) || available <= 0) return fail("工作区尺寸不足");
  const I32 base = available / n, remainder = available % n;
  auto offset = checked_add(start, gap);
  if (!offset) return fail("窗口坐标溢出");
  for (I32 i = 0; i < n; ++i) {
    // The remainder is handed out one pixel each to the first pieces, so the sizes differ by at
    // most 1 and nothing is lost.
    I32 size = base + (i < remainder ? 1 : 0);
    segments.emplace_back(*offset, size);
    // No offset is worked out after the last piece, so one that ends near the top of the integer
    // range isn't refused for a neighbour it doesn't have.
    if (i + 1 < n) {
      auto next = checked_add(*offset, size);
      if (next) next = checked_add(*next, gap);
      if (!next) return fail("窗口坐标溢出");
      offset = next;
    }
  }
  return segments;
}

Result<std::vector<WindowPlacement>> compute_layout_placements(const WindowPlacement& area, std::size_t count,
                                                               std::string_view mode, std::uint32_t gap) {
  if (!is_layout_mode(mode)) return fail(std::string(kModeMessage));
  if (count > kMaxLayoutWindows) return fail(format_message("单次最多排列 {} 个窗口", kMaxLayoutWindows));
  std::vector<WindowPlacement> placements;
  if (count == 0) return placements;
  const auto n = static_cast<std::uint32_t>(count);
  std::uint32_t columns = 1, rows = 1;
  if (mode == "vertical") {
    rows = n;
  } else if (mode == "horizontal") {
    columns = n;
  } else {
    while (columns * columns < n) ++columns;
    // The grid uses the fewest columns whose square holds all windows, then rounds the rows up.
    // Five windows give 3 columns and 2 rows with one cell left empty; ten give 4 columns and 3
    // rows.
    rows = (n + columns - 1) / columns;
  }
  // Checked before the cast below, which would turn a larger gap into a negative one.
  if (gap > static_cast<std::uint32_t>(std::numeric_limits<I32>::max())) return fail("窗口间距计算溢出");
  auto column_segments = TRY(split_span(area.x, area.width, columns, static_cast<I32>(gap)));
  auto row_segments = TRY(split_span(area.y, area.height, rows, static_cast<I32>(gap)));
  for (std::uint32_t j = 0; j < n; ++j) {
    // Cells fill row by row from the left: with 3 columns, index 4 lands in column 1 of row 1,
    // counted from 0.
    const auto& column = column_segments[j % columns];
    const auto& row = row_segments[j / columns];
    // One cell that is too small refuses the whole layout. Ten windows side by side on 1920 with
    // gap 8 get about 183 pixels each and fail, while a grid of ten gets 470 by at least 349 on
    // 1920×1080.
    if (column.second < 260 || row.second < 180) {
      return fail(format_message("当前工作区不足以按该方式排列 {} 个窗口；请改用网格或减少窗口", count));
    }
    placements.push_back({column.first, row.first, column.second, row.second});
  }
  return placements;
}

// Taken over the whole list, not just the requested profiles, so a change to another profile's
// written record also makes an earlier preview stale.
Result<std::string> window_layout_profile_state_digest(const std::vector<profiles::BrowserProfile>& list) {
  auto text = profiles::write_profile_list_compact(list);
  if (!text) return fail("无法生成窗口编排环境状态摘要");
  return sha256_upper_hex(*text);
}

// Feeds the plan into one byte string in a fixed order and hashes it. The request id and the time
// of generation are left out, as they differ between calls; with them, no second plan could ever
// match the first.
std::string window_layout_preview_token(const WindowLayoutPlan& plan) {
  const WindowLayoutPreview& p = plan.preview;
  std::string bytes;
  put_text(bytes, "dovevid/window-layout-preview/v3");
  put_text(bytes, p.appVersion);
  put_text(bytes, p.profileStateSha256);
  put_text(bytes, p.layoutMode);
  put_le<std::uint32_t>(bytes, p.gap);
  put_text(bytes, p.monitorId);
  for (I32 v : {p.workAreaX, p.workAreaY, p.workAreaWidth, p.workAreaHeight}) put_le<I32>(bytes, v);
  for (const DisplayMonitor& m : p.monitors) {
    put_text(bytes, m.id);
    put_text(bytes, m.label);
    bytes.push_back(m.primary ? '\1' : '\0');
    for (I32 v : {m.x, m.y, m.width, m.height}) put_le<I32>(bytes, v);
  }
  std::size_t next_window = 0;
  for (const WindowLayoutPreviewRow& row : p.rows) {
    put_text(bytes, row.id);
    bytes.push_back(row.ready ? '\1' : '\0');
    // Only ready rows use up an entry of the window list. With rows ready, blocked, ready, the
    // third row takes entry 1. The bound keeps a plan with fewer windows than ready rows from
    // being read past its end.
    if (!row.ready || next_window >= plan.windows.size()) continue;
    const ArrangeableWindow& w = plan.windows[next_window++];
    // Process id and creation time go in together, because the system can give a finished
    // process's id to a new one.
    put_le<std::uint32_t>(bytes, w.identity.pid);
    put_le<std::uint64_t>(bytes, w.identity.creationTime);
    bytes.append(w.identity.executable);
    put_le<std::uint64_t>(bytes, w.window);
    for (I32 v : {w.placement.x, w.placement.y, w.placement.width, w.placement.height}) put_le<I32>(bytes, v);
  }
  return sha256_upper_hex(bytes);
}

Result<DisplayMonitor> select_layout_monitor(const std::vector<DisplayMonitor>& monitors,
                                             const std::optional<std::string>& monitor_id) {
  if (!monitor_id) {
    for (const DisplayMonitor& m : monitors) {
      if (m.primary) return m;
    }
    return fail("Windows 主显示器状态无效，请刷新系统显示设置后重试");
  }
  const std::string& id = *monitor_id;
  // The length is tested first, so begin() + 8 stays inside the string. Hex digits of either case
  // pass the form, but the search below compares exactly.
  bool form = id.size() == 24 && id.starts_with("display-") &&
              std::all_of(id.begin() + 8, id.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
              });
  if (!form) return fail("显示器标识无效，请重新预览");
  for (const DisplayMonitor& m : monitors) {
    if (m.id == id) return m;
  }
  return fail("目标显示器已断开或标识已变化，请重新选择");
}

Status validate_layout_request_ids(const std::vector<std::string>& ids,
                                   const std::vector<profiles::BrowserProfile>& list) {
  if (ids.empty() || ids.size() > kMaxLayoutWindows) {
    return fail(format_message("单次需排列 1—{} 个窗口", kMaxLayoutWindows));
  }
  constexpr std::string_view kInvalid = "窗口排列请求包含无效、重复或不存在的环境 ID";
  std::vector<std::string> seen;
  for (const std::string& id : ids) {
    if (!is_layout_id_form(id)) return fail(std::string(kInvalid));
    bool exists = std::any_of(list.begin(), list.end(), [&](const profiles::BrowserProfile& p) { return p.id == id; });
    if (!exists) return fail(std::string(kInvalid));
    // Existence is tested with the exact spelling, repetition with the folded one: "A1" and "a1"
    // in one request are refused even if both profiles exist. With at most 10 ids, a linear search
    // is enough.
    std::string folded = ascii_lower(id);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) return fail(std::string(kInvalid));
    seen.push_back(std::move(folded));
  }
  return ok();
}

Result<WindowLayoutPlan> plan_window_layout(command::AppContext& app, const WindowLayoutRequest& request) {
  // The checks that need only the request come first, so a malformed one fails before any store or
  // process is touched.
  if (!is_canonical_uuid_v4(request.requestId)) return fail("窗口编排请求身份无效");
  if (!is_layout_mode(request.layoutMode)) return fail(std::string(kModeMessage));
  if (request.gap > kMaxLayoutGap) return fail(format_message("窗口间距不得超过 {} 像素", kMaxLayoutGap));
  auto workspace = TRY(profiles::resolve_workspace_dir());
  auto list = TRY(profiles::read_profile_store(workspace));
  // Runs before the snapshot below, so the running ids are read after they were reconciled with
  // this profile list.
  TRY(profiles::reconcile_runtime_for_workspace(app, list));

  WindowLayoutPlan plan;
  WindowLayoutPreview& p = plan.preview;
  p.profileStateSha256 = TRY(window_layout_profile_state_digest(list));
  auto running = TRY(app.state<profiles::RuntimeState>().snapshot_running_profile_ids());
  TRY(validate_layout_request_ids(request.requestedIds, list));

  // One enumeration for every requested browser that runs (the strict filter; an ended one fails the plan).
  std::vector<browser::ProcessIdentity> identities;
  for (const std::string& id : request.requestedIds) {
    if (auto it = running.find(id); it != running.end()) identities.push_back(it->second);
  }
  std::map<std::uint32_t, browser::BrowserWindow> windows;
  if (!identities.empty()) {
    for (auto& w : TRY(browser::enumerate_browser_windows(identities, false, false))) {
      // Windows are tied to profiles by process id. emplace keeps the first entry, so a second
      // window with the same process id is ignored.
      windows.emplace(w.identity.pid, std::move(w));
    }
  }
  p.monitors = TRY(enumerate_monitors());
  // Exactly one primary monitor is required even when the request names another one.
  if (std::count_if(p.monitors.begin(), p.monitors.end(), [](const DisplayMonitor& m) { return m.primary; }) != 1) {
    return fail("Windows 主显示器状态无效，请刷新系统显示设置后重试");
  }
  DisplayMonitor monitor = TRY(select_layout_monitor(p.monitors, request.monitorId));

  for (const std::string& id : request.requestedIds) {
    auto record = std::find_if(list.begin(), list.end(), [&](const profiles::BrowserProfile& r) { return r.id == id; });
    if (record == list.end()) return fail("环境已不存在");
    WindowLayoutPreviewRow row;
    row.id = id;
    row.name = record->name;
    auto browser_it = running.find(id);
    if (browser_it == running.end()) {
      // A blocked profile keeps its row and the plan goes on; only ready ones get an entry in the
      // window list, still without a placement.
      row.blocker = "环境未运行";
    } else if (auto window = windows.find(browser_it->second.pid); window == windows.end()) {
      row.blocker = "尚未找到可见的 Edge 主窗口，请稍后重试";
    } else {
      row.ready = true;
      plan.windows.push_back({id, browser_it->second, window->second.window, {}});
    }
    p.rows.push_back(std::move(row));
  }
  const WindowPlacement area{monitor.x, monitor.y, monitor.width, monitor.height};
  auto placements = TRY(compute_layout_placements(area, plan.windows.size(), request.layoutMode, request.gap));
  // Counts ready rows only, so blocked profiles leave no hole in the layout: if the second of
  // three is blocked, the third gets the second place. The index fits because the loop above
  // filled the window list in row order.
  std::size_t k = 0;
  for (WindowLayoutPreviewRow& row : p.rows) {
    if (!row.ready) continue;
    row.placement = placements[k];
    plan.windows[k].placement = placements[k];
    ++k;
  }

  p.appVersion = std::string(config::kAppVersion);
  p.requestId = request.requestId;
  p.requestedIds = request.requestedIds;
  p.layoutMode = request.layoutMode;
  p.gap = request.gap;
  p.requested = p.rows.size();
  p.arrangeable = plan.windows.size();
  // Can't go below zero, since each planned window comes from one of the rows.
  p.blocked = p.requested - p.arrangeable;
  p.workAreaX = area.x;
  p.workAreaY = area.y;
  p.workAreaWidth = area.width;
  p.workAreaHeight = area.height;
  p.monitorId = monitor.id;
  p.monitorLabel = monitor.label;
  // Must stay below the assignments of version, mode, gap, area and monitor, all of which are
  // hashed; set later, they would go in as defaults.
  p.previewToken = window_layout_preview_token(plan);
  p.generatedAt = format_rfc3339(now_utc());
  return plan;
}

Result<WindowLayoutPreview> preview_window_layout(command::AppContext& app, const WindowLayoutRequest& request) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::WindowLayout));
  // Held until the function returns, so the whole plan is made under one lock.
  auto guard = TRY(app.state<profiles::RuntimeState>().acquire_profile_operation_lock());
  auto plan = TRY(plan_window_layout(app, request));
  // Only the preview leaves; the process identities and window handles are dropped, and the token
  // is what carries them on to a commit.
  return std::move(plan.preview);
}

}  // namespace dovevid::window_layout
