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
// A job may name its owner (the data folder it serves). A run that holds the
// owner's single instance can then end whatever an earlier run left when it
// died together with its watchdog, and only that:
// - a cgroup job leaves its cgroup, which names the owner. Whatever is still
//   in it is ended; a process that was moved out of it (a desktop launcher
//   or `systemd-run --scope` taking over a window) is not the job's any more,
//   neither at close nor later, whatever its environment says.
// - a process-group job leaves a record (a file named by its tag, in a
//   private folder of the user's runtime folder, or of /tmp), which names
//   the process that made the job; the record goes when the job closes or
//   its watchdog has ended it. A record whose maker has ended marks a job
//   left behind, and the processes carrying that job's tag are ended. A
//   job closed in order leaves no record, so nothing that carries its tag
//   later (a program that copied the environment) is touched by a start.
// So each kind treats a process alike at close and at a later start. The
// kinds differ for a process that left the job's cgroup but kept the tag:
// a cgroup job lets it be, a process-group job, which has only the tag to
// go by, ends it at close.
//
// The handle itself is not thread-safe (the owner keeps it under a lock);
// launches into the job from other threads may run while it is closed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  // The processes in the job now: those in its cgroup, or in a process-group
  // job those in its groups and those carrying its tag (found among all of
  // the user's processes). Empty once the job is closed. Fails when the
  // system cannot tell.
  [[nodiscard]] Result<std::vector<ProcessId>> processes() const;

  JobKind kind() const;
  // What kind of job this is and why, for the program's standard error, for
  // example "cgroup /sys/fs/cgroup/user.slice/.../vornell-job-4711-9f3c20aa".
  std::string description() const;
  // What the job was made with, to make another like it.
  JobOptions options() const;

  // Ends every job that an earlier run of this job's owner left behind
  // (see above), with all of its processes: the owner's leftover cgroups,
  // and the processes tagged for a process-group job whose maker has ended
  // without closing it. Only a run that holds the owner's single instance
  // may call it: that makes every other cgroup of the owner stale. Returns
  // how many cgroups and processes it ended.
  int end_stale_jobs() const;
  // Removes the owner's leftover cgroups that hold no process, at once:
  // neither signals nor waits, so a start can run it among its first steps.
  // The same rule of the single instance holds. Returns how many it removed.
  int remove_empty_stale_cgroups() const;

 private:
  std::shared_ptr<Job> job_;
};

// The job, or none when it cannot be made.
std::optional<JobHandle> new_kill_on_close_job(const JobOptions& options = {});

}  // namespace vornell::platform
