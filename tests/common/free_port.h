// A loopback port for a test's server, so that tests can run in parallel.
#pragma once

#include <cstdint>

namespace vornell::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (the system picked it for
// a bind to port 0). Throws std::runtime_error when no socket can be bound.
std::uint16_t free_port();

}  // namespace vornell::testing
