// The socket at the other end of a TCP connection we hold on this machine (a
// loopback connection), as the kernel's socket diagnostics tell it.
//
// The question names the one address pair, so the kernel looks that socket
// up in its connection table instead of us reading every socket there is:
// the answer costs the same on a machine with twenty sockets or twenty
// thousand.
#pragma once

#include <cstdint>
#include <optional>

#include "support/result.h"

namespace vornell::platform {

struct TcpPeerSocket {
  // The socket's inode, as /proc/<pid>/fd shows it ("socket:[inode]"); 0
  // while it waits in a listener's queue, held by no process yet.
  std::uint64_t inode = 0;
  // The user whose process made it; meaningful only with an inode.
  std::uint32_t uid = 0;
};

// The socket at the other end of connected_fd, a TCP socket of ours whose
// peer is on this machine. None once that end is gone (closed, or only a
// time-wait left). Fails when the kernel cannot be asked.
[[nodiscard]] Result<std::optional<TcpPeerSocket>> tcp_peer_socket(int connected_fd);

}  // namespace vornell::platform
