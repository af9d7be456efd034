// A kill-on-close job: closing it ends every process in it, and everything
// those processes started. It also ends them when this program dies abruptly
// (even by SIGKILL).
//
// On Linux a job is a set of process groups: each child that joins must have
// been started with LaunchOptions::own_process_group, and its descendants stay
// in its group unless they leave it themselves (setsid or setpgid); such
// escapees are beyond the job's reach. A small watchdog process, forked when
// the job is made, learns each group and ends them all when our end of its
// socket closes, which the kernel does when we die.
//
// Not thread-safe: the owner keeps the handle under a lock.
#pragma once

#include <memory>
#include <optional>

#include "platform/process.h"
#include "support/result.h"

namespace vornell::platform {

class JobHandle {
 public:
  class Impl;
  explicit JobHandle(std::unique_ptr<Impl> impl);
  JobHandle(JobHandle&&) noexcept;
  JobHandle& operator=(JobHandle&&) noexcept;
  JobHandle(const JobHandle&) = delete;
  JobHandle& operator=(const JobHandle&) = delete;
  // Closes the job, ending its processes.
  ~JobHandle();

  // Puts a started child into the job. Fails when the child does not lead a
  // process group of its own, or the job is closed.
  [[nodiscard]] Status assign(const Child& child);
  // Ends every process in the job now (SIGKILL, not waited for). Later calls
  // do nothing.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// The job, or none when it cannot be made.
std::optional<JobHandle> new_kill_on_close_job();

}  // namespace vornell::platform
