#pragma once
// The tray icon (StatusNotifierItem through libayatana-appindicator) and the check for a tray host. GTK thread
// only, except status_notifier_host_registered, which any thread may call.
#include <functional>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::shell::detail {

struct TrayActions {
  std::function<void()> open;
  std::function<void()> exit;
};

// Creates the tray icon with its two-item menu. The icon is the PNG given (written to the user's runtime folder
// for the tray host to read), or a stock icon when there is none. A menu item, the menu or the icon that cannot
// be made is a message (a set-up error of the program); nothing of the tray is left then.
Status create_tray(std::string_view icon_png, std::string_view tooltip, TrayActions actions);
void destroy_tray();

// Asks org.kde.StatusNotifierWatcher on the session bus for IsStatusNotifierHostRegistered; false without a
// session bus, without a watcher, or when it does not answer within a short time.
bool status_notifier_host_registered();

}  // namespace dovevid::shell::detail
