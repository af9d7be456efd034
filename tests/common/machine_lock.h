// A lock held across every process of this machine, for tests that need
// something there is only one of (a fixed port): another run of the suite
// waits for it instead of meeting this one there.
#pragma once

#include <string>

namespace vornell::testing {

class MachineLock {
 public:
  // Blocks until the lock called `name` is ours.
  explicit MachineLock(const std::string& name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace vornell::testing
