// poly_at and column: which polygons lie at a point.
#include <array>

#include "area_ids.h"
#include "export_barrier.h"
#include "mesh_handle.h"
#include "query_filter.h"
#include "search_object.h"

using namespace gridwalk;

namespace {
// This is the node pool size of the search object that each call builds for itself; point lookups
// need no path search, so the pool is never grown per call.
constexpr int kPointQueryNodes = 2048;
// This caps how many overlapping polygons column gathers; queryPolygons keeps at most this many
// refs, and any beyond are not reported.
constexpr int kColumnMaxPolygons = 256;
}  // namespace

// Answers 1 and writes out_ref when a polygon lies within center +- half_extents, and 0 when none
// does, leaving out_ref unwritten. It answers -1 when no search object can be built.
extern "C" GRIDWALK_API int poly_at(MeshHandle mesh, const float* center,
                                    const float* half_extents, uint64_t* out_ref) {
  return run_guarded(-1, [&] {
    const SearchObject search = make_search_object(*nav_mesh_of(mesh), kPointQueryNodes);
    if (!search) return -1;
    const dtQueryFilter filter = make_query_filter();
    float nearest[3];
    const dtPolyRef ref = nearest_polygon(*search, center, half_extents, filter, nearest);
    // A ref of 0 means that nothing was found or that the search failed; nearest_polygon folds
    // both cases into 0.
    if (ref == 0) return 0;
    *out_ref = ref;
    return 1;
  });
}

// Writes up to max_points xyz triples to out_points and the same number of area bytes to
// out_areas, and returns how many. A max_points of 0 or less writes nothing and returns 0; -1
// means the search could not run.
extern "C" GRIDWALK_API int column(MeshHandle mesh, const float* center,
                                   const float* half_extents, float* out_points,
                                   unsigned char* out_areas, int max_points) {
  return run_guarded(-1, [&] {
    const dtNavMesh& nav = *nav_mesh_of(mesh);
    const SearchObject search = make_search_object(nav, kPointQueryNodes);
    if (!search) return -1;
    const dtQueryFilter filter = make_query_filter();
    std::array<dtPolyRef, kColumnMaxPolygons> refs{};
    int found = 0;
    if (dtStatusFailed(search->queryPolygons(center, half_extents, &filter, refs.data(), &found,
                                             kColumnMaxPolygons))) {
      return -1;
    }
    // Probed at height 0 so every floor answers with its own point under the
    // centre, not the one nearest to the centre's height.
    const float probe[3] = {center[0], 0.0f, center[2]};
    int count = 0;
    // The loop stops once the output is full, so a result equal to max_points may have dropped
    // further polygons.
    for (int i = 0; i < found && count < max_points; ++i) {
      const dtMeshTile* tile = nullptr;
      const dtPoly* poly = nullptr;
      // Refs that no longer resolve are skipped, as are polygons that is_off_mesh_connection
      // reports as links. In both cases the result can be smaller than found.
      if (dtStatusFailed(nav.getTileAndPolyByRef(refs[i], &tile, &poly)) ||
          is_off_mesh_connection(poly->areaAndtype)) {
        continue;
      }
      float point[3];
      // With the probe at y 0, the x and z come from the centre, or from the polygon's nearest
      // edge when the centre lies outside it.
      if (dtStatusFailed(search->closestPointOnPoly(refs[i], probe, point, nullptr))) continue;
      float height = 0.0f;
      // If the height lookup fails, the y from closestPointOnPoly is kept.
      if (dtStatusSucceed(search->getPolyHeight(refs[i], point, &height))) point[1] = height;
      out_points[3 * count] = point[0];
      out_points[3 * count + 1] = point[1];
      out_points[3 * count + 2] = point[2];
      // Only the area part of areaAndtype is reported, not the polygon type.
      out_areas[count] = area_id_of(poly->areaAndtype);
      ++count;
    }
    return count;
  });
}
