// The loopback HTTP bridge through which the dashboard drives the updater.
//
// One request per connection, head only, a JSON reply, then close. Every
// request must carry the UI token in X-Vornell-Token; the token is checked
// before routing, so nothing about the routes leaks to a caller without it.
#pragma once

#include <cstddef>

#include "core/supervisor.h"

namespace vornell {

// At most this many connections are served at once; more get 503 at once.
inline constexpr std::size_t kBridgeMaxLiveConnections = 8;

// Binds 127.0.0.1 on an ephemeral port, publishes it in bridge_port and starts
// the accept thread "vornell-updater-bridge". Never fails the caller: without
// a port the program runs without a bridge.
void start_update_bridge(const SupervisorPtr& sup);

}  // namespace vornell
