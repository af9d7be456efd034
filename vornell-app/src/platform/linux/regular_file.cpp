// Linux: open with O_NONBLOCK (a FIFO without a writer would block the open
// itself), then fstat the descriptor that was opened, so the type checked is
// the type read.
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/unique_fd.h"
#include "platform/linux/interrupted_calls.h"

namespace vornell::platform {

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  const UniqueFd owned(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  const int fd = owned.get();
  if (fd < 0) return Error::from_errno(errno);

  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error::from_errno(errno);
  if (!S_ISREG(info.st_mode)) return Error("not a regular file");

  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read_retrying(fd, buffer, sizeof buffer);
    if (n < 0) return Error::from_errno(errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace vornell::platform
