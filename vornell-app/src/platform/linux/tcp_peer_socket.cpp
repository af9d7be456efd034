// One exact lookup over NETLINK_SOCK_DIAG: an inet_diag request without
// NLM_F_DUMP names a single socket by its address pair.
#include "platform/linux/tcp_peer_socket.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/unique_fd.h"

namespace vornell::platform {
namespace {

// The kernel answers at once; this only bounds a kernel that never does.
constexpr long kReplyTimeoutMicroseconds = 2'000'000;

// Both ends as the kernel reports them, held in sockaddr_storage so that IPv4 and IPv6 addresses
// both fit.
struct AddressPair {
  sockaddr_storage local{};
  sockaddr_storage remote{};
};

Result<AddressPair> address_pair(int fd) {
  AddressPair pair;
  // The length is in and out, so it is set again before each call.
  socklen_t length = sizeof pair.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&pair.local), &length) != 0) {
    return Error::from_errno(errno).context("reading the connection's own address");
  }
  length = sizeof pair.remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&pair.remote), &length) != 0) {
    return Error::from_errno(errno).context("reading the connection's peer address");
  }
  // Both ends must share one family and it must be IPv4 or IPv6; a Unix socket, for one, fails
  // here before any netlink work.
  if (pair.local.ss_family != pair.remote.ss_family ||
      (pair.local.ss_family != AF_INET && pair.local.ss_family != AF_INET6)) {
    return Error("the connection is not TCP over IP");
  }
  return pair;
}

// Port (network order) and address of an endpoint into the request's fields.
void fill_endpoint(const sockaddr_storage& endpoint, __be16& port, __be32 (&address)[4]) {
  // Zeroing first matters for IPv4: only the first of the four words gets an address, and the
  // other three must be zero in the request.
  std::memset(address, 0, sizeof address);
  if (endpoint.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(endpoint);
    port = v4.sin_port;
    std::memcpy(address, &v4.sin_addr, sizeof v4.sin_addr);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(endpoint);
    port = v6.sin6_port;
    std::memcpy(address, &v6.sin6_addr, sizeof v6.sin6_addr);
  }
}

}  // namespace

Result<std::optional<TcpPeerSocket>> tcp_peer_socket(int connected_fd) {
  auto pair = address_pair(connected_fd);
  if (!pair) return std::move(pair).error();

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Only NLM_F_REQUEST, so no dump: the kernel answers about the one socket the pair names.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(pair->local.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set so the lookup is not limited by state; listeners and time-waits are
  // sorted out after the answer.
  request.body.idiag_states = ~0u;
  // The other end's socket: its source is our peer, its destination us.
  fill_endpoint(pair->remote, request.body.id.idiag_sport, request.body.id.idiag_src);
  fill_endpoint(pair->local, request.body.id.idiag_dport, request.body.id.idiag_dst);
  // NOCOOKIE in both words keeps the kernel from checking a socket cookie, so the match rests on
  // addresses and ports alone.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0) return Error::from_errno(errno).context("opening a socket diagnostics channel");
  const timeval limit{0, kReplyTimeoutMicroseconds};
  (void)::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // A zeroed netlink address has nl_pid 0, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return Error::from_errno(errno).context("asking the kernel about a connection's peer");
  }

  // Aligned like nlmsghdr so the NLMSG macros can read the headers in place.
  alignas(nlmsghdr) char reply[8192];
  ssize_t n;
  do {
    n = ::recv(netlink.get(), reply, sizeof reply, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::from_errno(errno).context("reading the kernel's answer about a connection's peer");

  // NLMSG_OK and NLMSG_NEXT walk the messages in the datagram, taking each aligned length off
  // remaining until none fits.
  auto remaining = static_cast<int>(n);
  for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, remaining);
       message = NLMSG_NEXT(message, remaining)) {
    if (message->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      // ENOENT means no socket matches the pair, which is an answer: an empty optional, not an
      // error.
      if (error->error == -ENOENT) return std::optional<TcpPeerSocket>();
      return Error::from_errno(-error->error).context("asking the kernel about a connection's peer");
    }
    // Other message types and bodies too short to hold an inet_diag_msg are skipped.
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    // With no such connection the kernel may answer with the listener on
    // that port; a time-wait is a connection whose socket has gone.
    if (found->id.idiag_dport != request.body.id.idiag_dport || found->id.idiag_sport != request.body.id.idiag_sport ||
        found->idiag_state == TCP_LISTEN || found->idiag_state == TCP_TIME_WAIT) {
      return std::optional<TcpPeerSocket>();
    }
    // The inode and owner come straight from the kernel's record of the matched socket.
    return std::optional<TcpPeerSocket>(TcpPeerSocket{.inode = found->idiag_inode, .uid = found->idiag_uid});
  }
  // Reached when the reply held neither an error nor a usable socket record.
  return Error("the kernel's answer about a connection's peer named no socket");
}

}  // namespace vornell::platform
