// Linux file names of an installation.
#include "platform/install_names.h"

namespace vornell::platform {

std::filesystem::path runtime_interpreter_relative_path() {
  return std::filesystem::path("bin") / "python3";
}

// This is the same path as runtime_interpreter_relative_path, given as text.
std::string_view interpreter_display_name() { return "bin/python3"; }

// The result is runtime/bin/python3, the interpreter path with a leading runtime folder.
std::filesystem::path side_by_side_interpreter_relative_path() {
  return std::filesystem::path("runtime") / runtime_interpreter_relative_path();
}

std::filesystem::path system_interpreter_path() { return "/usr/bin/python3"; }

// Unlike system_interpreter_path, this is a bare name with no folder.
std::filesystem::path interpreter_search_name() { return "python3"; }

std::string_view main_program_file_name() { return "vornell-app"; }

std::string_view version_launcher_file_name() { return "vornell"; }

}  // namespace vornell::platform
