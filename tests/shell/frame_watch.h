// Watches the X display for a top-level window being mapped and grabs what
// the window shows, frame by frame, the way a user would see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "x11_probe.h"

struct _XDisplay;

namespace vornell::testing {

using FrameClock = std::chrono::steady_clock;

// The window's pixels at one moment, 0xRRGGBB each, row by row.
struct Frame {
  FrameClock::time_point at;
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

struct MappedWindow {
  unsigned long id = 0;
  FrameClock::time_point at;  // when the map notification was read
  int width = 0;
  int height = 0;
};

class FrameWatch {
 public:
  // Listens on the display named by DISPLAY from now on, so that a window
  // mapped after this returns is seen.
  FrameWatch();
  ~FrameWatch();
  FrameWatch(const FrameWatch&) = delete;
  FrameWatch& operator=(const FrameWatch&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The first top-level window at least min_width wide mapped since the
  // watch began (or since the last one returned).
  std::optional<MappedWindow> wait_for_map(int min_width, std::chrono::milliseconds bound);
  // What the window shows now; none once it has gone.
  std::optional<Frame> grab(unsigned long window);

 private:
  ::_XDisplay* display_ = nullptr;
};

// The share of the frame's pixels whose three channels are all at most 0x40.
double dark_share(const Frame& frame);
// A frame a user would call dark: nearly every pixel is.
bool is_dark(const Frame& frame);
// The share of the frame's pixels of exactly this colour.
double colour_share(const Frame& frame, std::uint32_t rgb);
// The smallest rectangle holding every pixel of exactly this colour.
std::optional<Rect> bounds_of(const Frame& frame, std::uint32_t rgb);
// Writes the frame as a PNG (through ImageMagick's convert); false on failure.
bool save_png(const Frame& frame, const std::filesystem::path& path);

}  // namespace vornell::testing
