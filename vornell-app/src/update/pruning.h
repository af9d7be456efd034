// Removing the version folders that an update left behind.
#pragma once

#include "core/supervisor.h"

namespace vornell {

// Body of the thread "vornell-gc", started by the boot sequence in the versioned layout.
void prune_thread(SupervisorPtr sup);

}  // namespace vornell
