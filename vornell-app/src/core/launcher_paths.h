// Where the program runs from and where its data lives.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/result.h"

namespace vornell {

struct LauncherPaths {
  std::filesystem::path install_root;
  std::filesystem::path python_exe;
  std::filesystem::path app_dir;  // holds stack.py and nav_web.py
  std::filesystem::path data_dir;
  std::optional<std::string> runtime_id;  // versioned layout only
  bool versioned_layout = false;          // enables staging and pruning

  friend bool operator==(const LauncherPaths&, const LauncherPaths&) = default;
};

// Raw bytes of an environment variable, or none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct PathInputs {
  // The running executable's path as the system reported it, or why it could not.
  Result<std::filesystem::path> executable;
  // Reads VORNELL_DATA_DIR, LOCALAPPDATA and HOME. A value that is not valid
  // UTF-8 counts as unset.
  EnvironmentLookup environment;
  // The developer layout's interpreter when it is a file; otherwise the bare
  // search name of the platform is used.
  std::filesystem::path system_interpreter;
};

// Recognises the install layout next to the executable (versioned, side by
// side or developer), chooses the data folder and creates it with its parents
// (creation errors are ignored). Only this user may enter the data folder: it
// is made so, and closed when it is ours and open (a link is left alone).
// Paths stay as built: nothing is made absolute.
// Errors: "resolve current_exe" over the system's error, or
// "invalid executable directory" when the executable's path has no parent.
[[nodiscard]] Result<LauncherPaths> resolve_launcher_paths(const PathInputs& inputs);

// The same for the running program: its own executable, the process
// environment and the platform's system interpreter.
[[nodiscard]] Result<LauncherPaths> resolve_launcher_paths();

}  // namespace vornell
