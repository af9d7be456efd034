#include "wayland_display.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "spawn_process.h"
#include "test_files.h"
#include "wait_until.h"

namespace vornell::testing {
namespace {

bool answers(const std::string& socket_path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

void stop(pid_t pid, int signal_number) {
  if (pid <= 0) return;
  kill(pid, signal_number);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

WaylandDisplay::WaylandDisplay() {
  SpawnOptions options;
  options.output = runtime_dir_ / "weston.log";
  options.parent_death_signal = SIGTERM;
  options.close_inherited_fds = true;
  // No X display and no outer compositor for weston to attach to instead.
  options.env = {{"XDG_RUNTIME_DIR", runtime_dir_.path().string()}, {"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}};
  pid_ = spawn_process({"weston", "--backend=headless-backend.so", "--socket=" + socket_name_, "--idle-time=0",
                        "--width=1280", "--height=800"},
                       options);
  const std::string socket_path = (runtime_dir_ / socket_name_).string();
  using namespace std::chrono_literals;
  if (pid_ > 0 && !wait_until([&] { return answers(socket_path) || waitpid(pid_, nullptr, WNOHANG) == pid_; }, 60s)) {
    stop(pid_, SIGKILL);
    pid_ = -1;
  }
  if (pid_ > 0 && !answers(socket_path)) pid_ = -1;  // it ended on its own
}

WaylandDisplay::~WaylandDisplay() { stop(pid_, SIGTERM); }

std::vector<std::pair<std::string, std::string>> WaylandDisplay::client_env() const {
  return {{"XDG_RUNTIME_DIR", runtime_dir_.path().string()}, {"WAYLAND_DISPLAY", socket_name_}, {"DISPLAY", ""}};
}

void WaylandDisplay::crash() {
  stop(pid_, SIGKILL);
  pid_ = -1;
}

std::string WaylandDisplay::log() const { return read_file(runtime_dir_ / "weston.log"); }

}  // namespace vornell::testing
