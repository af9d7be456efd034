/*
 * Accepts a tile blob from outside the library. It checks the header and that every counted
 * section fits in the blob, copies the blob into a Detour block with a larger link area, and
 * checks the copy's stored indices before handing it to the mesh. It then prunes cross-layer links
 * on the new tile and on the nine tiles of the other layer around it. Returns 1 on insertion, 0
 * otherwise.
 */
#include <cstdint>
#include <cstring>

#include "cross_layer_links.h"
#include "export_barrier.h"
#include "mesh_handle.h"
#include "tile_limits.h"

using namespace gridwalk;

namespace {

dtMeshTile* tile_at(const dtNavMesh& mesh, int x, int y, int layer) {
  // The mesh hands out const tiles; the handle owns them and may edit links.
  return const_cast<dtMeshTile*>(mesh.getTileAt(x, y, layer));
}

int insert_tile(dtNavMesh& mesh, const unsigned char* blob, int blob_size, int tile_x,
                int tile_y) {
  if (blob_size < kTileHeaderSize) return 0;
  const TileHeaderFields h = read_tile_header(blob);
  if (!header_within_limits(h, tile_x, tile_y)) return 0;
  if (mesh.getTileAt(h.x, h.y, h.layer) != nullptr) return 0;
  const std::int64_t links_at = link_area_offset(h);
  const std::int64_t old_links_end = links_at + std::int64_t{16} * h.max_link_count;
  if (old_links_end > blob_size) return 0;
  // Detour reads every section its header counts; a blob too short for them
  // would be read past its end.
  const std::optional<std::int64_t> end = sections_end(h);
  if (!end || *end > blob_size) return 0;

  const std::int64_t links = enlarged_link_count(h);
  // Each added link costs 16 bytes; with 100 links and no off-mesh connections the pool becomes
  // 356, so the copy grows by 4096 bytes.
  const std::int64_t copy_size = blob_size + 16 * (links - h.max_link_count);
  if (copy_size > INT32_MAX) return 0;
  auto* copy = static_cast<unsigned char*>(dtAlloc(static_cast<std::size_t>(copy_size), DT_ALLOC_PERM));
  if (copy == nullptr) return 0;

  // The new link area stays zero (the allocator zero-fills); Detour rebuilds
  // the links on insertion.
  std::memcpy(copy, blob, static_cast<std::size_t>(links_at));
  const auto new_links_end = links_at + 16 * links;
  std::memcpy(copy + new_links_end, blob + old_links_end,
              static_cast<std::size_t>(blob_size - old_links_end));
  reinterpret_cast<dtMeshHeader*>(copy)->maxLinkCount = static_cast<int>(links);

  if (!tile_indices_in_bounds(copy) ||
      !dtStatusSucceed(mesh.addTile(copy, static_cast<int>(copy_size), DT_TILE_FREE_DATA, 0,
                                    nullptr))) {
    // addTile took no ownership on failure, so the copy is freed here.
    dtFree(copy);
    return 0;
  }

  prune_cross_layer_links(mesh, tile_at(mesh, h.x, h.y, h.layer));
  // header_within_limits allowed only layers 0 and 1, so this picks the other one.
  const int other_layer = 1 - h.layer;
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      const std::int64_t x = std::int64_t{h.x} + i;
      const std::int64_t y = std::int64_t{h.y} + j;
      if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) continue;
      prune_cross_layer_links(
          mesh, tile_at(mesh, static_cast<int>(x), static_cast<int>(y), other_layer));
    }
  }
  return 1;
}

}  // namespace

extern "C" GRIDWALK_API int add(MeshHandle mesh, const unsigned char* tile, int tile_size,
                                int tile_x, int tile_y) {
  return run_guarded(0, [&] { return insert_tile(*nav_mesh_of(mesh), tile, tile_size, tile_x, tile_y); });
}
