// TileLimits: what `add` accepts as a tile blob. Blobs come from outside
// (possibly stored and read back), so every count is checked before anything
// is read through it.
#pragma once

#include <DetourNavMesh.h>

#include <cstdint>
#include <optional>

namespace gridwalk {

inline constexpr int kTileHeaderSize = 100;
inline constexpr int kMaxLinkCount = 1000000;
inline constexpr int kMaxTileVerts = 65536;
inline constexpr int kMaxOffMeshCons = 4096;

// Header fields as stored (little-endian, any alignment).
struct TileHeaderFields {
  std::int32_t magic, version, x, y, layer;
  std::int32_t poly_count, vert_count, max_link_count;
  std::int32_t detail_mesh_count, detail_vert_count, detail_tri_count;
  std::int32_t bv_node_count, off_mesh_con_count, off_mesh_base;
};

// Reads the fields of a blob of at least kTileHeaderSize bytes.
[[nodiscard]] TileHeaderFields read_tile_header(const unsigned char* blob);

// Checks 2 to 10: magic, version, position, layer 0 or 1, and the count
// limits of polygons, vertices, links and off-mesh connections.
[[nodiscard]] bool header_within_limits(const TileHeaderFields& h, int tile_x, int tile_y);

// Byte offset of the link area (after header, vertices and polygons).
[[nodiscard]] std::int64_t link_area_offset(const TileHeaderFields& h);

// Byte offset just past the last section Detour reads (detail meshes, detail
// vertices, detail triangles, bounding-volume tree, off-mesh connections),
// or nothing when a count is negative.
[[nodiscard]] std::optional<std::int64_t> sections_end(const TileHeaderFields& h);

// Link pool of the stored copy: room for Detour's own links plus every link
// that neighbours and off-mesh connections may add later.
[[nodiscard]] std::int64_t enlarged_link_count(const TileHeaderFields& h);

// Whether every index stored in the tile's polygons, detail meshes and
// off-mesh connections points inside the tile's sections, so Detour can walk
// the tile without leaving its block; the bounding-volume tree is left to
// dtNavMesh::addTile. `data` is the aligned copy that will be inserted
// (sections_end checked already).
[[nodiscard]] bool tile_indices_in_bounds(const unsigned char* data);

}  // namespace gridwalk
