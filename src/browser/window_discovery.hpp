#pragma once
// The windows of managed browsers, found only through their verified processes: a window is never trusted by
// its title or its class alone. The owner of a window is the process the X server names, and its class must be
// the one the browser program gives its windows.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "browser/managed_browser.hpp"
#include "browser/process_identity.hpp"

namespace dovevid::browser {

struct BrowserWindow {
  ProcessIdentity identity;
  std::uint64_t window = 0;  // the X window id
  // The outer frame; all four are 0 under the relaxed filter, which does not read it.
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// For each identity in order, the one qualifying top-level window of its process (identities without one are
// absent). `skip_ended` leaves out processes that have ended instead of failing; `any_window` (the relaxed
// filter) accepts owned windows and skips the size rule. Only visible windows are considered.
Result<std::vector<BrowserWindow>> enumerate_browser_windows(const std::vector<ProcessIdentity>& identities,
                                                             bool skip_ended, bool any_window);

// Whether the verified window identity of the browser still shows a top-level browser window.
Result<bool> require_verified_window_identity(const ManagedBrowser& browser);

struct DiscoveredBrowserWindow {
  ProcessIdentity identity;
  BrowserWindow window;
};

// What the launch core and the smoke tests wait with.
inline constexpr std::chrono::milliseconds kBrowserWindowDiscoveryLimit{12000};

// Right after a launch: which process of the new browser shows its visible main window, once the answer has
// held for 750 ms. On success the browser's `windowIdentity` is replaced; a failure says in detail what was
// seen. The caller owns the browser record exclusively meanwhile.
Result<DiscoveredBrowserWindow> discover_visible_browser_window(ManagedBrowser& browser,
                                                                std::chrono::milliseconds limit);

// Counts over the launcher's direct children, for the discovery's diagnostics.
struct LauncherChildCensus {
  std::uint64_t total = 0, sameImage = 0, otherImage = 0, olderThanLauncher = 0, otherName = 0,
                identityUnconfirmed = 0;
};
std::optional<LauncherChildCensus> take_launcher_child_census(const ManagedBrowser& browser,
                                                              const ProcessIdentity& launcher);

}  // namespace dovevid::browser
