#include "wayland_display.h"

#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "spawn_process.h"
#include "test_files.h"
#include "wait_until.h"

namespace vornell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A connected stream socket, or -1.
int connect_to(const fs::path& socket_path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool answers(const fs::path& socket_path) {
  const int fd = connect_to(socket_path);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void stop(pid_t pid, int signal_number) {
  if (pid <= 0) return;
  kill(pid, signal_number);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (std::size_t begin = 0; begin <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', begin), folders.size());
    if (end > begin && access((fs::path(folders.substr(begin, end - begin)) / program).c_str(), X_OK) == 0) {
      return true;
    }
    begin = end + 1;
  }
  return false;
}

bool write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exactly(int fd, char* out, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr char kSwayMagic[] = "i3-ipc";
constexpr std::size_t kSwayMagicSize = sizeof kSwayMagic - 1;

// Tabs, so that a second window hides the first; activation that focuses
// rather than only marks the window urgent (sway's default).
constexpr const char* kSwayConfig =
    "xwayland disable\n"
    "focus_on_window_activation focus\n"
    "workspace_layout tabbed\n";

}  // namespace

WaylandDisplay::WaylandDisplay(Compositor compositor) : compositor_(compositor) {
  if (compositor_ == Compositor::weston) {
    start_weston();
  } else {
    start_sway();
  }
}

WaylandDisplay::~WaylandDisplay() { stop(pid_, SIGTERM); }

bool WaylandDisplay::installed(Compositor compositor) {
  return on_path(compositor == Compositor::weston ? "weston" : "sway");
}

void WaylandDisplay::start_weston() {
  SpawnOptions options;
  options.output = runtime_dir_ / "compositor.log";
  options.parent_death_signal = SIGTERM;
  options.close_inherited_fds = true;
  // No X display and no outer compositor for weston to attach to instead.
  options.env = {{"XDG_RUNTIME_DIR", runtime_dir_.path().string()}, {"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}};
  pid_ = spawn_process({"weston", "--backend=headless-backend.so", "--socket=" + socket_name_, "--idle-time=0",
                        "--width=1280", "--height=800"},
                       options);
  const fs::path socket = socket_path();
  if (pid_ > 0 && !wait_until([&] { return answers(socket) || waitpid(pid_, nullptr, WNOHANG) == pid_; }, 60s)) {
    stop(pid_, SIGKILL);
    pid_ = -1;
  }
  if (pid_ > 0 && !answers(socket)) pid_ = -1;  // it ended on its own
}

void WaylandDisplay::start_sway() {
  const fs::path runtime = runtime_dir_.path();
  write_file(runtime / "sway.config", kSwayConfig);
  std::vector<std::string> argv = {"sway", "--debug", "--config", (runtime / "sway.config").string()};
  if (geteuid() == 0) {
    // sway refuses to run as root. An unprivileged user owns the compositor
    // and its runtime folder; the test's clients, root, still reach it.
    // Changing user clears the parent-death signal, so setpriv sets it again.
    const passwd* nobody = getpwnam("nobody");
    if (!nobody || chown(runtime.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return;
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "TERM", "--reuid=" + std::to_string(nobody->pw_uid),
                               "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"});
  }
  SpawnOptions options;
  options.output = runtime / "compositor.log";
  options.parent_death_signal = SIGTERM;
  options.close_inherited_fds = true;
  // Headless, drawing in memory: no GPU, no input devices, no outer display.
  options.env = {{"XDG_RUNTIME_DIR", runtime.string()}, {"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""},
                 {"WLR_BACKENDS", "headless"}, {"WLR_LIBINPUT_NO_DEVICES", "1"}, {"WLR_RENDERER", "pixman"},
                 {"HOME", runtime.string()}, {"SWAYSOCK", ""}, {"I3SOCK", ""}};
  pid_ = spawn_process(argv, options);

  // sway picks its socket's name itself; both sockets are the only ones in
  // the folder.
  const auto find_sockets = [&] {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(runtime, ignored)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_socket(ignored)) continue;
      if (name.rfind("wayland-", 0) == 0) socket_name_ = name;
      if (name.rfind("sway-ipc.", 0) == 0) ipc_socket_ = entry.path();
    }
    return !ipc_socket_.empty() && socket_name_ != "wayland-test" && answers(socket_path()) && answers(ipc_socket_);
  };
  if (pid_ > 0 && !wait_until([&] { return find_sockets() || waitpid(pid_, nullptr, WNOHANG) == pid_; }, 60s)) {
    stop(pid_, SIGKILL);
    pid_ = -1;
  }
  if (pid_ > 0 && !find_sockets()) pid_ = -1;  // it ended on its own
}

std::vector<std::pair<std::string, std::string>> WaylandDisplay::client_env() const {
  return {{"XDG_RUNTIME_DIR", runtime_dir_.path().string()}, {"WAYLAND_DISPLAY", socket_name_}, {"DISPLAY", ""}};
}

void WaylandDisplay::crash() {
  stop(pid_, SIGKILL);
  pid_ = -1;
}

std::string WaylandDisplay::log() const {
  const std::string log = read_file(runtime_dir_ / "compositor.log");
  if (compositor_ != Compositor::sway) return log;
  // sway's debug log repeats every IPC reply, the test's own questions among
  // them: whole trees, many times a second while a test waits.
  std::string kept;
  for (std::size_t begin = 0; begin < log.size();) {
    const std::size_t end = std::min(log.find('\n', begin), log.size());
    const std::string_view line(log.data() + begin, end - begin);
    if (line.find("[sway/ipc-server.c:") == std::string_view::npos) {
      kept.append(line);
      kept += '\n';
    }
    begin = end + 1;
  }
  return kept;
}

std::string WaylandDisplay::sway_message(SwayMessage type, const std::string& payload) const {
  if (ipc_socket_.empty()) return {};
  const int fd = connect_to(ipc_socket_);
  if (fd < 0) return {};
  // Only catches a hang; a busy machine may take its time.
  const timeval bound{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // Magic, payload length, message type (both in the host's byte order), payload.
  std::string request(kSwayMagic, kSwayMagicSize);
  const auto length = static_cast<std::uint32_t>(payload.size());
  const auto kind = static_cast<std::uint32_t>(type);
  request.append(reinterpret_cast<const char*>(&length), sizeof length);
  request.append(reinterpret_cast<const char*>(&kind), sizeof kind);
  request += payload;
  std::string reply;
  char header[kSwayMagicSize + 8];
  if (write_all(fd, request) && read_exactly(fd, header, sizeof header) &&
      std::memcmp(header, kSwayMagic, kSwayMagicSize) == 0) {
    std::uint32_t reply_length = 0;
    std::memcpy(&reply_length, header + kSwayMagicSize, sizeof reply_length);
    reply.resize(reply_length);
    if (!read_exactly(fd, reply.data(), reply.size())) reply.clear();
  }
  close(fd);
  return reply;
}

}  // namespace vornell::testing
