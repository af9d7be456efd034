// Checking the update host for a newer signed release.
#pragma once

#include "core/supervisor.h"

namespace vornell {

// Starts a check unless one runs; returns at once.
void check_for_updates(const SupervisorPtr& sup, bool manual);

// Body of the thread "vornell-update-check": one automatic check shortly after start.
void auto_check_thread(SupervisorPtr sup);

}  // namespace vornell
