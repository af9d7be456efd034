// The loopback HTTP bridge through which the dashboard drives the updater.
#pragma once

#include "core/supervisor.h"

namespace vornell {

// Binds 127.0.0.1 on an ephemeral port, publishes it in bridge_port and starts
// the accept thread. Never fails the caller: without a port the program runs
// without a bridge.
void start_update_bridge(const SupervisorPtr& sup);

}  // namespace vornell
