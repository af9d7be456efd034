#include "xvfb_display.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "spawn_process.h"

namespace vornell::testing {
namespace {

void stop(pid_t pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  kill(pid, signal);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

XvfbDisplay::XvfbDisplay(const std::string& screen, bool set_display) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // Xvfb writes the number it took to the pipe. Its error output only lists
  // the numbers it found taken on the way, so it goes nowhere.
  SpawnOptions options;
  options.output = "/dev/null";
  options.parent_death_signal = SIGTERM;
  options.close_inherited_fds = true;
  options.kept_fd = fds[1];
  pid_ = spawn_process({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"},
                       options);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) {
    end_process(pid_);
    pid_ = -1;
    return;
  }
  name_ = ":" + number;
  if (set_display) setenv("DISPLAY", name_.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay() { end_process(pid_); }

void XvfbDisplay::end_server(int signal) {
  stop(pid_, signal);
  pid_ = -1;
}

}  // namespace vornell::testing
