// Reading the process environment.
#pragma once

#include <optional>
#include <string>

namespace vornell::platform {

// The raw bytes of an environment variable's value, or none when it is unset.
// The bytes are not checked: callers that need text validate them.
// Not safe to call while another thread changes the environment.
std::optional<std::string> environment_value(const std::string& name);

}  // namespace vornell::platform
