/*
 * Wraps the allocation and setup of Detour's search object and its nearest-polygon lookup. Each
 * failure comes back as a null object or a ref of 0.
 */
#include "search_object.h"

namespace gridwalk {

SearchObject make_search_object(const dtNavMesh& mesh, int max_nodes) {
  SearchObject search(dtAllocNavMeshQuery());
  // If init fails, returning nullptr destroys search, and its deleter frees the query object.
  if (!search || !dtStatusSucceed(search->init(&mesh, max_nodes))) return nullptr;
  return search;
}

dtPolyRef nearest_polygon(const dtNavMeshQuery& search, const float* center,
                          const float* half_extents, const dtQueryFilter& filter,
                          float* nearest_point) {
  dtPolyRef ref = 0;
  // When nothing lies within the extents, ref stays 0 even though the call succeeds.
  if (dtStatusFailed(search.findNearestPoly(center, half_extents, &filter, &ref, nearest_point))) {
    return 0;
  }
  return ref;
}

}  // namespace gridwalk
