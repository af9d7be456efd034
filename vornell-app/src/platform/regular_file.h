// Reading small files that another program may have replaced by something
// that is no file at all.
#pragma once

#include <filesystem>
#include <string>

#include "support/result.h"

namespace vornell::platform {

// The whole content of path when it is a regular file (links followed).
// Anything else, such as a named pipe, a device or a folder, is refused with
// "not a regular file" without waiting for a writer and without reading from
// it. Other errors carry the OS message.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace vornell::platform
