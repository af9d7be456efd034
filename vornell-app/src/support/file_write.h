// Whole-file writes in place (create or truncate). For files that readers
// must never see half-written, write a temporary file and rename it instead.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace vornell {

// Errors carry the OS message; callers add what they were writing.
[[nodiscard]] Status write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vornell
