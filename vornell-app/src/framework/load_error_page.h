// The page a window shows in place of one that could not be loaded, in the
// window's own background colour so that its text stays readable.
#pragma once

#include <cstdint>
#include <string>

namespace vornell::framework {

// A complete HTML document: what failed (uri), why (reason) and a link that
// tries the same address again. Text colours follow background_rgb (0xRRGGBB).
std::string load_error_page(std::uint32_t background_rgb, const std::string& uri, const std::string& reason);

}  // namespace vornell::framework
