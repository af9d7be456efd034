// A kill-on-close job: closing it ends every process in it, and everything
// those processes started. It also ends them when this program dies abruptly
// (even by SIGKILL).
//
// A child enters a job only as it starts (LaunchOptions::job): it joins before
// it runs any code of its own, so nothing it does can happen outside the job.
//
// On Linux the job is one of two kinds, chosen when it is made:
// - a cgroup (v2) of its own below the program's cgroup, wherever the program
//   may create one. Every descendant stays in it whatever it does with
//   sessions and process groups, and closing kills the cgroup's members, so
//   nothing outside is ever signalled.
// - process groups, where no cgroup can be made: each child leads a group of
//   its own, and closing kills those groups. A descendant that leaves its
//   group (setsid, setpgid) leaves the job. The leaders stay unreaped until
//   the job closes, so a group number cannot pass to an unrelated process
//   while the job still knows it.
// Either way a small watchdog process ends the job when we die.
//
// The handle itself is not thread-safe (the owner keeps it under a lock);
// launches into the job from other threads may run while it is closed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/result.h"

namespace vornell::platform {

// The job itself, shared by its handle and by the launches into it.
class Job;

enum class JobKind {
  cgroup,          // the whole tree of descendants
  process_groups,  // each child's process group
};

struct JobOptions {
  // Skip the cgroup and use process groups even where a cgroup could be made;
  // lets tests run both kinds on one machine.
  bool process_groups_only = false;
};

class JobHandle {
 public:
  explicit JobHandle(std::shared_ptr<Job> job);
  JobHandle(JobHandle&&) noexcept;
  JobHandle& operator=(JobHandle&&) noexcept;
  JobHandle(const JobHandle&) = delete;
  JobHandle& operator=(const JobHandle&) = delete;
  // Closes the job, ending its processes.
  ~JobHandle();

  // For LaunchOptions::job. Null once the handle is closed.
  std::shared_ptr<Job> shared() const { return job_; }
  // Succeeds for a child started in this job (it is in the job from its
  // start, so there is nothing left to do). A child started outside cannot
  // join afterwards; nor can anything once the job is closed.
  [[nodiscard]] Status assign(const Child& child);
  // Ends every process in the job now (SIGKILL) and tidies up after it.
  // Later calls do nothing.
  void close();

  // Whether process pid is in the job now: in its cgroup, or in a process
  // group it leads. False once the job is closed. Fails when the system
  // cannot tell.
  [[nodiscard]] Result<bool> contains(int pid) const;

  JobKind kind() const;
  // What kind of job this is and why, for the program's standard error, for
  // example "cgroup /sys/fs/cgroup/user.slice/.../vornell-job-4711-9f3c20aa".
  std::string description() const;

 private:
  std::shared_ptr<Job> job_;
};

// The job, or none when it cannot be made.
std::optional<JobHandle> new_kill_on_close_job(const JobOptions& options = {});

}  // namespace vornell::platform
