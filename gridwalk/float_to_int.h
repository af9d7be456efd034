// Float-to-int truncation with the hardware's answer for values that do not
// fit (NaN, infinities, out of range): the smallest int. A plain cast would
// be undefined there.
#pragma once

#include <climits>

namespace gridwalk {

[[nodiscard]] inline int truncate_to_int(float v) {
  // 2^31 is exactly representable; every float below it and above -2^31 - 1
  // truncates into range.
  if (v < 2147483648.0f && v > -2147483904.0f) return static_cast<int>(v);
  return INT_MIN;
}

}  // namespace gridwalk
