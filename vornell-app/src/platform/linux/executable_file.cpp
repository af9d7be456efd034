// Linux: the kernel answers with the effective ids, as it will when the file
// is started (root passes when any execute bit is set); the mode alone cannot
// say whose bit counts.
#include "platform/executable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vornell::platform {

bool may_execute(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace vornell::platform
