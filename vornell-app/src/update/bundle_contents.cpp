#include "update/bundle_contents.h"

#include "install/install_layout.h"
#include "platform/executable_file.h"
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

// A program without its execute bit would be committed, activated and then
// never start again, leaving no running version to fetch a mended release.
std::optional<std::string> unrunnable_app_file(const std::filesystem::path& folder) {
  if (!platform::may_execute(layout::app_program(folder))) return std::string(platform::main_program_file_name());
  return std::nullopt;
}

std::optional<std::string> unrunnable_runtime_file(const std::filesystem::path& folder) {
  if (!platform::may_execute(layout::runtime_interpreter(folder))) {
    return std::string(platform::interpreter_display_name());
  }
  return std::nullopt;
}

}  // namespace vornell
