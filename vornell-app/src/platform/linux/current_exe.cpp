// Linux: the running executable is the target of /proc/self/exe.
#include "platform/current_exe.h"

#include <system_error>

namespace vornell::platform {

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_errno(ec.value());
  return path;
}

}  // namespace vornell::platform
