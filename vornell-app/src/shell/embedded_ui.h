// The pages and icon built into the program: the splash page, the page shown
// once the dashboard has stopped, the icon.
#pragma once

#include <vector>

#include "framework/context.h"

namespace vornell {

// "index.html", "dashboard-stopped.html" and "icon.png", pointing into the
// program's own data.
std::vector<framework::Asset> embedded_ui_assets();

}  // namespace vornell
