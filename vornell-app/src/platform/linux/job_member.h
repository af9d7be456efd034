// What platform/linux/process.cpp needs of the Linux job to start a child in
// it, and the child's place in the job, shared by the job and the Child.
// Reached through virtual calls, so that a program that starts children but
// makes no job (the version launcher) links no job code.
#pragma once

#include <memory>
#include <string>

#include "support/result.h"

namespace vornell::platform {

class JobMember;

class Job {
 public:
  virtual ~Job() = default;
  // Whether a child of this job must start as the leader of a process group.
  virtual bool needs_own_group() const = 0;
  // The value of VORNELL_JOB that every child of this job gets.
  virtual const std::string& tag() const = 0;
  // Puts a freshly forked child, which waits before running any code of its
  // own, into the job. Fails when the job is closed.
  [[nodiscard]] virtual Result<std::shared_ptr<JobMember>> admit(int pid) = 0;
};

class JobMember {
 public:
  JobMember(const Job* job, int pid, bool holds_pid) : job_(job), pid_(pid), holds_pid_(holds_pid) {}
  JobMember(const JobMember&) = delete;
  JobMember& operator=(const JobMember&) = delete;
  // Reaps the child when this member holds its process id.
  ~JobMember();

  const Job* job() const { return job_; }
  int pid() const { return pid_; }
  // In a process-group job the child leads the group the job will signal, so
  // it must stay unreaped (a zombie once it ends) while the job or the Child
  // can still use the number: while any holder of this member remains. The
  // Child reads the exit status without reaping; the last holder reaps.
  bool holds_pid() const { return holds_pid_; }

 private:
  const Job* job_;
  int pid_;
  bool holds_pid_;
};

}  // namespace vornell::platform
