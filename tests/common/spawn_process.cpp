/*
 * Starts helper programs with fork and execvpe, and later waits for them or ends them.
 * spawn_process builds the argument and environment arrays before forking. In the child it then
 * applies SpawnOptions in a fixed order before exec: process group, parent-death signal, output
 * redirection, closing inherited descriptors. wait_exit polls waitpid through wait_until, and
 * end_process sends SIGTERM and then blocks until the child is reaped.
 */
#include "spawn_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "wait_until.h"


extern char** environ;

namespace vornell::testing {
namespace {

// Ours, with the changes applied in order (a later change of a name wins):
// an empty value removes the variable.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const auto& [name, value] : changes) {
    std::erase_if(env, [&name](const std::string& entry) {
      // Matches only the exact name followed by '='. For the name PATH, the entry PATHX=1 is kept
      // and PATH=/bin is removed.
      return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
    });
    // Removal comes before adding, so a name given twice ends with its last value, or is absent
    // when that last value is empty.
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

// The pointers point into texts, so texts must stay alive and unchanged until exec. The trailing
// null ends the array, as execvpe requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // Everything the child needs is made before fork: the parent may run
  // threads, and the child may only make async-signal-safe calls.
  std::vector<std::string> arg_texts = argv;
  std::vector<std::string> env_texts = child_environment(options.env);
  const std::vector<char*> args = pointers(arg_texts);
  const std::vector<char*> envp = pointers(env_texts);
  // A failed fork returns -1, which also reaches the caller through this line.
  const pid_t pid = fork();
  if (pid != 0) return pid;

  if (options.own_group) setpgid(0, 0);
  if (options.parent_death_signal != 0) prctl(PR_SET_PDEATHSIG, options.parent_death_signal);
  if (!options.output.empty()) {
    // O_CLOEXEC closes the original descriptor at exec, while the dup2 copies on 1 and 2 stay
    // open. If open fails, the child keeps the parent's output.
    const int fd = open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
  }
  if (options.close_inherited_fds) {
    // Only descriptors 3 to 1023 are closed; a higher one stays open. A kept_fd of -1 keeps none
    // of them.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != options.kept_fd) close(fd);
    }
  }
  execvpe(args[0], args.data(), envp.data());
  // Reached only when exec fails. _exit skips the atexit handlers and stdio buffers copied from
  // the parent.
  _exit(127);
}

int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  int result = -1;
  wait_until([&] {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A child killed by SIGKILL (9) gives 137; if the child is still running at the time-out,
    // result stays -1.
    if (r == pid) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r == pid;
  }, timeout);
  return result;
}

void end_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // The loop retries only after a signal interrupts waitpid. Any other error, such as a pid that
  // is not our child, ends it.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace vornell::testing
