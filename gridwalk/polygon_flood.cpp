/*
 * Implements the visited set's table. It starts at 256 slots, and its size doubles whenever insert
 * finds more than half the slots used; each stored reference is then rehashed into the new table.
 */
#include "polygon_flood.h"

namespace gridwalk {

namespace {
constexpr int kFirstSlotBits = 8;
}  // namespace

VisitedPolygons::VisitedPolygons()
    : slots_(std::size_t{1} << kFirstSlotBits, 0), mask_(slots_.size() - 1), shift_(64 - kFirstSlotBits) {}

void VisitedPolygons::grow() {
  std::vector<dtPolyRef> old(slots_.size() * 2, 0);
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  // Each doubling adds one hash bit, so slot_of still yields an index within the table.
  --shift_;
  for (const dtPolyRef ref : old) {
    if (ref == 0) continue;
    std::size_t i = slot_of(ref);
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = ref;
  }
}

}  // namespace gridwalk
