#include "polygon_clip.h"

namespace gridwalk {

int clip_polygon_at_height(const ClipPoint* in, int n, float c, KeepSide side, ClipPoint* out) {
  if (n <= 0) return 0;
  const bool keep_above = side == KeepSide::kAbove;
  auto inside = [&](const ClipPoint& v) { return (v.z >= c) == keep_above; };
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const ClipPoint& a = in[i];
    const ClipPoint& b = in[(i + 1) % n];
    const bool a_in = inside(a);
    if (a_in) out[count++] = a;
    // A NaN z compares unequal, so such an edge still yields a crossing.
    if (a_in != inside(b) && a.z != b.z) {
      const float t = (c - a.z) / (b.z - a.z);
      out[count++] = ClipPoint{(b.x - a.x) * t + a.x, (b.y - a.y) * t + a.y, (b.z - a.z) * t + a.z};
    }
  }
  return count;
}

}  // namespace gridwalk
