// costs: search cost from one point to many targets within a circle.
#include <memory>
#include <unordered_map>

#include "export_barrier.h"
#include "mesh_handle.h"
#include "query_filter.h"
#include "search_object.h"

using namespace gridwalk;

namespace {
constexpr int kCostNodes = 65535;
constexpr int kCostMaxPolygons = 65535;
constexpr float kCostExtents[3] = {0.5f, 1.5f, 0.5f};
}  // namespace

extern "C" GRIDWALK_API int costs(MeshHandle mesh, const float* start, float radius,
                                  const float* targets, int target_count, float* out_costs) {
  return run_guarded(-1, [&] {
    const SearchObject search = make_search_object(*nav_mesh_of(mesh), kCostNodes);
    if (!search) return -1;
    const dtQueryFilter filter = make_query_filter();
    float centre[3];
    const dtPolyRef start_ref = nearest_polygon(*search, start, kCostExtents, filter, centre);
    if (start_ref == 0) return -2;

    // Left uninitialised: the search writes the first `count` entries, and
    // clearing 65535 of each would cost more than most searches.
    const std::unique_ptr<dtPolyRef[]> reached(new dtPolyRef[kCostMaxPolygons]);
    const std::unique_ptr<float[]> reached_cost(new float[kCostMaxPolygons]);
    int count = 0;
    // Running out of room is not a failure: the polygons returned still count.
    if (dtStatusFailed(search->findPolysAroundCircle(start_ref, centre, radius, &filter,
                                                     reached.get(), nullptr, reached_cost.get(),
                                                     &count, kCostMaxPolygons))) {
      return -1;
    }
    std::unordered_map<dtPolyRef, float> cost_of;
    cost_of.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) cost_of.emplace(reached[i], reached_cost[i]);

    for (int i = 0; i < target_count; ++i) {
      out_costs[i] = -1.0f;
      float nearest[3];
      const dtPolyRef ref = nearest_polygon(*search, targets + 3 * static_cast<std::size_t>(i),
                                            kCostExtents, filter, nearest);
      if (ref == 0) continue;
      const auto hit = cost_of.find(ref);
      if (hit != cost_of.end()) out_costs[i] = hit->second;
    }
    return count;
  });
}
