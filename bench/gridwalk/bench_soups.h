// Soups for the gridwalk benchmarks: rolling terrain with scattered boxes,
// the kind of geometry a game world gives the bake.
#pragma once

#include <vector>

#include "tile_baking.h"

namespace gridwalk_bench {

struct BenchSoup {
  std::vector<float> verts;          // 9 floats per triangle, y up
  std::vector<unsigned char> areas;  // one per triangle
  int count() const { return static_cast<int>(areas.size()); }
};

// Terrain over x, z in [x0, x0 + size] with `quads` x `quads` cells, plus a
// box every `box_every` cells (0: none).
BenchSoup terrain(float x0, float z0, float size, int quads, int box_every);

// A layer-0 bake of tile (tx, ty) from the whole soup, with a 0.5 step height
// and no volumes or links; the soup must outlive the request.
gridwalk::BakeRequest layer0_request(const BenchSoup& soup, int tx, int ty);

}  // namespace gridwalk_bench
