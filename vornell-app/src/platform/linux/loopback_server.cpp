// Linux: our end's address pair, looked up in /proc/net/tcp{,6} to find the
// server's end and its socket inode, then the processes whose descriptors
// hold that inode.
#include "platform/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/loopback_connect.h"
#include "platform/regular_file.h"

namespace vornell::platform {
namespace {

namespace fs = std::filesystem;

// Polling the socket table while the server has yet to accept.
constexpr auto kAcceptPoll = std::chrono::milliseconds(5);

// The kernel prints each 32-bit word of an address as the hexadecimal of its
// in-memory (network order) value, so the words compare against htonl.
bool parse_word(const std::string& hex, std::uint32_t& out) {
  if (hex.size() != 8) return false;
  char* end = nullptr;
  out = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), &end, 16));
  return end == hex.c_str() + hex.size();
}

// 127.0.0.1 as the v4 table prints it, or v4-mapped as the v6 table does (a
// dual-stack listener's connections are v6 sockets).
bool is_loopback_v4(const std::string& address) {
  std::uint32_t word = 0;
  if (address.size() == 8) return parse_word(address, word) && word == htonl(INADDR_LOOPBACK);
  if (address.size() != 32) return false;
  std::array<std::uint32_t, 4> words{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!parse_word(address.substr(i * 8, 8), words[i])) return false;
  }
  return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffffu) && words[3] == htonl(INADDR_LOOPBACK);
}

// "ADDRESS:PORT" is 127.0.0.1 (plain or v4-mapped) at port.
bool is_loopback_endpoint(const std::string& endpoint, std::uint16_t port) {
  const auto colon = endpoint.find(':');
  if (colon == std::string::npos) return false;
  return std::strtoul(endpoint.c_str() + colon + 1, nullptr, 16) == port &&
         is_loopback_v4(endpoint.substr(0, colon));
}

// The inode of the socket whose local end is 127.0.0.1:server_port and whose
// remote end is 127.0.0.1:client_port: the server's end of our connection.
// "0" while it waits in the listener's queue (no process holds it yet), and
// none once it is gone.
Result<std::optional<std::string>> server_end_inode(std::uint16_t server_port, std::uint16_t client_port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) {
      // A kernel without IPv6 has no tcp6 table; that hides nothing.
      if (errno == ENOENT && std::string(table).back() == '6') continue;
      return Error::from_errno(errno ? errno : EIO).context(std::string("read ") + table);
    }
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      if (is_loopback_endpoint(local, server_port) && is_loopback_endpoint(remote, client_port)) {
        return std::optional<std::string>(inode);
      }
    }
  }
  return std::optional<std::string>();
}

// Every process with a descriptor on the socket inode. Processes end while we
// read: every step takes its error as a value.
std::vector<ProcessId> socket_holders(const std::string& inode) {
  const std::string wanted = "socket:[" + inode + "]";
  std::vector<ProcessId> holders;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd->path(), link_ec).native() == wanted && !link_ec) {
        holders.push_back(std::stoi(name));
        break;
      }
    }
  }
  return holders;
}

// The parent id in /proc/<pid>/stat, or 0.
ProcessId parent_of(ProcessId pid) {
  auto stat = read_regular_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return 0;
  // The command name may hold spaces and parentheses; the fields after the
  // last ')' are the state and then the parent id.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat->substr(close + 1));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

Result<LoopbackServerAnswer> probe_loopback_server(std::uint16_t port, std::chrono::milliseconds connect_timeout,
                                                   std::chrono::milliseconds accept_timeout) {
  LoopbackServerAnswer answer;
  auto connected = connect_loopback(port, connect_timeout);
  if (!connected) return answer;
  answer.connected = true;

  sockaddr_in ours{};
  socklen_t length = sizeof ours;
  if (::getsockname(connected->get(), reinterpret_cast<sockaddr*>(&ours), &length) != 0) {
    return Error::from_errno(errno).context("read the probe's own address");
  }
  const std::uint16_t client_port = ntohs(ours.sin_port);

  // Our end stays open meanwhile, so the server's end cannot pass to anyone
  // else; a server that closes it at once is never seen.
  const auto deadline = std::chrono::steady_clock::now() + accept_timeout;
  for (;;) {
    auto inode = server_end_inode(port, client_port);
    if (!inode) return std::move(inode).error();
    if (!*inode) return answer;  // closed and gone
    if (**inode != "0") {
      answer.holders = socket_holders(**inode);
      return answer;
    }
    if (std::chrono::steady_clock::now() >= deadline) return answer;
    std::this_thread::sleep_for(kAcceptPoll);
  }
}

bool process_descends_from(ProcessId pid, ProcessId ancestor) {
  // Bounded: a cycle cannot occur, but a table read mid-change is no proof.
  for (int step = 0; step < 4096 && pid > 0; ++step) {
    if (pid == ancestor) return true;
    pid = parent_of(pid);
  }
  return false;
}

}  // namespace vornell::platform
