// Polling for something another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace vornell::testing {

// Calls done() every few milliseconds until it is true (returns true) or the
// bound passes (returns false). The bound only catches hangs; keep it generous.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace vornell::testing
