// Locating polygons on Recast-built tiles: polygons in a box, the nearest
// polygon, the closest point on a polygon and the surface height.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "DetourNode.h"
#include "query_scene.h"

namespace detour_test {
namespace {

// Recast puts its surface up to a cell height (0.1) above the triangles, and
// the detail mesh follows the triangles to within one more.
constexpr float kHeightTol = 0.25f;

// Ground floor at y = 0 over the whole tile, a second floor at y = 5 over its
// lower half (z < 16).
TriangleSoup stacked_floors() {
  TriangleSoup soup;
  soup.add_floor(2, 2, 30, 30, 0);
  soup.add_floor(2, 2, 30, 16, 5);
  return soup;
}

// Rises 4 units over x from 2 to 30: x = 16 gives 2, and x = 28 gives about 3.71.
float ramp_height(float x) { return 4.0f * (x - 2.0f) / 28.0f; }

TEST(QueryLocate, NearestPolygonOnStackedFloors) {
  QueryScene scene;
  scene.add(stacked_floors());

  struct Case {
    const char* name;
    Vec3 center;
    Vec3 half_extents;
    bool found;
    float floor_y;  // when found
    bool over;      // when found
  };
  // The tall boxes reach both floors. At y 1.9 the ground is 1.9 away and the upper floor 3.1, so
  // the ground wins. At y 3.2 the distances are 3.2 and 1.8, so the upper floor wins. At z 24 only
  // the ground floor exists, and a box from y 4.5 to 6.5 misses it. At x 1 a half-width of 1 stops
  // at x 2, short of the edge at 2.75; a half-width of 2 reaches it.
  const Case cases[] = {
      {"just above the ground floor", {8, 0.5f, 8}, {1, 1, 1}, true, 0, true},
      {"just above the upper floor", {8, 5.5f, 8}, {1, 1, 1}, true, 5, true},
      {"tall box, nearer the ground floor", {8, 1.9f, 8}, {1, 4, 1}, true, 0, true},
      {"tall box, nearer the upper floor", {8, 3.2f, 8}, {1, 4, 1}, true, 5, true},
      {"upper level where only the ground floor is", {8, 5.5f, 24}, {1, 1, 1}, false, 0, false},
      {"beside the mesh, box too small", {1, 0, 20}, {1, 1, 1}, false, 0, false},
      {"beside the mesh, box reaching it", {1, 0, 20}, {2, 1, 1}, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nearest n;
    // Both outputs are seeded with values the call must overwrite: the point far off the mesh, and
    // over as the opposite of the expected flag.
    n.point = {-100, -100, -100};
    n.over = !c.over;
    n.status = scene.query().findNearestPoly(c.center.data(), c.half_extents.data(), &scene.filter, &n.ref,
                                             n.point.data(), &n.over);
    EXPECT_EQ(n.status, DT_SUCCESS);
    if (!c.found) {
      EXPECT_EQ(n.ref, 0u);
      EXPECT_EQ(n.point.x, -100) << "nearest point is left unchanged";
      continue;
    }
    ASSERT_NE(n.ref, 0u);
    EXPECT_NEAR(n.point.y, c.floor_y, kHeightTol);
    EXPECT_EQ(n.over, c.over);
    if (c.over) {
      // Over the polygon, x and z come back unchanged and only the height moves to the surface.
      EXPECT_EQ(n.point.x, c.center.x);
      EXPECT_EQ(n.point.z, c.center.z);
    } else {
      // Snapped to the floor's edge, which Recast keeps 0.75 in from the
      // triangles' edge (agent radius, rounded up to cells, and a cell).
      EXPECT_NEAR(n.point.x, 2.75f, 0.1f);
      EXPECT_NEAR(n.point.z, c.center.z, 0.3f);
    }
  }
}

TEST(QueryLocate, NearestPolygonWithoutOptionalOutputs) {
  QueryScene scene;
  scene.add(stacked_floors());
  const Vec3 center{8, 0.5f, 8};
  const Vec3 ext{1, 1, 1};
  dtPolyRef ref = 0;
  // Called without the nearest point and the over flag, yet it still picks the same polygon as a
  // full call.
  EXPECT_EQ(scene.query().findNearestPoly(center.data(), ext.data(), &scene.filter, &ref, nullptr), DT_SUCCESS);
  EXPECT_EQ(ref, scene.nearest(center, ext).ref);
}

TEST(QueryLocate, HeightOnARamp) {
  QueryScene scene;
  scene.add(ramp());
  for (float x : {4.0f, 9.5f, 16.0f, 22.25f, 28.0f}) {
    for (float z : {4.0f, 16.0f, 27.5f}) {
      SCOPED_TRACE(testing::Message() << "x " << x << " z " << z);
      const Vec3 p{x, ramp_height(x), z};
      const dtPolyRef ref = scene.poly_at(p);
      ASSERT_NE(ref, 0u);

      float h = -1;
      EXPECT_EQ(scene.query().getPolyHeight(ref, p.data(), &h), DT_SUCCESS);
      EXPECT_NEAR(h, ramp_height(x), kHeightTol);

      // The closest point to a point far below is straight up on the surface.
      const Vec3 below{x, -50, z};
      Vec3 closest;
      bool over = false;
      EXPECT_EQ(scene.query().closestPointOnPoly(ref, below.data(), closest.data(), &over), DT_SUCCESS);
      EXPECT_TRUE(over);
      // Exact equality: x and z are kept, and y matches getPolyHeight's answer at the same spot.
      EXPECT_EQ(closest.x, x);
      EXPECT_EQ(closest.z, z);
      EXPECT_EQ(closest.y, h);
    }
  }
}

TEST(QueryLocate, ClosestPointOutsideAPolygonLiesOnItsOutline) {
  QueryScene scene;
  scene.add(ramp());
  const dtPolyRef ref = scene.poly_at({4, ramp_height(4), 16});
  // Far to the west of the ramp: the point lands on the western edge
  // (x = 2 pulled in by 0.75) at the surface height there.
  const Vec3 p{-10, 0, 16};
  Vec3 closest;
  bool over = true;
  ASSERT_EQ(scene.query().closestPointOnPoly(ref, p.data(), closest.data(), &over), DT_SUCCESS);
  EXPECT_FALSE(over);
  EXPECT_NEAR(closest.x, 2.75f, 0.1f);
  EXPECT_NEAR(closest.y, ramp_height(closest.x), kHeightTol);

  float h = 0;
  // The point lies outside the polygon's outline, so there is no height to give; the call fails
  // rather than clamping.
  EXPECT_EQ(scene.query().getPolyHeight(ref, p.data(), &h), DT_FAILURE | DT_INVALID_PARAM);

  Vec3 boundary;
  ASSERT_EQ(scene.query().closestPointOnPolyBoundary(ref, p.data(), boundary.data()), DT_SUCCESS);
  EXPECT_NEAR(boundary.x, 2.75f, 0.1f);
  // Inside, the boundary query returns the point itself.
  const Vec3 inside{4, 3, 16};
  ASSERT_EQ(scene.query().closestPointOnPolyBoundary(ref, inside.data(), boundary.data()), DT_SUCCESS);
  EXPECT_EQ(boundary.x, inside.x);
  EXPECT_EQ(boundary.y, inside.y);
  EXPECT_EQ(boundary.z, inside.z);
}

TEST(QueryLocate, ColumnThroughStackedFloorsFindsBothSurfaces) {
  QueryScene scene;
  scene.add(stacked_floors());
  const Vec3 center{8, 2.5f, 8};
  // Half-height 5 around y 2.5 spans y -2.5 to 7.5 and covers both floors; heights are kept only
  // from polygons that lie over the column.
  const Vec3 ext{0.1f, 5, 0.1f};
  dtPolyRef polys[64];
  int count = 0;
  ASSERT_EQ(scene.query().queryPolygons(center.data(), ext.data(), &scene.filter, polys, &count, 64), DT_SUCCESS);
  ASSERT_GE(count, 2);

  std::vector<float> heights;
  for (int i = 0; i < count; ++i) {
    float h = 0;
    if (dtStatusSucceed(scene.query().getPolyHeight(polys[i], center.data(), &h))) heights.push_back(h);
  }
  std::sort(heights.begin(), heights.end());
  ASSERT_EQ(heights.size(), 2u);
  EXPECT_NEAR(heights[0], 0, kHeightTol);
  EXPECT_NEAR(heights[1], 5, kHeightTol);
}

// Returns a set, so order is dropped and the two meshes can be compared as sets.
std::set<dtPolyRef> polys_in_box(QueryScene& scene, Vec3 center, Vec3 ext) {
  dtPolyRef polys[256];
  int count = 0;
  EXPECT_EQ(scene.query().queryPolygons(center.data(), ext.data(), &scene.filter, polys, &count, 256), DT_SUCCESS);
  return std::set<dtPolyRef>(polys, polys + count);
}

TEST(QueryLocate, BoundingVolumeTreeAgreesWithPlainScan) {
  // Same bake with and without the tree; both tiles get the same references
  // as the first tile of their own mesh.
  TriangleSoup soup = stacked_floors();
  soup.add_floor(10, 20, 20, 26, 1.5f);
  QueryScene with_tree, without_tree;
  with_tree.add(soup);
  TileBakeOptions plain;
  plain.build_bv_tree = false;
  without_tree.add(soup, plain);

  int nonempty = 0;
  // Ten positions on each axis (0 to 31.5 in steps of 3.5) at three heights give 300 boxes.
  for (float x = 0; x <= 32; x += 3.5f) {
    for (float z = 0; z <= 32; z += 3.5f) {
      for (float y : {0.0f, 1.5f, 5.0f}) {
        SCOPED_TRACE(testing::Message() << x << "," << y << "," << z);
        const Vec3 center{x, y, z};
        const Vec3 ext{1.2f, 0.3f, 0.8f};
        const std::set<dtPolyRef> tree = polys_in_box(with_tree, center, ext);
        const std::set<dtPolyRef> scan = polys_in_box(without_tree, center, ext);
        // The tree's integer bounds round outwards, so it may add polygons
        // within a cell or two of the box, never miss one.
        EXPECT_TRUE(std::includes(tree.begin(), tree.end(), scan.begin(), scan.end()));
        // A box 0.5 wider on every side, scanned without the tree, must contain everything the
        // tree returned; this bounds the tree's extra polygons.
        const std::set<dtPolyRef> wider = polys_in_box(without_tree, center, {ext.x + 0.5f, ext.y + 0.5f, ext.z + 0.5f});
        EXPECT_TRUE(std::includes(wider.begin(), wider.end(), tree.begin(), tree.end()));
        if (!scan.empty()) ++nonempty;
      }
    }
  }
  EXPECT_GT(nonempty, 20);
}

// Records every batch handed to process. The polygon index is taken from the reference's low
// DT_POLY_BITS bits, so each polygon pointer must be that entry of the tile's polys array.
class CountingQuery : public dtPolyQuery {
 public:
  void process(const dtMeshTile* tile, dtPoly** polys, dtPolyRef* refs, int count) override {
    ++batches;
    max_batch = std::max(max_batch, count);
    for (int i = 0; i < count; ++i) {
      const dtPoly* expected = &tile->polys[refs[i] & ((dtPolyRef(1) << DT_POLY_BITS) - 1)];
      if (polys[i] != expected) ++mismatches;
      seen.insert(refs[i]);
    }
  }
  int batches = 0;
  int max_batch = 0;
  int mismatches = 0;
  std::set<dtPolyRef> seen;
};

// One floor baked into the tiles (0, 0) to (1, 1), meeting at (32, 32).
void add_floor_over_four_tiles(QueryScene& scene) {
  // The floor runs from 2 to 62 on both axes, so each of the four 32-unit tiles holds part of it.
  TriangleSoup soup;
  soup.add_floor(2, 2, 62, 62, 0);
  for (int tx = 0; tx < 2; ++tx) {
    for (int ty = 0; ty < 2; ++ty) {
      TileBakeOptions o;
      o.tile_x = tx;
      o.tile_y = ty;
      scene.add(soup, o);
    }
  }
}

TEST(QueryLocate, PolygonsInABoxAcrossTilesAndLimits) {
  // A box over the shared corner touches all four tiles.
  QueryScene scene;
  add_floor_over_four_tiles(scene);
  const Vec3 center{32, 0, 32};
  const Vec3 ext{3, 1, 3};
  const std::set<dtPolyRef> all = polys_in_box(scene, center, ext);
  std::set<const dtMeshTile*> tiles;
  for (dtPolyRef ref : all) {
    const dtMeshTile* tile = nullptr;
    const dtPoly* poly = nullptr;
    ASSERT_EQ(scene.mesh().getTileAndPolyByRef(ref, &tile, &poly), DT_SUCCESS);
    tiles.insert(tile);
  }
  // A box reaching 3 units each way from (32, 32) touches polygons in all four tiles.
  EXPECT_EQ(tiles.size(), 4u);

  CountingQuery counting;
  EXPECT_EQ(scene.query().queryPolygons(center.data(), ext.data(), &scene.filter, &counting), DT_SUCCESS);
  EXPECT_EQ(counting.seen, all);
  EXPECT_EQ(counting.mismatches, 0);
  // Results arrive in batches of at most 32 polygons.
  EXPECT_LE(counting.max_batch, 32);

  struct Case {
    int room;
    dtStatus status;
    int count;
  };
  const int n = static_cast<int>(all.size());
  // Room short of the full count fills what it can and flags DT_BUFFER_TOO_SMALL; room equal to or
  // above n returns all n.
  const Case cases[] = {{0, DT_SUCCESS | DT_BUFFER_TOO_SMALL, 0},
                        {1, DT_SUCCESS | DT_BUFFER_TOO_SMALL, 1},
                        {n - 1, DT_SUCCESS | DT_BUFFER_TOO_SMALL, n - 1},
                        {n, DT_SUCCESS, n},
                        {n + 5, DT_SUCCESS, n}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "room " << c.room);
    // One slot beyond the room given, which must stay 0.
    std::vector<dtPolyRef> polys(static_cast<size_t>(c.room) + 1, 0);
    int count = -1;
    EXPECT_EQ(scene.query().queryPolygons(center.data(), ext.data(), &scene.filter, polys.data(), &count, c.room),
              c.status);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(polys[static_cast<size_t>(c.room)], 0u) << "wrote past the room given";
  }
}

TEST(QueryLocate, HugeBoxVisitsOnlyTilesThatExist) {
  QueryScene scene;
  add_floor_over_four_tiles(scene);
  int total = 0;
  for (int tx = 0; tx < 2; ++tx) {
    for (int ty = 0; ty < 2; ++ty) total += scene.mesh().getTileAt(tx, ty, 0)->header->polyCount;
  }
  auto ordered = [&](Vec3 center, Vec3 ext) {
    std::vector<dtPolyRef> polys(512);
    int count = 0;
    EXPECT_EQ(scene.query().queryPolygons(center.data(), ext.data(), &scene.filter, polys.data(), &count, 512),
              DT_SUCCESS);
    polys.resize(static_cast<size_t>(count));
    return polys;
  };
  // Extents of 31 around 32 cover 1 to 63, the whole floor across all four tiles.
  const std::vector<dtPolyRef> snug = ordered({32, 0, 32}, {31, 5, 31});
  EXPECT_EQ(static_cast<int>(snug.size()), total);
  // Same polygons in the same order, without walking 10^18 grid cells.
  EXPECT_EQ(ordered({32, 0, 32}, {1e30f, 1e30f, 1e30f}), snug);
  EXPECT_EQ(ordered({0, 0, 0}, {3e38f, 3e38f, 3e38f}), snug);
  // The box spans x from -1.1e20 to -9e19, far west of every tile, so it finds nothing.
  EXPECT_EQ(ordered({-1e20f, 0, 32}, {1e19f, 5, 1e6f}), std::vector<dtPolyRef>{});
}

TEST(QueryLocate, FilterFlagsHidePolygons) {
  QueryScene scene;
  scene.add(stacked_floors());
  const Vec3 center{8, 0.5f, 8};
  struct Case {
    unsigned short include, exclude;
    bool found;
  };
  // The cases expect the floors to carry flag 1: including only 2, excluding 1, or including
  // nothing hides them from both the nearest lookup and the box query.
  const Case cases[] = {{0xffff, 0, true}, {1, 0, true}, {2, 0, false}, {0xffff, 1, false}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "include " << c.include << " exclude " << c.exclude);
    scene.filter.setIncludeFlags(c.include);
    scene.filter.setExcludeFlags(c.exclude);
    EXPECT_EQ(scene.nearest(center).ref != 0, c.found);
    EXPECT_EQ(!polys_in_box(scene, center, {1, 1, 1}).empty(), c.found);
  }
}

TEST(QueryLocate, DefaultFilter) {
  const dtQueryFilter filter;
  EXPECT_EQ(filter.getIncludeFlags(), 0xffff);
  EXPECT_EQ(filter.getExcludeFlags(), 0);
  for (int i = 0; i < DT_MAX_AREAS; ++i) EXPECT_EQ(filter.getAreaCost(i), 1.0f) << i;
}

TEST(QueryLocate, BadArgumentsAreRefused) {
  QueryScene scene;
  scene.add(stacked_floors());
  const float nan = std::nanf("");
  const Vec3 good{8, 0.5f, 8};
  const Vec3 bad{nan, 0, 8};
  const Vec3 ext{1, 1, 1};
  const Vec3 bad_ext{1, INFINITY, 1};
  const dtPolyRef ref = scene.poly_at(good);
  dtPolyRef out = 0;
  Vec3 pt;
  float h = 0;
  dtPolyRef polys[4];
  int count = 0;
  const dtStatus invalid = DT_FAILURE | DT_INVALID_PARAM;

  EXPECT_EQ(scene.query().findNearestPoly(bad.data(), ext.data(), &scene.filter, &out, pt.data()), invalid);
  EXPECT_EQ(scene.query().findNearestPoly(good.data(), bad_ext.data(), &scene.filter, &out, pt.data()), invalid);
  EXPECT_EQ(scene.query().findNearestPoly(good.data(), ext.data(), nullptr, &out, pt.data()), invalid);
  EXPECT_EQ(scene.query().findNearestPoly(good.data(), ext.data(), &scene.filter, nullptr, pt.data()), invalid);
  EXPECT_EQ(scene.query().queryPolygons(good.data(), ext.data(), &scene.filter, polys, &count, -1), invalid);
  EXPECT_EQ(scene.query().queryPolygons(good.data(), ext.data(), &scene.filter, nullptr, &count, 4), invalid);
  EXPECT_EQ(scene.query().closestPointOnPoly(0, good.data(), pt.data(), nullptr), invalid);
  // Adding 1000 to a valid reference gives one the mesh refuses.
  EXPECT_EQ(scene.query().closestPointOnPoly(ref + 1000, good.data(), pt.data(), nullptr), invalid);
  EXPECT_EQ(scene.query().closestPointOnPoly(ref, bad.data(), pt.data(), nullptr), invalid);
  EXPECT_EQ(scene.query().getPolyHeight(0, good.data(), &h), invalid);
  EXPECT_EQ(scene.query().getPolyHeight(ref, bad.data(), &h), invalid);
  EXPECT_EQ(scene.query().closestPointOnPolyBoundary(0, good.data(), pt.data()), invalid);
  EXPECT_TRUE(scene.query().isValidPolyRef(ref, &scene.filter));
  EXPECT_FALSE(scene.query().isValidPolyRef(0, &scene.filter));
}

TEST(QueryLocate, InitChecksTheNodeCount) {
  QueryScene scene;
  scene.add(stacked_floors());
  struct Case {
    int nodes;
    dtStatus status;
  };
  // Node counts from 1 to 65535 are accepted; 0, negatives and 65536 are refused.
  const Case cases[] = {{0, DT_FAILURE | DT_INVALID_PARAM},
                        {-1, DT_FAILURE | DT_INVALID_PARAM},
                        {65536, DT_FAILURE | DT_INVALID_PARAM},
                        {1, DT_SUCCESS},
                        {3, DT_SUCCESS},
                        {65535, DT_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodes);
    QueryPtr q(dtAllocNavMeshQuery());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->init(&scene.mesh(), c.nodes), c.status);
    if (c.status == DT_SUCCESS) {
      // The node pool holds exactly the count asked for, and the query keeps the mesh it was
      // given.
      EXPECT_EQ(q->getNodePool()->getMaxNodes(), c.nodes);
      EXPECT_EQ(q->getAttachedNavMesh(), &scene.mesh());
      // A second init with fewer nodes keeps working.
      EXPECT_EQ(q->init(&scene.mesh(), 1), DT_SUCCESS);
    }
  }
  QueryPtr unattached(dtAllocNavMeshQuery());
  // Initialising without a mesh is refused, even with a valid node count.
  EXPECT_EQ(unattached->init(nullptr, 16), DT_FAILURE | DT_INVALID_PARAM);
}

}  // namespace
}  // namespace detour_test
