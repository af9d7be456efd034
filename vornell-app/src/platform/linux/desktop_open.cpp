// xdg-open, started with posix_spawnp and reaped by a detached waiter.
#include "platform/desktop_open.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace vornell::platform {

Status open_with_desktop(const std::string& target) {
  // "--" is not understood by xdg-open; a target starting with '-' is made a path instead.
  std::string argument = target;
  if (!argument.empty() && argument.front() == '-') argument = "./" + argument;
  char program[] = "xdg-open";
  char* argv[] = {program, argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  if (rc != 0) return Error::from_errno(rc).context("starting xdg-open");
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vornell::platform
