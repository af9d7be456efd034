#include "core/launcher_paths.h"

#include "install/install_layout.h"
#include "install/version_text.h"
#include "platform/current_exe.h"
#include "platform/environment.h"
#include "platform/install_names.h"
#include "platform/private_files.h"
#include "platform/regular_file.h"
#include "support/file_read.h"
#include "support/unicode_text.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;

// The parent folder, or none for a root or an empty path. ("foo" has the empty
// path as its parent, as a relative name lives in the current folder.)
std::optional<fs::path> parent_of(const fs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

std::optional<std::string> text_variable(const EnvironmentLookup& environment,
                                         const std::string& name) {
  if (!environment) return std::nullopt;
  auto value = environment(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The versioned candidate: the exe folder holds runtime.txt and app/stack.py.
// Falls back to the side-by-side names without testing them when the runtime
// it names cannot be used.
LauncherPaths versioned_or_fallback(const fs::path& exe_dir) {
  LauncherPaths paths;
  paths.app_dir = exe_dir / "app";

  const auto root = parent_of(exe_dir);
  // A runtime.txt replaced by a pipe must not hold the start-up.
  auto text = platform::read_regular_file(install_layout::runtime_file(exe_dir));
  if (root && text && is_valid_utf8(*text)) {
    std::string id(trim_white_space(*text));
    fs::path interpreter = install_layout::runtime_interpreter(*root / id);
    if (is_valid_runtime_id(id) && is_file(interpreter)) {
      paths.install_root = *root;
      paths.python_exe = std::move(interpreter);
      paths.runtime_id = std::move(id);
      paths.versioned_layout = true;
      return paths;
    }
  }
  paths.install_root = exe_dir;
  paths.python_exe = exe_dir / platform::side_by_side_interpreter_relative_path();
  return paths;
}

fs::path find_stack_upwards(const fs::path& exe_dir) {
  for (std::optional<fs::path> dir = exe_dir; dir; dir = parent_of(*dir)) {
    if (is_file(*dir / "stack.py")) return *dir;
  }
  return exe_dir;
}

LauncherPaths layout_for(const fs::path& exe_dir, const fs::path& system_interpreter) {
  const fs::path stack = install_layout::stack_script(exe_dir);
  if (is_file(install_layout::runtime_file(exe_dir)) && is_file(stack)) return versioned_or_fallback(exe_dir);

  LauncherPaths paths;
  paths.install_root = exe_dir;
  const fs::path side_by_side = exe_dir / platform::side_by_side_interpreter_relative_path();
  if (is_file(side_by_side) && is_file(stack)) {
    paths.python_exe = side_by_side;
    paths.app_dir = exe_dir / "app";
    return paths;
  }
  paths.app_dir = find_stack_upwards(exe_dir);
  paths.python_exe =
      is_file(system_interpreter) ? system_interpreter : platform::interpreter_search_name();
  return paths;
}

fs::path choose_data_dir(const EnvironmentLookup& environment, const fs::path& install_root) {
  // VORNELL_DATA_DIR is taken exactly as given, even when empty.
  if (auto dir = text_variable(environment, "VORNELL_DATA_DIR")) return fs::path(*dir);
  if (auto local = text_variable(environment, "LOCALAPPDATA")) return fs::path(*local) / "Vornell";
  if (auto home = text_variable(environment, "HOME")) return fs::path(*home) / ".vornell";
  return install_root / "data";
}

}  // namespace

Result<LauncherPaths> resolve_launcher_paths(const PathInputs& inputs) {
  if (!inputs.executable) return inputs.executable.error().context("resolve current_exe");
  const auto exe_dir = parent_of(*inputs.executable);
  if (!exe_dir) return Error("invalid executable directory");

  LauncherPaths paths = layout_for(*exe_dir, inputs.system_interpreter);
  paths.data_dir = choose_data_dir(inputs.environment, paths.install_root);

  // The folder holds the pages' cookies and stored values: only this user may
  // enter it, also when an earlier version made it open to all. A data folder
  // that cannot be made is no reason to stop: reads then give defaults and
  // writes fail quietly.
  (void)platform::make_folder_private(paths.data_dir, platform::PrivateReach::folder);
  return paths;
}

Result<LauncherPaths> resolve_launcher_paths() {
  return resolve_launcher_paths(PathInputs{
      platform::current_executable_path(),
      [](const std::string& name) { return platform::environment_value(name); },
      platform::system_interpreter_path(),
  });
}

}  // namespace vornell
