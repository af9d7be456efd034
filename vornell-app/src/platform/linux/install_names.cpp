#include "platform/install_names.h"

namespace vornell::platform {

std::string_view launcher_file_name() { return "vornell"; }
std::string_view app_file_name() { return "vornell-app"; }
std::string_view runtime_interpreter_name() { return "bin/python3"; }

}  // namespace vornell::platform
