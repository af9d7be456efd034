/*
 * Implements the float clip against a horizontal plane by calling the generic pass on coordinate
 * 2, with interpolated crossings and room for 2n points.
 */
#include "polygon_clip.h"

namespace gridwalk {

int clip_polygon_at_height(const ClipPoint* in, int n, float c, KeepSide side, ClipPoint* out) {
  return clip_polygon_to_plane(in, n, 2, c, side, Crossing::kInterpolated, out, n > 0 ? 2 * n : 0);
}

}  // namespace gridwalk
