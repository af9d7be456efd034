// Telling whose listening socket answers on a loopback port.
//
// Portable declaration; the body for each OS lives in platform/<os>/listener_owner.cpp.
#pragma once

#include <cstdint>

#include "support/result.h"

namespace vornell::platform {

// Whether a listening TCP socket that takes connections to 127.0.0.1:port is
// held by the process pid or by one of its descendants. False when no such
// listener is theirs (someone else's, or none at all). Fails when the system
// cannot tell (the process table or the socket table cannot be read).
[[nodiscard]] Result<bool> loopback_listener_held_by(std::uint16_t port, int pid);

}  // namespace vornell::platform
