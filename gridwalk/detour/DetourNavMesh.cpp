// Our own Detour run-time, written for gridwalk against Debian's Detour
// headers (64-bit polygon references); the file keeps the name of the
// header it implements, and none of its code comes from recastnavigation.
//
// The tiled navigation mesh: tile storage and lookup, polygon references, and
// the link graph between polygons (inside a tile, across tile borders, between
// layers, and over off-mesh connections).
#include "DetourNavMesh.h"

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <new>

#include "DetourAlloc.h"
#include "DetourCommon.h"
#include "bv_quantize.h"
#include "nearest_poly_distance.h"

namespace {

// Tiles at one grid position (all layers) or one neighbour position; layers
// beyond this are not linked.
constexpr int kMaxNeighbourTiles = 32;

// Polygons considered when attaching an off-mesh end point.
constexpr int kMaxNearPolys = 128;

unsigned int tile_hash(int x, int y, int mask) {
  // Large odd multipliers spread neighbouring grid positions over the table.
  const unsigned int hx = static_cast<unsigned int>(x) * 73856093u;
  const unsigned int hy = static_cast<unsigned int>(y) * 19349663u;
  return (hx ^ hy) & static_cast<unsigned int>(mask);
}

void neighbour_offset(int side, int& dx, int& dy) {
  static constexpr int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
  static constexpr int kDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  dx = kDx[side & 7];
  dy = kDy[side & 7];
}

// A portal on side 0 or 4 is a line of constant x, on side 2 or 6 one of
// constant z.
float slab_coord(const float* v, int side) {
  if (side == 0 || side == 4) return v[0];
  if (side == 2 || side == 6) return v[2];
  return 0.0f;
}

// The edge va-vb in the vertical plane of the portal: [0] runs along the
// portal line, [1] is the height; bmin holds the end with the smaller [0].
void slab_end_points(const float* va, const float* vb, float* bmin, float* bmax, int side) {
  const int axis = (side == 0 || side == 4) ? 2 : 0;
  if (side != 0 && side != 4 && side != 2 && side != 6) return;
  const float* lo = va[axis] < vb[axis] ? va : vb;
  const float* hi = va[axis] < vb[axis] ? vb : va;
  bmin[0] = lo[axis];
  bmin[1] = lo[1];
  bmax[0] = hi[axis];
  bmax[1] = hi[1];
}

// Two portal edges connect when they share a stretch of the portal line
// longer than 2 * px, and over that stretch they cross or come within 2 * py
// of each other at one of its ends.
bool slabs_overlap(const float* amin, const float* amax, const float* bmin, const float* bmax, float px, float py) {
  // Shrunk a little so that edges meeting only at an end point stay apart.
  const float lo = dtMax(amin[0] + px, bmin[0] + px);
  const float hi = dtMin(amax[0] - px, bmax[0] - px);
  if (lo > hi) return false;

  const float aslope = (amax[1] - amin[1]) / (amax[0] - amin[0]);
  const float aoff = amin[1] - aslope * amin[0];
  const float bslope = (bmax[1] - bmin[1]) / (bmax[0] - bmin[0]);
  const float boff = bmin[1] - bslope * bmin[0];
  const float dlo = (bslope * lo + boff) - (aslope * lo + aoff);
  const float dhi = (bslope * hi + boff) - (aslope * hi + aoff);

  if (dlo * dhi < 0.0f) return true;
  const float thr = dtSqr(py * 2.0f);
  return dlo * dlo <= thr || dhi * dhi <= thr;
}

// Whether the surface point found for an off-mesh end is too far from it to
// land on: the search box around the end is square, the connection's reach
// is round.
bool beyond_reach(const float* end, const float* landed, float radius) {
  return dtSqr(landed[0] - end[0]) + dtSqr(landed[2] - end[2]) > dtSqr(radius);
}

unsigned int alloc_link(dtMeshTile* tile) {
  if (tile->linksFreeList == DT_NULL_LINK) return DT_NULL_LINK;
  const unsigned int link = tile->linksFreeList;
  tile->linksFreeList = tile->links[link].next;
  return link;
}

void free_link(dtMeshTile* tile, unsigned int link) {
  tile->links[link].next = tile->linksFreeList;
  tile->linksFreeList = link;
}

// Pushes a link at the head of the polygon's list; drops it silently when the
// tile's link pool is exhausted.
void add_link(dtMeshTile* tile, dtPoly* poly, dtPolyRef ref, unsigned char edge, unsigned char side,
              unsigned char bmin = 0, unsigned char bmax = 0) {
  const unsigned int idx = alloc_link(tile);
  if (idx == DT_NULL_LINK) return;
  dtLink* link = &tile->links[idx];
  link->ref = ref;
  link->edge = edge;
  link->side = side;
  link->bmin = bmin;
  link->bmax = bmax;
  link->next = poly->firstLink;
  poly->firstLink = idx;
}

const float* detail_vertex(const dtMeshTile* tile, const dtPoly* poly, const dtPolyDetail* pd, unsigned char index) {
  if (index < poly->vertCount) return &tile->verts[poly->verts[index] * 3];
  return &tile->detailVerts[(pd->vertBase + (index - poly->vertCount)) * 3];
}

// Closest point to pos (in xz) on the edges of the polygon's detail triangles;
// with only_boundary, on the polygon's outline only.
void closest_point_on_detail_edges(const dtMeshTile* tile, const dtPoly* poly, const float* pos, bool only_boundary,
                                   float* closest) {
  const unsigned int ip = static_cast<unsigned int>(poly - tile->polys);
  const dtPolyDetail* pd = &tile->detailMeshes[ip];
  constexpr int kAnyBoundary =
      (DT_DETAIL_EDGE_BOUNDARY << 0) | (DT_DETAIL_EDGE_BOUNDARY << 2) | (DT_DETAIL_EDGE_BOUNDARY << 4);

  float dmin = FLT_MAX;
  float tmin = 0.0f;
  const float* pmin = nullptr;
  const float* pmax = nullptr;
  for (int i = 0; i < pd->triCount; ++i) {
    const unsigned char* t = &tile->detailTris[(pd->triBase + i) * 4];
    if (only_boundary && (t[3] & kAnyBoundary) == 0) continue;
    const float* v[3];
    for (int k = 0; k < 3; ++k) v[k] = detail_vertex(tile, poly, pd, t[k]);
    for (int k = 0, j = 2; k < 3; j = k++) {
      const bool boundary = (dtGetDetailTriEdgeFlags(t[3], j) & DT_DETAIL_EDGE_BOUNDARY) != 0;
      // An inner edge is shared by two triangles: look at it once.
      if (!boundary && (only_boundary || t[j] < t[k])) continue;
      float s;
      const float d = dtDistancePtSegSqr2D(pos, v[j], v[k], s);
      if (d < dmin) {
        dmin = d;
        tmin = s;
        pmin = v[j];
        pmax = v[k];
      }
    }
  }
  if (pmin) {
    dtVlerp(closest, pmin, pmax, tmin);
    return;
  }
  // No detail triangles: fall back to the polygon's outline.
  float best = FLT_MAX;
  for (int j = 0; j < poly->vertCount; ++j) {
    const float* va = &tile->verts[poly->verts[j] * 3];
    const float* vb = &tile->verts[poly->verts[(j + 1) % poly->vertCount] * 3];
    float s;
    const float d = dtDistancePtSegSqr2D(pos, va, vb, s);
    if (d < best) {
      best = d;
      dtVlerp(closest, va, vb, s);
    }
  }
}

// Byte offsets of a tile block's sections, computed in 64 bits so that
// nonsense counts cannot wrap.
struct TileLayout {
  int64_t verts, polys, links, detail_meshes, detail_verts, detail_tris, bv_tree, off_mesh_cons, end;
};

int64_t align4(int64_t x) { return (x + 3) & ~int64_t{3}; }

bool tile_layout(const dtMeshHeader* h, TileLayout& out) {
  if (h->polyCount < 0 || h->vertCount < 0 || h->maxLinkCount < 0 || h->detailMeshCount < 0 ||
      h->detailVertCount < 0 || h->detailTriCount < 0 || h->bvNodeCount < 0 || h->offMeshConCount < 0) {
    return false;
  }
  int64_t at = align4(sizeof(dtMeshHeader));
  out.verts = at;
  at += align4(int64_t{12} * h->vertCount);
  out.polys = at;
  at += align4(int64_t{sizeof(dtPoly)} * h->polyCount);
  out.links = at;
  at += align4(int64_t{sizeof(dtLink)} * h->maxLinkCount);
  out.detail_meshes = at;
  at += align4(int64_t{sizeof(dtPolyDetail)} * h->detailMeshCount);
  out.detail_verts = at;
  at += align4(int64_t{12} * h->detailVertCount);
  out.detail_tris = at;
  at += align4(int64_t{4} * h->detailTriCount);
  out.bv_tree = at;
  at += align4(int64_t{sizeof(dtBVNode)} * h->bvNodeCount);
  out.off_mesh_cons = at;
  at += align4(int64_t{sizeof(dtOffMeshConnection)} * h->offMeshConCount);
  out.end = at;
  return true;
}

// Checks every index a tile's data holds, so that no later lookup through them
// leaves the block.
bool tile_indices_valid(const dtMeshTile& t) {
  const dtMeshHeader* h = t.header;
  if (h->offMeshBase < 0 || h->offMeshBase > h->polyCount) return false;
  if (h->offMeshConCount > h->polyCount - h->offMeshBase) return false;
  for (int i = 0; i < h->polyCount; ++i) {
    const dtPoly& p = t.polys[i];
    if (p.vertCount > DT_VERTS_PER_POLYGON) return false;
    for (int j = 0; j < p.vertCount; ++j) {
      if (p.verts[j] >= h->vertCount) return false;
      const unsigned short nei = p.neis[j];
      if (nei != 0 && !(nei & DT_EXT_LINK) && nei > h->polyCount) return false;
    }
    if (p.getType() == DT_POLYTYPE_OFFMESH_CONNECTION) {
      if (p.vertCount != 2 || i < h->offMeshBase || i - h->offMeshBase >= h->offMeshConCount) return false;
      continue;
    }
    if (p.vertCount < 3 || i >= h->detailMeshCount) return false;
    const dtPolyDetail& pd = t.detailMeshes[i];
    if (int64_t{pd.vertBase} + pd.vertCount > h->detailVertCount) return false;
    if (int64_t{pd.triBase} + pd.triCount > h->detailTriCount) return false;
    for (int k = 0; k < pd.triCount; ++k) {
      const unsigned char* tri = &t.detailTris[(pd.triBase + k) * 4];
      for (int m = 0; m < 3; ++m) {
        if (tri[m] >= p.vertCount + pd.vertCount) return false;
      }
    }
  }
  for (int i = 0; i < h->bvNodeCount; ++i) {
    const int index = t.bvTree[i].i;
    if (index >= 0) {
      // Leaves name ground polygons only: a box query must never hand out an
      // off-mesh connection, whose two vertices are no surface.
      if (index >= h->polyCount || t.polys[index].getType() == DT_POLYTYPE_OFFMESH_CONNECTION) return false;
    } else if (index == INT32_MIN || int64_t{i} - index > h->bvNodeCount) {
      // An escape index skips a subtree and must land inside the tree or
      // just past its end.
      return false;
    }
  }
  for (int i = 0; i < h->offMeshConCount; ++i) {
    const dtOffMeshConnection& con = t.offMeshCons[i];
    if (con.poly < h->offMeshBase || con.poly >= h->polyCount) return false;
    if (t.polys[con.poly].getType() != DT_POLYTYPE_OFFMESH_CONNECTION) return false;
  }
  return true;
}

}  // namespace

dtNavMesh* dtAllocNavMesh() {
  void* mem = dtAlloc(sizeof(dtNavMesh), DT_ALLOC_PERM);
  if (!mem) return nullptr;
  return new (mem) dtNavMesh;
}

void dtFreeNavMesh(dtNavMesh* navmesh) {
  if (!navmesh) return;
  navmesh->~dtNavMesh();
  dtFree(navmesh);
}

dtNavMesh::dtNavMesh()
    : m_tileWidth(0),
      m_tileHeight(0),
      m_maxTiles(0),
      m_tileLutSize(0),
      m_tileLutMask(0),
      m_posLookup(nullptr),
      m_nextFree(nullptr),
      m_tiles(nullptr) {
  std::memset(&m_params, 0, sizeof(m_params));
  m_orig[0] = m_orig[1] = m_orig[2] = 0.0f;
}

dtNavMesh::~dtNavMesh() {
  for (int i = 0; i < m_maxTiles; ++i) {
    if (m_tiles[i].flags & DT_TILE_FREE_DATA) {
      dtFree(m_tiles[i].data);
      m_tiles[i].data = nullptr;
      m_tiles[i].dataSize = 0;
    }
  }
  dtFree(m_posLookup);
  dtFree(m_tiles);
}

dtStatus dtNavMesh::init(const dtNavMeshParams* params) {
  if (!params) return DT_FAILURE | DT_INVALID_PARAM;
  // A mesh is initialised once; a second call would orphan its tiles.
  if (m_tiles) return DT_FAILURE | DT_INVALID_PARAM;
  // Every tile index and polygon index must fit its field of a reference.
  if (params->maxTiles <= 0 || static_cast<int64_t>(params->maxTiles) > (int64_t{1} << DT_TILE_BITS)) {
    return DT_FAILURE | DT_INVALID_PARAM;
  }
  if (params->maxPolys <= 0 || static_cast<int64_t>(params->maxPolys) > (int64_t{1} << DT_POLY_BITS)) {
    return DT_FAILURE | DT_INVALID_PARAM;
  }
  if (!(params->tileWidth > 0.0f) || !(params->tileHeight > 0.0f)) return DT_FAILURE | DT_INVALID_PARAM;

  std::memcpy(&m_params, params, sizeof(dtNavMeshParams));
  dtVcopy(m_orig, params->orig);
  m_tileWidth = params->tileWidth;
  m_tileHeight = params->tileHeight;

  m_tileLutSize = static_cast<int>(dtNextPow2(static_cast<unsigned int>(params->maxTiles / 4)));
  if (!m_tileLutSize) m_tileLutSize = 1;
  m_tileLutMask = m_tileLutSize - 1;

  auto* tiles = static_cast<dtMeshTile*>(dtAlloc(sizeof(dtMeshTile) * params->maxTiles, DT_ALLOC_PERM));
  if (!tiles) return DT_FAILURE | DT_OUT_OF_MEMORY;
  auto* lookup = static_cast<dtMeshTile**>(dtAlloc(sizeof(dtMeshTile*) * m_tileLutSize, DT_ALLOC_PERM));
  if (!lookup) {
    dtFree(tiles);
    return DT_FAILURE | DT_OUT_OF_MEMORY;
  }
  std::memset(static_cast<void*>(tiles), 0, sizeof(dtMeshTile) * params->maxTiles);
  std::memset(lookup, 0, sizeof(dtMeshTile*) * m_tileLutSize);
  m_tiles = tiles;
  m_posLookup = lookup;
  m_maxTiles = params->maxTiles;

  // Free list in index order, so that tiles take the lowest free index.
  m_nextFree = nullptr;
  for (int i = m_maxTiles - 1; i >= 0; --i) {
    m_tiles[i].salt = 1;
    m_tiles[i].next = m_nextFree;
    m_nextFree = &m_tiles[i];
  }
  return DT_SUCCESS;
}

dtStatus dtNavMesh::init(unsigned char* data, const int dataSize, const int flags) {
  if (!data || dataSize < static_cast<int>(sizeof(dtMeshHeader))) return DT_FAILURE | DT_INVALID_PARAM;
  const auto* header = reinterpret_cast<const dtMeshHeader*>(data);
  if (header->magic != DT_NAVMESH_MAGIC) return DT_FAILURE | DT_WRONG_MAGIC;
  if (header->version != DT_NAVMESH_VERSION) return DT_FAILURE | DT_WRONG_VERSION;

  dtNavMeshParams params;
  dtVcopy(params.orig, header->bmin);
  params.tileWidth = header->bmax[0] - header->bmin[0];
  params.tileHeight = header->bmax[2] - header->bmin[2];
  params.maxTiles = 1;
  params.maxPolys = header->polyCount;
  const dtStatus status = init(&params);
  if (dtStatusFailed(status)) return status;
  return addTile(data, dataSize, flags, 0, nullptr);
}

const dtNavMeshParams* dtNavMesh::getParams() const { return &m_params; }

dtStatus dtNavMesh::addTile(unsigned char* data, int dataSize, int flags, dtTileRef lastRef, dtTileRef* result) {
  if (!m_tiles) return DT_FAILURE | DT_INVALID_PARAM;
  if (!data || dataSize < static_cast<int>(sizeof(dtMeshHeader))) return DT_FAILURE | DT_INVALID_PARAM;
  auto* header = reinterpret_cast<dtMeshHeader*>(data);
  if (header->magic != DT_NAVMESH_MAGIC) return DT_FAILURE | DT_WRONG_MAGIC;
  if (header->version != DT_NAVMESH_VERSION) return DT_FAILURE | DT_WRONG_VERSION;
  if (static_cast<int64_t>(header->polyCount) > (int64_t{1} << DT_POLY_BITS)) return DT_FAILURE | DT_INVALID_PARAM;

  // The header's counts must describe a block that fits in the data given.
  TileLayout layout;
  if (!tile_layout(header, layout) || layout.end > dataSize) return DT_FAILURE | DT_INVALID_PARAM;

  if (getTileAt(header->x, header->y, header->layer)) return DT_FAILURE | DT_ALREADY_OCCUPIED;

  dtMeshTile* tile = nullptr;
  if (!lastRef) {
    if (m_nextFree) {
      tile = m_nextFree;
      m_nextFree = tile->next;
      tile->next = nullptr;
    }
  } else {
    // Restore the tile at the index and salt it had before.
    const unsigned int index = decodePolyIdTile(static_cast<dtPolyRef>(lastRef));
    if (index >= static_cast<unsigned int>(m_maxTiles)) return DT_FAILURE | DT_OUT_OF_MEMORY;
    dtMeshTile* target = &m_tiles[index];
    dtMeshTile* prev = nullptr;
    tile = m_nextFree;
    while (tile && tile != target) {
      prev = tile;
      tile = tile->next;
    }
    if (tile != target) return DT_FAILURE | DT_OUT_OF_MEMORY;
    if (prev) {
      prev->next = tile->next;
    } else {
      m_nextFree = tile->next;
    }
    tile->salt = decodePolyIdSalt(static_cast<dtPolyRef>(lastRef));
  }
  if (!tile) return DT_FAILURE | DT_OUT_OF_MEMORY;

  tile->header = header;
  tile->verts = reinterpret_cast<float*>(data + layout.verts);
  tile->polys = reinterpret_cast<dtPoly*>(data + layout.polys);
  tile->links = reinterpret_cast<dtLink*>(data + layout.links);
  tile->detailMeshes = reinterpret_cast<dtPolyDetail*>(data + layout.detail_meshes);
  tile->detailVerts = reinterpret_cast<float*>(data + layout.detail_verts);
  tile->detailTris = data + layout.detail_tris;
  tile->bvTree = header->bvNodeCount > 0 ? reinterpret_cast<dtBVNode*>(data + layout.bv_tree) : nullptr;
  tile->offMeshCons = reinterpret_cast<dtOffMeshConnection*>(data + layout.off_mesh_cons);

  if (!tile_indices_valid(*tile)) {
    // Give the slot back untouched.
    tile->header = nullptr;
    tile->verts = nullptr;
    tile->polys = nullptr;
    tile->links = nullptr;
    tile->detailMeshes = nullptr;
    tile->detailVerts = nullptr;
    tile->detailTris = nullptr;
    tile->bvTree = nullptr;
    tile->offMeshCons = nullptr;
    tile->next = m_nextFree;
    m_nextFree = tile;
    return DT_FAILURE | DT_INVALID_PARAM;
  }

  const unsigned int h = tile_hash(header->x, header->y, m_tileLutMask);
  tile->next = m_posLookup[h];
  m_posLookup[h] = tile;

  // The link area is the tile's pool; the data's own contents there are
  // ignored.
  tile->linksFreeList = header->maxLinkCount > 0 ? 0 : DT_NULL_LINK;
  for (int i = 0; i < header->maxLinkCount; ++i) {
    tile->links[i].next = (i + 1 < header->maxLinkCount) ? static_cast<unsigned int>(i + 1) : DT_NULL_LINK;
  }

  tile->data = data;
  tile->dataSize = dataSize;
  tile->flags = flags;

  connectIntLinks(tile);
  // Off-mesh connections first land their start inside this tile, then their
  // ends in this tile too.
  baseOffMeshLinks(tile);
  connectExtOffMeshLinks(tile, tile, -1);

  dtMeshTile* neis[kMaxNeighbourTiles];

  // Other layers at the same position.
  int nneis = getTilesAt(header->x, header->y, neis, kMaxNeighbourTiles);
  for (int j = 0; j < nneis; ++j) {
    if (neis[j] == tile) continue;
    connectExtLinks(tile, neis[j], -1);
    connectExtLinks(neis[j], tile, -1);
    connectExtOffMeshLinks(tile, neis[j], -1);
    connectExtOffMeshLinks(neis[j], tile, -1);
  }

  // The eight surrounding positions, every layer.
  for (int side = 0; side < 8; ++side) {
    nneis = getNeighbourTilesAt(header->x, header->y, side, neis, kMaxNeighbourTiles);
    for (int j = 0; j < nneis; ++j) {
      connectExtLinks(tile, neis[j], side);
      connectExtLinks(neis[j], tile, dtOppositeTile(side));
      connectExtOffMeshLinks(tile, neis[j], side);
      connectExtOffMeshLinks(neis[j], tile, dtOppositeTile(side));
    }
  }

  if (result) *result = getTileRef(tile);
  return DT_SUCCESS;
}

dtStatus dtNavMesh::removeTile(dtTileRef ref, unsigned char** data, int* dataSize) {
  if (!ref || !m_tiles) return DT_FAILURE | DT_INVALID_PARAM;
  const unsigned int index = decodePolyIdTile(static_cast<dtPolyRef>(ref));
  const unsigned int salt = decodePolyIdSalt(static_cast<dtPolyRef>(ref));
  if (index >= static_cast<unsigned int>(m_maxTiles)) return DT_FAILURE | DT_INVALID_PARAM;
  dtMeshTile* tile = &m_tiles[index];
  if (tile->salt != salt || !tile->header) return DT_FAILURE | DT_INVALID_PARAM;

  const unsigned int h = tile_hash(tile->header->x, tile->header->y, m_tileLutMask);
  dtMeshTile* prev = nullptr;
  for (dtMeshTile* cur = m_posLookup[h]; cur; prev = cur, cur = cur->next) {
    if (cur == tile) {
      if (prev) {
        prev->next = cur->next;
      } else {
        m_posLookup[h] = cur->next;
      }
      break;
    }
  }

  dtMeshTile* neis[kMaxNeighbourTiles];
  int nneis = getTilesAt(tile->header->x, tile->header->y, neis, kMaxNeighbourTiles);
  for (int j = 0; j < nneis; ++j) {
    if (neis[j] != tile) unconnectLinks(neis[j], tile);
  }
  for (int side = 0; side < 8; ++side) {
    nneis = getNeighbourTilesAt(tile->header->x, tile->header->y, side, neis, kMaxNeighbourTiles);
    for (int j = 0; j < nneis; ++j) unconnectLinks(neis[j], tile);
  }

  if (tile->flags & DT_TILE_FREE_DATA) {
    dtFree(tile->data);
    if (data) *data = nullptr;
    if (dataSize) *dataSize = 0;
  } else {
    if (data) *data = tile->data;
    if (dataSize) *dataSize = tile->dataSize;
  }
  tile->data = nullptr;
  tile->dataSize = 0;
  tile->header = nullptr;
  tile->flags = 0;
  tile->linksFreeList = 0;
  tile->polys = nullptr;
  tile->verts = nullptr;
  tile->links = nullptr;
  tile->detailMeshes = nullptr;
  tile->detailVerts = nullptr;
  tile->detailTris = nullptr;
  tile->bvTree = nullptr;
  tile->offMeshCons = nullptr;

  // A new salt makes every old reference into this slot invalid; 0 is never
  // used so that no reference is 0.
  tile->salt = (tile->salt + 1) & ((1u << DT_SALT_BITS) - 1);
  if (tile->salt == 0) tile->salt++;

  tile->next = m_nextFree;
  m_nextFree = tile;
  return DT_SUCCESS;
}

void dtNavMesh::calcTileLoc(const float* pos, int* tx, int* ty) const {
  *tx = static_cast<int>(dtMathFloorf((pos[0] - m_orig[0]) / m_tileWidth));
  *ty = static_cast<int>(dtMathFloorf((pos[2] - m_orig[2]) / m_tileHeight));
}

const dtMeshTile* dtNavMesh::getTileAt(const int x, const int y, const int layer) const {
  if (!m_posLookup) return nullptr;
  for (dtMeshTile* tile = m_posLookup[tile_hash(x, y, m_tileLutMask)]; tile; tile = tile->next) {
    if (tile->header && tile->header->x == x && tile->header->y == y && tile->header->layer == layer) return tile;
  }
  return nullptr;
}

int dtNavMesh::getTilesAt(const int x, const int y, dtMeshTile const** tiles, const int maxTiles) const {
  if (!m_posLookup) return 0;
  int n = 0;
  for (dtMeshTile* tile = m_posLookup[tile_hash(x, y, m_tileLutMask)]; tile; tile = tile->next) {
    if (tile->header && tile->header->x == x && tile->header->y == y) {
      if (n < maxTiles) tiles[n++] = tile;
    }
  }
  return n;
}

int dtNavMesh::getTilesAt(const int x, const int y, dtMeshTile** tiles, const int maxTiles) const {
  if (!m_posLookup) return 0;
  int n = 0;
  for (dtMeshTile* tile = m_posLookup[tile_hash(x, y, m_tileLutMask)]; tile; tile = tile->next) {
    if (tile->header && tile->header->x == x && tile->header->y == y) {
      if (n < maxTiles) tiles[n++] = tile;
    }
  }
  return n;
}

int dtNavMesh::getNeighbourTilesAt(const int x, const int y, const int side, dtMeshTile** tiles,
                                   const int maxTiles) const {
  int dx = 0;
  int dy = 0;
  neighbour_offset(side, dx, dy);
  // Tile coordinates are 32-bit: past INT_MAX or INT_MIN there is no
  // neighbour (the grid does not wrap around).
  const int64_t nx = int64_t{x} + dx;
  const int64_t ny = int64_t{y} + dy;
  if (nx < INT32_MIN || nx > INT32_MAX || ny < INT32_MIN || ny > INT32_MAX) return 0;
  return getTilesAt(static_cast<int>(nx), static_cast<int>(ny), tiles, maxTiles);
}

dtTileRef dtNavMesh::getTileRefAt(int x, int y, int layer) const { return getTileRef(getTileAt(x, y, layer)); }

dtTileRef dtNavMesh::getTileRef(const dtMeshTile* tile) const {
  if (!tile) return 0;
  const unsigned int it = static_cast<unsigned int>(tile - m_tiles);
  return static_cast<dtTileRef>(encodePolyId(tile->salt, it, 0));
}

const dtMeshTile* dtNavMesh::getTileByRef(dtTileRef ref) const {
  if (!ref || !m_tiles) return nullptr;
  const unsigned int index = decodePolyIdTile(static_cast<dtPolyRef>(ref));
  const unsigned int salt = decodePolyIdSalt(static_cast<dtPolyRef>(ref));
  if (index >= static_cast<unsigned int>(m_maxTiles)) return nullptr;
  const dtMeshTile* tile = &m_tiles[index];
  if (tile->salt != salt) return nullptr;
  return tile;
}

int dtNavMesh::getMaxTiles() const { return m_maxTiles; }

const dtMeshTile* dtNavMesh::getTile(int i) const { return &m_tiles[i]; }

dtMeshTile* dtNavMesh::getTile(int i) { return &m_tiles[i]; }

dtStatus dtNavMesh::getTileAndPolyByRef(const dtPolyRef ref, const dtMeshTile** tile, const dtPoly** poly) const {
  if (!ref || !m_tiles) return DT_FAILURE;
  unsigned int salt, it, ip;
  decodePolyId(ref, salt, it, ip);
  if (it >= static_cast<unsigned int>(m_maxTiles)) return DT_FAILURE | DT_INVALID_PARAM;
  const dtMeshTile* t = &m_tiles[it];
  if (t->salt != salt || !t->header) return DT_FAILURE | DT_INVALID_PARAM;
  if (ip >= static_cast<unsigned int>(t->header->polyCount)) return DT_FAILURE | DT_INVALID_PARAM;
  *tile = t;
  *poly = &t->polys[ip];
  return DT_SUCCESS;
}

void dtNavMesh::getTileAndPolyByRefUnsafe(const dtPolyRef ref, const dtMeshTile** tile, const dtPoly** poly) const {
  unsigned int salt, it, ip;
  decodePolyId(ref, salt, it, ip);
  *tile = &m_tiles[it];
  *poly = &m_tiles[it].polys[ip];
}

bool dtNavMesh::isValidPolyRef(dtPolyRef ref) const {
  const dtMeshTile* tile;
  const dtPoly* poly;
  return dtStatusSucceed(getTileAndPolyByRef(ref, &tile, &poly));
}

dtPolyRef dtNavMesh::getPolyRefBase(const dtMeshTile* tile) const {
  if (!tile) return 0;
  const unsigned int it = static_cast<unsigned int>(tile - m_tiles);
  return encodePolyId(tile->salt, it, 0);
}

dtStatus dtNavMesh::getOffMeshConnectionPolyEndPoints(dtPolyRef prevRef, dtPolyRef polyRef, float* startPos,
                                                      float* endPos) const {
  const dtMeshTile* tile;
  const dtPoly* poly;
  if (dtStatusFailed(getTileAndPolyByRef(polyRef, &tile, &poly))) return DT_FAILURE;
  if (poly->getType() != DT_POLYTYPE_OFFMESH_CONNECTION) return DT_FAILURE;

  // The link on edge 0 leads to the polygon at the start vertex; coming from
  // anywhere else means travelling the connection backwards.
  int idx0 = 0;
  int idx1 = 1;
  for (unsigned int i = poly->firstLink; i != DT_NULL_LINK; i = tile->links[i].next) {
    if (tile->links[i].edge == 0) {
      if (tile->links[i].ref != prevRef) {
        idx0 = 1;
        idx1 = 0;
      }
      break;
    }
  }
  dtVcopy(startPos, &tile->verts[poly->verts[idx0] * 3]);
  dtVcopy(endPos, &tile->verts[poly->verts[idx1] * 3]);
  return DT_SUCCESS;
}

const dtOffMeshConnection* dtNavMesh::getOffMeshConnectionByRef(dtPolyRef ref) const {
  const dtMeshTile* tile;
  const dtPoly* poly;
  if (dtStatusFailed(getTileAndPolyByRef(ref, &tile, &poly))) return nullptr;
  if (poly->getType() != DT_POLYTYPE_OFFMESH_CONNECTION) return nullptr;
  const int idx = static_cast<int>(poly - tile->polys) - tile->header->offMeshBase;
  if (idx < 0 || idx >= tile->header->offMeshConCount) return nullptr;
  return &tile->offMeshCons[idx];
}

dtStatus dtNavMesh::setPolyFlags(dtPolyRef ref, unsigned short flags) {
  const dtMeshTile* tile;
  const dtPoly* poly;
  if (dtStatusFailed(getTileAndPolyByRef(ref, &tile, &poly))) return DT_FAILURE | DT_INVALID_PARAM;
  const_cast<dtPoly*>(poly)->flags = flags;
  return DT_SUCCESS;
}

dtStatus dtNavMesh::getPolyFlags(dtPolyRef ref, unsigned short* resultFlags) const {
  const dtMeshTile* tile;
  const dtPoly* poly;
  if (dtStatusFailed(getTileAndPolyByRef(ref, &tile, &poly))) return DT_FAILURE | DT_INVALID_PARAM;
  *resultFlags = poly->flags;
  return DT_SUCCESS;
}

dtStatus dtNavMesh::setPolyArea(dtPolyRef ref, unsigned char area) {
  const dtMeshTile* tile;
  const dtPoly* poly;
  if (dtStatusFailed(getTileAndPolyByRef(ref, &tile, &poly))) return DT_FAILURE | DT_INVALID_PARAM;
  const_cast<dtPoly*>(poly)->setArea(area);
  return DT_SUCCESS;
}

dtStatus dtNavMesh::getPolyArea(dtPolyRef ref, unsigned char* resultArea) const {
  const dtMeshTile* tile;
  const dtPoly* poly;
  if (dtStatusFailed(getTileAndPolyByRef(ref, &tile, &poly))) return DT_FAILURE | DT_INVALID_PARAM;
  *resultArea = poly->getArea();
  return DT_SUCCESS;
}

int dtNavMesh::findConnectingPolys(const float* va, const float* vb, const dtMeshTile* tile, int side,
                                   dtPolyRef* con, float* conarea, int maxcon) const {
  if (!tile) return 0;
  float amin[2], amax[2];
  slab_end_points(va, vb, amin, amax, side);
  const float apos = slab_coord(va, side);

  const unsigned short m = DT_EXT_LINK | static_cast<unsigned short>(side);
  const dtPolyRef base = getPolyRefBase(tile);
  int n = 0;
  for (int i = 0; i < tile->header->polyCount; ++i) {
    const dtPoly* poly = &tile->polys[i];
    const int nv = poly->vertCount;
    for (int j = 0; j < nv; ++j) {
      if (poly->neis[j] != m) continue;
      const float* vc = &tile->verts[poly->verts[j] * 3];
      const float* vd = &tile->verts[poly->verts[(j + 1) % nv] * 3];
      // Both edges must lie on the same portal line.
      if (dtAbs(apos - slab_coord(vc, side)) > 0.01f) continue;
      float bmin[2], bmax[2];
      slab_end_points(vc, vd, bmin, bmax, side);
      if (!slabs_overlap(amin, amax, bmin, bmax, 0.01f, tile->header->walkableClimb)) continue;
      if (n < maxcon) {
        conarea[n * 2 + 0] = dtMax(amin[0], bmin[0]);
        conarea[n * 2 + 1] = dtMin(amax[0], bmax[0]);
        con[n] = base | static_cast<dtPolyRef>(i);
        ++n;
      }
      break;
    }
  }
  return n;
}

void dtNavMesh::unconnectLinks(dtMeshTile* tile, dtMeshTile* target) {
  if (!tile || !target) return;
  const unsigned int target_index = decodePolyIdTile(static_cast<dtPolyRef>(getTileRef(target)));
  for (int i = 0; i < tile->header->polyCount; ++i) {
    dtPoly* poly = &tile->polys[i];
    unsigned int j = poly->firstLink;
    unsigned int prev = DT_NULL_LINK;
    while (j != DT_NULL_LINK) {
      if (decodePolyIdTile(tile->links[j].ref) == target_index) {
        const unsigned int next = tile->links[j].next;
        if (prev == DT_NULL_LINK) {
          poly->firstLink = next;
        } else {
          tile->links[prev].next = next;
        }
        free_link(tile, j);
        j = next;
      } else {
        prev = j;
        j = tile->links[j].next;
      }
    }
  }
}

void dtNavMesh::connectExtLinks(dtMeshTile* tile, dtMeshTile* target, int side) {
  if (!tile) return;
  for (int i = 0; i < tile->header->polyCount; ++i) {
    dtPoly* poly = &tile->polys[i];
    const int nv = poly->vertCount;
    for (int j = 0; j < nv; ++j) {
      if (!(poly->neis[j] & DT_EXT_LINK)) continue;
      const int dir = poly->neis[j] & 0xff;
      if (side != -1 && dir != side) continue;

      const float* va = &tile->verts[poly->verts[j] * 3];
      const float* vb = &tile->verts[poly->verts[(j + 1) % nv] * 3];
      dtPolyRef nei[4];
      float neia[4 * 2];
      const int nnei = findConnectingPolys(va, vb, target, dtOppositeTile(dir), nei, neia, 4);
      for (int k = 0; k < nnei; ++k) {
        // The part of this edge the neighbour covers, as fractions of the
        // edge quantised to a byte by truncation, as Detour stores them:
        // rounding would move portal ends, and with them search costs.
        const int axis = (dir == 0 || dir == 4) ? 2 : 0;
        unsigned char bmin = 0;
        unsigned char bmax = 255;
        if (dir == 0 || dir == 4 || dir == 2 || dir == 6) {
          float tmin = (neia[k * 2 + 0] - va[axis]) / (vb[axis] - va[axis]);
          float tmax = (neia[k * 2 + 1] - va[axis]) / (vb[axis] - va[axis]);
          if (tmin > tmax) dtSwap(tmin, tmax);
          bmin = static_cast<unsigned char>(dtClamp(tmin, 0.0f, 1.0f) * 255.0f);
          bmax = static_cast<unsigned char>(dtClamp(tmax, 0.0f, 1.0f) * 255.0f);
        }
        add_link(tile, poly, nei[k], static_cast<unsigned char>(j), static_cast<unsigned char>(dir), bmin, bmax);
      }
    }
  }
}

void dtNavMesh::connectExtOffMeshLinks(dtMeshTile* tile, dtMeshTile* target, int side) {
  if (!tile) return;
  // Connections stored in target whose end lies towards this tile land here.
  const unsigned char opposite_side = (side == -1) ? 0xff : static_cast<unsigned char>(dtOppositeTile(side));
  const dtPolyRef target_base = getPolyRefBase(target);

  for (int i = 0; i < target->header->offMeshConCount; ++i) {
    dtOffMeshConnection* con = &target->offMeshCons[i];
    if (con->side != opposite_side) continue;
    dtPoly* con_poly = &target->polys[con->poly];
    // A connection whose start found no polygon is not traversable at all.
    if (con_poly->firstLink == DT_NULL_LINK) continue;

    const float half_extents[3] = {con->rad, target->header->walkableClimb, con->rad};
    const float* p = &con->pos[3];
    float nearest[3];
    const dtPolyRef ref = findNearestPolyInTile(tile, p, half_extents, nearest);
    if (!ref || beyond_reach(p, nearest, con->rad)) continue;

    // The end vertex moves onto the surface it landed on.
    dtVcopy(&target->verts[con_poly->verts[1] * 3], nearest);

    add_link(target, con_poly, ref, 1, opposite_side);
    if (con->flags & DT_OFFMESH_CON_BIDIR) {
      dtPoly* land = &tile->polys[decodePolyIdPoly(ref)];
      add_link(tile, land, target_base | static_cast<dtPolyRef>(con->poly), 0xff,
               side == -1 ? 0xff : static_cast<unsigned char>(side));
    }
  }
}

void dtNavMesh::connectIntLinks(dtMeshTile* tile) {
  if (!tile) return;
  const dtPolyRef base = getPolyRefBase(tile);
  for (int i = 0; i < tile->header->polyCount; ++i) {
    dtPoly* poly = &tile->polys[i];
    poly->firstLink = DT_NULL_LINK;
    if (poly->getType() == DT_POLYTYPE_OFFMESH_CONNECTION) continue;
    // Pushed from the last edge to the first, so the list reads in edge order.
    for (int j = poly->vertCount - 1; j >= 0; --j) {
      if (poly->neis[j] == 0 || (poly->neis[j] & DT_EXT_LINK)) continue;
      add_link(tile, poly, base | static_cast<dtPolyRef>(poly->neis[j] - 1), static_cast<unsigned char>(j), 0xff);
    }
  }
}

void dtNavMesh::baseOffMeshLinks(dtMeshTile* tile) {
  if (!tile) return;
  const dtPolyRef base = getPolyRefBase(tile);
  for (int i = 0; i < tile->header->offMeshConCount; ++i) {
    dtOffMeshConnection* con = &tile->offMeshCons[i];
    dtPoly* con_poly = &tile->polys[con->poly];

    const float half_extents[3] = {con->rad, tile->header->walkableClimb, con->rad};
    const float* p = &con->pos[0];
    float nearest[3];
    const dtPolyRef ref = findNearestPolyInTile(tile, p, half_extents, nearest);
    if (!ref || beyond_reach(p, nearest, con->rad)) continue;

    // The start vertex moves onto the surface it landed on.
    dtVcopy(&tile->verts[con_poly->verts[0] * 3], nearest);

    add_link(tile, con_poly, ref, 0, 0xff);
    // The start polygon can always enter the connection, whatever its
    // direction.
    dtPoly* land = &tile->polys[decodePolyIdPoly(ref)];
    add_link(tile, land, base | static_cast<dtPolyRef>(con->poly), 0xff, 0xff);
  }
}

int dtNavMesh::queryPolygonsInTile(const dtMeshTile* tile, const float* qmin, const float* qmax, dtPolyRef* polys,
                                   const int maxPolys) const {
  const dtPolyRef base = getPolyRefBase(tile);
  int n = 0;
  if (tile->bvTree) {
    const dtBVNode* node = &tile->bvTree[0];
    const dtBVNode* end = &tile->bvTree[tile->header->bvNodeCount];
    unsigned short bmin[3], bmax[3];
    quantize_query_box(tile->header->bmin, tile->header->bmax, tile->header->bvQuantFactor, qmin, qmax, bmin,
                       bmax);
    while (node < end) {
      const bool overlap = dtOverlapQuantBounds(bmin, bmax, node->bmin, node->bmax);
      const bool leaf = node->i >= 0;
      if (leaf && overlap && n < maxPolys) polys[n++] = base | static_cast<dtPolyRef>(node->i);
      if (overlap || leaf) {
        ++node;
      } else {
        node += -node->i;
      }
    }
    return n;
  }

  for (int i = 0; i < tile->header->polyCount; ++i) {
    const dtPoly* p = &tile->polys[i];
    if (p->getType() == DT_POLYTYPE_OFFMESH_CONNECTION) continue;
    float bmin[3], bmax[3];
    dtVcopy(bmin, &tile->verts[p->verts[0] * 3]);
    dtVcopy(bmax, bmin);
    for (int j = 1; j < p->vertCount; ++j) {
      dtVmin(bmin, &tile->verts[p->verts[j] * 3]);
      dtVmax(bmax, &tile->verts[p->verts[j] * 3]);
    }
    if (dtOverlapBounds(qmin, qmax, bmin, bmax) && n < maxPolys) polys[n++] = base | static_cast<dtPolyRef>(i);
  }
  return n;
}

dtPolyRef dtNavMesh::findNearestPolyInTile(const dtMeshTile* tile, const float* center, const float* halfExtents,
                                           float* nearestPt) const {
  float bmin[3], bmax[3];
  dtVsub(bmin, center, halfExtents);
  dtVadd(bmax, center, halfExtents);

  dtPolyRef polys[kMaxNearPolys];
  const int n = queryPolygonsInTile(tile, bmin, bmax, polys, kMaxNearPolys);

  dtPolyRef nearest = 0;
  float nearest_dist = FLT_MAX;
  for (int i = 0; i < n; ++i) {
    float closest[3];
    bool over = false;
    closestPointOnPoly(polys[i], center, closest, &over);
    const float d = nearest_poly_distance_sqr(center, closest, over, tile->header->walkableClimb);
    if (d < nearest_dist) {
      dtVcopy(nearestPt, closest);
      nearest_dist = d;
      nearest = polys[i];
    }
  }
  return nearest;
}

bool dtNavMesh::getPolyHeight(const dtMeshTile* tile, const dtPoly* poly, const float* pos, float* height) const {
  // An off-mesh connection has no surface.
  if (poly->getType() == DT_POLYTYPE_OFFMESH_CONNECTION) return false;

  const unsigned int ip = static_cast<unsigned int>(poly - tile->polys);
  const dtPolyDetail* pd = &tile->detailMeshes[ip];

  float verts[DT_VERTS_PER_POLYGON * 3];
  const int nv = poly->vertCount;
  for (int i = 0; i < nv; ++i) dtVcopy(&verts[i * 3], &tile->verts[poly->verts[i] * 3]);
  if (!dtPointInPolygon(pos, verts, nv)) return false;
  if (!height) return true;

  for (int j = 0; j < pd->triCount; ++j) {
    const unsigned char* t = &tile->detailTris[(pd->triBase + j) * 4];
    const float* v[3];
    for (int k = 0; k < 3; ++k) v[k] = detail_vertex(tile, poly, pd, t[k]);
    float h;
    if (dtClosestHeightPointTriangle(pos, v[0], v[1], v[2], h)) {
      *height = h;
      return true;
    }
  }

  // Inside the polygon but in no detail triangle: rounding put the point on
  // a triangle edge, so take the height of the nearest edge point.
  float closest[3];
  dtVcopy(closest, pos);
  closest_point_on_detail_edges(tile, poly, pos, false, closest);
  *height = closest[1];
  return true;
}

void dtNavMesh::closestPointOnPoly(dtPolyRef ref, const float* pos, float* closest, bool* posOverPoly) const {
  const dtMeshTile* tile = nullptr;
  const dtPoly* poly = nullptr;
  getTileAndPolyByRefUnsafe(ref, &tile, &poly);

  dtVcopy(closest, pos);
  if (getPolyHeight(tile, poly, pos, &closest[1])) {
    if (posOverPoly) *posOverPoly = true;
    return;
  }
  if (posOverPoly) *posOverPoly = false;

  if (poly->getType() == DT_POLYTYPE_OFFMESH_CONNECTION) {
    // The point on the connection's segment weighted by the distances to its
    // ends.
    const float* v0 = &tile->verts[poly->verts[0] * 3];
    const float* v1 = &tile->verts[poly->verts[1] * 3];
    const float d0 = dtVdist(pos, v0);
    const float d1 = dtVdist(pos, v1);
    const float u = (d0 + d1) > 0.0f ? d0 / (d0 + d1) : 0.0f;
    dtVlerp(closest, v0, v1, u);
    return;
  }

  closest_point_on_detail_edges(tile, poly, pos, true, closest);
}
