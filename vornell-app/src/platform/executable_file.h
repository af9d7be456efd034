// Whether a program file could be started by this process.
//
// Portable declaration; the body for each OS lives in platform/<os>/executable_file.cpp.
#pragma once

#include <filesystem>

namespace vornell::platform {

// True only when path names an existing regular file (links followed) that
// the user this process runs as may execute; every error gives false.
bool may_execute(const std::filesystem::path& path);

}  // namespace vornell::platform
