// Removing the version folders and leftovers that updates leave behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/supervisor.h"

namespace vornell {

// Body of the thread "vornell-gc", started by the boot sequence in the
// versioned layout. Waits the configured delay, then prunes once unless the
// program stops, an update runs, or staging holds the version folders.
void prune_thread(SupervisorPtr sup);

// Keeps the running, pending and current.txt app folders and every runtime
// folder that the running program or a remaining app folder names; removes
// other app-* and runtime-* folders and *.staging / *.zip.tmp leftovers.
// Every error is ignored. Call only while holding versions_lock.
void prune_versions(const std::filesystem::path& install_root, const std::string& running_version,
                    const std::optional<std::string>& pending_version,
                    const std::optional<std::string>& running_runtime_id);

}  // namespace vornell
