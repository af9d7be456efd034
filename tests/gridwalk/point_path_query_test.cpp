// poly_at, column, near_path and route on baked multi-tile, two-layer scenes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gridwalk_scene.h"

using namespace gridwalk_test;

namespace {

// Ground (layer 0, code 4) over tiles (0, 0) and (1, 0); an upper floor
// (layer 1, area 9) at height 4 over both; a two-way off-mesh link from the
// ground at x = 4 up to the upper floor at x = 12; and an island (layer 0) in
// tile (3, 0) that nothing joins.
class TwoStoreyScene : public testing::Test {
 protected:
  // Builds the scene in a fixed order: ground tiles first, then the upper floor, then the island.
  // Each add_tiles call checks its own count, so a tile that comes out empty or fails to add stops
  // SetUp at the step that broke.
  void SetUp() override {
    mesh_.reset(open_mesh());
    ASSERT_NE(mesh_, nullptr);
    Soup ground;
    ground.add_floor(-4, -4, 68, 36, 0, 4);
    BakeOptions with_link;
    // Both ends of the link, x = 4 and x = 12, lie in tile (0, 0). So only that bake carries the
    // link, and the tile (1, 0) bake below is left without it.
    with_link.links = {{{4, 0, 16}, {12, 4, 16}, true}};
    ASSERT_EQ(add_tiles(mesh_.get(), ground, 0, 0, 0, 0, with_link), 1);
    ASSERT_EQ(add_tiles(mesh_.get(), ground, 1, 1, 0, 0), 1);
    Soup upper;
    upper.add_floor(8, 8, 56, 24, 4, 1);
    BakeOptions layer1;
    layer1.layer = 1;
    // Layer 1 lets these two tiles share the tile coordinates of the ground tiles. One tile is
    // added per column, giving 2. The tests below read points on this floor back as area 9.
    ASSERT_EQ(add_tiles(mesh_.get(), upper, 0, 1, 0, 0, layer1), 2);
    Soup island;
    island.add_floor(100, 4, 120, 28, 0, 4);
    // The island spans x 100..120, inside tile 3 (x 96..128). Tile 2 is never added, so no polygon
    // connects the island to the rest of the scene.
    ASSERT_EQ(add_tiles(mesh_.get(), island, 3, 3, 0, 0), 1);
  }

  MeshHandle mesh() const { return mesh_.get(); }

 private:
  Mesh mesh_;
};

// Sums the straight-line lengths between consecutive points, three floats each. A count of 0 or 1
// gives 0.
float path_length(const std::vector<float>& points, int count) {
  float length = 0;
  for (int i = 1; i < count; ++i) {
    length += std::hypot(points[3 * i] - points[3 * i - 3], points[3 * i + 1] - points[3 * i - 2],
                         points[3 * i + 2] - points[3 * i - 1]);
  }
  return length;
}

// poly_at returns 1 and writes a polygon ref on a hit. On a miss it returns 0 and leaves the ref
// as it was. The last case searches x 88..92, which falls between tile 1's end at 64 and the
// island at 100.
TEST_F(TwoStoreyScene, PolyAtFindsTheFloorUnderAPoint) {
  struct Case {
    std::string name;
    float center[3];
    float half[3];
    int expect;
    int expect_layer;
  };
  const Case cases[] = {
      {"on the ground", {40, 0.2f, 30}, {1, 1, 1}, 1, 0},
      {"on the upper floor", {40, 4.2f, 16}, {1, 1, 1}, 1, 1},
      {"high above everything", {40, 50, 16}, {1, 1, 1}, 0, -1},
      {"beside the island, out of reach", {90, 0, 16}, {2, 1, 2}, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sentinel value that shows whether poly_at wrote the ref on a miss.
    uint64_t ref = 0xDEADBEEF;
    EXPECT_EQ(poly_at(mesh(), c.center, c.half, &ref), c.expect);
    if (c.expect == 0) {
      EXPECT_EQ(ref, 0xDEADBEEFu);
      continue;
    }
    const dtMeshTile* tile = nullptr;
    const dtPoly* poly = nullptr;
    // Resolves the ref back to its tile, so the test can check which layer's tile holds the
    // polygon.
    ASSERT_TRUE(dtStatusSucceed(
        reinterpret_cast<const dtNavMesh*>(mesh())->getTileAndPolyByRef(ref, &tile, &poly)));
    EXPECT_EQ(tile->header->layer, c.expect_layer);
    // Polygon index in the low 20 bits.
    EXPECT_EQ(&tile->polys[ref & 0xFFFFF], poly);
  }
}

// A half-height of 4 around y = 2 spans y -2..6, which takes in the ground at 0 and the upper
// floor at 4. Only points placed exactly at the centre's x and z are counted.
TEST_F(TwoStoreyScene, ColumnGivesOnePointPerFloorUnderTheCentre) {
  const float center[3] = {40, 2, 16};
  const float half[3] = {0.5f, 4, 0.5f};
  std::vector<float> points(3 * 16);
  std::vector<unsigned char> areas(16);
  const int n = column(mesh(), center, half, points.data(), areas.data(), 16);
  ASSERT_GE(n, 2);
  int ground = 0, upper = 0;
  for (int i = 0; i < n; ++i) {
    if (points[3 * i] != center[0] || points[3 * i + 2] != center[2]) continue;
    if (std::fabs(points[3 * i + 1]) < 0.3f && areas[i] == 4) ++ground;
    if (std::fabs(points[3 * i + 1] - 4) < 0.3f && areas[i] == 9) ++upper;
  }
  EXPECT_EQ(ground, 1);
  EXPECT_EQ(upper, 1);

  // The buffers are prefilled so the test can see that column writes nothing past max_points. A
  // limit of 0 returns 0.
  std::vector<float> one(3 * 4, -7.0f);
  std::vector<unsigned char> one_area(4, 200);
  EXPECT_EQ(column(mesh(), center, half, one.data(), one_area.data(), 1), 1);
  EXPECT_EQ(one[3], -7.0f);
  EXPECT_EQ(one_area[1], 200);
  EXPECT_EQ(column(mesh(), center, half, one.data(), one_area.data(), 0), 0);
}

// near_path returns 1 and writes the walked length when a path exists. It returns 0 when the ends
// are not joined and -1 when either end has no polygon; in both of those cases the length stays
// -5. The start at y = 3 lies above the ground and outside the upper floor's z range of 8..24.
TEST_F(TwoStoreyScene, NearPathMeasuresWalkingDistance) {
  struct Case {
    std::string name;
    float start[3];
    float end[3];
    int expect;
    float length;  // for a found path
  };
  const Case cases[] = {
      {"open floor walks straight", {2, 0, 2}, {30, 0, 30}, 1, std::hypot(28.0f, 28.0f)},
      {"across the tile border", {20, 0, 30}, {50, 0, 30}, 1, 30.0f},
      {"the island is not joined", {20, 0, 30}, {110, 0, 16}, 0, 0},
      {"no polygon at the start", {20, 3, 30}, {50, 0, 30}, -1, 0},
      {"no polygon at the end", {20, 0, 30}, {90, 0, 16}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float length = -5;
    EXPECT_EQ(near_path(mesh(), c.start, c.end, &length), c.expect);
    if (c.expect == 1) {
      EXPECT_NEAR(length, c.length, 0.05f);
    } else {
      EXPECT_EQ(length, -5);
    }
  }
}

// The only way from the ground up to the upper floor is the off-mesh link, and the link's points
// come back as area 8. areas[n] staying 200 shows that route writes no area past its count.
TEST_F(TwoStoreyScene, RouteClimbsOverTheOffMeshLink) {
  const float start[3] = {2, 0, 30};
  const float end[3] = {40, 4, 16};
  std::vector<float> points(3 * 64);
  std::vector<unsigned char> areas(64, 200);
  const int n = route(mesh(), start, end, points.data(), areas.data(), 64, 1.0f);
  ASSERT_GE(n, 3);
  EXPECT_EQ(areas[0], 4);
  EXPECT_EQ(areas[n - 1], 9);
  int link_points = 0;
  for (int i = 0; i < n; ++i) link_points += areas[i] == 8;
  EXPECT_GE(link_points, 1);
  EXPECT_NEAR(points[0], 2, 0.06f);
  EXPECT_NEAR(points[2], 30, 0.06f);
  EXPECT_NEAR(points[3 * (n - 1) + 1], 4, 0.3f);
  EXPECT_EQ(areas[n], 200);
}

// -4 covers bad arguments: a cost of zero, below zero or NaN, and too little point room. The
// two-corner climb fails with room for only 1 point. -1 means no polygon at an end, -3 means the
// ends are not joined, and two points within one polygon give 2. On any failure areas[0] is left
// untouched.
TEST_F(TwoStoreyScene, RouteResultCodes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    float start[3];
    float end[3];
    int max_points;
    float area_cost;
    int expect;
  };
  const Case cases[] = {
      {"area cost 0", {2, 0, 30}, {30, 0, 30}, 16, 0.0f, -4},
      {"negative area cost", {2, 0, 30}, {30, 0, 30}, 16, -1.0f, -4},
      {"NaN area cost", {2, 0, 30}, {30, 0, 30}, 16, nan, -4},
      {"no room for points", {2, 0, 30}, {30, 0, 30}, 0, 1.0f, -4},
      {"more corners than room", {2, 0, 30}, {40, 4, 16}, 1, 1.0f, -4},
      {"no polygon at the start", {2, 2, 30}, {30, 0, 30}, 16, 1.0f, -1},
      {"no polygon at the end", {2, 0, 30}, {90, 0, 16}, 16, 1.0f, -1},
      {"the island is not joined", {2, 0, 30}, {110, 0, 16}, 16, 1.0f, -3},
      {"one polygon, one point each end", {20, 0, 30}, {21, 0, 30}, 16, 1.0f, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> points(3 * 16, -9);
    std::vector<unsigned char> areas(16, 200);
    EXPECT_EQ(route(mesh(), c.start, c.end, points.data(), areas.data(), c.max_points, c.area_cost),
              c.expect);
    if (c.expect < 0) {
      EXPECT_EQ(areas[0], 200);
    }
  }
}

// The volume covers x 12..20, z -8..26, and the floor reaches z 36. The straight walk from x 4 to
// x 28 is 24 long. Going around means detouring past z 26 and back, which is over 40. Costs of inf
// and 10 take the detour; costs of 1 and 0.1 cross the band.
TEST(RouteCost, AreaCostSteersAroundOrThroughVolumes) {
  // A volume band across the floor with a gap at its top end: going around
  // it is about twice as long as going through.
  Mesh mesh(open_mesh());
  Soup floor;
  floor.add_floor(-4, -4, 36, 36, 0, 4);
  BakeOptions options;
  options.volumes = {{{12, -8, 12, 26, 20, 26, 20, -8}, 1.0f, 0}};
  ASSERT_EQ(add_tiles(mesh.get(), floor, 0, 0, 0, 0, options), 1);
  struct Case {
    float area_cost;
    bool around;
  };
  const Case cases[] = {{std::numeric_limits<float>::infinity(), true},
                        {10.0f, true},
                        {1.0f, false},
                        {0.1f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("area cost " + std::to_string(c.area_cost));
    const float start[3] = {4, 0, 8}, end[3] = {28, 0, 8};
    std::vector<float> points(3 * 32);
    std::vector<unsigned char> areas(32);
    const int n = route(mesh.get(), start, end, points.data(), areas.data(), 32, c.area_cost);
    ASSERT_GT(n, 0);
    const float length = path_length(points, n);
    if (c.around) {
      EXPECT_GT(length, 40.0f);
    } else {
      EXPECT_LT(length, 25.0f);
    }
  }
}

}  // namespace
