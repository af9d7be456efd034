// Removing the version folders and leftovers that updates leave behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/supervisor.h"

namespace vornell {

// In the versioned layout, starts the thread "vornell-gc" running
// prune_thread; the other layouts keep no version folders to prune. The shell
// hands it to the boot sequence to run once the stack is ready.
void start_prune_thread(const SupervisorPtr& sup);

// Body of the thread "vornell-gc", started by start_prune_thread. Waits the
// configured delay, then prunes once unless the program stops, an update runs,
// or staging holds the version folders.
void prune_thread(SupervisorPtr sup);

// Keeps the running, pending and current.txt app folders and every runtime
// folder that the running program or a remaining app folder names; removes
// other app-* and runtime-* folders and *.staging / *.zip.tmp leftovers.
// running_folder is the name of the install root's folder that holds the
// running executable; it is kept whatever its name, since a version can be
// spelled in more than one way (app-0.1.04 runs as 0.1.4).
// Every error is ignored. Call only while holding versions_lock.
void prune_versions(const std::filesystem::path& install_root, const std::string& running_version,
                    const std::optional<std::string>& running_folder,
                    const std::optional<std::string>& pending_version,
                    const std::optional<std::string>& running_runtime_id);

// The name of the app folder the program runs from in the versioned layout
// (the folder that holds app_dir); none in the other layouts.
std::optional<std::string> running_app_folder(const LauncherPaths& paths);

}  // namespace vornell
