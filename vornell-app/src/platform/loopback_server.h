// Who serves a loopback port: the processes that hold the server's end of a
// connection we open to it.
//
// Asking about the very connection, rather than about listeners, follows the
// kernel's own choice among them: a v6-only listener on :: takes no
// connection to 127.0.0.1, and a process that holds the accepted connection
// (a pre-fork worker, a daemonised server) counts whoever started it.
//
// Portable declaration; the body for each OS lives in platform/<os>/loopback_server.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/native_handles.h"
#include "support/result.h"

namespace vornell::platform {

struct LoopbackServerAnswer {
  // A listener took the connection.
  bool connected = false;
  // The processes that held the server's end once it was accepted; empty
  // when nobody accepted it in time, or it was closed before it could be
  // seen, or its holders cannot be seen (another user's).
  std::vector<ProcessId> holders;
};

// Connects to 127.0.0.1:port (within connect_timeout), waits at most
// accept_timeout for the server to accept, then closes the connection
// without sending a byte. Fails only when the system cannot tell (its
// socket table cannot be read).
[[nodiscard]] Result<LoopbackServerAnswer> probe_loopback_server(std::uint16_t port,
                                                                 std::chrono::milliseconds connect_timeout,
                                                                 std::chrono::milliseconds accept_timeout);

// Whether pid is ancestor or one of its descendants (false once pid has gone).
bool process_descends_from(ProcessId pid, ProcessId ancestor);

}  // namespace vornell::platform
