// Linux kill-on-close job: a cgroup or a set of process groups, plus a
// watchdog process.
//
// Why a watchdog: Windows ends a job's processes when the last handle goes,
// including when the owner is killed outright. Nothing in our own process can
// act after SIGKILL, and PR_SET_PDEATHSIG on the children would fire when the
// thread that started them ends, not the process. So at job creation we fork
// a small process that holds one end of a socket pair; when our end closes
// (on close or because we died) it reads end-of-stream and ends the job: it
// kills the cgroup and removes it, or kills every group it was told of.
//
// The watchdog is forked from a possibly threaded program and never execs, so
// it uses only async-signal-safe calls and memory allocated before fork.
//
// Process-group jobs: a group id is only a number, and once every process of
// a group has been reaped the kernel may hand it to an unrelated group. So
// the leaders stay unreaped while the job is open (JobMember), and the group
// is signalled only while its number is held that way. After our death the
// leaders pass to another reaper; the watchdog then signals each group
// through a pidfd of its leader (exact, since Linux 6.9), else by number.
#include "platform/job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/job_cgroup.h"
#include "platform/linux/job_member.h"
#include "platform/linux/job_record.h"
#include "platform/linux/job_tag.h"
#include "platform/linux/forked_child.h"
#include "platform/linux/interrupted_calls.h"
#include "platform/linux/random_bits.h"

namespace vornell::platform {
namespace {

// Groups the watchdog can hold; far above the handful a job ever has.
constexpr std::size_t kWatchdogCapacity = 4096;
// SIGKILLed processes end within milliseconds; this bounds a close that
// meets one stuck in the kernel, after which the cgroup is left in place.
constexpr int kCgroupEmptyTimeoutMs = 10000;
// pidfd_send_signal's flag for the process group led by the pidfd's process
// (Linux 6.9); older kernels answer EINVAL.
constexpr unsigned kSignalProcessGroup = 1u << 2;

int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int pidfd_signal(int pidfd, int signal, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags));
}

// SIGKILL to a group whose leader's pidfd is leader_fd (-1 when there is
// none): through the pidfd where the kernel can, by number otherwise.
void kill_group(int group, int leader_fd) {
  if (leader_fd >= 0) {
    pidfd_signal(leader_fd, SIGKILL, 0);
    if (pidfd_signal(leader_fd, SIGKILL, kSignalProcessGroup) == 0 || errno != EINVAL) return;
  }
  ::kill(-group, SIGKILL);
}

void close_fds(unsigned first, unsigned last) {
  if (::syscall(SYS_close_range, first, last, 0u) == 0) return;
  struct rlimit limit {};
  unsigned max_fd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<unsigned>(limit.rlim_cur);
  }
  for (unsigned fd = first; fd <= last && fd < max_fd; ++fd) ::close(static_cast<int>(fd));
}

// Drops every fd but the kept ones (ascending, none negative), so that the
// watchdog holds no copy of our pipes and sockets (a kept write end would
// hide a child's end of stream).
void close_all_but(const int* keep, std::size_t count) {
  unsigned next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto kept = static_cast<unsigned>(keep[i]);
    if (kept > next) close_fds(next, kept - 1);
    next = kept + 1;
  }
  close_fds(next, ~0u);
}

// What the watchdog works with, all of it set up before fork.
struct WatchdogPlan {
  int socket_fd = -1;
  // A cgroup job.
  int cgroup_parent_fd = -1;
  int cgroup_fd = -1;
  const char* cgroup_name = nullptr;
  // A process-group job: the groups it was told of and their leaders' pidfds.
  int* groups = nullptr;
  int* leader_fds = nullptr;
  std::size_t capacity = 0;
  // A process-group job: its tag, for what left the groups.
  const char* tag = nullptr;
  // A process-group job of an owner: its record, removed once it is ended.
  int record_folder_fd = -1;
};

// One message of a process-group job: a group id, with the leader's pidfd
// attached where the kernel has pidfds.
bool receive_group(int socket_fd, int* group, int* leader_fd, bool* ended) {
  *leader_fd = -1;
  struct iovec data {group, sizeof *group};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct msghdr message {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket_fd, &message, MSG_CMSG_CLOEXEC);
  if (n < 0 && errno == EINTR) return false;
  if (n <= 0) {
    *ended = true;
    return false;
  }
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(leader_fd, CMSG_DATA(c), sizeof(int));
  }
  return n == static_cast<ssize_t>(sizeof *group) && *group > 0;
}

// The watchdog's whole life. Every signal stays blocked (inherited from the
// fork), so a terminal's Ctrl+C or hang-up cannot take it down with us; only
// SIGKILL can.
[[noreturn]] void watchdog_main(const WatchdogPlan& plan) {
  int keep[4] = {plan.socket_fd, plan.cgroup_parent_fd, plan.cgroup_fd, plan.record_folder_fd};
  std::sort(keep, keep + 4);
  const int* first = std::find_if(keep, keep + 4, [](int fd) { return fd >= 0; });
  close_all_but(first, static_cast<std::size_t>(keep + 4 - first));
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "vornell-job", 0, 0, 0);
  std::size_t count = 0;
  bool ended = false;
  while (!ended) {
    int group = 0;
    int leader_fd = -1;
    if (!receive_group(plan.socket_fd, &group, &leader_fd, &ended)) {
      if (leader_fd >= 0) ::close(leader_fd);
      continue;
    }
    if (count < plan.capacity) {
      plan.groups[count] = group;
      plan.leader_fds[count] = leader_fd;
      ++count;
    } else if (leader_fd >= 0) {
      ::close(leader_fd);
    }
  }
  if (plan.cgroup_fd >= 0) {
    kill_cgroup_members(plan.cgroup_fd);
    // Nobody waits for us: give slow members several chances.
    for (int round = 0; round < 6 && !wait_until_cgroup_empty(plan.cgroup_fd, kCgroupEmptyTimeoutMs); ++round) {
      kill_cgroup_members(plan.cgroup_fd);
    }
    remove_cgroup(plan.cgroup_parent_fd, plan.cgroup_name);
  }
  for (std::size_t i = 0; i < count; ++i) kill_group(plan.groups[i], plan.leader_fds[i]);
  if (plan.tag) kill_tagged_processes({.tag = plan.tag});
  if (plan.record_folder_fd >= 0) remove_job_record(plan.record_folder_fd, plan.tag);
  ::_exit(0);
}

// A new job's tag: the owner, a dot and 64 random bits, so that no two jobs
// ever share one.
std::string new_job_tag(const std::string& owner) {
  char text[32];
  std::snprintf(text, sizeof text, ".%016llx", static_cast<unsigned long long>(random_bits()));
  return owner + text;
}

// A running watchdog: its process and our end of its socket.
struct Watchdog {
  UniqueFd socket;
  pid_t pid = -1;
};

}  // namespace

class LinuxJob final : public Job {
 public:
  LinuxJob(std::optional<JobCgroup> cgroup, std::string tag, std::string description, JobOptions options,
           UniqueFd record_folder)
      : kind_(cgroup ? JobKind::cgroup : JobKind::process_groups),
        description_(std::move(description)),
        cgroup_path_(cgroup ? cgroup->path : std::string()),
        tag_(std::move(tag)),
        options_(std::move(options)),
        record_folder_(std::move(record_folder)),
        cgroup_(std::move(cgroup)),
        groups_(cgroup_ ? 0 : kWatchdogCapacity),
        leader_fds_(groups_.size()) {}
  LinuxJob(const LinuxJob&) = delete;
  LinuxJob& operator=(const LinuxJob&) = delete;
  ~LinuxJob() override { close(); }

  JobKind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  const JobOptions& options() const { return options_; }
  const std::string& cgroup_path() const { return cgroup_path_; }

  bool needs_own_group() const override { return kind() == JobKind::process_groups; }
  const std::string& tag() const override { return tag_; }

  // Starts the first watchdog and the thread that replaces any that dies
  // while the job is open. False when either cannot start.
  bool start() {
    std::lock_guard lock(mutex_);
    if (!start_watchdog()) return false;
    if (::pipe2(wake_fds_, O_CLOEXEC) != 0) return false;
    try {
      monitor_ = std::thread([this] { watch_the_watchdog(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  Result<std::shared_ptr<JobMember>> admit(int pid) override {
    std::lock_guard lock(mutex_);
    if (closed_) return Error("the job is closed");
    if (cgroup_) {
      if (Status moved = move_into_cgroup(*cgroup_, pid); !moved) return std::move(moved).error();
      return std::make_shared<JobMember>(this, pid, false);
    }
    // The child has made itself a group leader already, or is about to: both
    // of us call setpgid, so that neither order leaves a gap.
    if (::setpgid(pid, pid) != 0) {
      return Error::from_errno(errno).context("giving the process a group of its own");
    }
    if (Status told = tell_watchdog(pid); !told) return std::move(told).error();
    auto member = std::make_shared<JobMember>(this, pid, true);
    members_.push_back(member);
    return member;
  }

  Result<bool> contains(int pid) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (cgroup_) return cgroup_holds(*cgroup_, pid);
    const pid_t group = ::getpgid(pid);
    if (group < 0) return false;  // gone
    if (std::any_of(members_.begin(), members_.end(), [group](const auto& m) { return m->pid() == group; })) {
      return true;
    }
    // What left the groups (a daemon, a detached server) is still known by its tag.
    return process_carries_tag(pid, tag_.c_str());
  }

  Result<std::vector<int>> processes() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::vector<int>();
    if (cgroup_) return cgroup_members(*cgroup_);
    // No list of a group's members exists: every process of the user is
    // looked at, by its group and then by its tag.
    std::vector<int> found;
    const uid_t user = ::geteuid();
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat info {};
      if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != user) continue;
      const int pid = std::stoi(name);
      const pid_t group = ::getpgid(pid);
      if (group < 0) continue;  // gone
      const bool in_group =
          std::any_of(members_.begin(), members_.end(), [group](const auto& m) { return m->pid() == group; });
      if (in_group || process_carries_tag(pid, tag_.c_str())) found.push_back(pid);
    }
    if (ec) return Error::from_errno(ec.value()).context("listing processes");
    return found;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      if (cgroup_) {
        kill_cgroup_members(cgroup_->folder.get());
        if (wait_until_cgroup_empty(cgroup_->folder.get(), kCgroupEmptyTimeoutMs)) {
          remove_cgroup(cgroup_->parent.get(), cgroup_->name.c_str());
        }
        cgroup_.reset();
      } else {
        // Each leader is still ours and unreaped, so its number is still its
        // group's. The leader itself too: it may have moved to another group.
        for (const auto& member : members_) {
          ::kill(-member->pid(), SIGKILL);
          ::kill(member->pid(), SIGKILL);
        }
        // Then whatever left the groups.
        kill_tagged_processes({.tag = tag_.c_str()});
        if (record_folder_.get() >= 0) remove_job_record(record_folder_.get(), tag_.c_str());
      }
      // Reaps those that no Child holds any more.
      members_.clear();
    }
    if (monitor_.joinable()) {
      const char wake = 1;
      (void)!::write(wake_fds_[1], &wake, 1);
      monitor_.join();
    }
    for (int& fd : wake_fds_) {
      if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    // Our own kills have done the watchdog's work; end it without waiting
    // on its reading, and reap it.
    end_watchdog();
  }

 private:
  // Forks a watchdog for the job as it stands. Called with the lock held.
  bool start_watchdog() {
    int fds[2];
    // Datagram-like records: a group id and its pidfd arrive together.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
    UniqueFd ours(fds[0]);
    UniqueFd watchdogs(fds[1]);
    WatchdogPlan plan;
    plan.socket_fd = fds[1];
    if (cgroup_) {
      plan.cgroup_parent_fd = cgroup_->parent.get();
      plan.cgroup_fd = cgroup_->folder.get();
      plan.cgroup_name = cgroup_->name.c_str();
    } else {
      plan.tag = tag_.c_str();
      plan.record_folder_fd = record_folder_.get();
    }
    plan.groups = groups_.data();
    plan.leader_fds = leader_fds_.data();
    plan.capacity = groups_.size();

    const pid_t pid = fork_with_signals_blocked([&] { watchdog_main(plan); });
    if (pid < 0) return false;
    watchdog_.socket = std::move(ours);
    watchdog_.pid = pid;
    // A successor knows nothing yet of the groups its predecessor held.
    for (const auto& member : members_) (void)tell_watchdog(member->pid());
    return true;
  }

  void end_watchdog() {
    if (watchdog_.pid < 0) return;
    ::kill(watchdog_.pid, SIGKILL);
    watchdog_.socket.reset();
    reap(watchdog_.pid);
    watchdog_.pid = -1;
  }

  // A watchdog that dies while the job is open (killed on its own, say)
  // would leave the job unguarded against our death: a new one takes over,
  // told of every group the old one held. Its socket's end of stream says
  // when; the wake pipe says the job is closing.
  void watch_the_watchdog() {
    for (;;) {
      int socket_fd;
      {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        socket_fd = watchdog_.socket.get();
      }
      struct pollfd fds[2] = {{socket_fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      std::lock_guard lock(mutex_);
      if (closed_) return;
      end_watchdog();
      if (!start_watchdog()) return;
    }
  }

  // Sent while the leader is ours and unreaped, so its pidfd is the right one.
  Status tell_watchdog(int pid) {
    const UniqueFd leader(open_pidfd(pid));
    const int leader_fd = leader.get();
    struct iovec data {&pid, sizeof pid};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (leader_fd >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      struct cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &leader_fd, sizeof(int));
    }
    // MSG_NOSIGNAL: a dead watchdog must not raise SIGPIPE in us.
    const ssize_t sent = ::sendmsg(watchdog_.socket.get(), &message, MSG_NOSIGNAL);
    const int send_errno = errno;
    if (sent != static_cast<ssize_t>(sizeof pid)) {
      return Error::from_errno(send_errno).context("telling the job's watchdog");
    }
    return {};
  }

  // Fixed at creation, read without the lock.
  const JobKind kind_;
  const std::string description_;
  const std::string cgroup_path_;
  const std::string tag_;
  const JobOptions options_;
  // A process-group job of an owner: the folder holding its record.
  const UniqueFd record_folder_;

  std::mutex mutex_;
  bool closed_ = false;
  Watchdog watchdog_;
  std::optional<JobCgroup> cgroup_;
  // The watchdog's tables, allocated here: it cannot allocate after fork.
  std::vector<int> groups_;
  std::vector<int> leader_fds_;
  std::vector<std::shared_ptr<JobMember>> members_;  // process-group jobs: the held leaders
  std::thread monitor_;
  int wake_fds_[2] = {-1, -1};
};

JobMember::~JobMember() {
  if (!holds_pid_) return;
  // The job killed the child at close, or the Child outlived the job's
  // close; either way the child has ended or is ending.
  reap(pid_);
}

JobHandle::JobHandle(std::shared_ptr<Job> job) : job_(std::move(job)) {}
JobHandle::JobHandle(JobHandle&&) noexcept = default;
JobHandle& JobHandle::operator=(JobHandle&& other) noexcept {
  if (this != &other) {
    close();
    job_ = std::move(other.job_);
  }
  return *this;
}
JobHandle::~JobHandle() { close(); }

Status JobHandle::check_member(const Child& child) const {
  if (!job_) return Error("the job is closed");
  const auto& member = child.job_member();
  if (!member || member->job() != job_.get()) return Error("the process was not started in the job");
  return {};
}

void JobHandle::close() {
  if (job_) static_cast<LinuxJob&>(*job_).close();
  job_.reset();
}

Result<bool> JobHandle::contains(ProcessId pid) const {
  if (!job_) return false;
  return static_cast<LinuxJob&>(*job_).contains(pid);
}

Result<std::vector<ProcessId>> JobHandle::processes() const {
  if (!job_) return std::vector<ProcessId>();
  return static_cast<LinuxJob&>(*job_).processes();
}

JobKind JobHandle::kind() const {
  return job_ ? static_cast<const LinuxJob&>(*job_).kind() : JobKind::process_groups;
}

std::string JobHandle::description() const {
  return job_ ? static_cast<const LinuxJob&>(*job_).description() : "closed";
}

JobOptions JobHandle::options() const {
  return job_ ? static_cast<const LinuxJob&>(*job_).options() : JobOptions{};
}

int JobHandle::end_stale_jobs() const {
  if (!job_) return 0;
  const auto& job = static_cast<const LinuxJob&>(*job_);
  const std::string& owner = job.options().owner;
  if (owner.empty()) return 0;
  int ended = end_stale_cgroups(owner, job.cgroup_path());
  // Whatever kind this job is, an earlier run may have had the other.
  if (auto records = open_job_record_folder()) {
    for (const std::string& tag : abandoned_job_records(records->get(), owner, job.tag())) {
      ended += kill_tagged_processes({.tag = tag.c_str()});
      remove_job_record(records->get(), tag.c_str());
    }
  }
  return ended;
}

int JobHandle::remove_empty_stale_cgroups() const {
  if (!job_) return 0;
  const auto& job = static_cast<const LinuxJob&>(*job_);
  return remove_empty_stale_job_cgroups(job.options().owner, job.cgroup_path());
}

std::optional<JobHandle> new_kill_on_close_job(const JobOptions& options) {
  std::optional<JobCgroup> cgroup;
  std::string description;
  if (options.process_groups_only) {
    description = "process groups (asked for)";
  } else if (auto made = make_job_cgroup(options.owner)) {
    cgroup = std::move(*made);
    description = "cgroup " + cgroup->path;
  } else {
    description = "process groups (no cgroup: " + made.error().render() + ")";
  }
  std::string tag = new_job_tag(options.owner);
  UniqueFd record_folder;
  if (!cgroup && !options.owner.empty()) {
    auto folder = open_job_record_folder();
    Status written = folder ? write_job_record(folder->get(), tag) : Status(std::move(folder).error());
    if (written) {
      record_folder = std::move(*folder);
    } else {
      description += "; a start after our death cannot find it: " + written.error().render();
    }
  }
  auto job = std::make_shared<LinuxJob>(std::move(cgroup), std::move(tag), std::move(description), options,
                                        std::move(record_folder));
  // A job that cannot be guarded is no job: closing it removes its cgroup.
  if (!job->start()) return std::nullopt;
  return JobHandle(std::move(job));
}

}  // namespace vornell::platform
