#include "test_scenes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "DetourAlloc.h"
#include "DetourNavMeshBuilder.h"
#include "Recast.h"

namespace detour_test {

namespace {

constexpr float kCellSize = 0.25f;
constexpr float kCellHeight = 0.1f;
constexpr int kBorderCells = 5;
constexpr float kAgentHeight = 2.2f;
constexpr float kAgentRadius = 0.5f;

}  // namespace

struct RecastTile::Parts {
  rcHeightfield* solid = rcAllocHeightfield();
  rcCompactHeightfield* chf = rcAllocCompactHeightfield();
  rcContourSet* cset = rcAllocContourSet();
  rcPolyMesh* pmesh = rcAllocPolyMesh();
  rcPolyMeshDetail* dmesh = rcAllocPolyMeshDetail();
  OffMeshLinkColumns links;

  ~Parts() {
    rcFreeHeightField(solid);
    rcFreeCompactHeightfield(chf);
    rcFreeContourSet(cset);
    rcFreePolyMesh(pmesh);
    rcFreePolyMeshDetail(dmesh);
  }
  bool allocated() const { return solid && chf && cset && pmesh && dmesh; }
};

RecastTile::RecastTile() : parts_(std::make_unique<Parts>()) {}
RecastTile::~RecastTile() = default;

void TriangleSoup::add_floor(float x0, float z0, float x1, float z1, float y) {
  // (v1 - v0) x (v2 - v0) points to +y for (x0,z0) -> (x0,z1) -> (x1,z1).
  const float a[3] = {x0, y, z0};
  const float b[3] = {x0, y, z1};
  const float c[3] = {x1, y, z1};
  const float d[3] = {x1, y, z0};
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
  dir.push_back(link.bidirectional ? DT_OFFMESH_CON_BIDIR : 0);
  user_ids.push_back(link.user_id);
}

void OffMeshLinkColumns::attach(dtNavMeshCreateParams& params) const {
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
  const int nverts = ntris * 3;

  float ymin = std::numeric_limits<float>::infinity();
  float ymax = -ymin;
  for (int i = 0; i < nverts; ++i) {
    ymin = std::min(ymin, soup.verts[i * 3 + 1]);
    ymax = std::max(ymax, soup.verts[i * 3 + 1]);
  }

  rcConfig cfg{};
  cfg.cs = kCellSize;
  cfg.ch = kCellHeight;
  cfg.borderSize = kBorderCells;
  cfg.tileSize = static_cast<int>(kTileWidth / kCellSize);
  cfg.width = cfg.tileSize + 2 * kBorderCells;
  cfg.height = cfg.tileSize + 2 * kBorderCells;
  cfg.walkableSlopeAngle = 50.0f;
  cfg.walkableHeight = static_cast<int>(std::ceil(kAgentHeight / kCellHeight - 0.0001f));
  cfg.walkableClimb = static_cast<int>(std::ceil(options.walkable_climb / kCellHeight - 0.0001f));
  cfg.walkableRadius = static_cast<int>(std::ceil(kAgentRadius / kCellSize - 0.0001f));
  cfg.maxEdgeLen = 48;
  cfg.maxSimplificationError = 1.3f;
  cfg.minRegionArea = 8;
  cfg.mergeRegionArea = 400;
  cfg.maxVertsPerPoly = 6;
  cfg.detailSampleDist = 1.5f;
  cfg.detailSampleMaxError = kCellHeight;
  const float border = kBorderCells * kCellSize;
  cfg.bmin[0] = static_cast<float>(options.tile_x) * kTileWidth - border;
  cfg.bmin[1] = std::floor(ymin) - 1.0f;
  cfg.bmin[2] = static_cast<float>(options.tile_y) * kTileWidth - border;
  cfg.bmax[0] = static_cast<float>(options.tile_x + 1) * kTileWidth + border;
  cfg.bmax[1] = ymax + 1.0f;
  cfg.bmax[2] = static_cast<float>(options.tile_y + 1) * kTileWidth + border;

  rcContext ctx(false);
  auto tile = std::make_unique<RecastTile>();
  RecastTile::Parts& parts = *tile->parts_;
  if (!parts.allocated()) return nullptr;
  if (!rcCreateHeightfield(&ctx, *parts.solid, cfg.width, cfg.height, cfg.bmin, cfg.bmax, cfg.cs, cfg.ch)) return nullptr;

  std::vector<int> indices(nverts);
  for (int i = 0; i < nverts; ++i) indices[i] = i;
  std::vector<unsigned char> areas(ntris, 0);
  rcMarkWalkableTriangles(&ctx, cfg.walkableSlopeAngle, soup.verts.data(), nverts, indices.data(), ntris,
                          areas.data());
  for (unsigned char& a : areas) {
    if (a == RC_WALKABLE_AREA) a = options.area;
  }
  if (!rcRasterizeTriangles(&ctx, soup.verts.data(), nverts, indices.data(), areas.data(), ntris, *parts.solid,
                            cfg.walkableClimb)) {
    return nullptr;
  }
  rcFilterLowHangingWalkableObstacles(&ctx, cfg.walkableClimb, *parts.solid);
  rcFilterLedgeSpans(&ctx, cfg.walkableHeight, cfg.walkableClimb, *parts.solid);
  rcFilterWalkableLowHeightSpans(&ctx, cfg.walkableHeight, *parts.solid);
  if (!rcBuildCompactHeightfield(&ctx, cfg.walkableHeight, cfg.walkableClimb, *parts.solid, *parts.chf)) return nullptr;
  if (!rcErodeWalkableArea(&ctx, cfg.walkableRadius, *parts.chf)) return nullptr;
  if (!rcBuildDistanceField(&ctx, *parts.chf)) return nullptr;
  if (!rcBuildRegions(&ctx, *parts.chf, cfg.borderSize, cfg.minRegionArea, cfg.mergeRegionArea)) return nullptr;
  if (!rcBuildContours(&ctx, *parts.chf, cfg.maxSimplificationError, cfg.maxEdgeLen, *parts.cset,
                       RC_CONTOUR_TESS_WALL_EDGES)) {
    return nullptr;
  }
  if (parts.cset->nconts == 0) return nullptr;
  if (!rcBuildPolyMesh(&ctx, *parts.cset, cfg.maxVertsPerPoly, *parts.pmesh)) return nullptr;
  if (!rcBuildPolyMeshDetail(&ctx, *parts.pmesh, *parts.chf, cfg.detailSampleDist, cfg.detailSampleMaxError,
                             *parts.dmesh)) {
    return nullptr;
  }
  if (parts.pmesh->npolys == 0) return nullptr;
  for (int i = 0; i < parts.pmesh->npolys; ++i) parts.pmesh->flags[i] = 1;

  for (const OffMeshLink& link : options.links) parts.links.add(link);

  dtNavMeshCreateParams& params = tile->params;
  params.verts = parts.pmesh->verts;
  params.vertCount = parts.pmesh->nverts;
  params.polys = parts.pmesh->polys;
  params.polyFlags = parts.pmesh->flags;
  params.polyAreas = parts.pmesh->areas;
  params.polyCount = parts.pmesh->npolys;
  params.nvp = parts.pmesh->nvp;
  params.detailMeshes = parts.dmesh->meshes;
  params.detailVerts = parts.dmesh->verts;
  params.detailVertsCount = parts.dmesh->nverts;
  params.detailTris = parts.dmesh->tris;
  params.detailTriCount = parts.dmesh->ntris;
  parts.links.attach(params);
  params.tileX = options.tile_x;
  params.tileY = options.tile_y;
  params.tileLayer = options.layer;
  rcVcopy(params.bmin, parts.pmesh->bmin);
  rcVcopy(params.bmax, parts.pmesh->bmax);
  params.walkableHeight = kAgentHeight;
  params.walkableRadius = kAgentRadius;
  params.walkableClimb = static_cast<float>(cfg.walkableClimb) * cfg.ch;
  params.cs = cfg.cs;
  params.ch = cfg.ch;
  params.buildBvTree = options.build_bv_tree;

  return tile;
}

TileBlob bake_tile(const TriangleSoup& soup, const TileBakeOptions& options) {
  std::unique_ptr<RecastTile> tile = build_recast_tile(soup, options);
  if (!tile) return {};
  unsigned char* data = nullptr;
  int size = 0;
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
  if (dtStatusFailed(mesh->init(&params))) return nullptr;
  return mesh;
}

dtStatus add_tile(dtNavMesh& mesh, TileBlob& blob, dtTileRef* result) {
  const dtStatus status = mesh.addTile(blob.data(), blob.size(), DT_TILE_FREE_DATA, 0, result);
  if (dtStatusSucceed(status)) blob.release();
  return status;
}

}  // namespace detour_test
