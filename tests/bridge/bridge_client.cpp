/*
 * A blocking loopback TCP client for tests. The constructor connects or throws, send pushes bytes
 * until the peer stops taking them, and read_to_end gathers the reply until the server closes or a
 * deadline passes.
 */
#include "bridge_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vornell::testing {

BridgeClient::BridgeClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect to bridge failed");
  }
}

// The moved-from client holds -1, so only one destructor closes the descriptor.
BridgeClient::BridgeClient(BridgeClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

BridgeClient::~BridgeClient() { close(); }

void BridgeClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void BridgeClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may already have replied and closed
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void BridgeClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

std::string BridgeClient::read_to_end(std::chrono::seconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("bridge did not close the connection");
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or interruption just loops; the deadline check above decides when to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return out;  // closed (or reset, which also ends the exchange)
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Never shuts down its sending side, so it relies on the server answering once the request is
// complete.
std::string round_trip(std::uint16_t port, std::string_view request) {
  BridgeClient client(port);
  client.send(request);
  return client.read_to_end();
}

}  // namespace vornell::testing
