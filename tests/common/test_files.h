// Whole-file reads and writes for setting up and checking test folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vornell::testing {

// Writes bytes to path (replacing it), making its parent folders. A failed
// write is reported as a test failure naming the path.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace vornell::testing
