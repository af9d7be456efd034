#include "tile_bake_config.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "float_to_int.h"

namespace gridwalk {
namespace {

// Below this many layers the cell height stays 0.1; above it, cells grow so
// the column still fits Recast's 13-bit span heights.
constexpr float kBaseCellHeight = 0.1f;
constexpr float kCellLayerBudget = 8175.0f;
constexpr float kCellLayerLimit = 8191.0f;

struct Range {
  float lo;
  float hi;
};

// Replacing only on a strictly smaller/larger value keeps the first vertex's
// value when NaNs are involved, matching the bounds Recast itself would see.
Range range_of(float a, float b, float c) {
  Range r{a, a};
  if (b < r.lo) r.lo = b;
  if (b > r.hi) r.hi = b;
  if (c < r.lo) r.lo = c;
  if (c > r.hi) r.hi = c;
  return r;
}

}  // namespace

TileBakeConfig start_tile_bake_config(int tile_x, int tile_y) {
  TileBakeConfig config;
  rcConfig& rc = config.rc;
  rc.width = kBakeGridCells;
  rc.height = kBakeGridCells;
  rc.tileSize = 0;
  rc.borderSize = kBakeBorderCells;
  rc.cs = kBakeCellSize;
  rc.bmin[0] = static_cast<float>(tile_x) * 32.0f - kBakeBorderUnits;
  rc.bmin[2] = static_cast<float>(tile_y) * 32.0f - kBakeBorderUnits;
  // The index plus one is converted, not the float bound plus 32; widened
  // first so the last index does not overflow.
  rc.bmax[0] = static_cast<float>(std::int64_t{tile_x} + 1) * 32.0f + kBakeBorderUnits;
  rc.bmax[2] = static_cast<float>(std::int64_t{tile_y} + 1) * 32.0f + kBakeBorderUnits;
  rc.walkableSlopeAngle = kWalkableSlopeDegrees;
  rc.walkableRadius = kWalkableRadiusCells;
  rc.maxEdgeLen = kMaxEdgeLenCells;
  rc.maxSimplificationError = kMaxSimplificationError;
  rc.minRegionArea = kMinRegionArea;
  rc.mergeRegionArea = kMergeRegionArea;
  rc.maxVertsPerPoly = kMaxVertsPerPoly;
  rc.detailSampleDist = kDetailSampleDist;
  config.min_y = std::numeric_limits<float>::infinity();
  config.max_y = -std::numeric_limits<float>::infinity();
  return config;
}

std::vector<int> select_triangles(const float* tri_verts, int tri_count, TileBakeConfig& config) {
  std::vector<int> indices;
  const float* bmin = config.rc.bmin;
  const float* bmax = config.rc.bmax;
  for (int i = 0; i < tri_count; ++i) {
    const float* v = tri_verts + static_cast<std::size_t>(i) * 9;
    const Range x = range_of(v[0], v[3], v[6]);
    const Range z = range_of(v[2], v[5], v[8]);
    if (!(bmax[0] >= x.lo && x.hi >= bmin[0] && bmax[2] >= z.lo && z.hi >= bmin[2])) continue;
    indices.push_back(3 * i);
    indices.push_back(3 * i + 1);
    indices.push_back(3 * i + 2);
    for (int k = 0; k < 3; ++k) {
      const float y = v[3 * k + 1];
      if (y < config.min_y) config.min_y = y;
      if (y > config.max_y) config.max_y = y;
    }
  }
  return indices;
}

bool finish_vertical_extent(TileBakeConfig& config, float walkable_climb) {
  rcConfig& rc = config.rc;
  rc.bmin[1] = std::floor(config.min_y) - 1.0f;
  rc.bmax[1] = config.max_y + 1.0f;
  const float extent = rc.bmax[1] - rc.bmin[1];
  if (std::isinf(extent) || std::isnan(extent) || extent <= 0.0f) return false;
  float ch = kBaseCellHeight;
  if (extent / kBaseCellHeight >= kCellLayerBudget) ch = extent / kCellLayerBudget;
  if (ch > 1.0f || !(extent / ch < kCellLayerLimit)) return false;
  rc.ch = ch;
  rc.walkableHeight = truncate_to_int(std::ceil(kAgentHeight / ch - 0.0001f));
  rc.walkableClimb = truncate_to_int(std::ceil(walkable_climb / ch - 0.0001f));
  rc.detailSampleMaxError = ch;
  return true;
}

}  // namespace gridwalk
