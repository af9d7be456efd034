// Linux loopback TCP probing: a non-blocking connect bounded by poll.
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/loopback_connect.h"

namespace vornell::platform {

Result<UniqueFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  // UniqueFd closes the socket on every early return.
  UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = owned.get();
  if (fd < 0) return Error::from_errno(errno);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Loopback can connect at once; otherwise EINPROGRESS means the handshake is under way.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return owned;
  if (errno != EINPROGRESS) return Error::from_errno(errno);

  pollfd waiting{fd, POLLOUT, 0};
  int ready;
  do {
    // POLLOUT marks the end of the connect, whether it succeeded or failed; SO_ERROR below tells
    // which.
    ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return Error::from_errno(errno);
  // Poll returning 0 means no listener took the connection in time.
  if (ready == 0) return Error::from_errno(ETIMEDOUT);
  int so_error = 0;
  socklen_t length = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) return Error::from_errno(errno);
  // A refused connect arrives here, for example ECONNREFUSED when nothing listens on port.
  if (so_error != 0) return Error::from_errno(so_error);
  return owned;
}

// Only whether the connection succeeds matters; the socket closes when connected goes out of
// scope.
Status probe_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto connected = connect_loopback(port, timeout);
  if (!connected) return std::move(connected).error();
  return {};
}

}  // namespace vornell::platform
