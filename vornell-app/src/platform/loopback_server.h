// Who serves a loopback port: the processes that hold the server's end of a
// connection we open to it.
//
// The kernel names that one socket; its holders are looked for among the
// processes the caller names (a job's), so that the answer does not cost more
// on a machine crowded with other processes and sockets. Without such a list
// every process is looked at.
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
#include <functional>
#include <vector>

#include "platform/native_handles.h"
#include "support/result.h"

namespace vornell::platform {

struct LoopbackServerAnswer {
  // A listener took the connection.
  bool connected = false;
  // The processes that held the server's end once it was accepted; empty
  // when nobody accepted it in time, or it was closed before it could be
  // seen, or its holders cannot be seen (another user's), or none of them is
  // among the candidates.
  std::vector<ProcessId> holders;
};

// The processes that may hold the server's end, asked for once the server
// has accepted (a job's processes). Empty: every process on the machine.
using LoopbackHolderCandidates = std::function<Result<std::vector<ProcessId>>()>;

// Connects to 127.0.0.1:port (within connect_timeout), waits at most
// accept_timeout for the server to accept, then closes the connection
// without sending a byte. Fails only when the system cannot tell (the
// kernel cannot be asked about the connection, or the candidates cannot be
// listed).
[[nodiscard]] Result<LoopbackServerAnswer> probe_loopback_server(std::uint16_t port,
                                                                 std::chrono::milliseconds connect_timeout,
                                                                 std::chrono::milliseconds accept_timeout,
                                                                 const LoopbackHolderCandidates& candidates = {});

}  // namespace vornell::platform
