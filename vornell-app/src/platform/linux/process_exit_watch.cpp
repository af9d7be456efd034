// Linux: a pidfd, which polls readable once its process has ended.
#include "platform/process_exit_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/unique_fd.h"

namespace vornell::platform {

Result<ProcessExitWatch> ProcessExitWatch::open(ProcessId pid) {
  // Flags are 0; a negative return is a failure with errno set, for example ESRCH when no process
  // has that id.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return Error::from_errno(errno).context("open a pidfd for process " + std::to_string(pid));
  // close-on-exec by the kernel's rule for pidfds.
  return ProcessExitWatch(static_cast<int>(fd));
}

ProcessExitWatch& ProcessExitWatch::operator=(ProcessExitWatch&& other) noexcept {
  if (this != &other) {
    // The handle held before goes to a UniqueFd that closes it as this block ends, and the source
    // keeps kNoFileHandle so its own destructor releases nothing.
    UniqueFd previous(handle_);
    handle_ = std::exchange(other.handle_, kNoFileHandle);
  }
  return *this;
}

ProcessExitWatch::~ProcessExitWatch() { UniqueFd closing(handle_); }

Status ProcessExitWatch::wait() const {
  pollfd entry{handle_, POLLIN, 0};
  for (;;) {
    // A time-out of -1 blocks until the pidfd is readable; EINTR loops back to wait again, and any
    // other error is returned.
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return Error::from_errno(errno).context("wait on a pidfd");
  }
}

}  // namespace vornell::platform
