// What Debian's Recast can be given without harm. Its rasteriser clips each
// triangle cell by cell in fixed-size stack buffers; with non-finite
// coordinates, or far enough from the origin that floats no longer resolve
// its cell boundaries, the clipped polygons outgrow those buffers and the
// process dies. Everything here is checked before Recast sees it.
#pragma once

#include <Recast.h>

#include <vector>

namespace gridwalk {

// Whether the grid's x and z bounds lie where every 0.25-unit cell boundary
// is a distinct float: within +-2^22 world units, that is tiles
// -131071 to 131070 along either axis.
[[nodiscard]] bool grid_within_float_resolution(const rcConfig& config);

// Whether every coordinate of the triangles `indices` names (vertex indices
// into tri_verts, three floats each) is finite.
[[nodiscard]] bool vertices_finite(const float* tri_verts, const std::vector<int>& indices);

// Whether the first `used` floats of each of `count` records of `stride`
// floats are finite. A count of 0 or less reads nothing.
[[nodiscard]] bool records_finite(const float* records, int count, int stride, int used);

}  // namespace gridwalk
