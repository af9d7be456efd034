/*
 * Grabs what windows show on the X display, for screenshot tests. A FrameWatch opens the display
 * and subscribes to the root window's substructure events when it is constructed, so wait_for_map
 * sees any map that happens afterwards. grab then reads a viewable window's pixels into a Frame.
 * The free functions measure frames (dark share, exact-colour share, bounding box), and save_png
 * writes one through a temporary PPM and the convert tool.
 */
#include "frame_watch.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace vornell::testing {

FrameWatch::FrameWatch() : display_(XOpenDisplay(nullptr)) {
  if (!display_) return;
  // A window may vanish between the notification and the grab; that is no failure.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
  // The sync makes the server apply the event selection before the constructor returns, so no map
  // that comes afterwards is missed.
  XSync(display_, False);
}

FrameWatch::~FrameWatch() {
  if (display_) XCloseDisplay(display_);
}

std::optional<MappedWindow> FrameWatch::wait_for_map(int min_width, std::chrono::milliseconds bound) {
  if (!display_) return std::nullopt;
  const auto give_up = FrameClock::now() + bound;
  while (true) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      // Only MapNotify events reported on the root window count, which means only top-level
      // windows.
      if (event.type != MapNotify || event.xmap.event != DefaultRootWindow(display_)) continue;
      const auto at = FrameClock::now();
      XWindowAttributes a{};
      // Windows narrower than min_width are skipped and left unreported, and so is a window that
      // is gone before its attributes can be read.
      if (!XGetWindowAttributes(display_, event.xmap.window, &a) || a.width < min_width) continue;
      return MappedWindow{event.xmap.window, at, a.width, a.height};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - FrameClock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

std::optional<Frame> FrameWatch::grab(unsigned long window) {
  if (!display_) return std::nullopt;
  XWindowAttributes a{};
  // An unmapped window gives no frame, so callers polling with wait_until simply try again.
  if (!XGetWindowAttributes(display_, window, &a) || a.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(display_, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Frame frame;
  frame.at = FrameClock::now();
  frame.width = a.width;
  frame.height = a.height;
  frame.pixels = rgb_pixels(image, a.width, a.height);
  XDestroyImage(image);
  return frame;
}

double dark_share(const Frame& frame) {
  if (frame.pixels.empty()) return 0;
  std::size_t dark = 0;
  for (std::uint32_t p : frame.pixels) {
    // For example, 0x303030 counts as dark, but 0x413030 does not, because its red channel is
    // above 0x40.
    if ((p >> 16 & 0xff) <= 0x40 && (p >> 8 & 0xff) <= 0x40 && (p & 0xff) <= 0x40) ++dark;
  }
  return static_cast<double>(dark) / static_cast<double>(frame.pixels.size());
}

// Text, the logo and the tags are light; they cover far less than this.
bool is_dark(const Frame& frame) { return dark_share(frame) >= 0.95; }

double colour_share(const Frame& frame, std::uint32_t rgb) {
  if (frame.pixels.empty()) return 0;
  std::size_t n = 0;
  for (std::uint32_t p : frame.pixels) n += p == rgb;
  return static_cast<double>(n) / static_cast<double>(frame.pixels.size());
}

std::optional<Rect> bounds_of(const Frame& frame, std::uint32_t rgb) {
  // Starting right at -1 lets the code tell that no pixel matched; left and top start past the
  // last column and row so that the first match lowers them.
  int left = frame.width, top = frame.height, right = -1, bottom = -1;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      if (frame.pixels[static_cast<std::size_t>(y) * frame.width + x] != rgb) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return std::nullopt;
  // For example, matches only at (3,2) and (5,4) give Rect{3, 2, 3, 3}.
  return Rect{left, top, right - left + 1, bottom - top + 1};
}

bool save_png(const Frame& frame, const std::filesystem::path& path) {
  // Files of this process's own, renamed into place: another run of the same
  // suite may be keeping the same picture at the same time.
  const std::string own = path.string() + "." + std::to_string(::getpid());
  const std::filesystem::path ppm = own + ".ppm";
  const std::filesystem::path png = own + ".png";
  {
    std::ofstream out(ppm, std::ios::binary);
    // Binary PPM: the magic, the size, a channel maximum of 255, then three bytes per pixel in row
    // order.
    out << "P6\n" << frame.width << " " << frame.height << "\n255\n";
    for (std::uint32_t p : frame.pixels) {
      const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
      out.write(rgb, 3);
    }
    // The stream closes at the end of this block, so the file is flushed before convert reads it.
    if (!out) return false;
  }
  const std::string command = "convert '" + ppm.string() + "' '" + png.string() + "'";
  // A non-zero status from the shell, whether convert failed or is missing, counts as failure; the
  // PPM is removed in either case.
  const bool converted = std::system(command.c_str()) == 0;
  std::filesystem::remove(ppm);
  std::error_code ec;
  // The rename happens only after a good conversion, so a file already at path is replaced only by
  // a complete picture.
  if (converted) std::filesystem::rename(png, path, ec);
  return converted && !ec;
}

}  // namespace vornell::testing
