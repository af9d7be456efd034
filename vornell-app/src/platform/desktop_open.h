// Opening a folder or URL with the desktop's default program.
#pragma once

#include <string>

#include "support/result.h"

namespace vornell::platform {

// Starts the desktop's opener with target as its one argument (no shell, so
// the text is never interpreted); does not wait for it. An error when the
// opener cannot be started.
[[nodiscard]] Status open_with_desktop(const std::string& target);

}  // namespace vornell::platform
