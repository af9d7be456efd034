// sweep_clear: a vertical disc swept along a segment through a triangle soup,
// tested at sample points. z is up here, unlike the mesh exports. All
// arithmetic is in 32-bit floats and the comparisons are written so that
// NaNs fall the documented way; keep both when editing.
#include <cmath>
#include <cstddef>
#include <vector>

#include "export_barrier.h"
#include "float_to_int.h"
#include "gridwalk.h"
#include "polygon_clip.h"

using namespace gridwalk;

namespace {

struct Range {
  float lo;
  float hi;
};

// Replacing only on a strictly smaller/larger value: a NaN never widens it.
Range axis_range(const float* tri, int axis) {
  Range r{tri[axis], tri[axis]};
  for (int k = 1; k < 3; ++k) {
    const float v = tri[3 * k + axis];
    if (v < r.lo) r.lo = v;
    if (v > r.hi) r.hi = v;
  }
  return r;
}

float smaller(float from, float to) { return to < from ? to : from; }
float larger(float from, float to) { return to > from ? to : from; }

// Whether a disc at (p.x, p.y) of `radius` touches the clipped part, or its
// centre lies inside a part with an area.
bool disc_touches(const ClipPoint* poly, int n, const float* p, float radius) {
  bool inside = false;
  for (int j = 0; j < n; ++j) {
    const ClipPoint& a = poly[j];
    const ClipPoint& b = poly[(j + 1) % n];
    if ((b.y > p[1]) != (a.y > p[1]) &&
        p[0] < (b.x - a.x) * (p[1] - a.y) / (b.y - a.y) + a.x) {
      inside = !inside;
    }
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    const float q = dy * dy + dx * dx;
    float u = 0.0f;
    if (q > 0.0f) {
      u = ((p[0] - a.x) * dx + (p[1] - a.y) * dy) / q;
      if (!(u < 1.0f)) u = 1.0f;
      if (!(u > 0.0f)) u = 0.0f;
    }
    const float d = std::hypot(p[0] - (a.x + u * dx), p[1] - (a.y + u * dy));
    if (radius > d) return true;
  }
  return inside && n >= 3;
}

int sweep(const float* tri_verts, int tri_count, const float* from, const float* to, float z_low,
          float z_high, float radius, float step) {
  const float m = std::hypot(to[0] - from[0], to[1] - from[1]);
  const int samples = truncate_to_int(std::ceil(m / step)) + 1;
  const float lo[3] = {smaller(from[0], to[0]) - radius, smaller(from[1], to[1]) - radius,
                       smaller(from[2], to[2]) + z_low};
  const float hi[3] = {larger(from[0], to[0]) + radius, larger(from[1], to[1]) + radius,
                       larger(from[2], to[2]) + z_high};

  std::vector<int> candidates;
  for (int i = 0; i < tri_count; ++i) {
    const float* tri = tri_verts + static_cast<std::size_t>(i) * 9;
    bool dropped = false;
    for (int axis = 0; axis < 3 && !dropped; ++axis) {
      const Range r = axis_range(tri, axis);
      dropped = r.lo > hi[axis] || lo[axis] > r.hi;
    }
    if (!dropped) candidates.push_back(i);
  }

  for (int s = 0; s < samples; ++s) {
    float t = 1.0f;
    if (m > 0.0f) {
      const float t0 = static_cast<float>(s) * step / m;
      t = t0 < 1.0f ? t0 : 1.0f;
    }
    float p[3];
    for (int c = 0; c < 3; ++c) p[c] = (to[c] - from[c]) * t + from[c];
    const float zlo = p[2] + z_low;
    const float zhi = p[2] + z_high;
    for (const int i : candidates) {
      const float* tri = tri_verts + static_cast<std::size_t>(i) * 9;
      const Range x = axis_range(tri, 0);
      const Range y = axis_range(tri, 1);
      const Range z = axis_range(tri, 2);
      if (x.lo > p[0] + radius || p[0] - radius > x.hi || y.lo > p[1] + radius ||
          p[1] - radius > y.hi || z.lo > zhi || zlo > z.hi) {
        continue;
      }
      const ClipPoint corners[3] = {{tri[0], tri[1], tri[2]}, {tri[3], tri[4], tri[5]},
                                    {tri[6], tri[7], tri[8]}};
      ClipPoint above[6];
      const int n_above = clip_polygon_at_height(corners, 3, zlo, KeepSide::kAbove, above);
      if (n_above < 2) continue;
      ClipPoint slab[12];
      const int n_slab = clip_polygon_at_height(above, n_above, zhi, KeepSide::kBelow, slab);
      if (n_slab < 2) continue;
      if (disc_touches(slab, n_slab, p, radius)) return 0;
    }
  }
  return 1;
}

}  // namespace

extern "C" GRIDWALK_API int sweep_clear(const float* tri_verts, int tri_count, const float* from,
                                        const float* to, float z_low, float z_high, float radius,
                                        float step) {
  return run_guarded(-1, [&] {
    return sweep(tri_verts, tri_count, from, to, z_low, z_high, radius, step);
  });
}
