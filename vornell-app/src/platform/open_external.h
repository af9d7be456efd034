// Handing a URL or folder to the desktop's default application.
//
// Portable declaration; the body for each OS lives in platform/<os>/open_external.cpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace vornell::platform {

struct OpenExternalOptions {
  // The program that opens the target; unset means the desktop's own opener.
  // Tests put a recorder in its place.
  std::optional<std::filesystem::path> opener;
};

// Opens target (a URL or a path) with the opener, passed as one argument with
// no shell in between, so no character of it can change the command. Returns
// once the opener has started; it runs on detached from this program, is never
// waited for, and leaves no zombie behind. Fails when it cannot be started.
[[nodiscard]] Status open_external(const std::string& target, const OpenExternalOptions& options = {});

}  // namespace vornell::platform
