/*
 * Polls a condition every 10 ms against a deadline on the steady clock.
 */
#include "wait_until.h"

#include <thread>

namespace vornell::testing {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // done is checked before the deadline, so a zero bound still calls it once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vornell::testing
