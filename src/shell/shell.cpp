// The GTK main window with its WebKitGTK web view, the dovevid:// scheme that serves the embedded pages, and
// the page bridge. Everything here runs on the GTK thread except where a function says otherwise.
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "base/format.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/call_workers.hpp"
#include "shell/downloads.hpp"
#include "shell/page_policy.hpp"
#include "shell/tray.hpp"
#include "shell/x11_focus.hpp"

namespace dovevid::shell {

namespace {

// Enough threads that quick calls pass slow ones; beyond that, calls wait their turn.
constexpr std::size_t kMaxCallThreads = 16;

// What other threads may touch, under its own lock.
struct SharedState {
  std::mutex mutex;
  bool exit_requested = false;
  int exit_code = 0;
};
SharedState& shared() {
  static SharedState state;
  return state;
}

// GTK-thread state of the running shell.
struct Shell {
  WindowOptions options;
  ShellHandlers handlers;
  command::AppContext* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<CallWorkers> workers;
  bool setup_done = false;
  std::vector<command::Call> waiting_calls;  // arrived before setup finished
  std::vector<std::string> script_sources;   // the policy's script hashes, shared by every response
  std::optional<std::string> tray_error;     // the tray could not be created: a set-up error
};
Shell* g_shell = nullptr;

// Runs `work` on the GTK thread. g_idle_add never runs the work on the calling thread, which
// g_main_context_invoke would do when the loop is not running.
void on_gtk_thread(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- window icon ---------------------------------------------------------------------------------------

GdkPixbuf* pixbuf_from_png(std::string_view png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

std::string icon_png(const WindowOptions& options) {
  if (!options.icon_png.empty()) return options.icon_png;
  if (const EmbeddedAsset* mark = find_product_mark()) {
    if (auto bytes = decompress_asset(*mark)) return std::move(*bytes);
  }
  return {};
}

void set_window_icon(GtkWindow* window, std::string_view png) {
  GdkPixbuf* pixbuf = pixbuf_from_png(png);
  if (!pixbuf) return;
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 64, 128}) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
    if (scaled) icons = g_list_append(icons, scaled);
  }
  icons = g_list_append(icons, pixbuf);
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

// ---- the dovevid:// scheme -----------------------------------------------------------------------------

void finish_with(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
                 std::string_view content_type, const std::string& policy) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, reason);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Setting the header map replaces what set_content_type gave, so the type goes into the map as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string base_policy = without_frames(g_shell ? g_shell->options.content_security_policy : std::string());
  std::vector<std::string> script_sources = g_shell ? g_shell->script_sources : std::vector<std::string>{};
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset =
      (uri && path && is_own_page_uri(uri)) ? find_embedded_asset(path) : nullptr;
  if (!asset) {
    finish_with(request, 404, "Not Found", "", "text/plain; charset=utf-8",
                extend_policy(base_policy, script_sources, std::nullopt));
    return;
  }
  auto bytes = decompress_asset(*asset);
  if (!bytes) {
    finish_with(request, 500, "Internal Server Error", bytes.error(), "text/plain; charset=utf-8",
                extend_policy(base_policy, script_sources, std::nullopt));
    return;
  }
  std::optional<std::string> nonce;
  if (asset->content_type.starts_with("text/html")) {
    for (std::string_view hash : asset->inline_script_hashes) script_sources.emplace_back(hash);
    std::string fresh = new_style_nonce();
    if (fill_style_nonce(*bytes, fresh)) nonce = std::move(fresh);
  }
  finish_with(request, 200, "OK", std::move(*bytes), asset->content_type,
              extend_policy(base_policy, script_sources, nonce));
}

// ---- navigation ----------------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* target = action ? webkit_navigation_action_get_request(action) : nullptr;
      const char* uri = target ? webkit_uri_request_get_uri(target) : nullptr;
      if (uri && is_own_page_uri(uri))
        webkit_policy_decision_use(decision);
      else if (uri && is_own_blob_uri(uri))
        webkit_policy_decision_download(decision);  // a file the page made for the user (the report)
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- downloads -----------------------------------------------------------------------------------------

const char* env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The file is reserved (created 0600, exclusively) before WebKit writes into it.
gboolean on_download_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  auto name = download_file_name(suggested ? suggested : "");
  auto folder = download_folder(env_or_empty("HOME"), env_or_empty("XDG_CONFIG_HOME"));
  Result<std::filesystem::path> path = name && folder ? reserve_download_file(*folder, *name)
                                                      : Result<std::filesystem::path>(fail(name ? folder.error() : name.error()));
  if (!path) {
    webkit_download_cancel(download);
    return TRUE;
  }
  g_object_set_data_full(G_OBJECT(download), "dovevid-path", g_strdup(path->c_str()), g_free);
  gchar* file_uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(download, TRUE);
  if (file_uri) webkit_download_set_destination(download, file_uri);
  g_free(file_uri);
  if (!file_uri) webkit_download_cancel(download);
  return TRUE;
}

// WebKit may have replaced the reserved file: the finished file is the user's alone again.
void on_download_finished(WebKitDownload* download, gpointer) {
  const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "dovevid-path"));
  if (!path) return;
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
}

// A failed or cancelled download leaves no empty reserved file behind.
void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "dovevid-path"));
  struct stat info {};
  if (path && ::lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) ::unlink(path);
  g_object_set_data(G_OBJECT(download), "dovevid-path", nullptr);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !is_own_blob_uri(uri)) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// ---- the page bridge -----------------------------------------------------------------------------------

// One page call's way back. The reply and its script context belong to the GTK thread: answers and the final
// release are posted there, whichever thread lets go last.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)),
                                                              context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    on_gtk_thread([r, c] {
      // An unanswered reply resolves the page's promise with undefined when released, which the page reports
      // as an invalid reply rather than waiting for ever.
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

void answer(const std::shared_ptr<PendingReply>& pending, bool ok, const Json& payload) {
  if (pending->answered.exchange(true)) return;
  std::string text = page_reply_json(ok, payload);
  on_gtk_thread([pending, text = std::move(text)] {
    JSCValue* value = jsc_value_new_from_json(pending->context, text.c_str());
    if (value) {
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(pending->reply, text.c_str());
    }
  });
}

void hand_to_worker(command::Call call) {
  if (!g_shell || !g_shell->workers) return;
  auto* shell = g_shell;
  auto shared_call = std::make_shared<command::Call>(std::move(call));
  bool posted = shell->workers->post([on_command = shell->handlers.on_command, shared_call] {
    command::Call& call = *shared_call;
    bool handled = false;
    try {
      handled = on_command ? on_command(call) : false;
    } catch (...) {
      handled = false;
    }
    if (!handled) call.reply(false, Json(app::command_not_found_message(call.name)));
  });
  if (!posted) shared_call->reply(false, Json(app::command_not_found_message(shared_call->name)));
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  if (!g_shell || !g_shell->view) return FALSE;
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));

  char* json = jsc_value_to_json(value, 0);
  Result<PageCall> parsed = json ? read_page_call(json) : fail(app::command_not_found_message(""));
  g_free(json);
  if (!parsed) {
    answer(pending, false, Json(parsed.error()));
    return TRUE;
  }
  // Only the main window's own page may call: the handler lives on that view alone, and the document shown
  // must be of the program's origin (other origins cannot be navigated to, but a failed load could leave an
  // error page).
  const char* uri = webkit_web_view_get_uri(g_shell->view);
  if (!uri || !is_own_page_uri(uri)) {
    answer(pending, false, Json(app::command_not_found_message(parsed->name)));
    return TRUE;
  }
  command::Call call;
  call.name = std::move(parsed->name);
  call.args = std::move(parsed->args);
  call.reply = [pending](bool ok, Json payload) { answer(pending, ok, payload); };
  if (!g_shell->setup_done)
    g_shell->waiting_calls.push_back(std::move(call));
  else
    hand_to_worker(std::move(call));
  return TRUE;
}

// ---- window --------------------------------------------------------------------------------------------

void present_main_window() {
  if (g_shell && g_shell->window) detail::present_window(GTK_WINDOW(g_shell->window));
}

void on_tray_exit();

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  if (!g_shell || !g_shell->options.close_hides) return FALSE;
  // Hidden, the window comes back through the tray. Without a tray host nothing could bring a hidden or
  // minimised window back, so closing is the way to quit: the tray's "退出" check (at once when nothing
  // runs; otherwise the window stays and the pages ask, as for the tray).
  if (g_shell->options.tray && detail::status_notifier_host_registered())
    gtk_widget_hide(widget);
  else
    on_tray_exit();
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer) {
  if (!g_shell) return;
  g_shell->window = nullptr;
  g_shell->view = nullptr;
}

void on_tray_exit() {
  if (g_shell && g_shell->handlers.on_tray_exit)
    g_shell->handlers.on_tray_exit();
  else
    request_exit(0);
}

std::string page_uri(std::string_view path) {
  std::string uri(kOrigin);
  if (!path.starts_with('/')) uri += '/';
  uri += path;
  return uri;
}

void build_window(Shell& shell) {
  WebKitWebContext* context = webkit_web_context_get_default();
  static bool scheme_registered = false;
  if (!scheme_registered) {
    webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), serve_scheme_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    scheme_registered = true;
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + std::string(kBridgeName)).c_str(),
                   G_CALLBACK(on_page_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(kBridgeName).c_str(),
                                                                         nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(shell.view, "create", G_CALLBACK(on_create_web_view), nullptr);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_widget_set_name(shell.window, shell.options.label.c_str());
  gtk_window_set_role(window, shell.options.label.c_str());
  gtk_window_set_title(window, shell.options.title.c_str());
  gtk_window_set_default_size(window, shell.options.width, shell.options.height);
  GdkGeometry hints{};
  hints.min_width = shell.options.min_width;
  hints.min_height = shell.options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_size_request(GTK_WIDGET(shell.view), shell.options.min_width, shell.options.min_height);
  if (shell.options.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  set_window_icon(window, icon_png(shell.options));
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(on_destroy), nullptr);

  webkit_web_view_load_uri(shell.view, page_uri(shell.options.start_path).c_str());
  gtk_widget_show_all(shell.window);
  gtk_window_present(window);
}

// The loop's first task: setup, then the calls that waited for it.
gboolean run_setup(gpointer) {
  if (!g_shell) return G_SOURCE_REMOVE;
  if (g_shell->handlers.on_setup) {
    try {
      g_shell->handlers.on_setup();
    } catch (...) {
      // The handler reports its own failures; a throw must not take the loop down.
    }
  }
  if (!g_shell) return G_SOURCE_REMOVE;
  g_shell->setup_done = true;
  auto waiting = std::move(g_shell->waiting_calls);
  g_shell->waiting_calls.clear();
  for (auto& call : waiting) hand_to_worker(std::move(call));
  return G_SOURCE_REMOVE;
}

void quit_if_requested() {
  bool quit;
  {
    std::lock_guard<std::mutex> lock(shared().mutex);
    quit = shared().exit_requested;
  }
  if (quit && gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace

Result<void> init_gtk(int* argc, char*** argv) {
  if (!gtk_init_check(argc, argv)) {
    const char* display = std::getenv("DISPLAY");
    return fail(format_message("无法连接图形显示（DISPLAY={}）", display ? display : ""));
  }
  return ok();
}

int run_window_app(const WindowOptions& options, ShellHandlers handlers, command::AppContext& app) {
  if (g_shell) return 1;
  Shell shell;
  shell.options = options;
  shell.handlers = std::move(handlers);
  shell.app = &app;
  shell.workers = std::make_unique<CallWorkers>(kMaxCallThreads);
  for (std::string_view hash : embedded_script_hashes()) shell.script_sources.emplace_back(hash);
  g_shell = &shell;
  app.set_emitter([](std::string_view name, const Json& payload) { emit_event(name, payload); });

  build_window(shell);
  if (shell.options.tray) {
    auto tray = detail::create_tray(icon_png(shell.options), shell.options.tray_tooltip,
                                    {.open = [] { present_main_window(); }, .exit = [] { on_tray_exit(); }});
    if (!tray) shell.tray_error = tray.error();
  }
  g_idle_add_full(G_PRIORITY_HIGH, run_setup, nullptr, nullptr);
  // An exit asked for before the loop ran ends it as soon as it runs.
  on_gtk_thread([] { quit_if_requested(); });
  gtk_main();

  // Calls under way finish before the window goes; their answers have no page left to reach. Asynchronous
  // commands that a call would start from now on are refused (answered at once); those under way finish
  // here, while their replies can still be delivered and released on this thread.
  app.command_threads().close();
  shell.workers->stop_and_join();
  (void)app.command_threads().close_and_join(command::kExitJoinLimit);
  for (auto& call : shell.waiting_calls) call.reply = nullptr;
  shell.waiting_calls.clear();
  detail::destroy_tray();
  if (shell.window) gtk_widget_destroy(shell.window);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_shell = nullptr;
  std::lock_guard<std::mutex> lock(shared().mutex);
  return shared().exit_code;
}

std::optional<std::string> tray_setup_error() {
  if (!g_shell) return std::nullopt;
  return g_shell->tray_error;
}

void show_main_window() {
  on_gtk_thread([] { present_main_window(); });
}

bool show_main_window_and_wait(std::chrono::milliseconds limit) {
  // Shared with the queued work, which may run after we stopped waiting (or never, when the loop has ended).
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> shown;
  };
  auto outcome = std::make_shared<Outcome>();
  on_gtk_thread([outcome] {
    bool shown = false;
    if (g_shell && g_shell->window) {
      present_main_window();
      shown = gtk_widget_get_visible(g_shell->window);
    }
    {
      std::lock_guard<std::mutex> lock(outcome->mutex);
      outcome->shown = shown;
    }
    outcome->done.notify_all();
  });
  std::unique_lock<std::mutex> lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, limit, [&] { return outcome->shown.has_value(); })) return false;
  return *outcome->shown;
}

void request_exit(int code) {
  {
    std::lock_guard<std::mutex> lock(shared().mutex);
    if (!shared().exit_requested) {
      shared().exit_requested = true;
      shared().exit_code = code;
    }
  }
  on_gtk_thread([] { quit_if_requested(); });
}

void emit_event(std::string_view name, const Json& payload) {
  auto script = page_event_script(name, payload);
  if (!script) return;
  on_gtk_thread([script = std::move(*script)] {
    if (!g_shell || !g_shell->view) return;
    const char* uri = webkit_web_view_get_uri(g_shell->view);
    if (!uri || !is_own_page_uri(uri)) return;
    webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void show_message_box(std::string_view title, std::string_view text) {
  bool display = gdk_display_get_default() != nullptr || gtk_init_check(nullptr, nullptr);
  if (!display) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
                 text.data());
    return;
  }
  std::string body(text);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

bool tray_host_present() { return detail::status_notifier_host_registered(); }

}  // namespace dovevid::shell
