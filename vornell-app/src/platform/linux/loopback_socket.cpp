#include "platform/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/tcp_peer_socket.h"
#include "platform/linux/unique_fd.h"

namespace vornell::platform {
namespace {

Status set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  // Values under one millisecond are raised to 1 ms, because a zero timeval would mean waiting
  // forever.
  if (timeout < std::chrono::milliseconds(1)) timeout = std::chrono::milliseconds(1);
  timeval tv{};
  // Example: 2500 ms gives tv_sec 2 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return Error::from_errno(errno);
  return {};
}

}  // namespace

// The portable header holds the bare descriptor; closing goes through UniqueFd.
LoopbackStream& LoopbackStream::operator=(LoopbackStream&& other) noexcept {
  if (this != &other) {
    // previous closes the old socket when it goes out of scope, after the exchange.
    UniqueFd previous(socket_);
    socket_ = std::exchange(other.socket_, kNoSocket);
  }
  return *this;
}

LoopbackStream::~LoopbackStream() { UniqueFd closing(socket_); }

Status LoopbackStream::set_read_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(socket_, SO_RCVTIMEO, timeout);
}

Status LoopbackStream::set_write_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(socket_, SO_SNDTIMEO, timeout);
}

Result<std::size_t> LoopbackStream::receive(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
    // Zero means end of stream, or an empty buffer.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::from_errno(errno);
  }
}

Status LoopbackStream::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that went away must not end the program with SIGPIPE.
    const ssize_t n = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    // A short send leaves the rest in bytes for the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Bytes already there, or room to send, cost one call; only a wait sets the
// socket's time-out first.
Result<std::size_t> LoopbackStream::receive(std::span<char> buffer, std::chrono::milliseconds timeout) {
  for (;;) {
    const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno(errno);
    break;
  }
  // From here the call blocks until data arrives, the stream ends or the time-out passes; a
  // time-out comes back as an EAGAIN error.
  if (Status set = set_read_timeout(timeout); !set) return std::move(set).error();
  return receive(buffer);
}

Status LoopbackStream::send_all(std::string_view bytes, std::chrono::milliseconds timeout) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno(errno);
    // The time-out bounds each blocking send that follows, not the whole remaining write.
    if (Status set = set_write_timeout(timeout); !set) return set;
    return send_all(bytes);
  }
  return {};
}

Status LoopbackStream::shutdown_send() {
  if (::shutdown(socket_, SHUT_WR) != 0) return Error::from_errno(errno);
  return {};
}

Result<bool> LoopbackStream::peer_is_this_user() const {
  // The kernel records who made each socket; on loopback the peer's socket
  // is on this machine, so its maker is known for certain.
  auto peer = tcp_peer_socket(socket_);
  if (!peer) return std::move(peer).error().context("finding who made the connection");
  // A missing peer entry or an inode of 0 answers false rather than an error.
  return peer->has_value() && (*peer)->inode != 0 && (*peer)->uid == ::geteuid();
}

Result<LoopbackListener> LoopbackListener::bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno(errno);
  // listener owns fd from here, so the early return below closes it.
  LoopbackListener listener(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Reachable only through loopback; port 0 lets the kernel choose, which local_port reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return Error::from_errno(errno);
  }
  return listener;
}

LoopbackListener::~LoopbackListener() { UniqueFd closing(socket_); }

Result<std::uint16_t> LoopbackListener::local_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Error::from_errno(errno);
  }
  return ntohs(address.sin_port);
}

Result<LoopbackStream> LoopbackListener::accept() {
  for (;;) {
    // SOCK_CLOEXEC keeps accepted sockets out of children started later.
    const int fd = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return LoopbackStream(fd);
    if (errno != EINTR) return Error::from_errno(errno);
  }
}

}  // namespace vornell::platform
