// Starting and supervising child processes.
//
// Portable declarations; the body for each OS lives in platform/<os>/process.cpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"

namespace vornell::platform {

enum class Stdio { inherit, null, pipe };

struct LaunchOptions {
  // A path, or a bare name looked up on the search path.
  std::filesystem::path program;
  // The arguments after the program name, passed unchanged.
  std::vector<std::string> args;
  // The child's current folder; unset keeps ours.
  std::optional<std::filesystem::path> current_dir;
  // Added to our environment; a name that exists already is replaced.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // Start in a process group of its own, so that a job can end it with
  // everything it starts.
  bool own_process_group = false;
  // Start in a session of its own, outside every job, so that the child
  // outlives this program (the update helper scripts).
  bool detached = false;
};

// The parent's read end of a child's output pipe. Closed on release.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  // Bytes read into buffer; 0 at end of stream.
  Result<std::size_t> read(std::span<char> buffer);
  int native_handle() const { return fd_; }

 private:
  int fd_;
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // ended normally
  std::optional<int> signal;  // ended by a signal
  bool success() const { return code && *code == 0; }
  // "exit code: N", or "signal: N" for a child ended by a signal.
  std::string text() const;
};

// A started child. Releasing it closes our pipe ends; it does not end the process.
class Child {
 public:
  Child(int pid, std::optional<PipeReader> out, std::optional<PipeReader> err)
      : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int id() const { return pid_; }
  std::optional<PipeReader> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<PipeReader> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  Result<ExitStatus> wait();
  // None while the child still runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Ends the child at once (SIGKILL on Linux).
  Status kill();

 private:
  int pid_;
  bool reaped_ = false;
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
};

[[nodiscard]] Result<Child> launch(const LaunchOptions& options);

}  // namespace vornell::platform
