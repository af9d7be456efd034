// The path of the running executable.
#pragma once

#include <filesystem>

#include "support/result.h"

namespace vornell::platform {

// The full path of the running executable as the system reports it, links
// resolved. The error carries the system's message.
[[nodiscard]] Result<std::filesystem::path> current_executable_path();

}  // namespace vornell::platform
