/*
 * Turns the monitors reported by the platform into the checked, sorted and labelled list that
 * layouts are computed on. enumerate_monitors asks the platform and hands the records to
 * build_monitor_list, which marks the primary ones, checks size, name and count, sorts, refuses
 * equal ids and writes the labels. Labels have to come last, since they carry the position after
 * sorting. Nothing is kept between calls, so a list describes the desktop at the moment it was
 * asked for.
 */
#include "window_layout/monitors.hpp"

#include <algorithm>
#include <optional>

#include "base/digest.hpp"
#include "base/format.hpp"

namespace dovevid::window_layout {
namespace {

constexpr std::size_t kMaxMonitors = 16;

// Which monitor is the primary one: the one the server marks; when none is marked (Xvfb and many
// single-monitor desktops mark none), the one whose rectangle holds the point (0, 0); otherwise none.
std::vector<bool> primary_marks(const std::vector<platform::MonitorInfo>& reported) {
  std::vector<bool> marks(reported.size(), false);
  bool any_marked = false;
  for (std::size_t i = 0; i < reported.size(); ++i) {
    // Several monitors may be marked, and each of them keeps its mark.
    if (reported[i].marked_primary) marks[i] = any_marked = true;
  }
  if (any_marked) return marks;
  for (std::size_t i = 0; i < reported.size(); ++i) {
    const platform::ScreenRect& b = reported[i].bounds;
    // Right and bottom edges are exclusive: a monitor at x = -1280 with width 1280 ends at 0 and
    // does not hold the origin. The sums are made in 64 bits so that they cannot overflow.
    if (b.x <= 0 && b.y <= 0 && static_cast<std::int64_t>(b.x) + b.width > 0 &&
        static_cast<std::int64_t>(b.y) + b.height > 0) {
      marks[i] = true;
      break;
    }
  }
  return marks;
}

}  // namespace

Json to_json(const DisplayMonitor& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["label"] = m.label;
  j["primary"] = m.primary;
  j["x"] = m.x;
  j["y"] = m.y;
  j["width"] = m.width;
  j["height"] = m.height;
  return j;
}

std::string monitor_id_for_device_name(std::string_view device_name) {
  std::string bytes = "dovevid/display/v1";
  bytes.push_back('\0');
  // Folds ASCII letters without using the locale; other bytes go into the hash unchanged.
  for (char c : device_name) bytes.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  return "display-" + sha256_upper_hex(bytes).substr(0, 16);
}

Result<std::vector<DisplayMonitor>> build_monitor_list(const std::vector<platform::MonitorInfo>& reported) {
  std::vector<bool> primary = primary_marks(reported);
  std::vector<DisplayMonitor> list;
  for (std::size_t i = 0; i < reported.size(); ++i) {
    const platform::MonitorInfo& info = reported[i];
    const platform::ScreenRect& area = info.work_area;
    if (area.height < 240 || info.name.empty() || area.width < 320) return fail("Windows 返回了无效的显示器工作区");
    DisplayMonitor m;
    m.id = monitor_id_for_device_name(info.name);
    m.primary = primary[i];
    m.x = area.x;
    m.y = area.y;
    m.width = area.width;
    m.height = area.height;
    list.push_back(std::move(m));
  }
  if (list.empty() || list.size() > kMaxMonitors) return fail("Windows 显示器数量无效");
  // With the id as last key, the result does not depend on the order in which distinct monitors
  // were reported.
  std::stable_sort(list.begin(), list.end(), [](const DisplayMonitor& a, const DisplayMonitor& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.y != b.y) return a.y < b.y;
    if (a.x != b.x) return a.x < b.x;
    return a.id < b.id;
  });
  // Names that differ only in ASCII case end up with the same id. With at most 16 entries this is
  // at most 120 comparisons.
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (list[i].id == list[j].id) return fail("Windows 显示器标识发生冲突");
    }
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    DisplayMonitor& m = list[i];
    m.label = m.primary ? fmt::format("主显示器 · {}×{}", m.width, m.height)
                        : fmt::format("显示器 {} · {}×{}", i + 1, m.width, m.height);
  }
  return list;
}

Result<std::vector<DisplayMonitor>> enumerate_monitors() {
  auto reported = platform::list_monitors();
  if (!reported) return fail(format_message("无法枚举 Windows 显示器：{}", reported.error()));
  return build_monitor_list(*reported);
}

}  // namespace dovevid::window_layout
