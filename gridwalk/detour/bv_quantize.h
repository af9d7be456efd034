// Conversion of a point into a tile's bounding-volume frame (16-bit cells
// counted from the tile's lower corner).
#pragma once

#include "DetourCommon.h"

// `scaled` is an offset from the tile's lower corner times the tile's
// quantisation factor. Tiles come from outside, so their bounds, factor or
// off-mesh end points may be infinite or NaN, and a float outside the target
// range has no defined conversion: NaN and anything below 0 give 0, anything
// from 65535 up gives 65535. Values in range truncate as a plain cast would.
inline unsigned short bv_quantize(float scaled) {
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= 65535.0f) return 65535;
  return static_cast<unsigned short>(scaled);
}

// The query box [qmin, qmax] in the frame of a tile with bounds [tbmin, tbmax]
// and factor `qfac`, clamped to the tile and widened to whole cells the way the
// tree's own bounds are stored: the lower corner rounded down to even, the
// upper one up to odd.
inline void quantize_query_box(const float* tbmin, const float* tbmax, float qfac, const float* qmin,
                               const float* qmax, unsigned short* bmin, unsigned short* bmax) {
  for (int a = 0; a < 3; ++a) {
    const float lo = dtClamp(qmin[a], tbmin[a], tbmax[a]) - tbmin[a];
    const float hi = dtClamp(qmax[a], tbmin[a], tbmax[a]) - tbmin[a];
    bmin[a] = static_cast<unsigned short>(bv_quantize(qfac * lo) & 0xfffe);
    bmax[a] = static_cast<unsigned short>(bv_quantize(qfac * hi + 1) | 1);
  }
}
