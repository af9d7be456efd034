// Linux: a per-user abstract Unix socket named after the key. The first
// start listens; a later start connects, sends its arguments and working
// folder, waits for the acknowledgement and ends.
#include "platform/single_instance_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/linux/unique_fd.h"
#include "support/file_read.h"

namespace vornell::platform {
namespace {

// Version 1 carries the working folder and the arguments; version 2 adds the
// launch token after the folder. An older first instance refuses version 2 by
// closing unanswered, and then gets version 1.
constexpr char kMagicV1[] = "vornell-instance-1";
constexpr char kMagicV2[] = "vornell-instance-2";
constexpr std::size_t kMaxStartupId = 1024;
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kIoTimeoutMs = 3000;

sockaddr_un address_for(const std::string& key, socklen_t& length) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: stable across builds
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
  char name[96];
  const int n = std::snprintf(name, sizeof name, "vornell-instance-%u-%016llx", static_cast<unsigned>(getuid()),
                              static_cast<unsigned long long>(hash));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, no file, gone when the listener is.
  std::memcpy(address.sun_path + 1, name, static_cast<std::size_t>(n));
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return address;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == getuid();
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = poll(&p, 1, kIoTimeoutMs);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!wait_for(fd, POLLOUT)) return false;
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads to end of stream, within the size limit and the time-out.
bool read_all(int fd, std::string& out, std::size_t limit) {
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN)) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return false;
  }
}

// Tokens are short printable texts; anything else is not passed on.
bool plausible_startup_id(const std::string& id) {
  if (id.size() > kMaxStartupId) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string own_startup_id() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value && *value && plausible_startup_id(value)) return value;
  }
  return {};
}

std::string hand_over_message(bool with_startup_id) {
  // Our own command line, as the kernel keeps it: NUL after each argument.
  auto cmdline = read_file_bytes("/proc/self/cmdline");
  std::string args = cmdline ? *cmdline : std::string();
  const std::size_t first_end = args.find('\0');
  args = first_end == std::string::npos ? std::string() : args.substr(first_end + 1);
  char cwd[4096];
  const std::string working_dir = getcwd(cwd, sizeof cwd) ? cwd : "";
  if (!with_startup_id) return std::string(kMagicV1) + '\0' + working_dir + '\0' + args;
  return std::string(kMagicV2) + '\0' + working_dir + '\0' + own_startup_id() + '\0' + args;
}

bool parse_message(const std::string& message, InstanceHandOver& hand_over) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < message.size()) {
    const std::size_t end = message.find('\0', start);
    if (end == std::string::npos) return false;  // every field ends in a NUL
    fields.push_back(message.substr(start, end - start));
    start = end + 1;
  }
  if (fields.size() >= 2 && fields[0] == kMagicV1) {
    hand_over.working_dir = fields[1];
    hand_over.args.assign(fields.begin() + 2, fields.end());
    return true;
  }
  if (fields.size() >= 3 && fields[0] == kMagicV2) {
    hand_over.working_dir = fields[1];
    // A token out of bounds is dropped; the hand-over itself still counts.
    if (plausible_startup_id(fields[2])) hand_over.startup_id = fields[2];
    hand_over.args.assign(fields.begin() + 3, fields.end());
    return true;
  }
  return false;
}

enum class HandOver { done, no_listener, unanswered, declined, refused };

HandOver hand_over(const sockaddr_un& address, socklen_t length, bool with_startup_id) {
  const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return HandOver::refused;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return HandOver::no_listener;
  // A listener of another user squatting on our name gets nothing.
  if (!peer_is_us(fd.get())) return HandOver::refused;
  std::string ack;
  if (!write_all(fd.get(), hand_over_message(with_startup_id)) || shutdown(fd.get(), SHUT_WR) != 0 ||
      !read_all(fd.get(), ack, 16)) {
    return HandOver::unanswered;
  }
  if (ack == "ok") return HandOver::done;
  // Closed at once without an answer: a holder that does not know this version.
  return ack.empty() ? HandOver::declined : HandOver::unanswered;
}

HandOver hand_over_any_version(const sockaddr_un& address, socklen_t length) {
  const HandOver result = hand_over(address, length, true);
  if (result != HandOver::declined) return result;
  const HandOver older = hand_over(address, length, false);
  return older == HandOver::declined ? HandOver::unanswered : older;
}

}  // namespace

InstanceNameClaim claim_instance_name(const std::string& key) {
  socklen_t length = 0;
  const sockaddr_un address = address_for(key, length);
  bool our_instance_seen = false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return {};
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 && listen(fd.get(), 8) == 0) {
      return {InstanceRole::first, fd.release()};
    }
    const int bind_error = errno;
    fd.reset();
    if (bind_error != EADDRINUSE) return {};
    switch (hand_over_any_version(address, length)) {
      case HandOver::done:
        return {InstanceRole::handed_over, kNoSocket};
      case HandOver::refused:
        return {};
      case HandOver::unanswered:
      case HandOver::declined:
        our_instance_seen = true;
        [[fallthrough]];
      case HandOver::no_listener:
        // The first instance is ending (or stalled); try to take its place.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        break;
    }
  }
  // An instance of ours still holds the name but did not answer: starting a
  // second stack beside it would fight over the dashboard port and the
  // settings file, so this start ends as if it had handed over.
  if (our_instance_seen) return {InstanceRole::handed_over, kNoSocket};
  return {};
}

bool accept_hand_over(NativeSocket listen_handle, const std::function<void(InstanceHandOver)>& deliver) {
  UniqueFd fd;
  for (;;) {
    fd.reset(accept4(listen_handle, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.get() >= 0) break;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Out of descriptors, say: pause rather than spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string message;
  InstanceHandOver hand_over;
  // Only our own user's processes may hand over.
  if (!peer_is_us(fd.get()) || !read_all(fd.get(), message, kMaxMessage) ||
      !parse_message(message, hand_over)) {
    return false;
  }
  write_all(fd.get(), "ok");
  deliver(std::move(hand_over));
  return true;
}

}  // namespace vornell::platform
