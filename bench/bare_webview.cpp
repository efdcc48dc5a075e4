// The baseline of the start-up benchmark: a bare WebKitGTK window of the same size showing the same embedded
// page from the same scheme, with a message handler that answers the page's two start-up calls and nothing
// else. No tray, no policy, no worker threads, no start-up sequence.
//
// bare_webview --marker FILE   (FILE gets {"elapsedMs": N, "stage": "..."} at the page's first-paint report)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "shell/assets.hpp"

namespace {

// Serves embedded assets to a WebKit view and records once how long the page took to report its
// rendering. Page requests go through serve(), and script messages go through on_message(), which
// passes the reported stage to mark(). main() registers the scheme and the message handler before
// it loads the page, since the page depends on both. The clock starts during static
// initialization, before main(), so the time includes setting up GTK and WebKit.
const auto g_started = std::chrono::steady_clock::now();
std::string g_marker;
bool g_marked = false;

void serve(WebKitURISchemeRequest* request, gpointer) {
  const auto* asset = dovevid::shell::find_embedded_asset(webkit_uri_scheme_request_get_path(request));
  auto bytes = asset ? dovevid::shell::decompress_asset(*asset) : dovevid::Result<std::string>(std::string());
  auto* body = new std::string(bytes ? std::move(*bytes) : std::string());
  // The GBytes owns body from here and deletes it when the last reference goes. The stream holds
  // its own reference, so WebKit can still read the data after the unrefs below.
  GBytes* data = g_bytes_new_with_free_func(body->data(), body->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(data));
  std::string type = asset ? std::string(asset->content_type) : "text/plain";
  webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// Only the first report counts, and without a marker path nothing is written. The flag is set
// before the file is opened, so a failed write is not tried again.
void mark(const std::string& stage) {
  if (g_marked || g_marker.empty()) return;
  g_marked = true;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_started);
  // Writing to a side file and renaming it lets a process that waits for the marker see it whole
  // or not at all.
  std::string temp = g_marker + ".tmp";
  if (FILE* f = std::fopen(temp.c_str(), "w")) {
    std::fprintf(f, "{\"elapsedMs\":%lld,\"stage\":\"%s\"}\n", static_cast<long long>(ms.count()), stage.c_str());
    std::fclose(f);
    std::rename(temp.c_str(), g_marker.c_str());
  }
}

// Replies before it returns, and TRUE tells WebKit that the message was handled. The property
// values and the strings made from them belong to this function, which has to unref or free them.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  char* name = jsc_value_to_string(cmd);
  std::string text;
  if (std::string(name) == "app_startup_status") {
    text = R"({"ok":true,"value":{"elapsedMs":0,"failed":false,"ready":true}})";
  } else if (std::string(name) == "app_startup_rendered") {
    JSCValue* args = jsc_value_object_get_property(value, "args");
    JSCValue* stage = jsc_value_object_get_property(args, "stage");
    char* stage_text = jsc_value_to_string(stage);
    mark(stage_text);
    g_free(stage_text);
    g_object_unref(stage);
    g_object_unref(args);
    text = R"({"ok":true,"value":null})";
  } else {
    text = std::string(R"({"ok":false,"error":"命令 )") + name + R"( 不存在"})";
  }
  JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(name);
  g_object_unref(cmd);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Stopping one short of the end keeps argv[i + 1] a real argument, so a final --marker with no
  // value is ignored.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--marker") g_marker = argv[i + 1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "dovevid", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "dovevid");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "dovevid");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal is connected before the handler is registered, so no message can arrive with
  // nothing listening. The name after the colons must match the registered one.
  g_signal_connect(content, "script-message-with-reply-received::dovevid", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "dovevid", nullptr);
  // The context and the content manager can only be set at construction, so both are passed to
  // g_object_new().
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 780);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "dovevid://app/app-11.0.28.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
