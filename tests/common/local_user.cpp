/*
 * Makes a throwaway system user with useradd and removes it with userdel in the destructor.
 * command() prefixes argv with setpriv so it runs as that user, and can_read() forks a child that
 * takes the user's ids and tries the path, reporting through its exit status. others_may_enter()
 * walks a path upward checking the others-execute bit.
 */
#include "local_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "wait_until.h"

namespace vornell::testing {
namespace {

// useradd and userdel fail while another holds the user database's lock;
// tests running side by side take turns.
bool run_user_tool(const std::string& command) {
  return wait_until([&] { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; },
                    std::chrono::seconds(60));
}

}  // namespace

LocalUser::LocalUser() {
  static std::atomic<int> made{0};
  // The pid plus a per-process counter keeps names apart across parallel tests and repeated users,
  // e.g. "vornell-t4242-1" for the second user of pid 4242.
  const std::string name = "vornell-t" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  if (::geteuid() != 0) return;
  if (!run_user_tool("useradd --system --no-create-home --user-group --shell /usr/sbin/nologin " + name)) return;
  // Set once useradd succeeds, so the destructor removes the user even if getpwnam fails; uid_
  // then stays 0 and ok() is false.
  name_ = name;
  const passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) return;
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
}

LocalUser::~LocalUser() {
  if (!name_.empty()) run_user_tool("userdel " + name_);
}

std::vector<std::string> LocalUser::command(std::vector<std::string> argv) const {
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + name_, "--regid=" + name_, "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool LocalUser::can_read(const std::filesystem::path& path) const {
  if (!ok()) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls: the test may run threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(2);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) ::_exit(1);
    struct stat st {};
    if (::fstat(fd, &st) != 0) ::_exit(1);
    char byte;
    // A folder counts as read when it can be listed.
    if (S_ISDIR(st.st_mode)) {
      DIR* listing = ::fdopendir(fd);
      ::_exit(listing != nullptr && ::readdir(listing) != nullptr ? 0 : 1);
    }
    ::_exit(::read(fd, &byte, 1) >= 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool others_may_enter(const std::filesystem::path& folder) {
  // For "/a/b" this checks "/a/b", then "/a", and stops at "/", which has no relative path.
  for (std::filesystem::path p = folder; p.has_relative_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0)) return false;
  }
  return true;
}

}  // namespace vornell::testing
