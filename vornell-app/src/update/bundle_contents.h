// What an unpacked update bundle must hold before staging commits it. The
// release signer asks the same before it signs a bundle.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vornell {

// The first file that an unpacked app bundle lacks ("vornell-app", then
// "app/stack.py"), '/'-separated as messages name it; none when it holds both
// as regular files.
std::optional<std::string> missing_app_file(const std::filesystem::path& folder);

// The interpreter ("bin/python3") when an unpacked runtime bundle lacks it.
std::optional<std::string> missing_runtime_file(const std::filesystem::path& folder);

// The program ("vornell-app") when an unpacked app bundle holds it but this
// user may not execute it. Asked after missing_app_file.
std::optional<std::string> unrunnable_app_file(const std::filesystem::path& folder);

// The interpreter ("bin/python3") when an unpacked runtime bundle holds it but
// this user may not execute it. Asked after missing_runtime_file.
std::optional<std::string> unrunnable_runtime_file(const std::filesystem::path& folder);

}  // namespace vornell
