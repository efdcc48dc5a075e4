// A window application made of the real shell and a small command handler, for the window tests. It writes
// what happens as JSON lines to the log file and, once the page has loaded, runs the given script in it.
//
// shell_probe --log FILE [--script FILE] [--title TEXT] [--no-tray] [--no-close-hides] [--gate]
//
// With --gate, calls go through the application's real gate and dispatcher, with the start-up state closed
// until the page calls probe_open_gate.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/startup_state.hpp"
#include "base/json.hpp"
#include "command/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace {

using dovevid::Json;
namespace shell = dovevid::shell;

// Lines come from the command handler as well as from GTK callbacks, which may run on different
// threads.
std::mutex g_log_mutex;
std::string g_log_path;
std::string g_script;

// The file is opened and closed for each line, so a test can read a line as soon as it is written.
// Invalid UTF-8 is replaced, where the default would throw.
void log_line(Json entry) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::ofstream out(g_log_path, std::ios::app);
  out << entry.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

// A file that cannot be opened gives an empty text, and then no script is run.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers a call and returns true, or returns false without a reply for a name it does not know.
// It must run off the window thread, because two of the commands wait for that thread.
bool handle(dovevid::command::Call& call) {
  log_line({{"call", call.name}, {"args", call.args}});
  // As the program's dispatcher does: arguments that are not an object are refused.
  if (!call.args.is_object()) {
    call.reply(false, Json("参数无效"));
    return true;
  }
  if (call.name == "app_startup_status") {
    call.reply(true, Json{{"ready", true}, {"failed", false}, {"elapsedMs", 0}});
  } else if (call.name == "app_startup_rendered" || call.name == "cloud_status") {
    call.reply(true, Json());
  } else if (call.name == "probe_echo") {
    call.reply(true, call.args);
  } else if (call.name == "probe_fail") {
    call.reply(false, Json("探测失败"));
  } else if (call.name == "probe_slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    call.reply(true, Json("slow"));
  } else if (call.name == "probe_emit") {
    shell::emit_event("probe-event", call.args);
    call.reply(true, Json());
  } else if (call.name == "probe_show_and_wait") {
    // What a second start waits for: the window shown by the window thread, within the limit.
    call.reply(true, Json(shell::show_main_window_and_wait(std::chrono::milliseconds(2000))));
  } else if (call.name == "probe_show_while_busy") {
    // The window thread busy for longer than the limit: no show is reported.
    static std::atomic<bool> busy{false};
    // The flag is static because a lambda used as a C callback cannot capture it, and it is reset
    // here because the command may be called again.
    busy = false;
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer) -> gboolean {
          busy = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    while (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The callback is running by now and sleeps for 1500 ms, so the 300 ms limit ends while the
    // window thread is still blocked.
    call.reply(true, Json(shell::show_main_window_and_wait(std::chrono::milliseconds(300))));
  } else if (call.name == "probe_report") {
    log_line({{"report", call.args}});
    call.reply(true, Json());
  } else {
    return false;
  }
  return true;
}

// The gate handler is a plain function without captures and reaches the context through this
// pointer, which main sets before the window runs.
dovevid::command::AppContext* g_app = nullptr;

bool handle_through_gate(dovevid::command::Call& call) {
  // main provides this state only with --gate, the one case in which it installs this handler.
  auto& startup = g_app->state<dovevid::app::StartupState>();
  // Answered ahead of the gate, which is still closed at this point and is opened by this very
  // call.
  if (call.name == "probe_open_gate") {
    log_line({{"call", call.name}});
    startup.ready.store(true, std::memory_order_release);
    call.reply(true, Json());
    return true;
  }
  // Reports skip the gate too, so a script can log its results while the start-up state is still
  // closed.
  if (call.name == "probe_report") return handle(call);
  log_line({{"call", call.name}, {"args", call.args}});
  return dovevid::app::gate_command_until_kernel_ready(call, *g_app, startup.ready);
}

WebKitWebView* find_web_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* it = windows; it && !found; it = it->next) {
    GtkWidget* child = GTK_IS_BIN(it->data) ? gtk_bin_get_child(GTK_BIN(it->data)) : nullptr;
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(windows);
  return found;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // The signal fires several times during one load. The script runs after each finished load, so a
  // reload runs it again.
  if (event != WEBKIT_LOAD_FINISHED) return;
  log_line({{"loaded", webkit_web_view_get_uri(view)}, {"title", webkit_web_view_get_title(view) ?: ""}});
  if (!g_script.empty())
    webkit_web_view_evaluate_javascript(view, g_script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  shell::WindowOptions options;
  options.title = "Dovevid · probe";
  options.start_path = "/app-11.0.28.html";
  options.tray_tooltip = "Dovevid · probe";
  options.content_security_policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
      "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
  bool gate = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves i past it, so in "--log out.txt" the path is not read as
    // an option. At the end of the line it gives an empty text.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--log") g_log_path = value();
    else if (arg == "--script") g_script = read_text(value());
    else if (arg == "--title") options.title = value();
    else if (arg == "--no-tray") options.tray = false;
    else if (arg == "--no-close-hides") options.close_hides = false;
    else if (arg == "--gate") gate = true;
  }
  if (g_log_path.empty()) {
    std::fprintf(stderr, "shell_probe: --log FILE is required\n");
    return 2;
  }
  // Comes after the options are read, because a failure is written to the log file named there.
  if (auto gtk = shell::init_gtk(&argc, &argv); !gtk) {
    log_line({{"init_failed", gtk.error()}});
    return 3;
  }
  dovevid::command::AppContext app;
  g_app = &app;
  if (gate) app.provide(std::make_shared<dovevid::app::StartupState>(false));
  shell::ShellHandlers handlers;
  handlers.on_command = gate ? handle_through_gate : handle;
  handlers.on_setup = [] {
    // Without a web view the log says setup false, no load is watched and the script does not run.
    WebKitWebView* view = find_web_view();
    log_line({{"setup", view != nullptr},
              {"tray_host", shell::tray_host_present()},
              {"fallback", shell::embedded_assets_are_fallback()}});
    if (view) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  };
  handlers.on_tray_exit = [] {
    log_line({{"tray_exit", true}});
    // 7 differs from the codes 2 and 3 that main returns itself, so a tray exit can be told from a
    // failed start.
    shell::request_exit(7);
  };
  int code = shell::run_window_app(options, std::move(handlers), app);
  log_line({{"exit", code}});
  return code;
}
