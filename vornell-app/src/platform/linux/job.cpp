// Linux kill-on-close job: a set of process groups plus a watchdog process.
//
// Why a watchdog: Windows ends a job's processes when the last handle goes,
// including when the owner is killed outright. Nothing in our own process can
// act after SIGKILL, and PR_SET_PDEATHSIG on the children would fire when the
// thread that started them ends, not the process. So at job creation we fork
// a small process that holds one end of a socket pair; each assignment sends
// it the new group id; when our end closes (on close or because we died) it
// reads end-of-stream and SIGKILLs every group it knows.
//
// The watchdog is forked from a possibly threaded program and never execs, so
// it uses only async-signal-safe calls and memory allocated before fork.
//
// Known limit: a group id is only a number. If every process of a group has
// ended and been reaped, the kernel may hand the number to an unrelated new
// group leader, which a later close would then hit. Group ids are taken from
// the pid space (millions of values, allocated in rising order), and the job's
// groups are signalled only at close, so the window is small.
#include "platform/job.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vornell::platform {
namespace {

// Groups the watchdog can hold; far above the handful a job ever has.
constexpr std::size_t kWatchdogCapacity = 4096;

// Drops every fd but keep, so that the watchdog holds no copy of our pipes
// and sockets (a kept write end would hide a child's end of stream).
void close_all_but(int keep) {
  if (keep > 0 && ::syscall(SYS_close_range, 0u, static_cast<unsigned>(keep - 1), 0u) != 0) {
    for (int fd = 0; fd < keep; ++fd) ::close(fd);
  }
  if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0) {
    struct rlimit limit {};
    int max_fd = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      max_fd = static_cast<int>(limit.rlim_cur);
    }
    for (int fd = keep + 1; fd < max_fd; ++fd) ::close(fd);
  }
}

// The watchdog's whole life. Every signal stays blocked (inherited from the
// fork), so a terminal's Ctrl+C or hang-up cannot take it down with us; only
// SIGKILL can.
[[noreturn]] void watchdog_main(int fd, int* groups, std::size_t capacity) {
  close_all_but(fd);
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "vornell-job", 0, 0, 0);
  std::size_t count = 0;
  int incoming = 0;
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&incoming) + have, sizeof incoming - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof incoming) continue;
    have = 0;
    if (incoming <= 0) continue;
    if (count == capacity) {
      // Forget groups that no longer exist to make room.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (::kill(-groups[i], 0) == 0 || errno != ESRCH) groups[kept++] = groups[i];
      }
      count = kept;
    }
    if (count < capacity) groups[count++] = incoming;
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

}  // namespace

class JobHandle::Impl {
 public:
  Impl(int socket_fd, pid_t watchdog) : socket_fd_(socket_fd), watchdog_(watchdog) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { close(); }

  Status assign(int pid) {
    if (closed_) return Error("the job is closed");
    if (::getpgid(pid) != pid) return Error("process does not lead a process group of its own");
    groups_.push_back(pid);
    const int message = pid;
    // MSG_NOSIGNAL: a dead watchdog must not raise SIGPIPE in us. The group
    // is still ended by close then; only our own abrupt death goes unwatched.
    if (::send(socket_fd_, &message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) {
      return Error::from_errno(errno).context("telling the job's watchdog");
    }
    return {};
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    for (const int group : groups_) ::kill(-group, SIGKILL);
    groups_.clear();
    // Our own kills have done the watchdog's work; end it without waiting
    // on its reading, and reap it.
    ::kill(watchdog_, SIGKILL);
    ::close(socket_fd_);
    while (::waitpid(watchdog_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  int socket_fd_;
  pid_t watchdog_;
  bool closed_ = false;
  std::vector<int> groups_;
};

JobHandle::JobHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JobHandle::JobHandle(JobHandle&&) noexcept = default;
JobHandle& JobHandle::operator=(JobHandle&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
JobHandle::~JobHandle() { close(); }

Status JobHandle::assign(const Child& child) {
  if (!impl_) return Error("the job is closed");
  return impl_->assign(child.id());
}

void JobHandle::close() {
  if (impl_) impl_->close();
  impl_.reset();
}

std::optional<JobHandle> new_kill_on_close_job() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  std::vector<int> groups(kWatchdogCapacity);

  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) watchdog_main(fds[1], groups.data(), groups.size());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  return JobHandle(std::make_unique<JobHandle::Impl>(fds[0], pid));
}

}  // namespace vornell::platform
