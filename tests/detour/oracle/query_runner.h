// Builds a scene's tiles with the linked Detour's own tile builder, adds them
// to one mesh and answers the scene's queries with that Detour.
#pragma once

#include <vector>

#include "detour_scene.h"

namespace detour_oracle {

// One answer per tile insertion ("add", query -1), then the answers of every
// query in order.
std::vector<Answer> answer_queries(const Scene& scene);

}  // namespace detour_oracle
