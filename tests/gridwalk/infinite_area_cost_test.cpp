// An area cost of +inf ("never through areas 9 and 10 where another way
// exists") on searches that start exactly where an off-mesh link starts: the
// first step there has no length, and no search may make NaN of it.
#include <gtest/gtest.h>

#include <DetourNavMeshQuery.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gridwalk_scene.h"
#include "query_filter.h"
#include "search_object.h"

using namespace gridwalk_test;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Floor A (x -4..12) lies wholly inside a volume (area 10) and carries a
// two-way link from (4, 0, 8) to (9, 0, 26), which land on two different
// polygons of A, so the link closes a loop in A's polygon graph. Strips B
// (x 16..22) and C (x 27..36) are joined to nothing.
class LinkStartInVolume : public testing::Test {
 protected:
  void SetUp() override {
    mesh_.reset(open_mesh());
    ASSERT_NE(mesh_, nullptr);
    Soup ground;
    ground.add_floor(-4, -4, 12, 36, 0, 4);
    ground.add_floor(16, -4, 22, 36, 0, 4);
    ground.add_floor(27, -4, 36, 36, 0, 4);
    BakeOptions options;
    options.volumes = {{{-8, -8, -8, 40, 14, 40, 14, -8}, 1.0f, 0}};
    options.links = {{{4, 0, 8}, {9, 0, 26}, true}};
    ASSERT_EQ(add_tiles(mesh_.get(), ground, 0, 0, 0, 0, options), 1);
  }

  MeshHandle mesh() const { return mesh_.get(); }

  static constexpr float kLinkStart[3] = {4, 0, 8};

 private:
  Mesh mesh_;
};

TEST_F(LinkStartInVolume, SceneStartsOnTheLinkAndTheLinkClosesALoop) {
  // Guards the tests below: the start's nearest point is the link's start
  // vertex (a step of no length), and its ends lie on two polygons.
  const auto& nav = *reinterpret_cast<const dtNavMesh*>(mesh());
  const dtMeshTile* tile = nav.getTileAt(0, 0, 0);
  ASSERT_NE(tile, nullptr);
  ASSERT_EQ(tile->header->offMeshConCount, 1);
  const dtPoly& link = tile->polys[tile->offMeshCons[0].poly];
  std::vector<dtPolyRef> ends;
  for (unsigned int l = link.firstLink; l != DT_NULL_LINK; l = tile->links[l].next) ends.push_back(tile->links[l].ref);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_NE(ends[0], ends[1]);

  const gridwalk::SearchObject search = gridwalk::make_search_object(nav, 64);
  ASSERT_TRUE(search);
  const dtQueryFilter filter = gridwalk::make_query_filter(kInf);
  const float extents[3] = {0.05f, 0.25f, 0.05f};
  float nearest[3];
  ASSERT_NE(gridwalk::nearest_polygon(*search, kLinkStart, extents, filter, nearest), 0u);
  const float* start_vertex = &tile->verts[link.verts[0] * 3];
  EXPECT_EQ(nearest[0], start_vertex[0]);
  EXPECT_EQ(nearest[1], start_vertex[1]);
  EXPECT_EQ(nearest[2], start_vertex[2]);
}

TEST_F(LinkStartInVolume, RouteWithInfiniteAreaCostReturns) {
  struct Case {
    std::string name;
    float end[3];
    bool found;  // a route, or else -3 (no complete path)
  };
  const Case cases[] = {
      {"goal on a strip nothing joins", {31, 0, 16}, false},
      {"goal on the other strip nothing joins", {19, 0, 30}, false},
      {"goal inside the volume, reachable only through it", {8, 0, 30}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before, this search never ended; a child keeps the test bounded.
    const ChildOutcome outcome = run_in_child(
        [&] {
          std::vector<float> points(3 * 64);
          std::vector<unsigned char> areas(64);
          const int n = route(mesh(), kLinkStart, c.end, points.data(), areas.data(), 64, kInf);
          if (n <= 0) return n;
          // Report a route that does not end at its goal as a failure code.
          const bool at_goal = std::fabs(points[3 * (n - 1)] - c.end[0]) < 0.06f &&
                               std::fabs(points[3 * (n - 1) + 2] - c.end[2]) < 0.06f;
          return at_goal ? n : -100;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(outcome.returned) << outcome.what;
    if (c.found) {
      EXPECT_GT(outcome.result, 0);
    } else {
      EXPECT_EQ(outcome.result, -3);
    }
  }
}

TEST_F(LinkStartInVolume, CircleSearchCostsAreNeverNaN) {
  const auto& nav = *reinterpret_cast<const dtNavMesh*>(mesh());
  const gridwalk::SearchObject search = gridwalk::make_search_object(nav, 2048);
  ASSERT_TRUE(search);
  const dtQueryFilter filter = gridwalk::make_query_filter(kInf);
  const float extents[3] = {0.05f, 0.25f, 0.05f};
  float centre[3];
  const dtPolyRef start = gridwalk::nearest_polygon(*search, kLinkStart, extents, filter, centre);
  ASSERT_NE(start, 0u);
  std::vector<dtPolyRef> refs(256);
  std::vector<float> costs(256);
  int count = 0;
  ASSERT_TRUE(dtStatusSucceed(search->findPolysAroundCircle(start, centre, 30.0f, &filter, refs.data(),
                                                            nullptr, costs.data(), &count, 256)));
  ASSERT_GT(count, 1);
  for (int i = 0; i < count; ++i) EXPECT_FALSE(std::isnan(costs[i])) << "polygon " << i;
}

TEST(RouteFilter, ZeroLengthStepCostsNothingInAnyArea) {
  const dtQueryFilter filter = gridwalk::make_query_filter(kInf);
  dtPoly poly{};
  poly.setArea(10);
  const float a[3] = {1, 2, 3}, b[3] = {1, 2, 5};
  EXPECT_EQ(filter.getCost(a, a, 0, nullptr, nullptr, 0, nullptr, &poly, 0, nullptr, nullptr), 0.0f);
  EXPECT_EQ(filter.getCost(a, b, 0, nullptr, nullptr, 0, nullptr, &poly, 0, nullptr, nullptr), kInf);
}

}  // namespace
