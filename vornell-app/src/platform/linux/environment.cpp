// Linux environment: the bytes as the process received them.
#include "platform/environment.h"

#include <cstdlib>

namespace vornell::platform {

std::optional<std::string> environment_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace vornell::platform
