// The user settings kept in settings.json.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vornell {

struct LauncherSettings {
  bool close_to_tray = true;
  bool persist_logs = false;
  std::optional<std::string> wow_dir;            // only the file supplies it
  std::optional<std::string> last_seen_version;
  std::map<std::string, nlohmann::json> other_keys;  // every other top-level key, by byte order

  friend bool operator==(const LauncherSettings&, const LauncherSettings&) = default;
};

}  // namespace vornell
