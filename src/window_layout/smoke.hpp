#pragma once
// The visible-window smoke run: two throw-away Edge-role browsers in a temporary folder, their main windows
// found through their processes, placed as a grid and checked where they landed, then stopped and removed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::window_layout {

struct WindowLayoutSmokeReport {
  std::optional<std::string> browserVersion;
  std::string monitorId;
  std::string monitorLabel;
  std::int32_t workAreaWidth = 0, workAreaHeight = 0;
  std::uint64_t launched = 0, processIdentitiesVerified = 0, windowsDiscovered = 0, arranged = 0;
  bool positionsVerified = true;
  bool stopped = true;
  bool dataDirectoryCleaned = false;
  std::uint64_t durationMs = 0;
};
Json to_json(const WindowLayoutSmokeReport& report);

// Everything lives under root/diagnostics/window-layout-smoke-<uuid> and goes at the end on every path.
Result<WindowLayoutSmokeReport> run_visible_window_smoke(const std::filesystem::path& root);
// The folder is made when missing and removed again (when empty) if this run made it.
Result<WindowLayoutSmokeReport> run_window_layout_smoke_in_directory(const std::filesystem::path& data_dir);
// In the account workspace, resolved without a window.
Result<WindowLayoutSmokeReport> run_window_layout_smoke_test_for_cli();

}  // namespace dovevid::window_layout
