// The one Sutherland-Hodgman pass of the library: keeps the part of a convex
// polygon on one side of an axis-aligned plane. The sweep cuts triangles into
// height slabs with it in floats; the bake cuts far triangles to their tile
// with it in doubles.
#pragma once

#include <cstddef>

namespace gridwalk {

// Which side of the plane coordinate == limit is kept. kBelow keeps what is
// not at or above, so a NaN coordinate counts as below, never as above.
enum class KeepSide { kAbove, kBelow, kAtOrBelow };

// Where a crossing point's cut coordinate comes from: the interpolation alone,
// or the plane itself (so rounding can never put the point off the plane).
enum class Crossing { kInterpolated, kOnThePlane };

// Writes the kept polygon to `out`, at most `capacity` points (2n suffice);
// returns their count (0 for n <= 0). Point is any type with operator[] over
// its three coordinates.
template <class Point, class Coord>
int clip_polygon_to_plane(const Point* in, int n, int axis, Coord limit, KeepSide side, Crossing crossing,
                          Point* out, int capacity) {
  if (n <= 0) return 0;
  const auto inside = [&](const Point& p) {
    switch (side) {
      case KeepSide::kAbove: return p[axis] >= limit;
      case KeepSide::kBelow: return !(p[axis] >= limit);
      case KeepSide::kAtOrBelow: return p[axis] <= limit;
    }
    return false;
  };
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const Point& a = in[i];
    const Point& b = in[(i + 1) % n];
    const bool a_in = inside(a);
    if (a_in && count < capacity) out[count++] = a;
    // A NaN coordinate compares unequal, so such an edge still yields a crossing.
    if (a_in != inside(b) && a[axis] != b[axis] && count < capacity) {
      const Coord t = (limit - a[axis]) / (b[axis] - a[axis]);
      Point p = a;
      for (int k = 0; k < 3; ++k) p[k] = (b[k] - a[k]) * t + a[k];
      if (crossing == Crossing::kOnThePlane) p[axis] = limit;
      out[count++] = p;
    }
  }
  return count;
}

struct ClipPoint {
  float x, y, z;
  float& operator[](int k) { return k == 0 ? x : (k == 1 ? y : z); }
  float operator[](int k) const { return k == 0 ? x : (k == 1 ? y : z); }
};

// One pass against the horizontal plane z = c (z up), in 32-bit floats; kAbove
// keeps z >= c, kBelow z < c. Writes at most 2n points to `out`.
int clip_polygon_at_height(const ClipPoint* in, int n, float c, KeepSide side, ClipPoint* out);

}  // namespace gridwalk
