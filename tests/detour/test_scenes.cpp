/*
 * Builds Detour tile data from triangle soups for the tests. build_recast_tile runs the product's
 * bake into a RecastTile, whose hidden Parts own the area, mesh and off-mesh link arrays that its
 * params point into. bake_tile turns those params into a dtAlloc'd block through
 * dtCreateNavMeshData and wraps it in a TileBlob that frees it. make_tiled_mesh and add_tile then
 * build a tiled dtNavMesh and hand the blob's block over to it. A RecastTile's params are usable
 * only while the tile itself lives.
 */
#include "test_scenes.h"

#include <utility>

#include "DetourAlloc.h"
#include "DetourNavMeshBuilder.h"
#include "Recast.h"
#include "tile_baking.h"

namespace detour_test {

// Owns every buffer that RecastTile::params points into, so these buffers live exactly as long as
// the tile.
struct RecastTile::Parts {
  std::vector<unsigned char> areas;
  gridwalk::TileMeshes meshes;
  OffMeshLinkColumns links;
};

RecastTile::RecastTile() : parts_(std::make_unique<Parts>()) {}
RecastTile::~RecastTile() = default;

void TriangleSoup::add_floor(float x0, float z0, float x1, float z1, float y) {
  // (v1 - v0) x (v2 - v0) points to +y for (x0,z0) -> (x0,z1) -> (x1,z1).
  const float a[3] = {x0, y, z0};
  const float b[3] = {x0, y, z1};
  const float c[3] = {x1, y, z1};
  const float d[3] = {x1, y, z0};
  // The second triangle keeps the same winding (a, c, d), so both normals point along +y.
  add_triangle(a, b, c);
  add_triangle(a, c, d);
}

void TriangleSoup::add_triangle(const float* a, const float* b, const float* c) {
  verts.insert(verts.end(), a, a + 3);
  verts.insert(verts.end(), b, b + 3);
  verts.insert(verts.end(), c, c + 3);
}

void OffMeshLinkColumns::add(const OffMeshLink& link) {
  verts.insert(verts.end(), link.start, link.start + 3);
  verts.insert(verts.end(), link.end, link.end + 3);
  radius.push_back(link.radius);
  flags.push_back(link.flags);
  areas.push_back(link.area);
  // 0 makes the link one-way, from start to end.
  dir.push_back(link.bidirectional ? DT_OFFMESH_CON_BIDIR : 0);
  // count() reads the size of user_ids, so this last push is what makes the link count.
  user_ids.push_back(link.user_id);
}

void OffMeshLinkColumns::attach(dtNavMeshCreateParams& params) const {
  // With no link, the off-mesh fields keep whatever params already held.
  if (count() == 0) return;
  params.offMeshConVerts = verts.data();
  params.offMeshConRad = radius.data();
  params.offMeshConFlags = flags.data();
  params.offMeshConAreas = areas.data();
  params.offMeshConDir = dir.data();
  params.offMeshConUserID = user_ids.data();
  params.offMeshConCount = count();
}

TileBlob::TileBlob(TileBlob&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

TileBlob& TileBlob::operator=(TileBlob&& other) noexcept {
  if (this != &other) {
    // The self-move check keeps this from freeing the very block it would then keep.
    dtFree(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

TileBlob::~TileBlob() { dtFree(data_); }

unsigned char* TileBlob::release() {
  size_ = 0;
  return std::exchange(data_, nullptr);
}

std::unique_ptr<RecastTile> build_recast_tile(const TriangleSoup& soup, const TileBakeOptions& options) {
  const int ntris = soup.triangle_count();
  if (ntris == 0) return nullptr;
  auto tile = std::make_unique<RecastTile>();
  RecastTile::Parts& parts = *tile->parts_;
  // One area id for each triangle, all set to options.area; a single add_floor gives {63, 63} by
  // default.
  parts.areas.assign(static_cast<std::size_t>(ntris), options.area);

  // The product's own bake, up to the tile-creation inputs; the links are
  // the test's own, with whatever attributes it gives them.
  gridwalk::BakeRequest request;
  request.tri_verts = soup.verts.data();
  request.tri_areas = parts.areas.data();
  request.tri_count = ntris;
  request.tile_x = options.tile_x;
  request.tile_y = options.tile_y;
  request.layer = options.layer;
  request.walkable_climb = options.walkable_climb;
  rcContext ctx(false);
  // A result of zero or below counts as failure, just like an empty polygon mesh below.
  if (gridwalk::build_tile_meshes(request, ctx, parts.meshes) <= 0) return nullptr;
  if (parts.meshes.params.polyCount == 0) return nullptr;

  for (const OffMeshLink& link : options.links) parts.links.add(link);
  dtNavMeshCreateParams& params = tile->params;
  // The copy comes first, so attach can overwrite its off-mesh fields with pointers into
  // parts.links.
  params = parts.meshes.params;
  parts.links.attach(params);
  params.buildBvTree = options.build_bv_tree;
  return tile;
}

TileBlob bake_tile(const TriangleSoup& soup, const TileBakeOptions& options) {
  std::unique_ptr<RecastTile> tile = build_recast_tile(soup, options);
  if (!tile) return {};
  unsigned char* data = nullptr;
  int size = 0;
  // On failure the caller gets an empty blob, the same as when build_recast_tile yields nothing.
  if (!dtCreateNavMeshData(&tile->params, &data, &size)) return {};
  return TileBlob(data, size);
}

NavMeshPtr make_tiled_mesh(int max_tiles, int max_polys) {
  NavMeshPtr mesh(dtAllocNavMesh());
  if (!mesh) return nullptr;
  dtNavMeshParams params{};
  params.tileWidth = kTileWidth;
  params.tileHeight = kTileWidth;
  params.maxTiles = max_tiles;
  params.maxPolys = max_polys;
  // Returning null here frees the half-made mesh through NavMeshDeleter.
  if (dtStatusFailed(mesh->init(&params))) return nullptr;
  return mesh;
}

dtStatus add_tile(dtNavMesh& mesh, TileBlob& blob, dtTileRef* result) {
  // Last ref 0 lets the mesh pick the tile slot; DT_TILE_FREE_DATA makes the mesh free the block
  // when the tile goes.
  const dtStatus status = mesh.addTile(blob.data(), blob.size(), DT_TILE_FREE_DATA, 0, result);
  // Ownership passes only on success; after a failed add the blob still owns the block and frees
  // it itself.
  if (dtStatusSucceed(status)) blob.release();
  return status;
}

}  // namespace detour_test
