// Turning a verified pending update into a running new version.
#pragma once

#include "core/supervisor.h"

namespace vornell {

// Starts the restart, staging or installer road for the pending update; returns at once.
void request_install(const SupervisorPtr& sup);

}  // namespace vornell
