// Whole-file reads.
#pragma once

#include <filesystem>
#include <string>

#include "support/result.h"

namespace vornell {

// The file's bytes. Errors carry the OS message; callers add the path if they show it.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// True only when path names an existing regular file (links followed); errors give false.
bool is_file(const std::filesystem::path& path);

}  // namespace vornell
