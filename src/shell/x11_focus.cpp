#include "shell/x11_focus.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace dovevid::shell::detail {

namespace {

gboolean clear_urgency(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  return FALSE;
}

}  // namespace

void present_window(GtkWindow* window) {
  if (!window) return;
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  // Ask for the user's attention as well, in case the window manager keeps the focus where it is; the request
  // ends as soon as the window has the focus.
  if (!g_object_get_data(G_OBJECT(window), "dovevid-clears-urgency")) {
    g_signal_connect(window, "focus-in-event", G_CALLBACK(clear_urgency), nullptr);
    g_object_set_data(G_OBJECT(window), "dovevid-clears-urgency", GINT_TO_POINTER(1));
  }
  if (!gtk_window_is_active(window)) gtk_window_set_urgency_hint(window, TRUE);
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (native && GDK_IS_X11_WINDOW(native)) time = gdk_x11_get_server_time(native);
#endif
  gtk_window_present_with_time(window, time);
}

}  // namespace dovevid::shell::detail
