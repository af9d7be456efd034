// File names of an installation that differ between operating systems.
//
// Every other part of the program builds install paths from these, so a port
// changes this header's body file and nothing else.
#pragma once

#include <filesystem>
#include <string_view>

namespace vornell::platform {

// The interpreter inside a runtime folder, relative to that folder
// ("bin/python3" on Linux). Messages that name it use interpreter_display_name().
std::filesystem::path runtime_interpreter_relative_path();
// The same as text with forward slashes, for messages ("bin/python3").
std::string_view interpreter_display_name();

// The interpreter of a side-by-side installation, relative to the executable's
// folder ("runtime/bin/python3" on Linux).
std::filesystem::path side_by_side_interpreter_relative_path();

// The system interpreter a developer checkout uses when it exists as a file.
std::filesystem::path system_interpreter_path();
// Otherwise this bare name, looked up on the search path when a child starts.
std::filesystem::path interpreter_search_name();

// The main program's executable file name inside an app folder ("vornell-app").
std::string_view main_program_file_name();
// The version launcher's executable file name in the install root ("vornell").
std::string_view version_launcher_file_name();

}  // namespace vornell::platform
