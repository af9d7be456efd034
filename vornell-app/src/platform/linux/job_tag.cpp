#include "platform/linux/job_tag.h"
#include "platform/linux/interrupted_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vornell::platform {
namespace {

// A pass that still finds tagged processes after this many is facing a fork
// bomb faster than we kill; the watchdog must end some time all the same.
constexpr int kMaxPasses = 200;

int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int pidfd_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

// "/proc/<pid>/<leaf>" into out (at least 64 bytes).
void proc_path(char* out, int pid, const char* leaf) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  std::size_t at = 0;
  for (const char* p = "/proc/"; *p;) out[at++] = *p++;
  while (n > 0) out[at++] = digits[--n];
  out[at++] = '/';
  while (*leaf) out[at++] = *leaf++;
  out[at] = '\0';
}

// The value of VORNELL_JOB in the environment that environ_fd reads, into
// value (kJobTagCapacity bytes). False when there is none or it is too long.
bool read_tag(int environ_fd, char* value) {
  static constexpr std::size_t kNameLength = sizeof kJobTagVariable - 1;
  // Where we are in the current entry: matching the name and its '=', then
  // copying the value; -1 once the entry cannot be ours.
  long position = 0;
  bool found = false;
  char buffer[1024];
  for (;;) {
    const ssize_t n = read_retrying(environ_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == '\0') {
        if (position > static_cast<long>(kNameLength) &&
            position - static_cast<long>(kNameLength) - 1 < static_cast<long>(kJobTagCapacity)) {
          value[position - kNameLength - 1] = '\0';
          found = true;
        }
        position = 0;
        continue;
      }
      if (position < 0) continue;
      if (position < static_cast<long>(kNameLength)) {
        position = c == kJobTagVariable[position] ? position + 1 : -1;
      } else if (position == static_cast<long>(kNameLength)) {
        position = c == '=' ? position + 1 : -1;
      } else {
        const long at = position - static_cast<long>(kNameLength) - 1;
        if (at + 1 >= static_cast<long>(kJobTagCapacity)) {
          position = -1;
          continue;
        }
        value[at] = c;
        ++position;
      }
    }
  }
  return found;
}

bool selected(const JobTagSelection& selection, const char* value) { return std::strcmp(value, selection.tag) == 0; }

// One pass over /proc. Returns how many processes were signalled.
int kill_pass(const JobTagSelection& selection) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  const int self = static_cast<int>(::getpid());
  const uid_t user = ::geteuid();
  int signalled = 0;
  alignas(8) char entries[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short length;
      std::memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      at += length;
      int pid = 0;
      for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9') {
          pid = 0;
          break;
        }
        pid = pid * 10 + (*p - '0');
      }
      if (pid <= 0 || pid == self) continue;
      // The pidfd first: whatever we read below, it is this process's or
      // its signal fails.
      const int pidfd = open_pidfd(pid);
      if (pidfd < 0) continue;
      char path[64];
      proc_path(path, pid, "");
      struct stat info {};
      char value[kJobTagCapacity];
      bool take = false;
      if (::stat(path, &info) == 0 && info.st_uid == user) {
        proc_path(path, pid, "environ");
        const int environ_fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (environ_fd >= 0) {
          take = read_tag(environ_fd, value) && selected(selection, value);
          ::close(environ_fd);
        }
      }
      if (take && pidfd_signal(pidfd, SIGKILL) == 0) ++signalled;
      ::close(pidfd);
    }
  }
  ::close(proc);
  return signalled;
}

}  // namespace

int kill_tagged_processes(const JobTagSelection& selection) {
  if (!selection.tag || !*selection.tag) return 0;
  int total = 0;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const int signalled = kill_pass(selection);
    if (signalled == 0) break;
    total += signalled;
  }
  return total;
}

bool process_carries_tag(int pid, const char* tag) {
  char path[64];
  proc_path(path, pid, "environ");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat owner {};
  char value[kJobTagCapacity];
  const bool ours = ::fstat(fd, &owner) == 0 && owner.st_uid == ::geteuid();
  const bool carries = ours && read_tag(fd, value) && std::strcmp(value, tag) == 0;
  ::close(fd);
  return carries;
}

}  // namespace vornell::platform
