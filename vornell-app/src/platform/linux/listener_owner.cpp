// Linux: the listening sockets of /proc/net/tcp{,6} that cover 127.0.0.1:port,
// matched by inode against the descriptors of pid and its descendants.
#include "platform/listener_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/regular_file.h"

namespace vornell::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kListenState = "0A";

// The kernel prints each 32-bit word of an address as the hexadecimal of its
// in-memory (network order) value, so the words compare against htonl.
bool parse_word(const std::string& hex, std::uint32_t& out) {
  if (hex.size() != 8) return false;
  char* end = nullptr;
  out = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), &end, 16));
  return end == hex.c_str() + hex.size();
}

// A listener bound to 127.0.0.1 or to any address takes connections to 127.0.0.1.
bool covers_loopback_v4(const std::string& address) {
  std::uint32_t word = 0;
  if (!parse_word(address, word)) return false;
  return word == htonl(INADDR_LOOPBACK) || word == htonl(INADDR_ANY);
}

// The any address (dual-stack) or the v4-mapped 127.0.0.1.
bool covers_loopback_v6(const std::string& address) {
  if (address.size() != 32) return false;
  std::array<std::uint32_t, 4> words{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!parse_word(address.substr(i * 8, 8), words[i])) return false;
  }
  if (words == std::array<std::uint32_t, 4>{}) return true;
  return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffffu) && words[3] == htonl(INADDR_LOOPBACK);
}

// Inodes of listening sockets on port that a connection to 127.0.0.1 can reach.
Status add_listener_inodes(const char* table, bool v6, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  if (!in) {
    // A kernel without IPv6 has no tcp6 table; that hides no listener.
    if (v6 && errno == ENOENT) return {};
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
    if (state != kListenState) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    const std::string address = local.substr(0, colon);
    if (v6 ? covers_loopback_v6(address) : covers_loopback_v4(address)) inodes.insert(inode);
  }
  return {};
}

// pid and every process below it, from the parent ids in /proc/<pid>/stat.
std::vector<int> process_tree(int root) {
  std::map<int, std::vector<int>> children;
  std::error_code ec;
  // Processes end while we read: every step takes its error as a value (a
  // stream or a throwing iterator would throw "No such process").
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_regular_file(it->path() / "stat");
    if (!stat) continue;
    const std::string& text = *stat;
    // The command name may hold spaces and parentheses; the fields after the
    // last ')' are the state and then the parent id.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int parent = 0;
    if (rest >> state >> parent) children[parent].push_back(std::stoi(name));
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto found = children.find(tree[i]);
    if (found != children.end()) tree.insert(tree.end(), found->second.begin(), found->second.end());
  }
  return tree;
}

// Whether one of pid's descriptors is a socket with one of these inodes.
Result<bool> holds_socket(int pid, const std::set<std::string>& inodes) {
  std::error_code ec;
  fs::directory_iterator fds(fs::path("/proc") / std::to_string(pid) / "fd", ec);
  if (ec) return Error::from_errno(ec.value()).context("list descriptors of process " + std::to_string(pid));
  for (const fs::directory_iterator end; !ec && fds != end; fds.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fds->path(), link_ec).string();
    if (link_ec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
    if (inodes.count(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

}  // namespace

Result<bool> loopback_listener_held_by(std::uint16_t port, int pid) {
  std::set<std::string> inodes;
  if (Status read = add_listener_inodes("/proc/net/tcp", false, port, inodes); !read) return std::move(read).error();
  if (Status read = add_listener_inodes("/proc/net/tcp6", true, port, inodes); !read) return std::move(read).error();
  if (inodes.empty()) return false;

  bool first = true;
  for (const int member : process_tree(pid)) {
    auto held = holds_socket(member, inodes);
    if (held && *held) return true;
    // The root must be readable for a "no"; a descendant that has just ended
    // (or is not ours to read) only holds nothing we can see.
    if (!held && first) return std::move(held).error();
    first = false;
  }
  return false;
}

}  // namespace vornell::platform
