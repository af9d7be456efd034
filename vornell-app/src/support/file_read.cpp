#include "support/file_read.h"

#include <cerrno>
#include <fstream>

namespace vornell {

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  // A stream opened from the path itself takes the platform's own path
  // characters; the system's errno is what names a failure.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error::from_errno(errno ? errno : EIO);
  std::string bytes;
  char buffer[64 * 1024];
  while (file) {
    file.read(buffer, sizeof buffer);
    bytes.append(buffer, static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) return Error::from_errno(errno ? errno : EIO);
  return bytes;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace vornell
