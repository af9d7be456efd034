// A kill-on-close job: closing it ends every process in it, and everything
// those processes started. It also ends them when this program dies abruptly.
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
  // Closes the job, ending its processes; once only.
  ~JobHandle();

  // Puts a started child into the job.
  Status assign(const Child& child);
  // Ends every process in the job now. Later calls do nothing.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// The job, or none when it cannot be made.
std::optional<JobHandle> new_kill_on_close_job();

}  // namespace vornell::platform
