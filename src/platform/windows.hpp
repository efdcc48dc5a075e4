#pragma once
// Top-level windows and monitors of the X11 desktop (X11 or XWayland; pure Wayland has neither).
//
// Windows are the window manager's managed clients (_NET_CLIENT_LIST_STACKING), so that a desktop without an
// EWMH window manager is a failure, never a guess. Who owns a window is what the X server says (X-Resource
// client pid), never what the client claims; a _NET_WM_PID that disagrees makes the owner unknown. Of windows
// that belong to other processes nothing is read beyond that pid, and nothing of them is ever changed.
//
// Every call opens its own connection to $DISPLAY and closes it before it returns.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace dovevid::platform {

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct ClientWindow {
  std::uint64_t handle = 0;     // the X window id
  std::uint32_t owner_pid = 0;  // the server-told owner; 0 when it cannot be told
  bool visible = false;         // WM_STATE Normal or Iconic
  bool iconic = false;
  bool has_owner = false;       // WM_TRANSIENT_FOR is set
  std::string window_class;     // the class part of WM_CLASS
  // The outer frame in root coordinates (client geometry plus _NET_FRAME_EXTENTS); none when it could not be
  // read or was not asked for.
  std::optional<ScreenRect> frame;
};

// The managed clients, topmost first. Only windows whose owner is one of `pids` are returned, with their facts
// (and frames when `read_frames`); a failure is a plain reason.
Result<std::vector<ClientWindow>> list_client_windows(std::span<const std::uint32_t> pids, bool read_frames);

// The facts of one window as they are now (frame included); none when it is no longer a managed client.
Result<std::optional<ClientWindow>> read_client_window(std::uint64_t handle);

// Gives the window the outer frame `frame`: leaves maximised and full-screen state, maps an iconified window,
// then asks the window manager to move and resize it (north-west gravity) without activating it. A failure is
// the X error's text.
Status place_client_window(std::uint64_t handle, const ScreenRect& frame);

struct MonitorInfo {
  std::string name;        // the RandR monitor's name atom; empty when it has none
  bool marked_primary = false;
  ScreenRect bounds;       // the monitor's rectangle
  // The bounds within _NET_WORKAREA of the current desktop; the whole bounds without it, or when the monitor
  // lies wholly outside it.
  ScreenRect work_area;
};

// The RandR 1.5 monitors, in the server's order; a failure is a plain reason.
Result<std::vector<MonitorInfo>> list_monitors();

}  // namespace dovevid::platform
