// A window or tray image as plain pixels.
#pragma once

#include <cstdint>
#include <vector>

namespace vornell::framework {

struct Icon {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom, not premultiplied
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace vornell::framework
