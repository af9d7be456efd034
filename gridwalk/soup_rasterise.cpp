/*
 * Sends a bake's triangles to Recast in their given order. Near triangles build up as a run that
 * starts at run_start and is passed as pointers into the caller's index and area arrays. A
 * triangle for which reaches_far holds first flushes the run before it. It is then cut by
 * clip_triangle_to_box into a fan of pieces, and each piece is rasterised with the triangle's area
 * byte. Any Recast failure stops the loop and returns false.
 */
#include "soup_rasterise.h"

#include <cstddef>

#include "far_triangle_clip.h"

namespace gridwalk {

bool rasterise_soup(rcContext& ctx, const float* tri_verts, int vert_count,
                    const std::vector<int>& indices, const std::vector<unsigned char>& areas,
                    rcHeightfield& solid, int merge_threshold) {
  // The triangle count comes from areas, so indices must hold at least three entries per area
  // byte.
  const int count = static_cast<int>(areas.size());
  std::vector<float> corners(9);
  std::vector<float> fan;
  std::vector<unsigned char> fan_areas;
  int run_start = 0;
  // Order matters where spans of different triangles merge, so far triangles
  // go in at their own place between the runs around them.
  auto flush_run = [&](int end) {
    if (end == run_start) return true;
    return rcRasterizeTriangles(&ctx, tri_verts, vert_count, indices.data() + 3 * run_start,
                                areas.data() + run_start, end - run_start, solid,
                                merge_threshold);
  };
  for (int k = 0; k < count; ++k) {
    for (int corner = 0; corner < 3; ++corner) {
      const float* v = tri_verts + 3 * static_cast<std::size_t>(indices[3 * k + corner]);
      for (int axis = 0; axis < 3; ++axis) corners[3 * corner + axis] = v[axis];
    }
    if (!reaches_far(corners.data(), solid.bmin, solid.bmax)) continue;
    // For example, if triangles 0 to 2 are near and 3 is far, flush_run(3) rasterises 0 to 2, and
    // the next run starts at 4.
    if (!flush_run(k)) return false;
    run_start = k + 1;
    fan.clear();
    const int pieces = clip_triangle_to_box(corners.data(), solid.bmin, solid.bmax, solid.cs, fan);
    // No piece means that no part of the triangle lies over the grid. The earlier run has already
    // been flushed, so skipping the triangle loses nothing.
    if (pieces == 0) continue;
    fan_areas.assign(static_cast<std::size_t>(pieces), areas[k]);
    if (!rcRasterizeTriangles(&ctx, fan.data(), fan_areas.data(), pieces, solid, merge_threshold)) {
      return false;
    }
  }
  // This sends the last run. If count is 6 and run_start is 4, triangles 4 and 5 go in; an empty
  // run returns true.
  return flush_run(count);
}

}  // namespace gridwalk
