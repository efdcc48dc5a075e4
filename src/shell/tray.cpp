// Kept apart from the window code: the indicator headers pull in GTK and dbusmenu.
#include "shell/tray.hpp"

#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "shell/shell.hpp"

namespace dovevid::shell::detail {

namespace {

constexpr char kIconName[] = "dovevid-tray";
constexpr char kStockIcon[] = "application-x-executable";
constexpr int kBusTimeoutMs = 500;

struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  TrayActions actions;
};
Tray* g_tray = nullptr;

void on_open(GtkMenuItem*, gpointer) {
  if (g_tray && g_tray->actions.open) g_tray->actions.open();
}
void on_exit(GtkMenuItem*, gpointer) {
  if (g_tray && g_tray->actions.exit) g_tray->actions.exit();
}

GtkWidget* add_item(GtkWidget* menu, std::string_view id, std::string_view label, GCallback callback) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
  if (!item) return nullptr;
  gtk_widget_set_name(item, std::string(id).c_str());
  g_signal_connect(item, "activate", callback, nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  return item;
}

// The tray host reads the icon from a file: the per-user runtime folder holds it, replaced whole so a host
// never reads half an icon.
std::optional<std::filesystem::path> write_icon(std::string_view png) {
  if (png.empty()) return std::nullopt;
  auto runtime = platform::user_runtime_directory();
  if (!runtime) return std::nullopt;
  std::filesystem::path folder = *runtime / "tray";
  if (!platform::create_directories_private(folder)) return std::nullopt;
  std::filesystem::path target = folder / (std::string(kIconName) + ".png");
  std::filesystem::path temp = folder / (std::string(kIconName) + "." + std::to_string(getpid()) + ".tmp");
  (void)platform::remove_file(temp);
  auto fd = platform::create_new_file(temp);
  if (!fd) return std::nullopt;
  if (!platform::write_all(fd->get(), png) || !fd->close() || !platform::rename_replace(temp, target)) {
    (void)platform::remove_file(temp);
    return std::nullopt;
  }
  return folder;
}

bool session_bus_configured() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  // Without an address GLib would look for $XDG_RUNTIME_DIR/bus and then try to start a bus of its own;
  // only the first is a bus the desktop runs.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  auto info = platform::stat_no_follow(std::filesystem::path(runtime) / "bus");
  return info.has_value() && info->kind == platform::FileKind::Other;
}

}  // namespace

Status create_tray(std::string_view icon_png, std::string_view tooltip, TrayActions actions) {
  if (g_tray) return ok();
  g_tray = new Tray;
  g_tray->actions = std::move(actions);
  auto failed = [](std::string_view message) {
    destroy_tray();
    return fail(std::string(message));
  };
  // The menu and its two items first, then the icon.
  g_tray->menu = gtk_menu_new();
  if (!g_tray->menu) return failed("无法创建托盘菜单");
  g_object_ref_sink(g_tray->menu);
  GtkWidget* open = add_item(g_tray->menu, kTrayOpenId, kTrayOpenLabel, G_CALLBACK(on_open));
  if (!open || !add_item(g_tray->menu, kTrayExitId, kTrayExitLabel, G_CALLBACK(on_exit)))
    return failed("无法创建托盘菜单项");

  std::optional<std::filesystem::path> icon_folder;
  if (!icon_png.empty()) {
    icon_folder = write_icon(icon_png);
    if (!icon_folder) return failed("无法写入托盘图标");
  }
  if (icon_folder) {
    // The indicator looks its icon folder up in the default icon theme's search path and, when the folder is
    // not there yet, reads past the end of that list (libayatana-appindicator 0.5.90, without a tray host).
    // With the folder already in the list the look-up stops at it.
    if (auto real = platform::final_path(*icon_folder)) icon_folder = *real;
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder->c_str());
    g_tray->indicator = app_indicator_new_with_path(std::string(kTrayId).c_str(), kIconName,
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                    icon_folder->c_str());
  } else {
    g_tray->indicator = app_indicator_new(std::string(kTrayId).c_str(), kStockIcon,
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  }
  if (!g_tray->indicator) return failed("无法创建托盘图标");
  if (!tooltip.empty()) app_indicator_set_title(g_tray->indicator, std::string(tooltip).c_str());
  app_indicator_set_menu(g_tray->indicator, GTK_MENU(g_tray->menu));
  // A StatusNotifier host opens the menu on a click; the secondary (middle) click is the one the indicator
  // lets us handle, so it opens the window.
  app_indicator_set_secondary_activate_target(g_tray->indicator, open);
  app_indicator_set_status(g_tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return ok();
}

void destroy_tray() {
  if (!g_tray) return;
  if (g_tray->indicator) {
    app_indicator_set_status(g_tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(g_tray->indicator);
  }
  if (g_tray->menu) {
    gtk_widget_destroy(g_tray->menu);
    g_object_unref(g_tray->menu);
  }
  delete g_tray;
  g_tray = nullptr;
}

bool status_notifier_host_registered() {
  if (!session_bus_configured()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  bool present = boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed);
  if (boxed) g_variant_unref(boxed);
  g_variant_unref(reply);
  return present;
}

}  // namespace dovevid::shell::detail
