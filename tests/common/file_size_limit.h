// A limit on the size of any file this process writes, for as long as the
// object lives: the kernel then refuses the write that crosses it, as a full
// disk would refuse one, without a file system to fill.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace vornell::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_limit_{};
  struct sigaction old_action_ {};
};

}  // namespace vornell::testing
