// Linux: mkdtemp gives a fresh 0700 folder; O_EXCL with O_NOFOLLOW makes the
// open fail on anything that was planted under the name.
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vornell::platform {

Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent,
                                                  std::string_view name_prefix) {
  std::string pattern = (parent / (std::string(name_prefix) + "XXXXXX")).string();
  // Mode 0700 and exclusive creation; a taken name makes it draw another.
  if (::mkdtemp(pattern.data()) == nullptr) return Error::from_errno(errno);
  return std::filesystem::path(pattern);
}

Result<std::FILE*> create_new_file(const std::filesystem::path& path, NewFileOptions options) {
  const mode_t mode = options.runnable ? 0700 : 0600;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::from_errno(errno);
  // The umask may have taken the owner's execute bit; the mode is ours to set.
  if (options.runnable && ::fchmod(fd, mode) != 0) {
    const int code = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Error::from_errno(code);
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int code = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Error::from_errno(code);
  }
  return file;
}

}  // namespace vornell::platform
