// Rasterisation of a bake's selected triangles, with far-reaching triangles
// cut down to the heightfield first (far_triangle_clip.h).
#pragma once

#include <Recast.h>

#include <vector>

namespace gridwalk {

// Rasterises the triangles `indices` names (three vertex indices into
// tri_verts each, vert_count vertices in all) with one area byte each, in
// their order, into `solid`. Runs of triangles near the grid reach Recast as
// they are, indexed into the caller's array; each far one as the fan of its
// part over the grid, widened by a cell. False when Recast reports failure.
[[nodiscard]] bool rasterise_soup(rcContext& ctx, const float* tri_verts, int vert_count,
                                  const std::vector<int>& indices,
                                  const std::vector<unsigned char>& areas, rcHeightfield& solid,
                                  int merge_threshold);

}  // namespace gridwalk
