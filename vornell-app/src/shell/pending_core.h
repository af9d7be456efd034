// TEMPORARY: the names this shell needs from the launcher core and the
// process layer, until those land. Removed when they do.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/launcher_paths.h"
#include "core/settings.h"
#include "core/supervisor.h"
#include "support/result.h"
#include "update/update_records.h"

namespace vornell {

[[nodiscard]] Result<LauncherPaths> resolve_launcher_paths();
LauncherSettings load_settings(const std::filesystem::path& file);
void save_settings(const LauncherPaths& paths, const LauncherSettings& settings);
struct JustUpdatedDecision {
  std::optional<ReleaseInfo> just_updated;
  bool save_due = false;
};
JustUpdatedDecision decide_just_updated(LauncherSettings& settings, bool settings_file_existed);
[[nodiscard]] Status spawn_boot_thread(SupervisorPtr sup);
void stop_services(Supervisor& sup);
[[nodiscard]] Status spawn_named_thread(std::string name, std::function<void()> body);

}  // namespace vornell
