// The splash page and icon built into the program.
#pragma once

#include <vector>

#include "framework/context.h"

namespace vornell {

// "index.html" and "icon.png", pointing into the program's own data.
std::vector<framework::Asset> embedded_ui_assets();

}  // namespace vornell
