// Loopback TCP probing.
//
// Portable declarations; the body for each OS lives in platform/<os>/net.cpp.
#pragma once

#include <chrono>
#include <cstdint>

#include "support/result.h"

namespace vornell::platform {

// Opens a TCP connection to 127.0.0.1:port and closes it at once. Succeeds
// when a listener accepted within timeout; otherwise fails with the system's
// error (refused, or "Connection timed out" for the time-out).
[[nodiscard]] Status probe_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace vornell::platform
