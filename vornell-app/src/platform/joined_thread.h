// Running one piece of work on a thread with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <functional>

#include "support/result.h"

namespace vornell::platform {

// Runs body on a new thread whose stack is stack_bytes, and waits for it to
// end. An error, and body not run, when the thread cannot be started.
[[nodiscard]] Status run_joined_with_stack(std::size_t stack_bytes, std::function<void()> body);

}  // namespace vornell::platform
