// The X11 side of window discovery, placement and monitors, through xcb (RandR for monitors, X-Resource for
// the owner of a window, EWMH for the window manager's view). The xcb headers stay in this translation unit.
#include "platform/windows.hpp"

#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "base/format.hpp"

namespace dovevid::platform {
namespace {

// xcb hands out replies in malloc memory, so they must go back through free and not delete.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Clamps where a plain cast would wrap: 3000000000 becomes 2147483647. Callers add and subtract in
// 64 bits and narrow only here.
std::int32_t saturate(std::int64_t value) {
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// Only reads the error; freeing it stays with the caller.
std::string x_error_text(const xcb_generic_error_t* error) {
  return fmt::format("X 服务器返回错误 {}（请求 {}.{}，资源 0x{:x}）", static_cast<int>(error->error_code),
                     static_cast<int>(error->major_code), static_cast<int>(error->minor_code),
                     error->resource_id);
}

// One connection with the EWMH atoms, closed when it goes.
class Display {
 public:
  Display() = default;
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  // open can stop at any step, so each part is released only if it was reached. The EWMH data goes
  // before the connection it was built on.
  ~Display() {
    if (ewmh_ready_) xcb_ewmh_connection_wipe(&ewmh_);
    if (connection_) xcb_disconnect(connection_);
  }

  Status open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return fail("未设置 DISPLAY，没有可用的 X11 显示服务（纯 Wayland 桌面不受支持）");
    int screen_number = 0;
    connection_ = xcb_connect(name, &screen_number);
    // xcb_connect reports failure through a connection in an error state, which the destructor
    // must still disconnect.
    if (!connection_ || xcb_connection_has_error(connection_)) {
      return fail(fmt::format("无法连接 X11 显示服务 {}", name));
    }
    std::memset(&ewmh_, 0, sizeof ewmh_);
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection_, &ewmh_);
    // The replies call takes over the cookies and frees them.
    if (!cookies || !xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr)) {
      return fail("无法读取 X11 窗口管理协议的原子");
    }
    ewmh_ready_ = true;
    // xcb takes the screen number from the display name, such as 1 in ":0.1". It is checked before
    // it indexes the screen list.
    if (screen_number < 0 || screen_number >= ewmh_.nb_screens) return fail("X11 显示服务没有所选屏幕");
    screen_number_ = screen_number;
    root_ = ewmh_.screens[screen_number]->root;
    return ok();
  }

  xcb_connection_t* c() const { return connection_; }
  xcb_ewmh_connection_t* ewmh() { return &ewmh_; }
  xcb_window_t root() const { return root_; }
  int screen_number() const { return screen_number_; }

  // The 0 asks the server to create a missing atom, so XCB_ATOM_NONE comes back only when the
  // request itself fails. Each call waits for a reply, so fetch an atom once and not per window.
  xcb_atom_t atom(std::string_view name) {
    auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data());
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmh_ready_ = false;
  int screen_number_ = 0;
  xcb_window_t root_ = XCB_WINDOW_NONE;
};

// The managed clients, bottom of the stacking order first (as the window manager publishes them).
Result<std::vector<xcb_window_t>> managed_clients(Display& display) {
  xcb_ewmh_get_windows_reply_t list{};
  xcb_generic_error_t* error = nullptr;
  auto cookie = xcb_ewmh_get_client_list_stacking(display.ewmh(), display.screen_number());
  if (!xcb_ewmh_get_client_list_stacking_reply(display.ewmh(), cookie, &list, &error)) {
    // The error stays null when the property is merely absent, which free accepts.
    std::free(error);
    return fail("窗口管理器未提供 _NET_CLIENT_LIST_STACKING（需要支持 EWMH 的窗口管理器）");
  }
  // Copied before the wipe, because list.windows points into the reply memory that the wipe
  // releases.
  std::vector<xcb_window_t> windows(list.windows, list.windows + list.windows_len);
  xcb_ewmh_get_windows_reply_wipe(&list);
  return windows;
}

// The pid the server knows for the client that created the window; 0 when it cannot tell (a remote client, or
// a server without X-Resource 1.2).
xcb_res_query_client_ids_cookie_t ask_owner(Display& display, xcb_window_t window) {
  xcb_res_client_id_spec_t spec{};
  // Any resource of a client identifies it here, so the window's own id is enough. This function
  // only sends; owner_from_reply collects the answer.
  spec.client = window;
  spec.mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID;
  return xcb_res_query_client_ids(display.c(), 1, &spec);
}

// Waits for the answer to one ask_owner cookie, which must come from the same display and be used
// once.
std::uint32_t owner_from_reply(Display& display, xcb_res_query_client_ids_cookie_t cookie) {
  Reply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(display.c(), cookie, nullptr));
  if (!reply) return 0;
  std::uint32_t pid = 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    std::uint32_t value = *xcb_res_client_id_value_value(it.data);
    // Two different pids for one window leave the owner unknown rather than letting the last one
    // win.
    if (pid != 0 && pid != value) return 0;
    pid = value;
  }
  return pid;
}

// _NET_WM_PID when set; a claim that disagrees with the server makes the owner unknown.
std::uint32_t agree_with_claimed_pid(Display& display, xcb_window_t window, std::uint32_t server_pid) {
  if (server_pid == 0) return 0;
  std::uint32_t claimed = 0;
  auto cookie = xcb_ewmh_get_wm_pid(display.ewmh(), window);
  // A window without the property keeps the server's answer. With server pid 500, a claim of 500
  // or none gives 500, and a claim of 501 gives 0.
  if (xcb_ewmh_get_wm_pid_reply(display.ewmh(), cookie, &claimed, nullptr) && claimed != server_pid) return 0;
  return server_pid;
}

// The known flag separates a withdrawn window, state 0, from one whose property could not be read.
struct WmState {
  bool known = false;
  std::uint32_t state = 0;  // 0 withdrawn, 1 normal, 3 iconic
};

WmState read_wm_state(Display& display, xcb_window_t window, xcb_atom_t wm_state) {
  if (wm_state == XCB_ATOM_NONE) return {};
  // The 2 is a length in 32-bit units. Only the first unit, the state, is used.
  auto cookie = xcb_get_property(display.c(), 0, window, wm_state, wm_state, 0, 2);
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(display.c(), cookie, nullptr));
  // An absent property still brings a reply, with format 0 and no data, so a null check alone
  // would not do.
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return {};
  std::uint32_t state;
  std::memcpy(&state, xcb_get_property_value(reply.get()), 4);
  return {true, state};
}

// Returns the class part of WM_CLASS and not the instance name, or an empty string when the
// property is missing. The text is copied before the wipe frees it.
std::string read_class(Display& display, xcb_window_t window) {
  xcb_icccm_get_wm_class_reply_t reply{};
  auto cookie = xcb_icccm_get_wm_class(display.c(), window);
  if (!xcb_icccm_get_wm_class_reply(display.c(), cookie, &reply, nullptr)) return {};
  std::string result = reply.class_name ? reply.class_name : "";
  xcb_icccm_get_wm_class_reply_wipe(&reply);
  return result;
}

// The owner here is the window this one is transient for, unrelated to the owning process in
// owner_pid. A missing hint counts as no owner.
bool read_has_owner(Display& display, xcb_window_t window) {
  xcb_window_t owner = XCB_WINDOW_NONE;
  auto cookie = xcb_icccm_get_wm_transient_for(display.c(), window);
  if (!xcb_icccm_get_wm_transient_for_reply(display.c(), cookie, &owner, nullptr)) return false;
  return owner != XCB_WINDOW_NONE;
}

// Thickness of the window manager's frame on each side of the client area. All zero stands for a
// frame that is absent or not published.
struct Extents {
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
};

Extents read_extents(Display& display, xcb_window_t window) {
  xcb_ewmh_get_extents_reply_t reply{};
  auto cookie = xcb_ewmh_get_frame_extents(display.ewmh(), window);
  if (!xcb_ewmh_get_frame_extents_reply(display.ewmh(), cookie, &reply, nullptr)) return {};
  return {reply.left, reply.right, reply.top, reply.bottom};
}

// Gives the outer rectangle in root coordinates, frame included. A client area of 800x600 at (110,
// 140) with extents left 2, right 2, top 30 and bottom 4 gives 804x634 at (108, 110).
std::optional<ScreenRect> read_frame(Display& display, xcb_window_t window) {
  auto geometry_cookie = xcb_get_geometry(display.c(), window);
  // The geometry's own x and y are relative to the parent, which may be a frame window of the
  // window manager, so the origin is translated to the root. Both requests are sent before either
  // reply is awaited, which saves a round trip.
  auto translate_cookie = xcb_translate_coordinates(display.c(), window, display.root(), 0, 0);
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(display.c(), geometry_cookie, nullptr));
  Reply<xcb_translate_coordinates_reply_t> origin(
      xcb_translate_coordinates_reply(display.c(), translate_cookie, nullptr));
  if (!geometry || !origin) return std::nullopt;
  Extents extents = read_extents(display, window);
  ScreenRect rect;
  // The 64-bit cast keeps a window left of or above the root's origin negative; with the unsigned
  // extents alone the subtraction would wrap.
  rect.x = saturate(static_cast<std::int64_t>(origin->dst_x) - extents.left);
  rect.y = saturate(static_cast<std::int64_t>(origin->dst_y) - extents.top);
  rect.width = saturate(static_cast<std::int64_t>(geometry->width) + extents.left + extents.right);
  rect.height = saturate(static_cast<std::int64_t>(geometry->height) + extents.top + extents.bottom);
  return rect;
}

ClientWindow read_facts(Display& display, xcb_window_t window, std::uint32_t owner, xcb_atom_t wm_state,
                        bool read_frames) {
  ClientWindow facts;
  facts.handle = window;
  facts.owner_pid = owner;
  WmState state = read_wm_state(display, window, wm_state);
  // An iconic window counts as visible, since it is still managed. A withdrawn window, or one
  // without a readable state, does not.
  facts.visible = state.known && (state.state == XCB_ICCCM_WM_STATE_NORMAL || state.state == XCB_ICCCM_WM_STATE_ICONIC);
  facts.iconic = state.known && state.state == XCB_ICCCM_WM_STATE_ICONIC;
  facts.has_owner = read_has_owner(display, window);
  facts.window_class = read_class(display, window);
  if (read_frames) facts.frame = read_frame(display, window);
  return facts;
}

// Asks the window manager for something by an event sent to the root window, with the target named
// inside it. The two substructure masks are how the window manager receives such events. Success
// means that the server accepted the event, not that the window manager has acted on it.
Status send_root_message(Display& display, xcb_window_t window, xcb_atom_t type, const std::uint32_t (&data)[5]) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  std::memcpy(event.data.data32, data, sizeof data);
  auto cookie = xcb_send_event_checked(display.c(), 0, display.root(),
                                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                       reinterpret_cast<const char*>(&event));
  // Waits until the server has processed the request; null means no error.
  if (xcb_generic_error_t* error = xcb_request_check(display.c(), cookie)) {
    std::string text = x_error_text(error);
    std::free(error);
    return fail(text);
  }
  return ok();
}

// Right and bottom are exclusive edges. Spans 0 to 1920 and 100 to 3100 share 100 to 1920, a width
// of 1820. Rectangles that only touch or lie apart give zero width and height.
ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
  std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  std::int64_t right = std::min<std::int64_t>(static_cast<std::int64_t>(a.x) + a.width,
                                              static_cast<std::int64_t>(b.x) + b.width);
  std::int64_t bottom = std::min<std::int64_t>(static_cast<std::int64_t>(a.y) + a.height,
                                               static_cast<std::int64_t>(b.y) + b.height);
  if (right <= left || bottom <= top) return {saturate(left), saturate(top), 0, 0};
  return {saturate(left), saturate(top), saturate(right - left), saturate(bottom - top)};
}

}  // namespace

Result<std::vector<ClientWindow>> list_client_windows(std::span<const std::uint32_t> pids, bool read_frames) {
  Display display;
  TRY(display.open());
  std::vector<xcb_window_t> clients = TRY(managed_clients(display));
  // The window manager lists the bottom window first; the result starts with the topmost.
  std::reverse(clients.begin(), clients.end());
  // The owners first, all requests in flight at once; only windows of the asked processes are read further.
  std::vector<xcb_res_query_client_ids_cookie_t> cookies;
  cookies.reserve(clients.size());
  for (xcb_window_t window : clients) cookies.push_back(ask_owner(display, window));
  std::vector<std::uint32_t> owners;
  owners.reserve(clients.size());
  // Replies are read in request order, and each window gets an entry even when its owner is
  // unknown, so that owners[i] keeps belonging to clients[i].
  for (auto cookie : cookies) owners.push_back(owner_from_reply(display, cookie));
  xcb_atom_t wm_state = display.atom("WM_STATE");
  std::vector<ClientWindow> result;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // Owner 0 means unknown and is skipped even if the caller's pids contain 0.
    if (owners[i] == 0 || std::find(pids.begin(), pids.end(), owners[i]) == pids.end()) continue;
    std::uint32_t owner = agree_with_claimed_pid(display, clients[i], owners[i]);
    if (owner == 0) continue;
    result.push_back(read_facts(display, clients[i], owner, wm_state, read_frames));
  }
  // A failed reply above reads like a missing property or an unknown owner. A lost connection
  // would therefore pass for a short or empty list if it were not checked here.
  if (xcb_connection_has_error(display.c())) return fail("与 X11 显示服务的连接已中断");
  return result;
}

// An empty optional means that no managed window has this handle, while an error means that the
// question could not be answered. Unlike the listing, a window with an unknown owner is still
// returned, with owner_pid 0.
Result<std::optional<ClientWindow>> read_client_window(std::uint64_t handle) {
  Display display;
  TRY(display.open());
  std::vector<xcb_window_t> clients = TRY(managed_clients(display));
  auto window = static_cast<xcb_window_t>(handle);
  // The cast drops the high bits: 0x100000005 would become 5 and could match a different window,
  // so the full handle is checked as well.
  if (handle > std::numeric_limits<xcb_window_t>::max() ||
      std::find(clients.begin(), clients.end(), window) == clients.end()) {
    return std::optional<ClientWindow>();
  }
  std::uint32_t owner = agree_with_claimed_pid(display, window, owner_from_reply(display, ask_owner(display, window)));
  ClientWindow facts = read_facts(display, window, owner, display.atom("WM_STATE"), true);
  if (xcb_connection_has_error(display.c())) return fail("与 X11 显示服务的连接已中断");
  return std::optional<ClientWindow>(std::move(facts));
}

// The frame is the outer rectangle in root coordinates, as read_frame reports it. The window first
// leaves the maximized, fullscreen and iconic states, and only then is the move asked for, because
// a window manager may hold a window in such a state to a size of its own. Success means the
// requests were delivered; the window may change later, or differently.
Status place_client_window(std::uint64_t handle, const ScreenRect& frame) {
  Display display;
  TRY(display.open());
  if (handle == 0 || handle > std::numeric_limits<xcb_window_t>::max()) return fail("窗口标识无效");
  auto window = static_cast<xcb_window_t>(handle);
  xcb_ewmh_connection_t* ewmh = display.ewmh();
  // Source indication 2: a pager-like tool acting for the user, which window managers obey without focus rules.
  constexpr std::uint32_t kRemove = 0, kSourceUser = 2;
  TRY(send_root_message(display, window, ewmh->_NET_WM_STATE,
                        {kRemove, ewmh->_NET_WM_STATE_MAXIMIZED_VERT, ewmh->_NET_WM_STATE_MAXIMIZED_HORZ, kSourceUser, 0}));
  // One _NET_WM_STATE message carries at most two states, so fullscreen needs a second.
  TRY(send_root_message(display, window, ewmh->_NET_WM_STATE,
                        {kRemove, ewmh->_NET_WM_STATE_FULLSCREEN, 0, kSourceUser, 0}));
  WmState state = read_wm_state(display, window, display.atom("WM_STATE"));
  if (state.known && state.state == XCB_ICCCM_WM_STATE_ICONIC) {
    // Mapping the window is how ICCCM has a client leave the iconic state.
    auto cookie = xcb_map_window_checked(display.c(), window);
    if (xcb_generic_error_t* error = xcb_request_check(display.c(), cookie)) {
      std::string text = x_error_text(error);
      std::free(error);
      return fail(text);
    }
  }
  Extents extents = read_extents(display, window);
  // The message takes the size of the client area, so the frame's borders come off: 804x634 with
  // extents 2, 2, 30 and 4 gives 800x600, the reverse of read_frame.
  std::int64_t width = static_cast<std::int64_t>(frame.width) - extents.left - extents.right;
  std::int64_t height = static_cast<std::int64_t>(frame.height) - extents.top - extents.bottom;
  // X11 carries window sizes in 16 bits and does not allow zero.
  if (width < 1 || height < 1 || width > 0xFFFF || height > 0xFFFF) return fail("目标窗口尺寸超出 X11 的范围");
  // Gravity north-west (1), with x, y, width and height given (bits 8 to 11), from the user (bits 12 and 13).
  constexpr std::uint32_t kFlags = 1u | (0xFu << 8) | (kSourceUser << 12);
  // The flags come to 1 + 0xF00 + 0x2000 = 0x2F01. With north-west gravity x and y name the corner
  // of the outer frame, so they are not adjusted by the extents as the size is. A negative
  // position travels as two's complement: -5 is sent as 0xFFFFFFFB.
  TRY(send_root_message(display, window, ewmh->_NET_MOVERESIZE_WINDOW,
                        {kFlags, static_cast<std::uint32_t>(frame.x), static_cast<std::uint32_t>(frame.y),
                         static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}));
  if (xcb_connection_has_error(display.c())) return fail("与 X11 显示服务的连接已中断");
  return ok();
}

Result<std::vector<MonitorInfo>> list_monitors() {
  Display display;
  TRY(display.open());
  // This data belongs to the connection's cache and must not be freed, hence the bare pointer.
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(display.c(), &xcb_randr_id);
  if (!extension || !extension->present) return fail("X11 显示服务不支持 RandR 扩展");
  auto version_cookie = xcb_randr_query_version(display.c(), 1, 5);
  Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(display.c(), version_cookie, nullptr));
  // The monitor request arrived with RandR 1.5: a server answering 1.4 is refused, while 1.5 or
  // 2.0 passes.
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
    return fail("X11 显示服务的 RandR 版本低于 1.5，无法列出显示器");
  }
  // The final 1 asks for active monitors only.
  auto monitors_cookie = xcb_randr_get_monitors(display.c(), display.root(), 1);
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(display.c(), monitors_cookie, &error));
  if (!monitors) {
    // A broken connection gives neither a reply nor an error, so the text needs a fallback.
    std::string text = error ? x_error_text(error) : std::string("无应答");
    std::free(error);
    return fail(text);
  }
  // The work area of the current desktop, when the window manager publishes one.
  std::optional<ScreenRect> workarea;
  {
    std::uint32_t desktop = 0;
    auto desktop_cookie = xcb_ewmh_get_current_desktop(display.ewmh(), display.screen_number());
    // Without a published current desktop, the first area in the list is used.
    if (!xcb_ewmh_get_current_desktop_reply(display.ewmh(), desktop_cookie, &desktop, nullptr)) desktop = 0;
    xcb_ewmh_get_workarea_reply_t areas{};
    auto area_cookie = xcb_ewmh_get_workarea(display.ewmh(), display.screen_number());
    if (xcb_ewmh_get_workarea_reply(display.ewmh(), area_cookie, &areas, nullptr)) {
      // The list holds one area per desktop. An index beyond it leaves workarea unset, and the
      // monitors then keep their full bounds.
      if (desktop < areas.workarea_len) {
        const xcb_ewmh_geometry_t& g = areas.workarea[desktop];
        workarea = ScreenRect{saturate(g.x), saturate(g.y), saturate(g.width), saturate(g.height)};
      }
      xcb_ewmh_get_workarea_reply_wipe(&areas);
    }
  }
  std::vector<MonitorInfo> result;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    MonitorInfo info;
    info.marked_primary = it.data->primary != 0;
    info.bounds = {it.data->x, it.data->y, it.data->width, it.data->height};
    info.work_area = info.bounds;
    if (workarea) {
      // _NET_WORKAREA is one rectangle over the root window; a monitor placed wholly outside it (RandR allows
      // that) keeps its own rectangle rather than an empty one.
      ScreenRect within = intersect(info.bounds, *workarea);
      // With two 1920x1080 monitors side by side and a work area of 3840x1050 at (0, 30), the
      // second monitor gets 1920x1050 at (1920, 30).
      if (within.width > 0 && within.height > 0) info.work_area = within;
    }
    if (it.data->name != XCB_ATOM_NONE) {
      auto name_cookie = xcb_get_atom_name(display.c(), it.data->name);
      Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(display.c(), name_cookie, nullptr));
      // The name in the reply has no terminating zero, so its length is passed along. If the
      // lookup fails, the monitor is still listed, without a name.
      if (name) info.name.assign(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
    }
    result.push_back(std::move(info));
  }
  if (xcb_connection_has_error(display.c())) return fail("与 X11 显示服务的连接已中断");
  return result;
}

}  // namespace dovevid::platform
