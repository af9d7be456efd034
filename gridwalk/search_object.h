// The per-call Detour search object every mesh query builds: nothing is
// shared between calls, so queries on one mesh may run at the same time.
#pragma once

#include <DetourNavMeshQuery.h>

#include <memory>

namespace gridwalk {

struct SearchObjectFree {
  void operator()(dtNavMeshQuery* q) const { dtFreeNavMeshQuery(q); }
};
using SearchObject = std::unique_ptr<dtNavMeshQuery, SearchObjectFree>;

// A search object on `mesh` with a node pool of `max_nodes`, or null.
[[nodiscard]] SearchObject make_search_object(const dtNavMesh& mesh, int max_nodes);

// The nearest polygon within center +- half_extents and the point on it;
// 0 when the search fails or finds nothing.
[[nodiscard]] dtPolyRef nearest_polygon(const dtNavMeshQuery& search, const float* center,
                                        const float* half_extents, const dtQueryFilter& filter,
                                        float* nearest_point);

}  // namespace gridwalk
