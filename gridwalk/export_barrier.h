// The one wrapper every export runs its body through: nothing may unwind
// across the C boundary, so any exception becomes the export's own failure
// value.
#pragma once

#include <utility>

namespace gridwalk {

template <typename Result, typename Body>
[[nodiscard]] Result run_guarded(Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

template <typename Body>
void run_guarded_void(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

}  // namespace gridwalk
