// Linux: mkdtemp gives a fresh 0700 folder; O_EXCL with O_NOFOLLOW makes the
// open fail on anything that was planted under the name.
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/linux/unique_fd.h"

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
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return Error::from_errno(errno);
  // The umask may have taken the owner's execute bit; the mode is ours to set.
  if (options.runnable && ::fchmod(fd.get(), mode) != 0) {
    const int code = errno;
    fd.reset();
    ::unlink(path.c_str());
    return Error::from_errno(code);
  }
  std::FILE* file = ::fdopen(fd.get(), "wb");
  if (file == nullptr) {
    const int code = errno;
    fd.reset();
    ::unlink(path.c_str());
    return Error::from_errno(code);
  }
  fd.release();  // the stream owns it now
  return file;
}

}  // namespace vornell::platform
