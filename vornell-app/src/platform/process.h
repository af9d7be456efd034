// Starting and supervising child processes.
//
// Portable declarations; the body for each OS lives in platform/<os>/process.cpp.
// Objects here are not shared between threads: whoever holds a Child (or a
// PipeReader) uses it from one thread at a time, under a lock if need be.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/native_handles.h"
#include "support/result.h"

namespace vornell::platform {

class Job;        // platform/job.h
class JobMember;  // a child's place in its job

// What a child's standard stream is connected to.
enum class Stdio {
  inherit,  // ours
  null,     // the null device
  pipe,     // a pipe whose other end we keep (output streams only; stdin pipe reads as null)
};

struct LaunchOptions {
  // A path, or a bare name (no separator) looked up on the search path of the
  // child's environment. A relative path with a separator is taken relative to
  // current_dir when that is set.
  std::filesystem::path program;
  // The arguments after the program name, passed unchanged (no shell).
  std::vector<std::string> args;
  // The child's current folder; unset keeps ours.
  std::optional<std::filesystem::path> current_dir;
  // Added to our environment; a name that exists already is replaced.
  // VORNELL_JOB is not taken from here or from ours: a child in a job gets
  // the job's tag there, and no other child gets one.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // Start as the leader of a process group of its own.
  bool own_process_group = false;
  // Start in a session of its own, outside every job and every terminal, so
  // that the child outlives this program (the update helper scripts). Implies
  // a group of its own.
  bool detached = false;
  // The job the child starts in (see platform/job.h): it joins before it runs
  // any program code. Launching fails when the job is closed, or together
  // with detached.
  std::shared_ptr<Job> job;
};

// The parent's read end of a child's output pipe. Closed on release.
class PipeReader {
 public:
  explicit PipeReader(NativeFileHandle fd) : fd_(fd) {}
  PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, kNoFileHandle)) {}
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  // Blocks until data arrives. Bytes read into buffer; 0 at end of stream.
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer);

 private:
  NativeFileHandle fd_;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // ended normally, with this exit code
  std::optional<int> signal;  // ended by this signal
  bool success() const { return code && *code == 0; }
  // "exit code: N"; a code with bit 31 set reads "exit code: 0x" and lower-case
  // hex; a child ended by a signal reads "signal: N". Shown to users verbatim.
  std::string text() const;
};

// A started child. Releasing it closes our pipe ends; it neither ends the
// process nor waits for it.
class Child {
 public:
  Child(ProcessId pid, std::optional<PipeReader> out, std::optional<PipeReader> err,
        std::shared_ptr<JobMember> job_member = nullptr)
      : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)), job_member_(std::move(job_member)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The process id (on Linux also the group id of a child started with
  // own_process_group or detached).
  ProcessId id() const { return pid_; }
  std::optional<PipeReader> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<PipeReader> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  // Blocks until the child has ended. Once it has been seen to end, later
  // calls give the same status. A child whose job holds its process id (see
  // platform/job.h) is not reaped here; the last of the job and the Child to
  // let go of it reaps it.
  [[nodiscard]] Result<ExitStatus> wait();
  // None while the child still runs.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
  // Ends the child at once (SIGKILL on Linux); the child alone, not its group.
  // Does nothing once the child has been waited for.
  [[nodiscard]] Status kill();
  // Its place in the job it started in; null for a child started outside.
  const std::shared_ptr<JobMember>& job_member() const { return job_member_; }

 private:
  ProcessId pid_;
  std::optional<ExitStatus> exit_;
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
  std::shared_ptr<JobMember> job_member_;
};

// Starts a child. Fails with the operating system's error when the program
// cannot be started (not found, not executable, bad current folder).
// The child starts with no signal blocked and SIGPIPE at its default action;
// other signals that we were started with ignored stay ignored in it.
[[nodiscard]] Result<Child> launch(const LaunchOptions& options);

// Whether pid is ancestor or one of its descendants (false once pid has gone).
bool process_descends_from(ProcessId pid, ProcessId ancestor);

}  // namespace vornell::platform
