// This OS's types for the handles that the portable platform headers carry.
#pragma once

#include <sys/types.h>

namespace vornell::platform {

using ProcessId = pid_t;
// A file descriptor.
using NativeFileHandle = int;
inline constexpr NativeFileHandle kNoFileHandle = -1;
// A socket's file descriptor.
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;

}  // namespace vornell::platform
