// A loopback port for a test's server, so that tests can run in parallel.
#pragma once

#include <cstdint>

namespace vornell::testing {

// A TCP port on 127.0.0.1 that was free a moment ago, for a server that must
// be told its port in advance (the program's dashboard port, say). It comes
// from below the system's ephemeral range, so that the many sockets other
// tests bind to port 0 meanwhile cannot be handed the same port before our
// server binds it. Throws std::runtime_error when none is found.
std::uint16_t free_port();

}  // namespace vornell::testing
