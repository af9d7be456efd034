// Staging a newer release beside the running one: its runtime and app bundles
// downloaded, checked, unpacked and committed as folders of the install root.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/supervisor.h"
#include "core/update_manifest.h"

namespace vornell {

// Whether root already holds a complete copy of version on runtime_id: the
// app folder's program (one this user may execute), stack script and
// matching runtime.txt, and the runtime's interpreter (executable too).
// Answered from the file system alone.
bool is_version_staged(const std::filesystem::path& root, std::string_view version,
                       std::string_view runtime_id);

// Stages one release, holding versions_lock for the whole run. Success and
// failure show in the update status, progress and tray label; a failure's
// whole chain goes to standard error. A bundle whose program or interpreter
// this user may not execute is refused ("staged app vornell-app is not
// executable", "staged runtime bin/python3 is not executable"). Blocking.
void stage_update(Supervisor& sup, const UpdateManifest& manifest);

// Body of the staging worker started by an install request: stages, then
// gives the ticket back.
void staging_thread(UpdateWorkerTicket ticket, UpdateManifest manifest, SupervisorPtr sup);

}  // namespace vornell
