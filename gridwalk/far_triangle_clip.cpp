#include "far_triangle_clip.h"

#include <algorithm>
#include <array>

#include "polygon_clip.h"

namespace gridwalk {
namespace {

struct Point {
  double v[3];
  double& operator[](int k) { return v[k]; }
  double operator[](int k) const { return v[k]; }
};

// A triangle cut by four half-planes has at most 7 corners; a cut adds at
// most one, so 16 leaves room for anything rounding might do.
using Polygon = std::array<Point, 16>;

int cut(const Polygon& in, int n, int axis, double limit, KeepSide side, Polygon& out) {
  return clip_polygon_to_plane(in.data(), n, axis, limit, side, Crossing::kOnThePlane, out.data(),
                               static_cast<int>(out.size()));
}

}  // namespace

bool reaches_far(const float* tri, const float bmin[3], const float bmax[3]) {
  for (int corner = 0; corner < 3; ++corner) {
    for (const int axis : {0, 2}) {
      const float c = tri[3 * corner + axis];
      if (c < bmin[axis] - kFarReach || c > bmax[axis] + kFarReach) return true;
    }
  }
  return false;
}

int clip_triangle_to_box(const float* tri, const float bmin[3], const float bmax[3], float margin,
                         std::vector<float>& out) {
  Polygon a{}, b{};
  double y_lo = tri[1], y_hi = tri[1];
  for (int corner = 0; corner < 3; ++corner) {
    for (int k = 0; k < 3; ++k) a[corner].v[k] = tri[3 * corner + k];
    y_lo = std::min(y_lo, a[corner].v[1]);
    y_hi = std::max(y_hi, a[corner].v[1]);
  }
  const double lo[3] = {static_cast<double>(bmin[0]) - margin, 0, static_cast<double>(bmin[2]) - margin};
  const double hi[3] = {static_cast<double>(bmax[0]) + margin, 0, static_cast<double>(bmax[2]) + margin};
  int n = 3;
  n = cut(a, n, 0, lo[0], KeepSide::kAbove, b);
  n = cut(b, n, 0, hi[0], KeepSide::kAtOrBelow, a);
  n = cut(a, n, 2, lo[2], KeepSide::kAbove, b);
  n = cut(b, n, 2, hi[2], KeepSide::kAtOrBelow, a);
  if (n < 3) return 0;
  // Cuts of a triangle whose corners differ by many orders of magnitude can
  // land off the box by rounding; Recast must never see such a point.
  std::array<float, 3 * 16> flat{};
  for (int i = 0; i < n; ++i) {
    flat[3 * i + 0] = static_cast<float>(std::clamp(a[i].v[0], lo[0], hi[0]));
    flat[3 * i + 1] = static_cast<float>(std::clamp(a[i].v[1], y_lo, y_hi));
    flat[3 * i + 2] = static_cast<float>(std::clamp(a[i].v[2], lo[2], hi[2]));
  }
  for (int i = 1; i + 1 < n; ++i) {
    out.insert(out.end(), &flat[0], &flat[3]);
    out.insert(out.end(), &flat[3 * i], &flat[3 * i + 6]);
  }
  return n - 2;
}

}  // namespace gridwalk
