// Waiting for a process to end without reaping it, so that whoever waits for
// it as its parent still gets its status.
//
// Portable declaration; the body for each OS lives in platform/<os>/process_exit_watch.cpp.
#pragma once

#include <utility>

#include "platform/native_handles.h"
#include "support/result.h"

namespace vornell::platform {

class ProcessExitWatch {
 public:
  // A watch on process pid. The id must still name the process meant: a
  // child of ours that nobody has waited for, or a process that the caller
  // finds again by other means after the watch is made. Fails when the
  // process has gone, or the system cannot watch one.
  [[nodiscard]] static Result<ProcessExitWatch> open(ProcessId pid);

  ProcessExitWatch(ProcessExitWatch&& other) noexcept : handle_(std::exchange(other.handle_, kNoFileHandle)) {}
  ProcessExitWatch& operator=(ProcessExitWatch&& other) noexcept;
  ProcessExitWatch(const ProcessExitWatch&) = delete;
  ProcessExitWatch& operator=(const ProcessExitWatch&) = delete;
  ~ProcessExitWatch();

  // Blocks until the process has ended; at once when it has.
  [[nodiscard]] Status wait() const;

 private:
  explicit ProcessExitWatch(NativeFileHandle handle) : handle_(handle) {}
  NativeFileHandle handle_;
};

}  // namespace vornell::platform
