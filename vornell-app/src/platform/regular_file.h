// Reading a file that someone else may have replaced by something else.
//
// Portable declaration; the body for each OS lives in platform/<os>/regular_file.cpp.
#pragma once

#include <filesystem>
#include <string>

#include "support/result.h"

namespace vornell::platform {

// The bytes of the regular file at path (a link is followed). Never waits on
// what is not a regular file: a named pipe, a device or a folder is opened
// without blocking and refused with "not a regular file".
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace vornell::platform
