// Preparing a newer release in the install root while the running one works on.
#pragma once

#include "core/supervisor.h"
#include "update/update_manifest.h"

namespace vornell {

// Stages the manifest's runtime and app bundles as version folders of the
// install root, reporting through the update state. Blocks its thread for the
// whole run; the caller holds update_busy.
void stage_update(const SupervisorPtr& sup, const UpdateManifest& manifest);

}  // namespace vornell
