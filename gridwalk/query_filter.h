// The filter every mesh query builds afresh: all polygons admitted, off-mesh
// links twice as dear as walking.
#pragma once

#include <DetourNavMeshQuery.h>

namespace gridwalk {

// Costs of areas 9 (second layer) and 10 (volumes) are `layer_and_volume_cost`.
[[nodiscard]] dtQueryFilter make_query_filter(float layer_and_volume_cost = 1.0f);

}  // namespace gridwalk
