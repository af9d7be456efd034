// Linux: the kernel's socket diagnostics name the server's end of our
// connection and its socket inode; then the candidates' descriptors (or every
// process's) are searched for that inode.
#include "platform/loopback_server.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/loopback_connect.h"
#include "platform/linux/tcp_peer_socket.h"
#include "platform/regular_file.h"

namespace vornell::platform {
namespace {

namespace fs = std::filesystem;

// Asking again while the server has yet to accept: soon at first (a server
// that waits in accept takes it within a scheduling slice), then less often.
constexpr auto kFirstAcceptPoll = std::chrono::microseconds(200);
constexpr auto kLongestAcceptPoll = std::chrono::microseconds(5000);

// Whether process pid has a descriptor on the socket. Processes end while we
// read: every step takes its error as a value.
bool holds_socket(const fs::path& process, const std::string& wanted) {
  std::error_code ec;
  for (fs::directory_iterator fd(process / "fd", ec), end; !ec && fd != end; fd.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd->path(), link_ec).native() == wanted && !link_ec) return true;
  }
  return false;
}

// Every process on the machine with a descriptor on the socket inode.
std::vector<ProcessId> every_holder(const std::string& wanted) {
  std::vector<ProcessId> holders;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (holds_socket(it->path(), wanted)) holders.push_back(std::stoi(name));
  }
  return holders;
}

Result<std::vector<ProcessId>> holders_of(std::uint64_t inode, const LoopbackHolderCandidates& candidates) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  if (!candidates) return every_holder(wanted);
  auto among = candidates();
  if (!among) return std::move(among).error().context("listing who may serve the port");
  std::vector<ProcessId> holders;
  for (const ProcessId pid : *among) {
    if (holds_socket(fs::path("/proc") / std::to_string(pid), wanted)) holders.push_back(pid);
  }
  return holders;
}

// The parent id in /proc/<pid>/stat, or 0.
}  // namespace

Result<LoopbackServerAnswer> probe_loopback_server(std::uint16_t port, std::chrono::milliseconds connect_timeout,
                                                   std::chrono::milliseconds accept_timeout,
                                                   const LoopbackHolderCandidates& candidates) {
  LoopbackServerAnswer answer;
  auto connected = connect_loopback(port, connect_timeout);
  if (!connected) return answer;
  answer.connected = true;

  // Our end stays open meanwhile, so the server's end cannot pass to anyone
  // else; a server that closes it at once is never seen.
  const auto deadline = std::chrono::steady_clock::now() + accept_timeout;
  auto pause = kFirstAcceptPoll;
  for (;;) {
    auto server_end = tcp_peer_socket(connected->get());
    if (!server_end) return std::move(server_end).error().context("finding the server's end of the probe");
    if (!*server_end) return answer;  // closed and gone
    if ((*server_end)->inode != 0) {
      auto holders = holders_of((*server_end)->inode, candidates);
      if (!holders) return std::move(holders).error();
      answer.holders = std::move(*holders);
      return answer;
    }
    if (std::chrono::steady_clock::now() >= deadline) return answer;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestAcceptPoll);
  }
}

}  // namespace vornell::platform
