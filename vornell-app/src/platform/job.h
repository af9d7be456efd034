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
//   its own, and closing kills those groups. The leaders stay unreaped until
//   the job closes, so a group number cannot pass to an unrelated process
//   while the job still knows it. A descendant that leaves its group (setsid,
//   a double fork) is still known by the job's tag, which every process
//   started in the job carries in its environment (VORNELL_JOB), and ends
//   with the job all the same. Only one that both leaves its group and
//   drops the variable (an exec with an environment of its own) escapes.
// Either way a small watchdog process ends the job when we die, and a new one
// takes over when it dies while the job is open.
//
// A job may name its owner (the data folder it serves). The owner's cgroups
// and tags carry that name, so a run that holds the owner's single instance
// can end whatever an earlier run left when it died with its watchdog.
//
// The handle itself is not thread-safe (the owner keeps it under a lock);
// launches into the job from other threads may run while it is closed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/native_handles.h"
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
  // Who the job serves, as a short name of letters and digits; empty for
  // none (end_stale_jobs then finds nothing).
  std::string owner;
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
  // Succeeds when child was started in this job: children join only at
  // launch, through LaunchOptions::job, and none can join afterwards. Fails
  // for a child started outside it, and for any child once the job is closed.
  [[nodiscard]] Status check_member(const Child& child) const;
  // Ends every process in the job now (SIGKILL) and tidies up after it.
  // Later calls do nothing.
  void close();

  // Whether process pid is in the job now: in its cgroup, or in a process
  // group it leads. False once the job is closed. Fails when the system
  // cannot tell.
  [[nodiscard]] Result<bool> contains(ProcessId pid) const;

  JobKind kind() const;
  // What kind of job this is and why, for the program's standard error, for
  // example "cgroup /sys/fs/cgroup/user.slice/.../vornell-job-4711-9f3c20aa".
  std::string description() const;
  // What the job was made with, to make another like it.
  JobOptions options() const;

  // Ends every other job of this job's owner, with all of its processes:
  // leftover cgroups of ours, and processes tagged for another job of the
  // owner. Only a run that holds the owner's single instance may call it:
  // that makes every other job of the owner stale. Returns how many cgroups
  // and processes it ended.
  int end_stale_jobs() const;

 private:
  std::shared_ptr<Job> job_;
};

// The job, or none when it cannot be made.
std::optional<JobHandle> new_kill_on_close_job(const JobOptions& options = {});

}  // namespace vornell::platform
