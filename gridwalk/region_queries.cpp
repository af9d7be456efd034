// reachable and grounded: what the region around a point touches.
#include <cstdint>
#include <set>
#include <unordered_set>
#include <utility>

#include "area_ids.h"
#include "export_barrier.h"
#include "mesh_handle.h"
#include "polygon_flood.h"
#include "query_filter.h"
#include "search_object.h"

using namespace gridwalk;

namespace {

constexpr int kReachableNodes = 2048;
constexpr float kReachableExtents[3] = {0.05f, 0.25f, 0.05f};
constexpr int kGroundedNodes = 256;
constexpr float kGroundedExtents[3] = {1.0f, 0.25f, 1.0f};

// Neighbouring tile offsets by Detour's side numbering (x, then y along z).
constexpr int kSideDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr int kSideDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};

std::int64_t tile_key(std::int64_t x, std::int64_t y) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) << 32 ^
                                   static_cast<std::uint32_t>(y));
}

dtPolyRef start_polygon(const dtNavMesh& nav, int nodes, const float* pos, const float* extents) {
  const SearchObject search = make_search_object(nav, nodes);
  if (!search) return 0;
  const dtQueryFilter filter = make_query_filter();
  float nearest[3];
  return nearest_polygon(*search, pos, extents, filter, nearest);
}

}  // namespace

extern "C" GRIDWALK_API int reachable(MeshHandle mesh, const float* pos, int* out_tiles,
                                      int max_tiles) {
  return run_guarded(-1, [&] {
    const dtNavMesh& nav = *nav_mesh_of(mesh);
    const dtPolyRef start = start_polygon(nav, kReachableNodes, pos, kReachableExtents);
    if (start == 0) return -1;
    // Ordered by x, then y: the order of the answer.
    std::set<std::pair<int, int>> tiles;
    // A walk stays on one tile for long stretches; only a change of tile can
    // add a position.
    const dtMeshTile* last_tile = nullptr;
    flood_region(nav, start, [&](const dtMeshTile& tile, const dtPoly&, unsigned int) {
      if (&tile != last_tile) {
        last_tile = &tile;
        tiles.emplace(tile.header->x, tile.header->y);
      }
      return false;
    });
    int written = 0;
    for (const auto& [x, y] : tiles) {
      if (written == max_tiles) return -2;
      out_tiles[2 * written] = x;
      out_tiles[2 * written + 1] = y;
      ++written;
    }
    return written;
  });
}

extern "C" GRIDWALK_API int grounded(MeshHandle mesh, const float* pos, const int* known_tiles,
                                     int known_count) {
  return run_guarded(-1, [&] {
    const dtNavMesh& nav = *nav_mesh_of(mesh);
    const dtPolyRef start = start_polygon(nav, kGroundedNodes, pos, kGroundedExtents);
    if (start == 0) return -1;
    std::unordered_set<std::int64_t> known;
    if (known_tiles != nullptr) {
      for (int i = 0; i < known_count; ++i) known.insert(tile_key(known_tiles[2 * i], known_tiles[2 * i + 1]));
    }
    auto holds_tile = [&](std::int64_t x, std::int64_t y) {
      if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return false;
      const dtMeshTile* found[4];
      return nav.getTilesAt(static_cast<int>(x), static_cast<int>(y), found, 4) > 0;
    };
    const bool open = flood_region(
        nav, start, [&](const dtMeshTile& tile, const dtPoly& poly, unsigned int linked_edges) {
          const unsigned char area = area_id_of(poly.areaAndtype);
          if (area == kAreaLayer1 || area == kAreaVolume || area == kAreaReserved11) return true;
          for (int j = 0; j < poly.vertCount; ++j) {
            const unsigned short nei = poly.neis[j];
            if ((nei & DT_EXT_LINK) == 0 || (linked_edges & (1u << j)) != 0) continue;
            const int side = nei & 0xFF;
            if (side > 7) return true;
            // A border edge with nothing behind it: open, unless the caller
            // knows that position or a tile of any layer is loaded there.
            const std::int64_t x = std::int64_t{tile.header->x} + kSideDx[side];
            const std::int64_t y = std::int64_t{tile.header->y} + kSideDy[side];
            if (holds_tile(x, y) || known.count(tile_key(x, y)) != 0) continue;
            return true;
          }
          return false;
        });
    return open ? 1 : 0;
  });
}
