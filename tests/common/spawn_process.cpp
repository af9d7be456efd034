#include "spawn_process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace vornell::testing {

pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // Everything the child needs is made before fork: the parent may run threads.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;

  if (options.own_group) setpgid(0, 0);
  if (options.parent_death_signal != 0) prctl(PR_SET_PDEATHSIG, options.parent_death_signal);
  for (const auto& [name, value] : options.env) {
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  if (!options.output.empty()) {
    const int fd = open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
  }
  if (options.close_inherited_fds) {
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != options.kept_fd) close(fd);
    }
  }
  execvp(args[0], args.data());
  _exit(127);
}

}  // namespace vornell::testing
