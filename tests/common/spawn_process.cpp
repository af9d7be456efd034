#include "spawn_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>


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
      return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
    });
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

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
  const pid_t pid = fork();
  if (pid != 0) return pid;

  if (options.own_group) setpgid(0, 0);
  if (options.parent_death_signal != 0) prctl(PR_SET_PDEATHSIG, options.parent_death_signal);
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
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

}  // namespace vornell::testing
