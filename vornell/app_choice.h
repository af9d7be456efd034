// Which installed copy of vornell-app the version launcher starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "install/version_text.h"

namespace vornell::launcher {

// The version in an app folder's name, ordered major, minor, patch.
using AppVersion = Version;

// The text after "app-" read as a canonical version text (three parts of ASCII
// digits, each at most 4294967295, leading zeros allowed); none otherwise.
std::optional<AppVersion> parse_app_version(std::string_view text);

// The program of the app folder that <root>/current.txt names, when that names
// "app-<version>" and the folder holds the program as a regular file (links
// followed) that this user may execute. Otherwise the program of the app
// folder with the greatest version among those holding such a program, the
// first listed winning a tie. None when no folder fits or the root cannot be
// listed.
std::optional<std::filesystem::path> choose_app_program(const std::filesystem::path& root);

}  // namespace vornell::launcher
