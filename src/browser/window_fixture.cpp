// A small X client that stands in for a browser's windows in the window tests (built under the name
// "chromium"). Each argument is one top-level window: "WxH" with optional ",transient" (owned by the first
// window), ",hidden" (never mapped), ",pid=N" (claims another _NET_WM_PID), ",class=NAME". Once every shown
// window is managed it prints "ready" and the window ids in argument order, then waits to be killed.
// Two one-shot modes act on another client's window the way a user's desktop would: "--maximize ID" asks the
// window manager to maximise it, "--delete ID" asks the window to close (WM_DELETE_WINDOW).
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Spec {
  unsigned width = 0, height = 0;
  bool transient = false, hidden = false;
  long pid = -1;
  std::string window_class = "Chromium-browser";
};

Spec parse(const std::string& text) {
  Spec spec;
  std::sscanf(text.c_str(), "%ux%u", &spec.width, &spec.height);
  std::size_t at = text.find(',');
  while (at != std::string::npos) {
    std::size_t next = text.find(',', at + 1);
    std::string part = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (part == "transient") spec.transient = true;
    if (part == "hidden") spec.hidden = true;
    if (part.rfind("pid=", 0) == 0) spec.pid = std::atol(part.c_str() + 4);
    if (part.rfind("class=", 0) == 0) spec.window_class = part.substr(6);
    at = next;
  }
  return spec;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

bool managed(xcb_connection_t* c, xcb_window_t w, xcb_atom_t wm_state) {
  auto reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, wm_state, wm_state, 0, 2), nullptr);
  bool ok = reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4 &&
            *static_cast<std::uint32_t*>(xcb_get_property_value(reply)) == 1;
  std::free(reply);
  return ok;
}

}  // namespace

int act_on(xcb_connection_t* c, xcb_screen_t* screen, const std::string& mode, xcb_window_t target) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = target;
  xcb_window_t destination = screen->root;
  std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  if (mode == "--maximize") {
    event.type = atom(c, "_NET_WM_STATE");
    event.data.data32[0] = 1;  // add
    event.data.data32[1] = atom(c, "_NET_WM_STATE_MAXIMIZED_VERT");
    event.data.data32[2] = atom(c, "_NET_WM_STATE_MAXIMIZED_HORZ");
    event.data.data32[3] = 2;
  } else if (mode == "--delete") {
    event.type = atom(c, "WM_PROTOCOLS");
    event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    destination = target;
    mask = XCB_EVENT_MASK_NO_EVENT;
  } else {
    return 2;
  }
  auto cookie = xcb_send_event_checked(c, 0, destination, mask, reinterpret_cast<const char*>(&event));
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  const bool failed = error != nullptr;
  std::free(error);
  xcb_disconnect(c);
  return failed ? 1 : 0;
}

int main(int argc, char** argv) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 2;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (argc == 3 && argv[1][0] == '-') {
    return act_on(c, screen, argv[1], static_cast<xcb_window_t>(std::strtoul(argv[2], nullptr, 0)));
  }
  xcb_atom_t wm_state = atom(c, "WM_STATE"), net_wm_pid = atom(c, "_NET_WM_PID");
  std::vector<xcb_window_t> windows;
  std::vector<Spec> specs;
  for (int i = 1; i < argc; ++i) {
    Spec spec = parse(argv[i]);
    xcb_window_t w = xcb_generate_id(c);
    std::uint32_t values[] = {screen->white_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 100, 100, static_cast<std::uint16_t>(spec.width),
                      static_cast<std::uint16_t>(spec.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL, values);
    std::string wm_class = "fixture";
    wm_class.push_back('\0');
    wm_class += spec.window_class;
    wm_class.push_back('\0');
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    std::uint32_t pid = spec.pid >= 0 ? static_cast<std::uint32_t>(spec.pid) : static_cast<std::uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    if (spec.transient && !windows.empty()) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1,
                          &windows.front());
    }
    // Ask the window manager to keep the requested size (program-specified size and position).
    std::uint32_t hints[18] = {};
    hints[0] = (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5);
    hints[5] = hints[7] = spec.width;
    hints[6] = hints[8] = spec.height;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    if (!spec.hidden) xcb_map_window(c, w);
    windows.push_back(w);
    specs.push_back(spec);
  }
  xcb_flush(c);
  for (int round = 0; round < 200; ++round) {
    bool all = true;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (!specs[i].hidden && !managed(c, windows[i], wm_state)) all = false;
    }
    if (all) break;
    usleep(25000);
  }
  std::printf("ready");
  for (xcb_window_t w : windows) std::printf(" %u", w);
  std::printf("\n");
  std::fflush(stdout);
  for (;;) pause();
}
