// Conversion of a point into a tile's bounding-volume frame (16-bit cells
// counted from the tile's lower corner).
#pragma once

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
