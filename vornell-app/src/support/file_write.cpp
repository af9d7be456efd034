#include "support/file_write.h"

#include <cerrno>
#include <fstream>

namespace vornell {

Status write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // A stream opened from the path itself takes the platform's own path
  // characters; the system's errno is what names a failure.
  errno = 0;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return Error::from_errno(errno ? errno : EIO);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const int write_errno = errno;
  file.close();
  if (file.fail()) return Error::from_errno(errno ? errno : (write_errno ? write_errno : EIO));
  return {};
}

}  // namespace vornell
