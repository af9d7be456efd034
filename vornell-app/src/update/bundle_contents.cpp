#include "update/bundle_contents.h"

#include "install/install_layout.h"
#include "platform/install_names.h"
#include "support/file_read.h"

namespace vornell {

namespace layout = install_layout;

std::optional<std::string> missing_app_file(const std::filesystem::path& folder) {
  if (!is_file(layout::app_program(folder))) return std::string(platform::main_program_file_name());
  if (!is_file(layout::stack_script(folder))) return std::string(layout::kStackScript);
  return std::nullopt;
}

std::optional<std::string> missing_runtime_file(const std::filesystem::path& folder) {
  if (!is_file(layout::runtime_interpreter(folder))) return std::string(platform::interpreter_display_name());
  return std::nullopt;
}

}  // namespace vornell
