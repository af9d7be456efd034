// System calls that a signal can cut short (EINTR), tried again until one is
// not. Async-signal-safe, so usable between fork and exec.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vornell::platform {

inline ssize_t read_retrying(int fd, void* into, std::size_t size) {
  ssize_t n;
  while ((n = ::read(fd, into, size)) < 0 && errno == EINTR) {
  }
  return n;
}

// Reaps pid, dropping its status.
inline void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace vornell::platform
