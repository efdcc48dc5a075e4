#pragma once
// The desktop shell: the GTK main window with its web view, the tray, the page bridge and native events.
// No GTK, WebKit or X11 type appears here, so any module can include it.
//
// Threads: init_gtk, run_window_app and show_message_box belong to the starting thread, which becomes the GTK
// thread. show_main_window, request_exit and emit_event may be called from any thread at any time (before the
// loop runs, while it runs, after it ended); they hand their work to the GTK thread.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "command/command.hpp"

namespace dovevid::shell {

// The pages' own origin: scheme "dovevid", host "app". Everything the web view shows comes from there.
inline constexpr std::string_view kScheme = "dovevid";
inline constexpr std::string_view kOrigin = "dovevid://app";
// The IPC origin named in connect-src. The bridge itself is a script message handler and opens no
// connection, so nothing is ever served under this origin; it only completes the policy.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
// The script message handler the pages post to: window.webkit.messageHandlers.dovevid.postMessage({cmd, args})
// returns a promise of {"ok":true,"value":…} or {"ok":false,"error":"…"}.
inline constexpr std::string_view kBridgeName = "dovevid";
// Tray identity and its two items.
inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayOpenId = "tray-open";
inline constexpr std::string_view kTrayOpenLabel = "打开Dovevid";
inline constexpr std::string_view kTrayExitId = "tray-exit";
inline constexpr std::string_view kTrayExitLabel = "退出";

struct WindowOptions {
  std::string label = "main";
  std::string title;
  int width = 1280;
  int height = 780;
  int min_width = 960;
  int min_height = 640;
  bool center = true;
  // An application-relative path into the embedded assets, e.g. "/app-11.0.28.html".
  std::string start_path = "/index.html";
  // The base policy ("default-src 'self'; …"). Every served response carries it, extended by the script
  // hashes of the asset table and, for a page, by the page's inline-script hashes and a fresh style nonce.
  std::string content_security_policy;
  // PNG bytes of the window and tray icon; empty means the product mark from the embedded assets.
  std::string icon_png;
  // The tray icon with its menu. Off in the test host modes.
  bool tray = true;
  std::string tray_tooltip;  // e.g. "Dovevid · example.com"
  // A close request only hides the window; when no tray host is present it runs on_tray_exit instead (the
  // safe-exit check), since a hidden window could not be brought back. When false the window really closes;
  // the loop still runs until request_exit.
  bool close_hides = true;
};

struct ShellHandlers {
  // Each page call, on a shell-owned worker thread (never the GTK thread; several calls may run at once).
  // Returns false when no command has that name and the call was not answered: the shell then answers it with
  // app::command_not_found_message(name). When it returns true the call was answered or will be, exactly once,
  // through call.reply (from any thread).
  std::function<bool(command::Call& call)> on_command;
  // On the GTK thread, once, after the loop has started; the window, its web view and the tray exist. No page
  // call is delivered to on_command before it returns (calls that arrive earlier wait).
  std::function<void()> on_setup;
  // On the GTK thread when the tray item "退出" is clicked, and when the window is closed on a desktop without
  // a tray host. Without a handler the shell calls request_exit(0).
  std::function<void()> on_tray_exit;
};

// Opens the display. Fails with a message when there is none (no DISPLAY, or it cannot be opened).
Result<void> init_gtk(int* argc, char*** argv);

// Builds the main window, the web view and the tray, installs emit_event as the context's emitter, runs
// on_setup and then the GTK loop until request_exit. Waits for page calls still running, then returns the
// exit code given to request_exit. Call once, on the thread that called init_gtk.
int run_window_app(const WindowOptions& options, ShellHandlers handlers, command::AppContext& app);

// Shows the main window, lifts it out of the minimised state and gives it the focus (tray "打开Dovevid", or a
// second start of the program). Thread-safe; a no-op without a window.
// The message when the tray could not be created (its menu, items or icon); on_setup reports it as a set-up
// error. Window thread only.
std::optional<std::string> tray_setup_error();
void show_main_window();
// The same, waiting until the window thread has run it: true when the window exists and is shown, false when
// it does not or when the window thread did not get to it within `limit`. Not on the window thread.
bool show_main_window_and_wait(std::chrono::milliseconds limit);
// Ends the GTK loop; run_window_app returns `code`. Thread-safe; the first request wins. Called before the loop
// starts, the loop ends as soon as it has started.
void request_exit(int code);
// Sends a named event to the main window's page: window.__dovevidEmit(name, payload). Thread-safe; dropped
// when there is no page.
void emit_event(std::string_view name, const Json& payload);

// A modal message box with one OK button, on the starting thread. Without a display the title and text go to
// standard error.
void show_message_box(std::string_view title, std::string_view text);

// True when a StatusNotifier host is registered on the session bus (org.kde.StatusNotifierWatcher,
// IsStatusNotifierHostRegistered). Without one the tray icon cannot be seen, so closing the window
// minimises it instead of hiding it. Thread-safe; waits at most a short time for the bus.
bool tray_host_present();

}  // namespace dovevid::shell
