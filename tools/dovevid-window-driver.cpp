// dovevid-window-driver --script FILE --log FILE: the window application as the dovevid executable runs it
// (data root, single instance, start-up, the real gate and dispatcher, the shipped pages), with one test
// script run in the page once it has loaded. A tool for the end-to-end window test; it is not installed and
// the dovevid executable has no such hook.
//
// The script talks to the driver through three commands that never reach the program's gate:
//   driver_report {…}  appends {"report": …} as one JSON line to the log;
//   driver_poll {name} answers whether the file LOG.NAME exists (the test's signal to go on);
//   driver_done {}     ends the application as the tray's exit would with nothing running.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "app/dispatcher.hpp"
#include "app/instance_guard.hpp"
#include "app/shared_states.hpp"
#include "app/startup_sequence.hpp"
#include "app/startup_state.hpp"
#include "base/json.hpp"
#include "config/app_config.hpp"
#include "shell/shell.hpp"
#include "storage/data_root.hpp"
#include "tool_commands.hpp"

using namespace dovevid;

namespace {

std::mutex g_log_mutex;
std::string g_log_path;
std::string g_script;

void log_line(const Json& entry) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::ofstream out(g_log_path, std::ios::app);
  out << entry.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool handle_driver(command::Call& call) {
  if (call.name == "driver_report") {
    log_line(Json{{"report", call.args}});
    call.reply(true, Json());
    return true;
  }
  if (call.name == "driver_poll") {
    std::string name = call.args.is_object() && call.args.contains("name") && call.args["name"].is_string()
                           ? call.args["name"].get<std::string>()
                           : std::string();
    bool ok = !name.empty() && name.find('/') == std::string::npos;
    std::error_code ec;
    call.reply(true, Json(ok && std::filesystem::exists(g_log_path + "." + name, ec)));
    return true;
  }
  if (call.name == "driver_done") {
    log_line(Json{{"done", true}});
    call.reply(true, Json());
    shell::request_exit(0);
    return true;
  }
  return false;
}

WebKitWebView* find_web_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* it = windows; it && !found; it = it->next) {
    GtkWidget* child = GTK_IS_BIN(it->data) ? gtk_bin_get_child(GTK_BIN(it->data)) : nullptr;
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  log_line(Json{{"loaded", webkit_web_view_get_uri(view)}});
  webkit_web_view_evaluate_javascript(view, g_script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

shell::WindowOptions window_options() {
  shell::WindowOptions options;
  options.label = std::string(config::kMainWindowLabel);
  options.title = std::string(config::kMainWindowTitle);
  options.width = config::kMainWindowWidth;
  options.height = config::kMainWindowHeight;
  options.min_width = config::kMainWindowMinWidth;
  options.min_height = config::kMainWindowMinHeight;
  options.center = true;
  options.start_path = std::string(config::kVersionedPage);
  options.content_security_policy = std::string(config::kContentSecurityPolicy);
  options.tray = false;
  options.close_hides = false;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--script" && i + 1 < argc) script_path = argv[++i];
    else if (arg == "--log" && i + 1 < argc) g_log_path = argv[++i];
  }
  if (script_path.empty() || g_log_path.empty()) {
    std::fprintf(stderr, "用法：dovevid-window-driver --script 文件 --log 文件\n");
    return 2;
  }
  g_script = read_text(script_path);
  auto root = storage::resolve_app_data_dir();
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().c_str());
    return 101;
  }
  auto instance = app::acquire_instance_or_activate(*root);
  if (!instance || instance->activated) {
    std::fprintf(stderr, "%s\n", instance ? "另一个窗口已在运行" : instance.error().c_str());
    return 1;
  }
  static command::AppContext& app = *new command::AppContext();
  app.provide(std::make_shared<app::InstanceGuard>(std::move(instance->guard)));
  auto startup = std::make_shared<app::StartupState>();
  app.provide(startup);
  app::register_shared_states(app);
  if (auto display = shell::init_gtk(nullptr, nullptr); !display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 101;
  }
  static std::atomic<bool> setup_failed{false};
  shell::ShellHandlers handlers;
  handlers.on_command = [startup](command::Call& call) {
    if (handle_driver(call)) return true;
    if (app::find_command_in(tools::kToolCommands, call.name)) {
      // The test reads a tool command's answer (or its refusal) from the log, whether or not the page is
      // still there to receive it.
      call.reply = [page = std::move(call.reply), name = call.name](bool ok, Json payload) {
        log_line(Json{{"reply", {{"command", name}, {"ok", ok}, {"payload", payload}}}});
        if (page) page(ok, std::move(payload));
      };
      return tools::dispatch_tool_command(call, app);
    }
    if (setup_failed.load(std::memory_order_acquire)) {
      call.reply(false, Json(std::string(app::kGateMessage)));
      return true;
    }
    return app::gate_command_until_kernel_ready(call, app, startup->ready);
  };
  handlers.on_setup = [] {
    if (WebKitWebView* view = find_web_view()) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    app::SetupOptions setup;
    setup.bring_window_forward = [] { return shell::show_main_window_and_wait(app::kBringForwardLimit); };
    if (auto done = app::setup_app(app, setup); !done) {
      setup_failed.store(true, std::memory_order_release);
      log_line(Json{{"setup_failed", done.error()}});
      shell::request_exit(101);
    }
  };
  int code = shell::run_window_app(window_options(), std::move(handlers), app);
  log_line(Json{{"exit", code}});
  return app::end_run(app, code, code == 0);
}
