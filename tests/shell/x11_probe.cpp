/*
 * Lets tests inspect and drive a live X display through one Xlib connection opened at construction
 * and closed at destruction. A depth-first walk of the window tree lets the lookups find windows
 * by title, class, parentage and map state. The remaining calls read single properties, check for
 * a window manager and a system tray, send close and ping client messages, and read screen pixels.
 * rgb_pixels turns a grabbed image into 0xRRGGBB words, and pixels and count_colour are built on
 * it.
 */
#include "x11_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>

namespace vornell::testing {
namespace {

// Joins the two WM_CLASS parts as instance then class, so res_name "foo" and res_class "Foo" give
// "foo/Foo". A missing part leaves its side empty, as in "/Foo". A window without the hint gives
// an empty string.
std::string class_of(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return {};
  std::string name = hint.res_class ? hint.res_class : "";
  std::string instance = hint.res_name ? hint.res_name : "";
  if (hint.res_class) XFree(hint.res_class);
  if (hint.res_name) XFree(hint.res_name);
  return instance + "/" + name;
}

// Reads WM_NAME through XFetchName. A window with no name, or one that has gone, yields an empty
// string.
std::string title_of(Display* d, Window w) {
  char* name = nullptr;
  if (!XFetchName(d, w, &name) || !name) return {};
  std::string out = name;
  XFree(name);
  return out;
}

// Walks depth first and calls visit on each child before its own children, so a child's parent has
// always been visited before the child. A failed XQueryTree, for example on a window that vanished
// mid-walk, silently skips that subtree.
void walk(Display* d, Window w, const std::function<void(Window, Window)>& visit) {
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) {
    visit(children[i], w);
    walk(d, children[i], visit);
  }
  // The child list is freed only after the recursion has finished using it.
  if (children) XFree(children);
}

}  // namespace

// A null display_ is left as is when DISPLAY names no reachable server, and ok() reports it. The
// error handler applies to every Xlib connection in the process, including the one answers_ping
// opens.
X11Probe::X11Probe() : display_(XOpenDisplay(nullptr)) {
  // Windows come and go while we look; a vanished one is no failure.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}
X11Probe::~X11Probe() {
  if (display_) XCloseDisplay(display_);
}

// Finds the first match in pre-order and returns 0 when none matches. The walk still covers the
// whole tree after a match, because the callback only stops testing.
unsigned long X11Probe::find_window(const std::string& title, const std::string& not_class) const {
  Window found = 0;
  const Window root = DefaultRootWindow(display_);
  std::map<Window, Window> parents;
  walk(display_, root, [&](Window w, Window parent) {
    // Every window's parent is recorded, including after a match, so the grandparent lookup below
    // always finds an entry for windows deeper down.
    parents[w] = parent;
    if (found) return;
    // A window whose parent is root is a plain top-level window. One whose grandparent is root
    // sits inside a window manager's frame. For a direct child of root, the first test decides
    // before the map is consulted.
    const bool top_level = parent == root || parents[parent] == root;
    // An empty not_class is found in every class string, so no window ever matches when not_class
    // is empty.
    if (top_level && title_of(display_, w) == title && class_of(display_, w).find(not_class) == std::string::npos) {
      found = w;
    }
  });
  return found;
}

bool X11Probe::has_window_manager() const {
  const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  // Only one item is requested. count == 1 means the root actually carries the property, whatever
  // its type.
  const bool found = XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, AnyPropertyType,
                                        &type, &format, &count, &left, &data) == Success &&
                     count == 1;
  if (data) XFree(data);
  return found;
}

std::string X11Probe::wm_class(unsigned long window) const { return class_of(display_, window); }

unsigned long X11Probe::group_leader(unsigned long window) const {
  XWMHints* hints = XGetWMHints(display_, window);
  if (!hints) return 0;
  const unsigned long leader = (hints->flags & WindowGroupHint) ? hints->window_group : 0;
  XFree(hints);
  return leader;
}

std::optional<std::pair<int, int>> X11Probe::min_size(unsigned long window) const {
  XSizeHints hints{};
  long supplied = 0;
  // A window that sets no minimum size, or that cannot be read, gives nullopt rather than a 0x0
  // pair.
  if (!XGetWMNormalHints(display_, window, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
  return std::pair{hints.min_width, hints.min_height};
}

bool X11Probe::is_viewable(unsigned long window) const {
  XWindowAttributes a{};
  return XGetWindowAttributes(display_, window, &a) && a.map_state == IsViewable;
}

// The size comes from the window attributes. The position is the window's origin translated into
// root coordinates, because the attribute x and y are relative to the parent.
std::optional<Rect> X11Probe::geometry(unsigned long window) const {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display_, window, &a)) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return Rect{x, y, a.width, a.height};
}

bool X11Probe::has_system_tray() const {
  // The selection is per screen, so screen 0 asks for the owner of "_NET_SYSTEM_TRAY_S0".
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
  return XGetSelectionOwner(display_, XInternAtom(display_, selection.c_str(), False)) != None;
}

std::optional<Rect> X11Probe::embedded_icon(const std::string& wm_class) const {
  std::optional<Rect> found;
  walk(display_, DefaultRootWindow(display_), [&](Window w, Window parent) {
    // Direct children of root are skipped: an embedded icon is always reparented below a tray
    // window, never top-level itself.
    if (found || parent == DefaultRootWindow(display_)) return;
    if (class_of(display_, w).find(wm_class) != std::string::npos && is_viewable(w)) found = geometry(w);
  });
  return found;
}

std::optional<Rect> X11Probe::popup(const std::string& wm_class) const {
  std::optional<Rect> found;
  walk(display_, DefaultRootWindow(display_), [&](Window w, Window parent) {
    // Only direct children of root are considered, since override-redirect popups are never framed
    // by a window manager.
    if (found || parent != DefaultRootWindow(display_)) return;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a) || !a.override_redirect || a.map_state != IsViewable) return;
    // The 50-pixel floor in both directions keeps out small override-redirect windows such as
    // tooltips' or an application's tiny helpers.
    if (a.width > 50 && a.height > 50 && class_of(display_, w).find(wm_class) != std::string::npos) {
      found = geometry(w);
    }
  });
  return found;
}

std::string X11Probe::text_property(unsigned long window, const std::string& name) const {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display_, name.c_str(), False);
  // The length 4096 is counted in 32-bit units, so up to 16 KiB of text is read. Longer values are
  // cut at that point.
  if (XGetWindowProperty(display_, window, property, 0, 4096, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success) {
    return {};
  }
  // Only 8-bit data is kept as text. A property of another format, or one that is absent, yields
  // an empty string.
  std::string text = data && format == 8 ? std::string(reinterpret_cast<char*>(data), count) : std::string();
  if (data) XFree(data);
  return text;
}

void X11Probe::request_close(unsigned long window) const {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // An empty event mask delivers the message to the client that created the window. The flush
  // sends it at once instead of leaving it in the output buffer.
  XSendEvent(display_, window, False, NoEventMask, &e);
  XFlush(display_);
}

bool X11Probe::answers_ping(unsigned long window, std::chrono::milliseconds bound) const {
  // A connection of its own: the answer comes as an event on the root window,
  // which this one then need not sift from anything else.
  Display* d = XOpenDisplay(DisplayString(display_));
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  // A window manager's ping reply is sent to root with substructure masks, so this selection is
  // what lets the reply reach this connection.
  XSelectInput(d, root, SubstructureNotifyMask);
  // Carried in the timestamp's place, so that each call knows its own answer.
  static std::atomic<long> next_mark{1};
  // The counter is shared by every call and every thread, so two pings in flight never carry the
  // same mark.
  const long mark = next_mark++;
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = protocols;
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(ping);
  e.xclient.data.l[1] = mark;
  // The third slot names the pinged window, and the reply is matched on it as well as on the mark.
  e.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool answered = false;
  while (!answered) {
    // Every queued event is read and dropped until the matching reply appears. Unrelated root
    // events cannot end the wait.
    while (!answered && XPending(d)) {
      XEvent got{};
      XNextEvent(d, &got);
      answered = got.type == ClientMessage && got.xclient.message_type == protocols &&
                 got.xclient.data.l[0] == static_cast<long>(ping) && got.xclient.data.l[1] == mark &&
                 got.xclient.data.l[2] == static_cast<long>(window);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (answered || left.count() <= 0) break;
    pollfd readable{ConnectionNumber(d), POLLIN, 0};
    ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
  XCloseDisplay(d);
  return answered;
}

long X11Probe::count_colour(const Rect& rect, unsigned rgb) const {
  const auto grabbed = pixels(rect);
  // -1 means no pixels were read, either because the grab failed or because rect has no area. 0
  // means pixels were read and none matched.
  if (grabbed.empty()) return -1;
  return static_cast<long>(std::count(grabbed.begin(), grabbed.end(), rgb));
}

std::vector<std::uint32_t> X11Probe::pixels(const Rect& rect) const {
  // The grab is always taken from the root window, so rect is in screen coordinates and covers
  // whatever is on top there.
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), rect.x, rect.y, static_cast<unsigned>(rect.width),
                            static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
  if (!image) return {};
  std::vector<std::uint32_t> out = rgb_pixels(image, rect.width, rect.height);
  XDestroyImage(image);
  return out;
}

std::vector<std::uint32_t> rgb_pixels(XImage* image, int width, int height) {
  // The output holds width times height words in row order, at index y * width + x.
  std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  // The usual 24-bit colour in 32-bit words is read straight from the rows.
  const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                      image->blue_mask == 0xff && image->byte_order == LSBFirst;
  for (int y = 0; y < height; ++y) {
    const auto* row =
        reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::size_t>(y) * image->bytes_per_line);
    for (int x = 0; x < width; ++x) {
      // Any other layout is read pixel by pixel through XGetPixel.
      const std::uint32_t pixel = direct ? row[x] : static_cast<std::uint32_t>(XGetPixel(image, x, y));
      // The top byte is cleared, so padding or alpha never affects colour comparisons.
      out[static_cast<std::size_t>(y) * width + x] = pixel & 0xffffff;
    }
  }
  return out;
}

}  // namespace vornell::testing
