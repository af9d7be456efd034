// near_path and route: walking paths between two points.
#include <cmath>
#include <memory>
#include <vector>

#include "area_ids.h"
#include "export_barrier.h"
#include "mesh_handle.h"
#include "query_filter.h"
#include "search_object.h"

using namespace gridwalk;

namespace {

// near_path's search budget: 512 nodes, a corridor of 256 polygons and 64 straight-path corners.
// Its ends snap within a 2 x 0.5 x 2 box.
constexpr int kNearPathNodes = 512;
constexpr int kNearPathMaxPolygons = 256;
constexpr int kNearPathMaxPoints = 64;
constexpr float kNearPathExtents[3] = {1.0f, 0.25f, 1.0f};

constexpr int kRouteNodes = 65535;
constexpr int kRouteMaxPolygons = 8192;
constexpr float kRouteExtents[3] = {0.05f, 0.25f, 0.05f};

// Status detail bits by which findPath reports a corridor cut short. route rejects such a path;
// near_path checks only the corridor's last polygon.
constexpr unsigned int kIncompleteSearch = DT_BUFFER_TOO_SMALL | DT_OUT_OF_NODES | DT_PARTIAL_RESULT;

}  // namespace

extern "C" GRIDWALK_API int near_path(MeshHandle mesh, const float* start, const float* end,
                                      float* out_length) {
  return run_guarded(-1, [&] {
    const SearchObject search = make_search_object(*nav_mesh_of(mesh), kNearPathNodes);
    if (!search) return -1;
    const dtQueryFilter filter = make_query_filter();
    float from[3], to[3];
    // nearest_polygon also writes the snapped point into `from`. The search and the straight path
    // start there, not at the raw input.
    const dtPolyRef start_ref = nearest_polygon(*search, start, kNearPathExtents, filter, from);
    if (start_ref == 0) return -1;
    const dtPolyRef end_ref = nearest_polygon(*search, end, kNearPathExtents, filter, to);
    if (end_ref == 0) return -1;

    dtPolyRef path[kNearPathMaxPolygons];
    int polygons = 0;
    const dtStatus found = search->findPath(start_ref, end_ref, from, to, &filter, path,
                                            &polygons, kNearPathMaxPolygons);
    // A corridor that stops short of end_ref leads only towards the nearest reachable polygon, so
    // it is reported as no complete path.
    if (dtStatusFailed(found) || polygons == 0 || path[polygons - 1] != end_ref) return 0;

    float points[3 * kNearPathMaxPoints];
    int count = 0;
    if (dtStatusFailed(search->findStraightPath(from, to, path, polygons, points, nullptr, nullptr,
                                                &count, kNearPathMaxPoints, 0)) ||
        count == 0) {
      return 0;
    }
    float length = 0.0f;
    // Sums 3D segment lengths between consecutive corners. For example, corners (0,0,0), (3,0,4),
    // (3,1,4) give 5 + 1 = 6.
    for (int i = 1; i < count; ++i) {
      const float dx = points[3 * i] - points[3 * i - 3];
      const float dy = points[3 * i + 1] - points[3 * i - 2];
      const float dz = points[3 * i + 2] - points[3 * i - 1];
      length += std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    *out_length = length;
    return 1;
  });
}

extern "C" GRIDWALK_API int route(MeshHandle mesh, const float* start, const float* end,
                                  float* out_points, unsigned char* out_areas, int max_points,
                                  float area_cost) {
  return run_guarded(-4, [&] {
    // Written as !(area_cost > 0) so that NaN is rejected too.
    if (!(area_cost > 0.0f) || max_points <= 0) return -4;
    const dtNavMesh& nav = *nav_mesh_of(mesh);
    const SearchObject search = make_search_object(nav, kRouteNodes);
    if (!search) return -4;
    const dtQueryFilter filter = make_query_filter(area_cost);
    float from[3], to[3];
    const dtPolyRef start_ref = nearest_polygon(*search, start, kRouteExtents, filter, from);
    if (start_ref == 0) return -1;
    const dtPolyRef end_ref = nearest_polygon(*search, end, kRouteExtents, filter, to);
    if (end_ref == 0) return -1;

    // Left uninitialised: the search writes the first `polygons` entries.
    const std::unique_ptr<dtPolyRef[]> path(new dtPolyRef[kRouteMaxPolygons]);
    int polygons = 0;
    const dtStatus found = search->findPath(start_ref, end_ref, from, to, &filter, path.get(),
                                            &polygons, kRouteMaxPolygons);
    // A hard search failure is reported as -4, apart from the -3 case for a valid but incomplete
    // corridor.
    if (dtStatusFailed(found)) return -4;
    // A path cut short by its buffer or the node pool is not a route.
    if (polygons == 0 || path[polygons - 1] != end_ref || (found & kIncompleteSearch) != 0) {
      return -3;
    }

    // One polygon ref per corner; the area and height lookups below need it for the interior
    // corners.
    std::vector<dtPolyRef> point_refs(static_cast<std::size_t>(max_points));
    int count = 0;
    const dtStatus straight = search->findStraightPath(from, to, path.get(), polygons, out_points,
                                                       nullptr, point_refs.data(), &count,
                                                       max_points, 0);
    // Unlike near_path, a straight path truncated by max_points is an error here rather than a
    // shorter answer.
    if (dtStatusFailed(straight) || (straight & DT_BUFFER_TOO_SMALL) != 0 || count == 0) return -4;

    for (int i = 0; i < count; ++i) {
      // The first and last corners take the polygons found for the snapped end points, and the
      // interior ones take the polygon findStraightPath recorded. A ref that cannot be resolved
      // gives kAreaNull.
      const dtPolyRef ref = i == 0 ? start_ref : i == count - 1 ? end_ref : point_refs[i];
      const dtMeshTile* tile = nullptr;
      const dtPoly* poly = nullptr;
      out_areas[i] = dtStatusSucceed(nav.getTileAndPolyByRef(ref, &tile, &poly))
                         ? area_id_of(poly->areaAndtype)
                         : kAreaNull;
      // The end points keep the heights of the nearest points found above.
      if (i > 0 && i < count - 1) {
        float height = 0.0f;
        // Interior corners get the surface height of their polygon. If that lookup fails, they
        // keep the y that findStraightPath produced.
        if (dtStatusSucceed(search->getPolyHeight(ref, out_points + 3 * i, &height))) {
          out_points[3 * i + 1] = height;
        }
      }
    }
    // count lies in 1..max_points, because an empty straight path returned -4 above.
    return count;
  });
}
