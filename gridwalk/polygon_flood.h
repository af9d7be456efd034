// Depth-first walk over every stored link from one polygon, whatever the
// areas and flags: the region a point belongs to. Layers are joined only by
// off-mesh links, and a one-way link is stored (and followed) from its start
// only.
#pragma once

#include <DetourNavMesh.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gridwalk {

// The polygons a walk has reached: an open-addressing set of references,
// since a region can hold thousands of polygons and each is tested once per
// link that reaches it.
class VisitedPolygons {
 public:
  VisitedPolygons();

  // True when `ref` was not in the set yet.
  bool insert(dtPolyRef ref) {
    if (ref == 0) {
      const bool first = !holds_zero_;
      holds_zero_ = true;
      return first;
    }
    std::size_t i = slot_of(ref);
    while (slots_[i] != 0) {
      if (slots_[i] == ref) return false;
      i = (i + 1) & mask_;
    }
    slots_[i] = ref;
    if (++count_ * 2 > slots_.size()) grow();
    return true;
  }

 private:
  std::size_t slot_of(dtPolyRef ref) const {
    // References of one tile differ in their low bits only; the multiply
    // spreads them over the high bits, which pick the slot.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(ref) * 0x9e3779b97f4a7c15ull) >> shift_);
  }
  void grow();

  std::vector<dtPolyRef> slots_;  // 0 marks a free slot
  std::size_t mask_;
  int shift_;
  std::size_t count_ = 0;
  bool holds_zero_ = false;
};

// Calls visit(tile, poly, linked_edges) once per polygon reached, after its
// links were followed; `linked_edges` has bit j set when some link leaves
// through edge j. A visit returning true stops the walk, and then the walk
// returns true.
template <typename Visit>
bool flood_region(const dtNavMesh& mesh, dtPolyRef start, Visit&& visit) {
  std::vector<dtPolyRef> stack{start};
  VisitedPolygons visited;
  visited.insert(start);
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
      if (visited.insert(link.ref)) stack.push_back(link.ref);
    }
    if (visit(*tile, *poly, linked_edges)) return true;
  }
  return false;
}

}  // namespace gridwalk
