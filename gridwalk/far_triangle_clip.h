// Triangles reaching far past a tile, cut down to it before Recast sees them.
// Recast's rasteriser clips every triangle cell row by cell row in 32-bit
// floats, into fixed buffers on the stack; with coordinates millions of units
// out, rounding makes its clipped polygons lose their shape or outgrow those
// buffers, which loses the triangle or kills the process. Cutting such a
// triangle to the tile first, in doubles, leaves Recast coordinates it
// resolves. Nearer triangles go to Recast untouched.
#pragma once

#include <vector>

namespace gridwalk {

// How far past the grid a coordinate may lie and still reach Recast as it is.
inline constexpr float kFarReach = 65536.0f;

// Whether any x or z of the triangle (9 floats) lies more than kFarReach
// outside [bmin, bmax]. Coordinates must be finite.
[[nodiscard]] bool reaches_far(const float* tri, const float bmin[3], const float bmax[3]);

// Appends the part of the triangle inside [bmin, bmax] widened by `margin`
// along x and z, as a fan of triangles (9 floats each) with the triangle's
// winding, to `out`; returns how many it appended (0 when none of it lies
// inside). Every point it appends lies inside the widened box and within the
// triangle's own y range, whatever rounding does to the cuts.
int clip_triangle_to_box(const float* tri, const float bmin[3], const float bmax[3], float margin,
                         std::vector<float>& out);

}  // namespace gridwalk
