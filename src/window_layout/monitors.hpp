#pragma once
// The monitors of the desktop as a short, stable, sorted list: work area, primary mark, a label for the
// interface and an id that stays the same as long as the monitor keeps its name.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/windows.hpp"

namespace dovevid::window_layout {

struct DisplayMonitor {
  std::string id;
  std::string label;
  bool primary = false;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const DisplayMonitor&, const DisplayMonitor&) = default;
};

// {"id","label","primary","x","y","width","height"} in that order.
Json to_json(const DisplayMonitor& monitor);

// "display-" and the first 16 upper-case hex digits of SHA-256 over the label, a zero byte and the name with
// ASCII letters in upper case.
std::string monitor_id_for_device_name(std::string_view device_name);

// The records built from what the system reports (sorted, labelled, checked); exposed for the tables.
Result<std::vector<DisplayMonitor>> build_monitor_list(const std::vector<platform::MonitorInfo>& reported);

Result<std::vector<DisplayMonitor>> enumerate_monitors();

}  // namespace dovevid::window_layout
