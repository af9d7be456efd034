// Looks at and pokes the test's X display the way a user or desktop would.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;
struct _XImage;

namespace vornell::testing {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

class X11Probe {
 public:
  X11Probe();  // the display named by DISPLAY
  ~X11Probe();
  bool ok() const { return display_ != nullptr; }

  // The first top-level window with this title and without this class; one
  // that a window manager has framed counts as top-level too.
  unsigned long find_window(const std::string& title, const std::string& not_class) const;
  // Whether a window manager runs: it announces itself on the root window.
  bool has_window_manager() const;
  // WM_CLASS as "instance/class"; empty when it has none.
  std::string wm_class(unsigned long window) const;
  // The window group leader named in WM_HINTS; 0 for none.
  unsigned long group_leader(unsigned long window) const;
  // The minimum size in WM_NORMAL_HINTS, when it gives one.
  std::optional<std::pair<int, int>> min_size(unsigned long window) const;
  bool is_viewable(unsigned long window) const;
  std::optional<Rect> geometry(unsigned long window) const;  // on the root
  // Whether an XEmbed system tray has claimed the screen's tray selection.
  bool has_system_tray() const;
  // The window embedded in a tray host with this WM_CLASS, when it is embedded.
  std::optional<Rect> embedded_icon(const std::string& wm_class) const;
  // A viewable override-redirect window with this class (a popup menu).
  std::optional<Rect> popup(const std::string& wm_class) const;
  // A window's text property (UTF8_STRING or STRING), empty when it has none.
  std::string text_property(unsigned long window, const std::string& name) const;
  // What the desktop sends when the user closes a window: WM_DELETE_WINDOW.
  void request_close(unsigned long window) const;
  // Sends the window a _NET_WM_PING, as a window manager checks that a
  // program still responds, and waits up to bound for the answer. GTK answers
  // from its event loop once it has handled every event the display sent it
  // before the ping, so an answer proves those were handled.
  bool answers_ping(unsigned long window, std::chrono::milliseconds bound) const;
  // The number of root pixels of exactly this colour inside rect.
  long count_colour(const Rect& rect, unsigned rgb) const;
  // The root pixels inside rect as 0xRRGGBB, row by row, from one grab of the
  // screen (empty when the grab fails).
  std::vector<std::uint32_t> pixels(const Rect& rect) const;

 private:
  ::_XDisplay* display_ = nullptr;
};

// A grabbed image's pixels as 0xRRGGBB, row by row.
std::vector<std::uint32_t> rgb_pixels(::_XImage* image, int width, int height);

}  // namespace vornell::testing
