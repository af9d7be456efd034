// File names inside the install root that differ between operating systems.
//
// Portable declarations; the values for each OS live in platform/<os>/install_names.cpp.
#pragma once

#include <string_view>

namespace vornell::platform {

// The version launcher in the install root ("vornell" here).
std::string_view launcher_file_name();

// The main program inside an app folder ("vornell-app" here).
std::string_view app_file_name();

// The interpreter below a runtime folder, with '/' between its parts
// ("bin/python3" here). Messages name it in this form.
std::string_view runtime_interpreter_name();

}  // namespace vornell::platform
