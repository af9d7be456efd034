// detour_query_peer: gridwalk's mesh queries written plainly on Debian's
// libDetour, step for step as gridwalk defines them, for the comparison
// benchmark. Linked against that library only, so its Detour
// symbols never meet ours.
#include <DetourAlloc.h>
#include <DetourNavMesh.h>
#include <DetourNavMeshQuery.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "query_workload.h"

namespace {


// Set by load before any query. Every query function reads it through its own Search or directly.
dtNavMesh* g_mesh = nullptr;

// gridwalk's allocation rule (every Detour block zero-filled), so that a run
// with it measures the queries alone and not what the rule costs.
void* zero_filled_alloc(size_t size, dtAllocHint /*hint*/) { return std::calloc(size == 0 ? 1 : size, 1); }
void plain_free(void* p) { std::free(p); }

// Detour's 32-bit references cannot hold gridwalk's 16384 x 4096 layout;
// the scene's tiles fit this one.
constexpr int kPeerMaxTiles = 1024;
// dtNavMesh::init derives the tile and polygon bit widths of a 32-bit reference from these limits:
// 10 bits for 1024 tiles and 12 for 4096 polygons, with the rest left for the salt.
constexpr int kPeerMaxPolys = 4096;

bool load(const detour_oracle::Scene& scene) {
  g_mesh = dtAllocNavMesh();
  dtNavMeshParams params{};
  params.tileWidth = 32.0f;
  params.tileHeight = 32.0f;
  params.maxTiles = kPeerMaxTiles;
  params.maxPolys = kPeerMaxPolys;
  // Returns false when allocation or init fails. Tiles are added only into an initialised mesh.
  if (!g_mesh || dtStatusFailed(g_mesh->init(&params))) return false;
  for (const detour_oracle::TileInputs& tile : scene.tiles) {
    dtNavMeshCreateParams create = tile.params();
    unsigned char* data = nullptr;
    int size = 0;
    if (!dtCreateNavMeshData(&create, &data, &size)) return false;
    // DT_TILE_FREE_DATA hands the tile's data to the mesh, which frees it with the tile.
    if (dtStatusFailed(g_mesh->addTile(data, size, DT_TILE_FREE_DATA, 0, nullptr))) return false;
  }
  return true;
}

// Area 8 costs 2, and areas 9 and 10 cost the given value. Every other area keeps dtQueryFilter's
// default cost and flags.
dtQueryFilter standard_filter(float layer_and_volume_cost = 1.0f) {
  dtQueryFilter filter;
  filter.setAreaCost(8, 2.0f);
  filter.setAreaCost(9, layer_and_volume_cost);
  filter.setAreaCost(10, layer_and_volume_cost);
  return filter;
}

struct Search {
  // ok is false when the query object cannot be allocated or initialised with the node pool. Each
  // call below checks it before any search.
  explicit Search(int nodes) : query(dtAllocNavMeshQuery()) {
    ok = query && dtStatusSucceed(query->init(g_mesh, nodes));
  }
  ~Search() { dtFreeNavMeshQuery(query); }
  dtNavMeshQuery* query;
  bool ok = false;
};

dtPolyRef nearest(const Search& s, const float* pos, const float* ext, const dtQueryFilter& filter, float* point) {
  dtPolyRef ref = 0;
  // Gives 0 both on a failed call and when no polygon lies within the extents.
  if (dtStatusFailed(s.query->findNearestPoly(pos, ext, &filter, &ref, point))) return 0;
  return ref;
}

// Returns -1 when no query object could be made, 0 when nothing is near, and 1 with the polygon's
// reference.
int poly_at(const float* center, const float* half_extents, dtPolyRef* out_ref) {
  const Search search(2048);
  if (!search.ok) return -1;
  const dtQueryFilter filter = standard_filter();
  float point[3];
  const dtPolyRef ref = nearest(search, center, half_extents, filter, point);
  if (ref == 0) return 0;
  *out_ref = ref;
  return 1;
}

int column(const float* center, const float* half_extents, float* out_points, unsigned char* out_areas,
           int max_points) {
  const Search search(2048);
  if (!search.ok) return -1;
  const dtQueryFilter filter = standard_filter();
  dtPolyRef refs[256];
  int found = 0;
  if (dtStatusFailed(search.query->queryPolygons(center, half_extents, &filter, refs, &found, 256))) return -1;
  // The probe has y = 0, so the closest point is taken at the centre's x and z. getPolyHeight then
  // lifts it onto the polygon's surface.
  const float probe[3] = {center[0], 0.0f, center[2]};
  int count = 0;
  // At most 256 polygons are considered and at most max_points are written. Off-mesh connections
  // and polygons with no closest point are skipped.
  for (int i = 0; i < found && count < max_points; ++i) {
    const dtMeshTile* tile = nullptr;
    const dtPoly* poly = nullptr;
    if (dtStatusFailed(g_mesh->getTileAndPolyByRef(refs[i], &tile, &poly)) ||
        poly->getType() == DT_POLYTYPE_OFFMESH_CONNECTION) {
      continue;
    }
    float point[3];
    if (dtStatusFailed(search.query->closestPointOnPoly(refs[i], probe, point, nullptr))) continue;
    float height = 0.0f;
    if (dtStatusSucceed(search.query->getPolyHeight(refs[i], point, &height))) point[1] = height;
    out_points[3 * count] = point[0];
    out_points[3 * count + 1] = point[1];
    out_points[3 * count + 2] = point[2];
    out_areas[count] = poly->getArea();
    ++count;
  }
  return count;
}

int route(const float* start, const float* end, float* out_points, unsigned char* out_areas, int max_points,
          float area_cost) {
  static constexpr float kExtents[3] = {0.05f, 0.25f, 0.05f};
  // Written as !(area_cost > 0.0f), this rejects NaN as well as zero and negative costs.
  if (!(area_cost > 0.0f) || max_points <= 0) return -4;
  const Search search(65535);
  if (!search.ok) return -4;
  const dtQueryFilter filter = standard_filter(area_cost);
  float from[3], to[3];
  const dtPolyRef start_ref = nearest(search, start, kExtents, filter, from);
  if (start_ref == 0) return -1;
  const dtPolyRef end_ref = nearest(search, end, kExtents, filter, to);
  if (end_ref == 0) return -1;
  std::vector<dtPolyRef> path(8192);
  int polygons = 0;
  const dtStatus found = search.query->findPath(start_ref, end_ref, from, to, &filter, path.data(), &polygons, 8192);
  if (dtStatusFailed(found)) return -4;
  // Any path that does not end on end_ref, or that Detour flags as truncated, out of nodes or
  // partial, is reported as -3 rather than returned.
  if (polygons == 0 || path[polygons - 1] != end_ref ||
      (found & (DT_BUFFER_TOO_SMALL | DT_OUT_OF_NODES | DT_PARTIAL_RESULT)) != 0) {
    return -3;
  }
  std::vector<dtPolyRef> point_refs(static_cast<std::size_t>(max_points));
  int count = 0;
  const dtStatus straight = search.query->findStraightPath(from, to, path.data(), polygons, out_points, nullptr,
                                                           point_refs.data(), &count, max_points, 0);
  // A straight path that failed, was cut short by max_points or is empty becomes -4.
  if (dtStatusFailed(straight) || (straight & DT_BUFFER_TOO_SMALL) != 0 || count == 0) return -4;
  for (int i = 0; i < count; ++i) {
    // The endpoints take the snapped start and end polygons. Corners between them take the
    // references findStraightPath recorded.
    const dtPolyRef ref = i == 0 ? start_ref : i == count - 1 ? end_ref : point_refs[i];
    const dtMeshTile* tile = nullptr;
    const dtPoly* poly = nullptr;
    out_areas[i] = dtStatusSucceed(g_mesh->getTileAndPolyByRef(ref, &tile, &poly)) ? poly->getArea() : 0;
    // Only inner corners are dropped onto their polygon's height. The endpoints keep the snapped
    // from and to.
    if (i > 0 && i < count - 1) {
      float height = 0.0f;
      if (dtStatusSucceed(search.query->getPolyHeight(ref, out_points + 3 * i, &height))) out_points[3 * i + 1] = height;
    }
  }
  return count;
}

int costs(const float* start, float radius, const float* targets, int target_count, float* out_costs) {
  static constexpr float kExtents[3] = {0.5f, 1.5f, 0.5f};
  const Search search(65535);
  if (!search.ok) return -1;
  const dtQueryFilter filter = standard_filter();
  float centre[3];
  const dtPolyRef start_ref = nearest(search, start, kExtents, filter, centre);
  if (start_ref == 0) return -2;
  std::vector<dtPolyRef> reached(65535);
  std::vector<float> reached_cost(65535);
  int count = 0;
  // Gathers every polygon reachable within radius of the start, each with its path cost, in up to
  // 65535 entries.
  if (dtStatusFailed(search.query->findPolysAroundCircle(start_ref, centre, radius, &filter, reached.data(), nullptr,
                                                         reached_cost.data(), &count, 65535))) {
    return -1;
  }
  std::unordered_map<dtPolyRef, float> cost_of;
  cost_of.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) cost_of.emplace(reached[i], reached_cost[i]);
  // A target that does not snap to a polygon, or whose polygon was not reached, keeps cost -1. The
  // return value is the number of polygons reached, not targets costed.
  for (int i = 0; i < target_count; ++i) {
    out_costs[i] = -1.0f;
    float point[3];
    const dtPolyRef ref = nearest(search, targets + 3 * i, kExtents, filter, point);
    if (ref == 0) continue;
    const auto hit = cost_of.find(ref);
    if (hit != cost_of.end()) out_costs[i] = hit->second;
  }
  return count;
}

int near_path(const float* start, const float* end, float* out_length) {
  static constexpr float kExtents[3] = {1.0f, 0.25f, 1.0f};
  const Search search(512);
  if (!search.ok) return -1;
  const dtQueryFilter filter = standard_filter();
  float from[3], to[3];
  const dtPolyRef start_ref = nearest(search, start, kExtents, filter, from);
  if (start_ref == 0) return -1;
  const dtPolyRef end_ref = nearest(search, end, kExtents, filter, to);
  if (end_ref == 0) return -1;
  dtPolyRef path[256];
  int polygons = 0;
  const dtStatus found = search.query->findPath(start_ref, end_ref, from, to, &filter, path, &polygons, 256);
  // An incomplete path gives 0. Unlike route, only the last polygon is checked, not the status
  // flags.
  if (dtStatusFailed(found) || polygons == 0 || path[polygons - 1] != end_ref) return 0;
  float points[3 * 64];
  int count = 0;
  if (dtStatusFailed(search.query->findStraightPath(from, to, path, polygons, points, nullptr, nullptr, &count, 64,
                                                    0)) ||
      count == 0) {
    return 0;
  }
  float length = 0.0f;
  // Length is the sum of the 3D segment lengths between corners. For example, corners (0,0,0),
  // (3,0,4) and (3,0,10) give 5 + 6 = 11.
  for (int i = 1; i < count; ++i) {
    const float dx = points[3 * i] - points[3 * i - 3];
    const float dy = points[3 * i + 1] - points[3 * i - 2];
    const float dz = points[3 * i + 2] - points[3 * i - 1];
    length += std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  *out_length = length;
  return 1;
}

// The polygon a region query starts from: 0 when the search object cannot be
// made or no polygon is near. The search object goes before the walk.
dtPolyRef start_polygon(int nodes, const float* pos, const float* extents) {
  const Search search(nodes);
  if (!search.ok) return 0;
  const dtQueryFilter filter = standard_filter();
  float point[3];
  return nearest(search, pos, extents, filter, point);
}

// The depth-first walk over every stored link; `visit` returns true to stop.
template <typename Visit>
bool flood(dtPolyRef start, Visit&& visit) {
  std::vector<dtPolyRef> stack{start};
  // Each polygon enters the stack once, because visited is marked when a polygon is pushed, not
  // when it is popped.
  std::unordered_set<dtPolyRef> visited{start};
  while (!stack.empty()) {
    const dtPolyRef ref = stack.back();
    stack.pop_back();
    const dtMeshTile* tile = nullptr;
    const dtPoly* poly = nullptr;
    if (dtStatusFailed(g_mesh->getTileAndPolyByRef(ref, &tile, &poly))) continue;
    unsigned int linked_edges = 0;
    for (unsigned int k = poly->firstLink; k != DT_NULL_LINK; k = tile->links[k].next) {
      const dtLink& link = tile->links[k];
      // Bit k is set when edge k of this polygon has a link. Links whose edge index is not below
      // vertCount are left out of the mask but still followed.
      if (link.edge < poly->vertCount) linked_edges |= 1u << link.edge;
      if (visited.insert(link.ref).second) stack.push_back(link.ref);
    }
    // The polygon is visited after its neighbours are pushed, so stopping early skips only what is
    // still on the stack.
    if (visit(*tile, *poly, linked_edges)) return true;
  }
  return false;
}

int reachable(const float* pos, int* out_tiles, int max_tiles) {
  static constexpr float kExtents[3] = {0.05f, 0.25f, 0.05f};
  const dtPolyRef start = start_polygon(2048, pos, kExtents);
  if (start == 0) return -1;
  std::set<std::pair<int, int>> tiles;
  flood(start, [&](const dtMeshTile& tile, const dtPoly&, unsigned int) {
    tiles.emplace(tile.header->x, tile.header->y);
    return false;
  });
  int written = 0;
  // The std::set orders tiles by x, then y. More tiles than max_tiles gives -2, after the first
  // max_tiles have already been written.
  for (const auto& [x, y] : tiles) {
    if (written == max_tiles) return -2;
    out_tiles[2 * written] = x;
    out_tiles[2 * written + 1] = y;
    ++written;
  }
  return written;
}

int grounded(const float* pos) {
  static constexpr float kExtents[3] = {1.0f, 0.25f, 1.0f};
  static constexpr int kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
  static constexpr int kDy[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  const dtPolyRef start = start_polygon(256, pos, kExtents);
  if (start == 0) return -1;
  const bool open = flood(start, [&](const dtMeshTile& tile, const dtPoly& poly, unsigned int linked_edges) {
    const unsigned char area = poly.getArea();
    // Reaching a polygon of area 9, 10 or 11 counts as open.
    if (area == 9 || area == 10 || area == 11) return true;
    for (int j = 0; j < poly.vertCount; ++j) {
      const unsigned short nei = poly.neis[j];
      // Only tile-border edges (DT_EXT_LINK) with no link are examined. For example, side 2 on
      // tile (3,5) looks at tile (3,6).
      if ((nei & DT_EXT_LINK) == 0 || (linked_edges & (1u << j)) != 0) continue;
      const int side = nei & 0xff;
      if (side > 7) return true;
      const dtMeshTile* found[4];
      // An unlinked border toward an existing tile is not open. One toward empty space is, and so
      // is any side number above 7.
      if (g_mesh->getTilesAt(tile.header->x + kDx[side], tile.header->y + kDy[side], found, 4) > 0) continue;
      return true;
    }
    return false;
  });
  return open ? 1 : 0;
}

int place_of_nearest(const float* center, const float* half_extents, versus_detour::PolygonPlace* out) {
  dtPolyRef ref = 0;
  const int result = poly_at(center, half_extents, &ref);
  const dtMeshTile* tile = nullptr;
  const dtPoly* poly = nullptr;
  // out is filled only when a polygon was found. The polygon index is its offset in the tile's
  // polys array.
  if (ref != 0 && dtStatusSucceed(g_mesh->getTileAndPolyByRef(ref, &tile, &poly))) {
    *out = {tile->header->x, tile->header->y, tile->header->layer, static_cast<int>(poly - tile->polys)};
  }
  return result;
}

// The functions are listed in the order of QuerySide's members, which workload_main calls through.
constexpr versus_detour::QuerySide kDetourSide = {&place_of_nearest, &column,    &near_path, &route,
                                                  &costs,            &reachable, &grounded};


}  // namespace

// detour_query_peer [--zero-filled-alloc] SCENE_FILE QUERY ROUNDS
int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], versus_detour::kZeroFilledAllocFlag) == 0) {
    // The allocator is installed before load creates any Detour block, so every allocation goes
    // through it.
    dtAllocSetCustom(&zero_filled_alloc, &plain_free);
    // This drops the flag by moving the program name into its slot. For example, "peer
    // --zero-filled-alloc scene q 5" reaches workload_main as {peer, scene, q, 5} with argc 4.
    argv[1] = argv[0];
    return versus_detour::workload_main(argc - 1, argv + 1, &load, kDetourSide);
  }
  return versus_detour::workload_main(argc, argv, &load, kDetourSide);
}
