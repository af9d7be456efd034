// One Sutherland-Hodgman pass of a polygon against a horizontal plane z = c
// (z up), in 32-bit floats.
#pragma once

namespace gridwalk {

struct ClipPoint {
  float x, y, z;
};

enum class KeepSide { kAbove, kBelow };  // z >= c, or z < c

// Writes at most 2n points to `out`; returns their count (0 for n <= 0).
// A point with a NaN z is never >= c.
int clip_polygon_at_height(const ClipPoint* in, int n, float c, KeepSide side, ClipPoint* out);

}  // namespace gridwalk
