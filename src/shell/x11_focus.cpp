#include "shell/x11_focus.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace dovevid::shell::detail {

void present_window(GtkWindow* window) {
  if (!window) return;
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  if (native && GDK_IS_X11_WINDOW(native)) time = gdk_x11_get_server_time(native);
#endif
  gtk_window_present_with_time(window, time);
}

}  // namespace dovevid::shell::detail
