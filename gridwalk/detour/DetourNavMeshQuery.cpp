// Our own Detour run-time, written for gridwalk against Debian's Detour
// headers (64-bit polygon references); the file keeps the name of the
// header it implements, and none of its code comes from recastnavigation.
//
// Queries over a tiled navigation mesh: polygons in a box, nearest polygon,
// closest point and surface height, A* polygon paths, the straight path
// through a polygon corridor, and a Dijkstra search bounded by a circle.
//
// The mesh is only read here, so any number of query objects may work on one
// mesh at once; each query object holds its own search nodes.

#include "DetourNavMeshQuery.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "DetourAlloc.h"
#include "DetourCommon.h"
#include "DetourNode.h"
#include "bv_quantize.h"
#include "nearest_poly_distance.h"

namespace {

// The polygon a search has just taken off its open list, and the polygon it
// was reached from (none for the start).
struct SettledPoly {
  dtPolyRef ref = 0;
  const dtMeshTile* tile = nullptr;
  const dtPoly* poly = nullptr;
  dtPolyRef parent_ref = 0;
  const dtMeshTile* parent_tile = nullptr;
  const dtPoly* parent_poly = nullptr;
};

SettledPoly settled_poly(const dtNavMesh& nav, const dtNodePool& pool, const dtNode& node) {
  SettledPoly at;
  at.ref = node.id;
  nav.getTileAndPolyByRefUnsafe(at.ref, &at.tile, &at.poly);
  if (node.pidx) at.parent_ref = pool.getNodeAtIdx(node.pidx)->id;
  if (at.parent_ref) nav.getTileAndPolyByRefUnsafe(at.parent_ref, &at.parent_tile, &at.parent_poly);
  return at;
}

// Slightly under one, so A* prefers expanding nodes nearer the goal among
// equal totals without giving up much optimality.
constexpr float kHeuristicScale = 0.999f;

// Batch size of polygons handed to a dtPolyQuery at a time.
constexpr int kQueryBatch = 32;

// Most tiles stacked at one grid position that a box query visits.
constexpr int kMaxTilesPerCell = 32;

// Grid cell of a world coordinate. Clamped so that a box reaching far
// beyond any mesh still converts to int without overflow.
int tile_coord(float world, float origin, float width) {
  constexpr float kLimit = 1073741824.0f;  // 2^30
  return static_cast<int>(dtClamp(dtMathFloorf((world - origin) / width), -kLimit, kLimit));
}

// Links live in a per-tile array chained by index.
template <typename Fn>
void for_each_link(const dtMeshTile* tile, const dtPoly* poly, Fn&& fn) {
  for (unsigned int i = poly->firstLink; i != DT_NULL_LINK; i = tile->links[i].next) {
    if (!fn(tile->links[i])) return;
  }
}

const dtLink* find_link_to(const dtMeshTile* tile, const dtPoly* poly, dtPolyRef to) {
  const dtLink* found = nullptr;
  for_each_link(tile, poly, [&](const dtLink& link) {
    if (link.ref != to) return true;
    found = &link;
    return false;
  });
  return found;
}

int copy_poly_verts(const dtMeshTile* tile, const dtPoly* poly, float* out) {
  const int nv = poly->vertCount;
  for (int i = 0; i < nv; ++i) dtVcopy(&out[i * 3], &tile->verts[poly->verts[i] * 3]);
  return nv;
}

// Collects references into a caller buffer, noting when some did not fit.
class CollectPolys final : public dtPolyQuery {
 public:
  CollectPolys(dtPolyRef* polys, int max_polys) : polys_(polys), max_polys_(max_polys) {}

  void process(const dtMeshTile*, dtPoly**, dtPolyRef* refs, int count) override {
    const int room = max_polys_ - count_;
    int n = count;
    if (n > room) {
      overflow_ = true;
      n = room;
    }
    if (n > 0) std::memcpy(polys_ + count_, refs, sizeof(dtPolyRef) * static_cast<std::size_t>(n));
    count_ += n;
  }

  int count() const { return count_; }
  bool overflow() const { return overflow_; }

 private:
  dtPolyRef* polys_;
  int max_polys_;
  int count_ = 0;
  bool overflow_ = false;
};

// Keeps the polygon nearest to a point.
class NearestPoly final : public dtPolyQuery {
 public:
  NearestPoly(const dtNavMeshQuery* query, const float* center) : query_(query), center_(center) {}

  void process(const dtMeshTile* tile, dtPoly**, dtPolyRef* refs, int count) override {
    for (int i = 0; i < count; ++i) {
      float closest[3];
      bool over = false;
      if (dtStatusFailed(query_->closestPointOnPoly(refs[i], center_, closest, &over))) continue;
      const float d = nearest_poly_distance_sqr(center_, closest, over, tile->header->walkableClimb);
      if (d < best_dist_sqr_) {
        dtVcopy(nearest_point_, closest);
        best_dist_sqr_ = d;
        nearest_ref_ = refs[i];
        over_poly_ = over;
      }
    }
  }

  dtPolyRef nearest_ref() const { return nearest_ref_; }
  const float* nearest_point() const { return nearest_point_; }
  bool over_poly() const { return over_poly_; }

 private:
  const dtNavMeshQuery* query_;
  const float* center_;
  float best_dist_sqr_ = FLT_MAX;
  dtPolyRef nearest_ref_ = 0;
  float nearest_point_[3] = {0, 0, 0};
  bool over_poly_ = false;
};

// Output of the straight-path builder. Points beyond the caller's room are
// still counted (not stored), so "buffer too small" is reported only when a
// point was actually dropped. Detour reports it as soon as the buffer is
// full; a path that exactly fills it is complete here, deliberately.
struct StraightPathOut {
  float* points;
  unsigned char* flags;
  dtPolyRef* refs;
  int max_points;
  int stored = 0;
  int total = 0;
  float last[3] = {0, 0, 0};
  bool finished = false;
  // The last slot's meaning when the buffer filled: a path cut short keeps
  // it, as Detour (which stops there) does, even if later points fell on
  // the same place.
  unsigned char filled_flags = 0;
  dtPolyRef filled_ref = 0;

  // Returns false once the end point has been appended. Counting goes on
  // past a full buffer, so a path that exactly fills it is complete.
  bool append(const float* pos, unsigned char point_flags, dtPolyRef ref) {
    if (total > 0 && dtVequal(last, pos)) {
      // Same place as the previous point: that point takes the later meaning.
      if (total == stored) {
        if (flags) flags[stored - 1] = point_flags;
        if (refs) refs[stored - 1] = ref;
      }
    } else {
      if (stored < max_points) {
        dtVcopy(&points[stored * 3], pos);
        if (flags) flags[stored] = point_flags;
        if (refs) refs[stored] = ref;
        ++stored;
        if (stored == max_points) {
          filled_flags = point_flags;
          filled_ref = ref;
        }
      } else if (total == stored) {
        if (flags) flags[stored - 1] = filled_flags;
        if (refs) refs[stored - 1] = filled_ref;
      }
      ++total;
      dtVcopy(last, pos);
      if (point_flags == DT_STRAIGHTPATH_END) finished = true;
    }
    return !finished;
  }

  dtStatus status() const { return DT_SUCCESS | (total > stored ? DT_BUFFER_TOO_SMALL : 0); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Filter

dtQueryFilter::dtQueryFilter() : m_includeFlags(0xffff), m_excludeFlags(0) {
  for (int i = 0; i < DT_MAX_AREAS; ++i) m_areaCost[i] = 1.0f;
}

namespace {
// passFilter's test, for the searches' inner loops: the compiler does not
// inline the member through the filter pointer.
inline bool passes_flags(const dtQueryFilter& filter, const dtPoly* poly) {
  return (poly->flags & filter.getIncludeFlags()) != 0 && (poly->flags & filter.getExcludeFlags()) == 0;
}

// getCost's sum, inlined for the same reason. A step of no length costs
// nothing, whatever its area costs: an infinite area cost (meaning "never
// through here") would otherwise make it NaN.
inline float step_cost(const dtQueryFilter& filter, const float* pa, const float* pb, const dtPoly* cur_poly) {
  const float length = dtVdist(pa, pb);
  return length > 0.0f ? length * filter.getAreaCost(cur_poly->getArea()) : 0.0f;
}
}  // namespace

bool dtQueryFilter::passFilter(const dtPolyRef, const dtMeshTile*, const dtPoly* poly) const {
  return passes_flags(*this, poly);
}

float dtQueryFilter::getCost(const float* pa, const float* pb, const dtPolyRef, const dtMeshTile*, const dtPoly*,
                             const dtPolyRef, const dtMeshTile*, const dtPoly* curPoly, const dtPolyRef,
                             const dtMeshTile*, const dtPoly*) const {
  return step_cost(*this, pa, pb, curPoly);
}

// ---------------------------------------------------------------------------
// Life cycle

dtNavMeshQuery* dtAllocNavMeshQuery() {
  void* mem = dtAlloc(sizeof(dtNavMeshQuery), DT_ALLOC_PERM);
  if (!mem) return nullptr;
  return new (mem) dtNavMeshQuery;
}

void dtFreeNavMeshQuery(dtNavMeshQuery* query) {
  if (!query) return;
  query->~dtNavMeshQuery();
  dtFree(query);
}

namespace {

template <typename T>
void destroy(T*& object) {
  if (!object) return;
  object->~T();
  dtFree(object);
  object = nullptr;
}

dtNodePool* make_node_pool(int max_nodes, int hash_size) {
  void* mem = dtAlloc(sizeof(dtNodePool), DT_ALLOC_PERM);
  if (!mem) return nullptr;
  dtNodePool* pool = new (mem) dtNodePool(max_nodes, hash_size);
  // A pool whose arrays could not be had holds no nodes.
  if (pool->getMaxNodes() != max_nodes) destroy(pool);
  return pool;
}

dtNodeQueue* make_node_queue(int capacity) {
  void* mem = dtAlloc(sizeof(dtNodeQueue), DT_ALLOC_PERM);
  if (!mem) return nullptr;
  dtNodeQueue* queue = new (mem) dtNodeQueue(capacity);
  if (queue->getCapacity() != capacity) destroy(queue);
  return queue;
}

}  // namespace

dtNavMeshQuery::dtNavMeshQuery() : m_nav(nullptr), m_tinyNodePool(nullptr), m_nodePool(nullptr), m_openList(nullptr) {
  std::memset(&m_query, 0, sizeof(m_query));
}

dtNavMeshQuery::~dtNavMeshQuery() {
  destroy(m_tinyNodePool);
  destroy(m_nodePool);
  destroy(m_openList);
}

dtStatus dtNavMeshQuery::init(const dtNavMesh* nav, const int maxNodes) {
  if (!nav || maxNodes <= 0 || maxNodes > static_cast<int>(DT_NULL_IDX) ||
      maxNodes > (1 << DT_NODE_PARENT_BITS) - 1) {
    return DT_FAILURE | DT_INVALID_PARAM;
  }
  m_nav = nav;

  if (!m_nodePool || m_nodePool->getMaxNodes() < maxNodes) {
    destroy(m_nodePool);
    const int hash_size = static_cast<int>(dtMax(1u, dtNextPow2(static_cast<unsigned int>(maxNodes / 4))));
    m_nodePool = make_node_pool(maxNodes, hash_size);
    if (!m_nodePool) return DT_FAILURE | DT_OUT_OF_MEMORY;
  } else {
    m_nodePool->clear();
  }

  // No query of this run-time searches the small neighbourhood pool, so it
  // is never made: every gridwalk query builds a search object of its own.

  if (!m_openList || m_openList->getCapacity() < maxNodes) {
    destroy(m_openList);
    m_openList = make_node_queue(maxNodes);
    if (!m_openList) return DT_FAILURE | DT_OUT_OF_MEMORY;
  } else {
    m_openList->clear();
  }
  return DT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Points on polygons

dtStatus dtNavMeshQuery::closestPointOnPoly(dtPolyRef ref, const float* pos, float* closest, bool* posOverPoly) const {
  if (!m_nav) return DT_FAILURE | DT_INVALID_PARAM;
  const dtMeshTile* tile = nullptr;
  const dtPoly* poly = nullptr;
  if (dtStatusFailed(m_nav->getTileAndPolyByRef(ref, &tile, &poly))) return DT_FAILURE | DT_INVALID_PARAM;
  if (!pos || !dtVisfinite(pos) || !closest) return DT_FAILURE | DT_INVALID_PARAM;
  m_nav->closestPointOnPoly(ref, pos, closest, posOverPoly);
  return DT_SUCCESS;
}

dtStatus dtNavMeshQuery::closestPointOnPolyBoundary(dtPolyRef ref, const float* pos, float* closest) const {
  if (!m_nav) return DT_FAILURE | DT_INVALID_PARAM;
  const dtMeshTile* tile = nullptr;
  const dtPoly* poly = nullptr;
  if (dtStatusFailed(m_nav->getTileAndPolyByRef(ref, &tile, &poly))) return DT_FAILURE | DT_INVALID_PARAM;
  if (!pos || !dtVisfinite(pos) || !closest) return DT_FAILURE | DT_INVALID_PARAM;

  float verts[DT_VERTS_PER_POLYGON * 3];
  float edge_dist[DT_VERTS_PER_POLYGON];
  float edge_t[DT_VERTS_PER_POLYGON];
  const int nv = copy_poly_verts(tile, poly, verts);
  if (dtDistancePtPolyEdgesSqr(pos, verts, nv, edge_dist, edge_t)) {
    dtVcopy(closest, pos);
    return DT_SUCCESS;
  }
  int nearest = 0;
  for (int i = 1; i < nv; ++i) {
    if (edge_dist[i] < edge_dist[nearest]) nearest = i;
  }
  dtVlerp(closest, &verts[nearest * 3], &verts[((nearest + 1) % nv) * 3], edge_t[nearest]);
  return DT_SUCCESS;
}

dtStatus dtNavMeshQuery::getPolyHeight(dtPolyRef ref, const float* pos, float* height) const {
  if (!m_nav) return DT_FAILURE | DT_INVALID_PARAM;
  const dtMeshTile* tile = nullptr;
  const dtPoly* poly = nullptr;
  if (dtStatusFailed(m_nav->getTileAndPolyByRef(ref, &tile, &poly))) return DT_FAILURE | DT_INVALID_PARAM;
  if (!pos || !dtVisfinite2D(pos) || !height) return DT_FAILURE | DT_INVALID_PARAM;

  if (poly->getType() == DT_POLYTYPE_OFFMESH_CONNECTION) {
    // The height along the connection's segment.
    const float* a = &tile->verts[poly->verts[0] * 3];
    const float* b = &tile->verts[poly->verts[1] * 3];
    float t = 0.0f;
    dtDistancePtSegSqr2D(pos, a, b, t);
    *height = a[1] + (b[1] - a[1]) * t;
    return DT_SUCCESS;
  }
  return m_nav->getPolyHeight(tile, poly, pos, height) ? DT_SUCCESS : DT_FAILURE | DT_INVALID_PARAM;
}

bool dtNavMeshQuery::isValidPolyRef(dtPolyRef ref, const dtQueryFilter* filter) const {
  if (!m_nav || !filter) return false;
  const dtMeshTile* tile = nullptr;
  const dtPoly* poly = nullptr;
  if (dtStatusFailed(m_nav->getTileAndPolyByRef(ref, &tile, &poly))) return false;
  return filter->passFilter(ref, tile, poly);
}

bool dtNavMeshQuery::isInClosedList(dtPolyRef ref) const {
  if (!m_nodePool) return false;
  dtNode* nodes[DT_MAX_STATES_PER_NODE];
  const unsigned int n = m_nodePool->findNodes(ref, nodes, DT_MAX_STATES_PER_NODE);
  for (unsigned int i = 0; i < n; ++i) {
    if (nodes[i]->flags & DT_NODE_CLOSED) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Box queries

void dtNavMeshQuery::queryPolygonsInTile(const dtMeshTile* tile, const float* qmin, const float* qmax,
                                         const dtQueryFilter* filter, dtPolyQuery* query) const {
  dtPoly* batch_polys[kQueryBatch];
  dtPolyRef batch_refs[kQueryBatch];
  int n = 0;
  const dtPolyRef base = m_nav->getPolyRefBase(tile);
  auto add = [&](int ip) {
    const dtPolyRef ref = base | static_cast<dtPolyRef>(ip);
    dtPoly* poly = &tile->polys[ip];
    if (!passes_flags(*filter, poly)) return;
    batch_polys[n] = poly;
    batch_refs[n] = ref;
    if (++n == kQueryBatch) {
      query->process(tile, batch_polys, batch_refs, n);
      n = 0;
    }
  };

  if (tile->bvTree && tile->header->bvNodeCount > 0) {
    unsigned short bmin[3], bmax[3];
    quantize_query_box(tile->header->bmin, tile->header->bmax, tile->header->bvQuantFactor, qmin, qmax, bmin,
                       bmax);
    // The tree is stored depth first: a leaf or an overlapping node steps to
    // the next entry, a missed inner node skips its subtree by its escape
    // index (stored negated).
    const dtBVNode* node = tile->bvTree;
    const dtBVNode* end = tile->bvTree + tile->header->bvNodeCount;
    const unsigned short min_x = bmin[0], min_y = bmin[1], min_z = bmin[2];
    const unsigned short max_x = bmax[0], max_y = bmax[1], max_z = bmax[2];
    while (node < end) {
      const int i = node->i;
      // The horizontal axes first: query boxes are thin there, so most
      // misses are decided by them.
      const bool overlap = min_x <= node->bmax[0] && max_x >= node->bmin[0] && min_z <= node->bmax[2] &&
                           max_z >= node->bmin[2] && min_y <= node->bmax[1] && max_y >= node->bmin[1];
      if (overlap) {
        if (i >= 0) add(i);
        ++node;
      } else {
        node += i >= 0 ? 1 : -i;
      }
    }
  } else {
    for (int i = 0; i < tile->header->polyCount; ++i) {
      const dtPoly* poly = &tile->polys[i];
      // Off-mesh connections are found through their links, never by area.
      if (poly->getType() == DT_POLYTYPE_OFFMESH_CONNECTION) continue;
      float bmin[3], bmax[3];
      dtVcopy(bmin, &tile->verts[poly->verts[0] * 3]);
      dtVcopy(bmax, bmin);
      for (int j = 1; j < poly->vertCount; ++j) {
        const float* v = &tile->verts[poly->verts[j] * 3];
        dtVmin(bmin, v);
        dtVmax(bmax, v);
      }
      if (dtOverlapBounds(qmin, qmax, bmin, bmax)) add(i);
    }
  }
  if (n > 0) query->process(tile, batch_polys, batch_refs, n);
}

dtStatus dtNavMeshQuery::queryPolygons(const float* center, const float* halfExtents, const dtQueryFilter* filter,
                                       dtPolyQuery* query) const {
  if (!m_nav || !center || !dtVisfinite(center) || !halfExtents || !dtVisfinite(halfExtents) || !filter || !query) {
    return DT_FAILURE | DT_INVALID_PARAM;
  }
  float bmin[3], bmax[3];
  dtVsub(bmin, center, halfExtents);
  dtVadd(bmax, center, halfExtents);

  const dtNavMeshParams* params = m_nav->getParams();
  const int minx = tile_coord(bmin[0], params->orig[0], params->tileWidth);
  const int miny = tile_coord(bmin[2], params->orig[2], params->tileHeight);
  const int maxx = tile_coord(bmax[0], params->orig[0], params->tileWidth);
  const int maxy = tile_coord(bmax[2], params->orig[2], params->tileHeight);
  if (minx > maxx || miny > maxy) return DT_SUCCESS;

  const dtMeshTile* tiles[kMaxTilesPerCell];
  auto visit_cell = [&](int x, int y) {
    const int count = m_nav->getTilesAt(x, y, tiles, kMaxTilesPerCell);
    for (int j = 0; j < count; ++j) queryPolygonsInTile(tiles[j], bmin, bmax, filter, query);
  };

  const long long cells = (static_cast<long long>(maxx) - minx + 1) * (static_cast<long long>(maxy) - miny + 1);
  if (cells <= m_nav->getMaxTiles()) {
    for (int y = miny; y <= maxy; ++y) {
      for (int x = minx; x <= maxx; ++x) visit_cell(x, y);
    }
    return DT_SUCCESS;
  }

  // A box wider than the mesh could fill: visit only the grid cells that
  // hold tiles, in the same row-by-row order, instead of walking the whole
  // range cell by cell.
  std::vector<std::pair<int, int>> occupied;  // (y, x)
  for (int i = 0; i < m_nav->getMaxTiles(); ++i) {
    const dtMeshTile* tile = m_nav->getTile(i);
    if (!tile->header) continue;
    const int x = tile->header->x;
    const int y = tile->header->y;
    if (x >= minx && x <= maxx && y >= miny && y <= maxy) occupied.emplace_back(y, x);
  }
  std::sort(occupied.begin(), occupied.end());
  occupied.erase(std::unique(occupied.begin(), occupied.end()), occupied.end());
  for (const auto& [y, x] : occupied) visit_cell(x, y);
  return DT_SUCCESS;
}

dtStatus dtNavMeshQuery::queryPolygons(const float* center, const float* halfExtents, const dtQueryFilter* filter,
                                       dtPolyRef* polys, int* polyCount, const int maxPolys) const {
  if (!polys || !polyCount || maxPolys < 0) return DT_FAILURE | DT_INVALID_PARAM;
  CollectPolys collect(polys, maxPolys);
  const dtStatus status = queryPolygons(center, halfExtents, filter, &collect);
  if (dtStatusFailed(status)) return status;
  *polyCount = collect.count();
  return DT_SUCCESS | (collect.overflow() ? DT_BUFFER_TOO_SMALL : 0);
}

dtStatus dtNavMeshQuery::findNearestPoly(const float* center, const float* halfExtents, const dtQueryFilter* filter,
                                         dtPolyRef* nearestRef, float* nearestPt) const {
  return findNearestPoly(center, halfExtents, filter, nearestRef, nearestPt, nullptr);
}

dtStatus dtNavMeshQuery::findNearestPoly(const float* center, const float* halfExtents, const dtQueryFilter* filter,
                                         dtPolyRef* nearestRef, float* nearestPt, bool* isOverPoly) const {
  if (!nearestRef) return DT_FAILURE | DT_INVALID_PARAM;
  NearestPoly nearest(this, center);
  const dtStatus status = queryPolygons(center, halfExtents, filter, &nearest);
  if (dtStatusFailed(status)) return status;

  *nearestRef = nearest.nearest_ref();
  if (nearest.nearest_ref()) {
    if (nearestPt) dtVcopy(nearestPt, nearest.nearest_point());
    if (isOverPoly) *isOverPoly = nearest.over_poly();
  }
  return DT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Portals between neighbouring polygons

dtStatus dtNavMeshQuery::getPortalPoints(dtPolyRef from, dtPolyRef to, float* left, float* right,
                                         unsigned char& fromType, unsigned char& toType) const {
  const dtMeshTile* from_tile = nullptr;
  const dtPoly* from_poly = nullptr;
  if (dtStatusFailed(m_nav->getTileAndPolyByRef(from, &from_tile, &from_poly))) return DT_FAILURE | DT_INVALID_PARAM;
  fromType = from_poly->getType();

  const dtMeshTile* to_tile = nullptr;
  const dtPoly* to_poly = nullptr;
  if (dtStatusFailed(m_nav->getTileAndPolyByRef(to, &to_tile, &to_poly))) return DT_FAILURE | DT_INVALID_PARAM;
  toType = to_poly->getType();

  return getPortalPoints(from, from_poly, from_tile, to, to_poly, to_tile, left, right);
}

// The portal is the part of from's edge that leads into to, with left and
// right as seen walking from from into to. An off-mesh connection meets the
// ground at a single point, so its portal has no width.
dtStatus dtNavMeshQuery::getPortalPoints(dtPolyRef from, const dtPoly* fromPoly, const dtMeshTile* fromTile,
                                         dtPolyRef to, const dtPoly* toPoly, const dtMeshTile* toTile, float* left,
                                         float* right) const {
  const dtLink* link = find_link_to(fromTile, fromPoly, to);
  if (!link) return DT_FAILURE | DT_INVALID_PARAM;

  // Links that reach an off-mesh connection from the ground carry no edge
  // (0xff); any other edge index must name one of the polygon's edges.
  if (fromPoly->getType() == DT_POLYTYPE_OFFMESH_CONNECTION) {
    if (link->edge >= fromPoly->vertCount) return DT_FAILURE | DT_INVALID_PARAM;
    const float* v = &fromTile->verts[fromPoly->verts[link->edge] * 3];
    dtVcopy(left, v);
    dtVcopy(right, v);
    return DT_SUCCESS;
  }
  if (toPoly->getType() == DT_POLYTYPE_OFFMESH_CONNECTION) {
    const dtLink* back = find_link_to(toTile, toPoly, from);
    if (!back || back->edge >= toPoly->vertCount) return DT_FAILURE | DT_INVALID_PARAM;
    const float* v = &toTile->verts[toPoly->verts[back->edge] * 3];
    dtVcopy(left, v);
    dtVcopy(right, v);
    return DT_SUCCESS;
  }

  if (link->edge >= fromPoly->vertCount) return DT_FAILURE | DT_INVALID_PARAM;
  const float* v0 = &fromTile->verts[fromPoly->verts[link->edge] * 3];
  const float* v1 = &fromTile->verts[fromPoly->verts[(link->edge + 1) % fromPoly->vertCount] * 3];
  dtVcopy(left, v0);
  dtVcopy(right, v1);
  // A link across a tile border may cover only part of the edge; its span is
  // stored in 1/255ths of the edge.
  if (link->side != 0xff && (link->bmin != 0 || link->bmax != 255)) {
    const float s = 1.0f / 255.0f;
    dtVlerp(left, v0, v1, link->bmin * s);
    dtVlerp(right, v0, v1, link->bmax * s);
  }
  return DT_SUCCESS;
}

dtStatus dtNavMeshQuery::getEdgeMidPoint(dtPolyRef from, dtPolyRef to, float* mid) const {
  float left[3], right[3];
  unsigned char from_type = 0, to_type = 0;
  if (dtStatusFailed(getPortalPoints(from, to, left, right, from_type, to_type))) return DT_FAILURE | DT_INVALID_PARAM;
  dtVlerp(mid, left, right, 0.5f);
  return DT_SUCCESS;
}

dtStatus dtNavMeshQuery::getEdgeMidPoint(dtPolyRef from, const dtPoly* fromPoly, const dtMeshTile* fromTile,
                                         dtPolyRef to, const dtPoly* toPoly, const dtMeshTile* toTile,
                                         float* mid) const {
  float left[3], right[3];
  if (dtStatusFailed(getPortalPoints(from, fromPoly, fromTile, to, toPoly, toTile, left, right))) {
    return DT_FAILURE | DT_INVALID_PARAM;
  }
  dtVlerp(mid, left, right, 0.5f);
  return DT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Path search

dtStatus dtNavMeshQuery::getPathToNode(dtNode* endNode, dtPolyRef* path, int* pathCount, int maxPath) const {
  // A parent chain never holds more nodes than the pool; a longer one would
  // be a cycle, and walking it would never end.
  const int max_length = m_nodePool->getMaxNodes();
  int length = 0;
  for (const dtNode* n = endNode; n; n = m_nodePool->getNodeAtIdx(n->pidx)) {
    if (++length > max_length) return DT_FAILURE | DT_INVALID_PARAM;
  }

  // When the whole path does not fit, keep its beginning: skip the nodes
  // nearest the end.
  dtNode* node = endNode;
  int write = length;
  for (; write > maxPath; --write) node = m_nodePool->getNodeAtIdx(node->pidx);
  for (int i = write - 1; i >= 0; --i) {
    path[i] = node->id;
    node = m_nodePool->getNodeAtIdx(node->pidx);
  }
  *pathCount = dtMin(length, maxPath);
  return length > maxPath ? DT_SUCCESS | DT_BUFFER_TOO_SMALL : DT_SUCCESS;
}

dtStatus dtNavMeshQuery::findPath(dtPolyRef startRef, dtPolyRef endRef, const float* startPos, const float* endPos,
                                  const dtQueryFilter* filter, dtPolyRef* path, int* pathCount,
                                  const int maxPath) const {
  if (!pathCount) return DT_FAILURE | DT_INVALID_PARAM;
  *pathCount = 0;
  if (!m_nav || !m_nodePool || !m_openList || !m_nav->isValidPolyRef(startRef) || !m_nav->isValidPolyRef(endRef) ||
      !startPos || !dtVisfinite(startPos) || !endPos || !dtVisfinite(endPos) || !filter || !path || maxPath <= 0) {
    return DT_FAILURE | DT_INVALID_PARAM;
  }

  if (startRef == endRef) {
    path[0] = startRef;
    *pathCount = 1;
    return DT_SUCCESS;
  }

  m_nodePool->clear();
  m_openList->clear();

  dtNode* start = m_nodePool->getNode(startRef);
  dtVcopy(start->pos, startPos);
  start->pidx = 0;
  start->cost = 0.0f;
  start->total = dtVdist(startPos, endPos) * kHeuristicScale;
  start->id = startRef;
  start->flags = DT_NODE_OPEN;
  m_openList->push(start);

  // The node closest to the goal by the heuristic, for a partial answer when
  // the goal cannot be reached.
  dtNode* best_guess = start;
  float best_guess_h = start->total;
  bool out_of_nodes = false;

  while (!m_openList->empty()) {
    dtNode* best = m_openList->pop();
    best->flags &= ~DT_NODE_OPEN;
    best->flags |= DT_NODE_CLOSED;
    if (best->id == endRef) {
      best_guess = best;
      break;
    }

    const SettledPoly at = settled_poly(*m_nav, *m_nodePool, *best);

    for_each_link(at.tile, at.poly, [&](const dtLink& link) {
      const dtPolyRef next_ref = link.ref;
      if (!next_ref || next_ref == at.parent_ref) return true;

      const dtMeshTile* next_tile = nullptr;
      const dtPoly* next_poly = nullptr;
      m_nav->getTileAndPolyByRefUnsafe(next_ref, &next_tile, &next_poly);
      if (!passes_flags(*filter, next_poly)) return true;

      // A polygon entered across different tile sides gets one node per
      // side, since its entry point (and so its cost) differs.
      const unsigned char cross_side = link.side != 0xff ? static_cast<unsigned char>(link.side >> 1) : 0;
      dtNode* next = m_nodePool->getNode(next_ref, cross_side);
      if (!next) {
        out_of_nodes = true;
        return true;
      }
      if (next->flags == 0) {
        getEdgeMidPoint(at.ref, at.poly, at.tile, next_ref, next_poly, next_tile, next->pos);
      }

      float cost, heuristic;
      const float step = step_cost(*filter, best->pos, next->pos, at.poly);
      if (next_ref == endRef) {
        const float to_goal = step_cost(*filter, next->pos, endPos, next_poly);
        cost = best->cost + step + to_goal;
        heuristic = 0.0f;
      } else {
        cost = best->cost + step;
        heuristic = dtVdist(next->pos, endPos) * kHeuristicScale;
      }
      const float total = cost + heuristic;
      // A NaN total is neither better nor worse than any other, so the node
      // would be reopened for ever; such a step leads nowhere.
      if (std::isnan(total)) return true;

      if ((next->flags & DT_NODE_OPEN) && total >= next->total) return true;
      if ((next->flags & DT_NODE_CLOSED) && total >= next->total) return true;

      next->pidx = m_nodePool->getNodeIdx(best);
      next->id = next_ref;
      next->flags &= ~DT_NODE_CLOSED;
      next->cost = cost;
      next->total = total;
      if (next->flags & DT_NODE_OPEN) {
        m_openList->modify(next);
      } else {
        next->flags |= DT_NODE_OPEN;
        m_openList->push(next);
      }

      if (heuristic < best_guess_h) {
        best_guess_h = heuristic;
        best_guess = next;
      }
      return true;
    });
  }

  dtStatus status = getPathToNode(best_guess, path, pathCount, maxPath);
  if (best_guess->id != endRef) status |= DT_PARTIAL_RESULT;
  if (out_of_nodes) status |= DT_OUT_OF_NODES;
  return status;
}

// ---------------------------------------------------------------------------
// Straight path

// The funnel ("string pulling") over the corridor's portals: the apex is the
// last corner placed; the left and right points bound the funnel of directions
// still open from it. A portal side that narrows the funnel replaces that
// bound; one that crosses the other bound makes that bound the next corner,
// and the walk resumes from the portal where the corner lies.
dtStatus dtNavMeshQuery::findStraightPath(const float* startPos, const float* endPos, const dtPolyRef* path,
                                          const int pathSize, float* straightPath, unsigned char* straightPathFlags,
                                          dtPolyRef* straightPathRefs, int* straightPathCount,
                                          const int maxStraightPath, const int options) const {
  if (!straightPathCount) return DT_FAILURE | DT_INVALID_PARAM;
  *straightPathCount = 0;
  if (!m_nav || !startPos || !dtVisfinite(startPos) || !endPos || !dtVisfinite(endPos) || !path || pathSize <= 0 ||
      !path[0] || !straightPath || maxStraightPath <= 0) {
    return DT_FAILURE | DT_INVALID_PARAM;
  }

  float start[3], end[3];
  if (dtStatusFailed(closestPointOnPolyBoundary(path[0], startPos, start))) return DT_FAILURE | DT_INVALID_PARAM;
  if (dtStatusFailed(closestPointOnPolyBoundary(path[pathSize - 1], endPos, end))) {
    return DT_FAILURE | DT_INVALID_PARAM;
  }

  StraightPathOut out{straightPath, straightPathFlags, straightPathRefs, maxStraightPath};
  auto finish = [&](dtStatus extra) {
    *straightPathCount = out.stored;
    return out.status() | extra;
  };

  // Extra points where the segment from the last corner to target crosses the
  // portals path[from] -> path[from + 1] ... path[to - 1] -> path[to].
  const bool want_crossings = (options & (DT_STRAIGHTPATH_AREA_CROSSINGS | DT_STRAIGHTPATH_ALL_CROSSINGS)) != 0;
  auto add_crossings = [&](int from, int to, const float* target) {
    float seg_start[3];
    dtVcopy(seg_start, out.last);
    for (int i = from; i < to && !out.finished; ++i) {
      const dtMeshTile* from_tile = nullptr;
      const dtPoly* from_poly = nullptr;
      const dtMeshTile* to_tile = nullptr;
      const dtPoly* to_poly = nullptr;
      if (dtStatusFailed(m_nav->getTileAndPolyByRef(path[i], &from_tile, &from_poly)) ||
          dtStatusFailed(m_nav->getTileAndPolyByRef(path[i + 1], &to_tile, &to_poly))) {
        return;
      }
      if (!(options & DT_STRAIGHTPATH_ALL_CROSSINGS) && from_poly->getArea() == to_poly->getArea()) continue;
      float left[3], right[3];
      if (dtStatusFailed(getPortalPoints(path[i], from_poly, from_tile, path[i + 1], to_poly, to_tile, left, right))) {
        return;
      }
      // No range check on t, as in Detour: the funnel already keeps the
      // segment inside these portals, and a crossing at a portal's end may
      // come out a rounding step past it (t just over 1). Dropping that one
      // would leave the next portal's point, a few float steps away, in its
      // place. Only on a broken corridor can the point lie off the portal.
      float s = 0.0f, t = 0.0f;
      if (dtIntersectSegSeg2D(seg_start, target, left, right, s, t)) {
        float pt[3];
        dtVlerp(pt, left, right, t);
        out.append(pt, 0, path[i + 1]);
      }
    }
  };

  out.append(start, DT_STRAIGHTPATH_START, path[0]);

  if (pathSize > 1) {
    float apex[3];
    dtVcopy(apex, start);
    int apex_index = 0;
    int restarts = 0;
    // One side of the funnel: its end point, the polygon entered there, and
    // the index of the portal it stands on.
    struct FunnelSide {
      float point[3];
      dtPolyRef ref;
      unsigned char type = DT_POLYTYPE_GROUND;
      int index = 0;
    };
    FunnelSide left_side{{start[0], start[1], start[2]}, path[0]};
    FunnelSide right_side{{start[0], start[1], start[2]}, path[0]};

    auto corner_flags = [](dtPolyRef ref, unsigned char type) -> unsigned char {
      if (!ref) return DT_STRAIGHTPATH_END;
      if (type == DT_POLYTYPE_OFFMESH_CONNECTION) return DT_STRAIGHTPATH_OFFMESH_CONNECTION;
      return 0;
    };

    for (int i = 0; i < pathSize; ++i) {
      float left[3], right[3];
      unsigned char to_type = DT_POLYTYPE_GROUND;
      if (i + 1 < pathSize) {
        unsigned char from_type = DT_POLYTYPE_GROUND;
        if (dtStatusFailed(getPortalPoints(path[i], path[i + 1], left, right, from_type, to_type))) {
          // The corridor breaks here (path[i + 1] is no neighbour of
          // path[i]): end on path[i], as near the goal as it gets.
          if (dtStatusFailed(closestPointOnPolyBoundary(path[i], endPos, end))) {
            *straightPathCount = out.stored;
            return DT_FAILURE | DT_INVALID_PARAM;
          }
          if (want_crossings) add_crossings(apex_index, i, end);
          out.append(end, 0, path[i]);
          return finish(DT_PARTIAL_RESULT);
        }
        // Starting on the first portal: it cannot bend the path.
        if (i == 0) {
          float t = 0.0f;
          if (dtDistancePtSegSqr2D(apex, left, right, t) < dtSqr(0.001f)) continue;
        }
      } else {
        dtVcopy(left, end);
        dtVcopy(right, end);
      }
      const dtPolyRef next_ref = i + 1 < pathSize ? path[i + 1] : 0;

      // The right side's tests serve the left mirrored (sign -1). kRestart:
      // the other side's end became a corner and the walk resumes from its
      // portal; kFull: the caller's buffer took no more corners.
      enum class Step { kGoOn, kRestart, kFull };
      // Forced inline: it runs twice per portal, and as a call it cost a
      // good part of the funnel's time.
      auto narrow = [&](FunnelSide& own, FunnelSide& other, const float* edge,
                        float sign) __attribute__((always_inline)) {
        if (!(sign * dtTriArea2D(apex, own.point, edge) <= 0.0f)) return Step::kGoOn;
        if (dtVequal(apex, own.point) || sign * dtTriArea2D(apex, other.point, edge) > 0.0f) {
          dtVcopy(own.point, edge);
          own.ref = next_ref;
          own.type = to_type;
          own.index = i;
          return Step::kGoOn;
        }
        if (want_crossings) add_crossings(apex_index, other.index, other.point);
        dtVcopy(apex, other.point);
        apex_index = other.index;
        if (!out.append(apex, corner_flags(other.ref, other.type), other.ref)) return Step::kFull;
        dtVcopy(own.point, apex);
        dtVcopy(other.point, apex);
        own.index = other.index = apex_index;
        return Step::kRestart;
      };
      Step step = narrow(right_side, left_side, right, 1.0f);
      if (step == Step::kGoOn) step = narrow(left_side, right_side, left, -1.0f);
      if (step == Step::kFull) return finish(0);
      if (step == Step::kRestart) {
        // Each portal end turns into a corner at most once on a sound
        // corridor; a tile whose portals cross can swing the apex between two
        // points for ever, so such a walk ends where it stands.
        if (++restarts > 2 * pathSize + 2) return finish(DT_PARTIAL_RESULT);
        i = apex_index;
      }
    }
    if (want_crossings) add_crossings(apex_index, pathSize - 1, end);
  }

  out.append(end, DT_STRAIGHTPATH_END, 0);
  return finish(0);
}

// ---------------------------------------------------------------------------
// Dijkstra search around a circle

dtStatus dtNavMeshQuery::findPolysAroundCircle(dtPolyRef startRef, const float* centerPos, const float radius,
                                               const dtQueryFilter* filter, dtPolyRef* resultRef,
                                               dtPolyRef* resultParent, float* resultCost, int* resultCount,
                                               const int maxResult) const {
  if (!resultCount) return DT_FAILURE | DT_INVALID_PARAM;
  *resultCount = 0;
  if (!m_nav || !m_nodePool || !m_openList || !m_nav->isValidPolyRef(startRef) || !centerPos ||
      !dtVisfinite(centerPos) || !(radius >= 0.0f) || !dtMathIsfinite(radius) || !filter || maxResult < 0) {
    return DT_FAILURE | DT_INVALID_PARAM;
  }

  m_nodePool->clear();
  m_openList->clear();

  dtNode* start = m_nodePool->getNode(startRef);
  dtVcopy(start->pos, centerPos);
  start->pidx = 0;
  start->cost = 0.0f;
  start->total = 0.0f;
  start->id = startRef;
  start->flags = DT_NODE_OPEN;
  m_openList->push(start);

  dtStatus status = DT_SUCCESS;
  int n = 0;
  const float radius_sqr = dtSqr(radius);

  while (!m_openList->empty()) {
    dtNode* best = m_openList->pop();
    best->flags &= ~DT_NODE_OPEN;
    best->flags |= DT_NODE_CLOSED;

    const SettledPoly at = settled_poly(*m_nav, *m_nodePool, *best);

    // Polygons are reported in the order they are settled, so by cost.
    if (n < maxResult) {
      if (resultRef) resultRef[n] = at.ref;
      if (resultParent) resultParent[n] = at.parent_ref;
      if (resultCost) resultCost[n] = best->total;
      ++n;
    } else {
      status |= DT_BUFFER_TOO_SMALL;
    }

    for_each_link(at.tile, at.poly, [&](const dtLink& link) {
      const dtPolyRef next_ref = link.ref;
      if (!next_ref || next_ref == at.parent_ref) return true;

      const dtMeshTile* next_tile = nullptr;
      const dtPoly* next_poly = nullptr;
      m_nav->getTileAndPolyByRefUnsafe(next_ref, &next_tile, &next_poly);
      if (!passes_flags(*filter, next_poly)) return true;

      // Only polygons whose shared edge reaches into the circle.
      float va[3], vb[3];
      if (dtStatusFailed(getPortalPoints(at.ref, at.poly, at.tile, next_ref, next_poly, next_tile, va, vb))) {
        return true;
      }
      float t = 0.0f;
      if (dtDistancePtSegSqr2D(centerPos, va, vb, t) > radius_sqr) return true;

      dtNode* next = m_nodePool->getNode(next_ref);
      if (!next) {
        status |= DT_OUT_OF_NODES;
        return true;
      }
      if (next->flags & DT_NODE_CLOSED) return true;
      if (next->flags == 0) dtVlerp(next->pos, va, vb, 0.5f);

      const float total =
          best->total + step_cost(*filter, best->pos, next->pos, at.poly);
      if (std::isnan(total)) return true;
      if ((next->flags & DT_NODE_OPEN) && total >= next->total) return true;

      next->id = next_ref;
      next->pidx = m_nodePool->getNodeIdx(best);
      next->total = total;
      if (next->flags & DT_NODE_OPEN) {
        m_openList->modify(next);
      } else {
        next->flags = DT_NODE_OPEN;
        m_openList->push(next);
      }
      return true;
    });
  }

  *resultCount = n;
  return status;
}

dtStatus dtNavMeshQuery::getPathFromDijkstraSearch(dtPolyRef endRef, dtPolyRef* path, int* pathCount,
                                                   int maxPath) const {
  if (!m_nav || !m_nodePool || !m_nav->isValidPolyRef(endRef) || !path || !pathCount || maxPath < 0) {
    return DT_FAILURE | DT_INVALID_PARAM;
  }
  *pathCount = 0;
  dtNode* end = nullptr;
  if (m_nodePool->findNodes(endRef, &end, 1) != 1 || !(end->flags & DT_NODE_CLOSED)) {
    return DT_FAILURE | DT_INVALID_PARAM;
  }
  return getPathToNode(end, path, pathCount, maxPath);
}
