// Named OS threads, and the CPUs they may run on.
//
// Portable declarations; the body for each OS lives in platform/<os>/thread.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "support/result.h"

namespace vornell::platform {

struct ThreadOptions {
  // Shown by debuggers and process tools; empty leaves the thread unnamed.
  // Linux keeps the first 15 bytes.
  std::string name;
  // Stack size in bytes; 0 takes the system's default.
  std::size_t stack_size = 0;
};

// A started thread that must be joined or detached before release (releasing
// a joinable thread detaches it).
class Thread {
 public:
  class Impl;
  explicit Thread(std::unique_ptr<Impl> impl);
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Blocks until the body has ended. Fails when the body ended by an
  // exception (the thread's locks then stay poisoned) or when already joined.
  [[nodiscard]] Status join();
  // Lets the thread run on by itself.
  void detach();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts body on a new thread. Fails when the thread cannot be created.
// An exception leaving body ends that thread only, never the process.
[[nodiscard]] Result<Thread> start_thread(const ThreadOptions& options, std::function<void()> body);

// Starts body on a new thread that nobody joins.
[[nodiscard]] Status start_detached_thread(const ThreadOptions& options, std::function<void()> body);

// How many CPUs this process may run on: those its affinity allows (as
// taskset or a container's CPU set narrow it), not all the machine has.
// At least 1. For planning how many threads share a piece of work.
[[nodiscard]] unsigned usable_cpu_count();

}  // namespace vornell::platform
