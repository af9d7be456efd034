// The set of polygons a region walk has reached.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "polygon_flood.h"

namespace {

// A 64-bit reference laid out as the mesh lays it out: salt, tile, polygon.
dtPolyRef ref_of(std::uint64_t salt, std::uint64_t tile, std::uint64_t poly) {
  return static_cast<dtPolyRef>(salt << 48 | tile << 20 | poly);
}

TEST(VisitedPolygons, ReportsOnlyTheFirstInsertOfEachReference) {
  struct Step {
    dtPolyRef ref;
    bool first;
  };
  const Step steps[] = {
      {ref_of(1, 0, 0), true},
      {ref_of(1, 0, 0), false},
      // No polygon has reference 0, but a link may carry it; it is a member
      // like any other.
      {0, true},
      {0, false},
      // References that differ only in the salt or only in the tile.
      {ref_of(2, 0, 0), true},
      {ref_of(1, 1, 0), true},
      {ref_of(2, 0, 0), false},
      {ref_of(1, 1, 0), false},
      {ref_of(0xffff, 0xfffffff, 0xfffff), true},
      {ref_of(0xffff, 0xfffffff, 0xfffff), false},
  };
  gridwalk::VisitedPolygons visited;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ref);
    EXPECT_EQ(visited.insert(step.ref), step.first);
  }
}

TEST(VisitedPolygons, KeepsEveryMemberWhileGrowing) {
  // Many tiles of many polygons: far more than the first table holds, with
  // the low bits repeating from tile to tile.
  std::vector<dtPolyRef> refs;
  for (std::uint64_t tile = 0; tile < 40; ++tile) {
    for (std::uint64_t poly = 0; poly < 500; ++poly) refs.push_back(ref_of(tile % 3 + 1, tile * 7, poly));
  }
  gridwalk::VisitedPolygons visited;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    ASSERT_TRUE(visited.insert(refs[i])) << i;
    // Every earlier member is still found after each growth step.
    if ((i & (i + 1)) == 0) {
      for (std::size_t j = 0; j <= i; ++j) ASSERT_FALSE(visited.insert(refs[j])) << j << " after " << i;
    }
  }
  for (const dtPolyRef ref : refs) EXPECT_FALSE(visited.insert(ref));
}

}  // namespace
