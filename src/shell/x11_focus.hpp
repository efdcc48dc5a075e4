#pragma once
// Raising a window with a timestamp the window manager accepts. X11 headers stay in x11_focus.cpp.
struct _GtkWindow;

namespace dovevid::shell::detail {

// Un-minimises, shows and focuses the window. On X11 the focus request carries the X server's current time,
// so a window manager with focus-stealing prevention lets it through; elsewhere GTK's own time is used.
void present_window(_GtkWindow* window);

}  // namespace dovevid::shell::detail
