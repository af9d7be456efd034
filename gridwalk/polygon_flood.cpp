#include "polygon_flood.h"

#include <unordered_set>
#include <vector>

namespace gridwalk {

bool flood_region(const dtNavMesh& mesh, dtPolyRef start, const FloodVisitor& visit) {
  std::vector<dtPolyRef> stack{start};
  std::unordered_set<dtPolyRef> visited{start};
  while (!stack.empty()) {
    const dtPolyRef ref = stack.back();
    stack.pop_back();
    const dtMeshTile* tile = nullptr;
    const dtPoly* poly = nullptr;
    if (dtStatusFailed(mesh.getTileAndPolyByRef(ref, &tile, &poly))) continue;
    unsigned int linked_edges = 0;
    for (unsigned int k = poly->firstLink; k != DT_NULL_LINK; k = tile->links[k].next) {
      const dtLink& link = tile->links[k];
      if (link.edge < poly->vertCount) linked_edges |= 1u << link.edge;
      if (visited.insert(link.ref).second) stack.push_back(link.ref);
    }
    if (visit(*tile, *poly, linked_edges)) return true;
  }
  return false;
}

}  // namespace gridwalk
