// Where the program runs from and where its data lives.
#pragma once

#include <filesystem>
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
};

}  // namespace vornell
