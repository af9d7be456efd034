// The fixed Recast configuration of a tile bake and the choice of the soup's
// triangles that feed it. All arithmetic is in 32-bit floats, so a bake of the
// same soup gives the same grid on every platform.
#pragma once

#include <Recast.h>

#include <vector>

namespace gridwalk {

inline constexpr int kBakeGridCells = 138;  // 128 tile cells + 5 border cells each side
inline constexpr int kBakeBorderCells = 5;
inline constexpr float kBakeCellSize = 0.25f;
inline constexpr float kBakeBorderUnits = 1.25f;
inline constexpr float kWalkableSlopeDegrees = 50.0f;
inline constexpr float kAgentHeight = 2.2f;
inline constexpr float kAgentRadius = 0.5f;
inline constexpr int kWalkableRadiusCells = 2;
inline constexpr int kMaxEdgeLenCells = 48;
inline constexpr float kMaxSimplificationError = 1.3f;
inline constexpr int kMinRegionArea = 64;
inline constexpr int kMergeRegionArea = 400;
inline constexpr int kMaxVertsPerPoly = 6;
inline constexpr float kDetailSampleDist = 1.5f;

// rcConfig plus the vertical values it cannot carry.
struct TileBakeConfig {
  rcConfig rc{};
  float min_y = 0.0f;  // lowest y of the selected triangles
  float max_y = 0.0f;  // highest y of the selected triangles
};

// Horizontal part of the configuration; y bounds, ch and the walkable cell
// counts are filled later by finish_vertical_extent.
[[nodiscard]] TileBakeConfig start_tile_bake_config(int tile_x, int tile_y);

// Vertex indices (3i, 3i+1, 3i+2) of every triangle whose x/z bounds touch the
// configuration's box, border included; widens min_y/max_y over them.
// Starts min_y at +inf and max_y at -inf.
[[nodiscard]] std::vector<int> select_triangles(const float* tri_verts, int tri_count,
                                                TileBakeConfig& config);

// Sets the y bounds, the cell height and the walkable cell counts. False when
// the extent is not finite or not positive, or too tall for the cell-height
// limit of 1.
[[nodiscard]] bool finish_vertical_extent(TileBakeConfig& config, float walkable_climb);

}  // namespace gridwalk
