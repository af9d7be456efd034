// A TCP connection to 127.0.0.1, bounded in time; shared by the port probe
// and the look at who serves a port.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/linux/unique_fd.h"
#include "support/result.h"

namespace vornell::platform {

// The connected socket (non-blocking), or the system's error: refused, or
// "Connection timed out" when no listener took it within timeout.
[[nodiscard]] Result<UniqueFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace vornell::platform
