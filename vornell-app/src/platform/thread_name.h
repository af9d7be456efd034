// Naming the calling thread for debuggers and process listings.
#pragma once

#include <string_view>

namespace vornell::platform {

// Linux keeps 15 bytes of a name; longer names are cut there.
void set_current_thread_name(std::string_view name);

}  // namespace vornell::platform
