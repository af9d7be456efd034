// The Dijkstra search bounded by a circle: which polygons it reaches, their
// parents and their costs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "query_scene.h"

namespace detour_test {
namespace {

struct CircleResult {
  dtStatus status = 0;
  std::vector<dtPolyRef> refs;
  std::vector<dtPolyRef> parents;
  std::vector<float> costs;
};

// Starts the search at the polygon under center. Each output buffer is one entry longer than
// max_result and pre-filled with 0, 0 and -1. The spare reference must still be 0 afterwards. The
// vectors are then cut to count; a count that stays at -1 or is not positive leaves them empty.
CircleResult circle(QueryScene& scene, Vec3 center, float radius, int max_result = 256) {
  CircleResult r;
  const dtPolyRef start = scene.poly_at(center);
  r.refs.resize(static_cast<size_t>(max_result) + 1, 0);
  r.parents.resize(static_cast<size_t>(max_result) + 1, 0);
  r.costs.resize(static_cast<size_t>(max_result) + 1, -1);
  int count = -1;
  r.status = scene.query().findPolysAroundCircle(start, center.data(), radius, &scene.filter, r.refs.data(),
                                                 r.parents.data(), r.costs.data(), &count, max_result);
  EXPECT_EQ(r.refs[static_cast<size_t>(max_result)], 0u) << "wrote past the room given";
  // count starts at -1, so a call that never writes it gives an empty result rather than a stale
  // length.
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  r.refs.resize(n);
  r.parents.resize(n);
  r.costs.resize(n);
  return r;
}

TEST(QueryCircle, CostsAlongARowOfRectangles) {
  struct Case {
    const char* name;
    Vec3 center;
    float radius;
    float area_cost;
    std::vector<float> costs;  // of the first rectangles, in order
  };
  // With the centre one unit off the midline, the cases expect a first step of √(2² + 1²) = √5 and
  // then 4 per rectangle, as on the midline.
  const float diag = std::sqrt(5.0f);
  const Case cases[] = {
      {"circle inside the first rectangle", {2, 0, 2}, 1.5f, 1, {0}},
      {"circle touching the first shared edge", {2, 0, 2}, 2.0f, 1, {0, 2}},
      {"circle touching the second shared edge", {2, 0, 2}, 6.0f, 1, {0, 2, 6}},
      {"circle over the whole row", {2, 0, 2}, 100, 1, {0, 2, 6, 10, 14, 18}},
      {"centre off the midline", {2, 0, 3}, 100, 1, {0, diag, diag + 4, diag + 8, diag + 12, diag + 16}},
      {"area cost scales every step", {2, 0, 2}, 100, 2.5f, {0, 5, 15, 25, 35, 45}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryScene scene;
    scene.add_blob(make_rect_tile(row_of_six()));
    // The cases expect area 63's cost to multiply every step: 2.5 turns 2 into 5 and each later 4
    // into 10, giving 0, 5, 15, 25, 35, 45.
    scene.filter.setAreaCost(63, c.area_cost);
    const std::vector<dtPolyRef> refs = row_refs(scene);
    const CircleResult r = circle(scene, c.center, c.radius);
    EXPECT_EQ(r.status, DT_SUCCESS);
    ASSERT_EQ(r.refs.size(), c.costs.size());
    for (size_t i = 0; i < c.costs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r.refs[i], refs[i]);
      // Each rectangle's parent is the one before it; the start has parent 0.
      EXPECT_EQ(r.parents[i], i == 0 ? 0 : refs[i - 1]);
      EXPECT_FLOAT_EQ(r.costs[i], c.costs[i]);
    }
  }
}

TEST(QueryCircle, LimitsOfRoomAndNodes) {
  struct Case {
    const char* name;
    int nodes;
    int room;
    dtStatus status;
    size_t count;
  };
  // A small room truncates the results but still succeeds, with DT_BUFFER_TOO_SMALL. Three nodes
  // stop the search after three polygons, with DT_OUT_OF_NODES. Both flags can be set at once.
  const Case cases[] = {
      {"room for all", 64, 6, DT_SUCCESS, 6},
      {"room for two", 64, 2, DT_SUCCESS | DT_BUFFER_TOO_SMALL, 2},
      {"no room", 64, 0, DT_SUCCESS | DT_BUFFER_TOO_SMALL, 0},
      {"three nodes", 3, 6, DT_SUCCESS | DT_OUT_OF_NODES, 3},
      {"three nodes, room for one", 3, 1, DT_SUCCESS | DT_OUT_OF_NODES | DT_BUFFER_TOO_SMALL, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryScene scene(c.nodes);
    scene.add_blob(make_rect_tile(row_of_six()));
    const std::vector<dtPolyRef> refs = row_refs(scene);
    const CircleResult r = circle(scene, {2, 0, 2}, 100, c.room);
    EXPECT_EQ(r.status, c.status);
    // Results are always a prefix of the row in order, so truncation drops the farthest
    // rectangles.
    EXPECT_EQ(r.refs, std::vector<dtPolyRef>(refs.begin(), refs.begin() + static_cast<long>(c.count)));
  }
}

TEST(QueryCircle, OptionalOutputsAndPathBack) {
  QueryScene scene;
  scene.add_blob(make_rect_tile(row_of_six()));
  const std::vector<dtPolyRef> refs = row_refs(scene);
  const Vec3 center{2, 0, 2};
  int count = 0;
  // All three outputs are null, yet count is still reported: the shared edges lie 2, 6, 10 and 14
  // from the centre, so radius 10 reaches four rectangles.
  EXPECT_EQ(scene.query().findPolysAroundCircle(refs[0], center.data(), 10, &scene.filter, nullptr, nullptr, nullptr,
                                                &count, 16),
            DT_SUCCESS);
  EXPECT_EQ(count, 4);

  // The search tree can be walked back from any polygon it settled.
  dtPolyRef path[8];
  int path_count = 0;
  EXPECT_EQ(scene.query().getPathFromDijkstraSearch(refs[3], path, &path_count, 8), DT_SUCCESS);
  EXPECT_EQ(std::vector<dtPolyRef>(path, path + path_count), std::vector<dtPolyRef>(refs.begin(), refs.begin() + 4));
  EXPECT_TRUE(scene.query().isInClosedList(refs[3]));
  EXPECT_FALSE(scene.query().isInClosedList(refs[5]));
  // refs[5] was never settled, so there is no tree to walk back from it.
  EXPECT_EQ(scene.query().getPathFromDijkstraSearch(refs[5], path, &path_count, 8), DT_FAILURE | DT_INVALID_PARAM);
}

TEST(QueryCircle, BadArgumentsAreRefused) {
  QueryScene scene;
  scene.add_blob(make_rect_tile(row_of_six()));
  const dtPolyRef start = row_refs(scene)[0];
  const Vec3 center{2, 0, 2}, nan{std::nanf(""), 0, 2};
  dtPolyRef refs[8];
  int count = -1;
  const dtStatus invalid = DT_FAILURE | DT_INVALID_PARAM;
  auto& q = scene.query();
  // A zero start reference is refused, and count is reset from -1 to 0.
  EXPECT_EQ(q.findPolysAroundCircle(0, center.data(), 5, &scene.filter, refs, nullptr, nullptr, &count, 8), invalid);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(q.findPolysAroundCircle(start, nan.data(), 5, &scene.filter, refs, nullptr, nullptr, &count, 8), invalid);
  EXPECT_EQ(q.findPolysAroundCircle(start, center.data(), -1, &scene.filter, refs, nullptr, nullptr, &count, 8),
            invalid);
  EXPECT_EQ(q.findPolysAroundCircle(start, center.data(), std::nanf(""), &scene.filter, refs, nullptr, nullptr, &count,
                                    8),
            invalid);
  EXPECT_EQ(q.findPolysAroundCircle(start, center.data(), 5, nullptr, refs, nullptr, nullptr, &count, 8), invalid);
  // A negative capacity is refused, like a missing filter, a negative or NaN radius and a NaN
  // centre.
  EXPECT_EQ(q.findPolysAroundCircle(start, center.data(), 5, &scene.filter, refs, nullptr, nullptr, &count, -1),
            invalid);
}

TEST(QueryCircle, SearchOnARecastFloorStaysInTheCircle) {
  // A floor with a few holes, so that Recast cuts it into many polygons.
  TriangleSoup soup;
  soup.add_floor(2, 2, 30, 8, 0);
  soup.add_floor(2, 12, 30, 30, 0);
  soup.add_floor(2, 8, 10, 12, 0);
  soup.add_floor(14, 8, 20, 12, 0);
  soup.add_floor(24, 8, 30, 12, 0);
  QueryScene scene;
  scene.add(soup);
  const Vec3 center{16, 0, 16};
  const float radius = 9;
  const CircleResult r = circle(scene, center, radius);
  ASSERT_EQ(r.status, DT_SUCCESS);
  ASSERT_GT(r.refs.size(), 4u);

  std::map<dtPolyRef, float> cost_of;
  for (size_t i = 0; i < r.refs.size(); ++i) {
    SCOPED_TRACE(i);
    // emplace fails when a polygon is already in the map, which would mean it was reported twice.
    EXPECT_TRUE(cost_of.emplace(r.refs[i], r.costs[i]).second) << "reported twice";
    // Settled in order of cost, each after its parent.
    if (i == 0) {
      EXPECT_EQ(r.parents[i], 0u);
      EXPECT_EQ(r.costs[i], 0.0f);
      continue;
    }
    // Costs never decrease down the list, and each parent appears earlier with a strictly lower
    // cost.
    EXPECT_GE(r.costs[i], r.costs[i - 1]);
    ASSERT_TRUE(cost_of.count(r.parents[i]));
    EXPECT_GT(r.costs[i], cost_of[r.parents[i]]);
    // No walk reaches a polygon for less than its straight distance, and
    // every polygon reached has a point inside the circle.
    Vec3 closest;
    ASSERT_EQ(scene.query().closestPointOnPoly(r.refs[i], center.data(), closest.data(), nullptr), DT_SUCCESS);
    // The 1e-4 slack allows for float rounding in the distances summed along the walk.
    EXPECT_GE(r.costs[i], distance_2d(center, closest) - 1e-4f);
    EXPECT_LE(distance_2d(center, closest), radius + 1e-4f);
  }

  // The floor north of the holes (z >= 12.75 once Recast has pulled it in
  // from the edges) is convex: any polygon with a point there inside the
  // circle is reached along the straight line to that point.
  dtPolyRef nearby[128];
  int nearby_count = 0;
  const Vec3 box{radius, 1, radius};
  ASSERT_EQ(scene.query().queryPolygons(center.data(), box.data(), &scene.filter, nearby, &nearby_count, 128),
            DT_SUCCESS);
  int must_reach = 0;
  for (int i = 0; i < nearby_count; ++i) {
    Vec3 closest;
    ASSERT_EQ(scene.query().closestPointOnPoly(nearby[i], center.data(), closest.data(), nullptr), DT_SUCCESS);
    // Skips polygons whose closest point lies south of 12.8, in the holed part, or within 0.01 of
    // the rim, where rounding could leave them out.
    if (closest.z < 12.8f || distance_2d(center, closest) > radius - 0.01f) continue;
    ++must_reach;
    EXPECT_TRUE(cost_of.count(nearby[i])) << "missed polygon " << i;
  }
  EXPECT_GT(must_reach, 2);

  // Searching again clears the first search's nodes.
  const CircleResult again = circle(scene, center, radius);
  EXPECT_EQ(again.refs, r.refs);

  // Doubling every area's cost doubles every cost exactly.
  scene.filter.setAreaCost(63, 2);
  const CircleResult doubled = circle(scene, center, radius);
  ASSERT_EQ(doubled.refs, r.refs);
  // Multiplying by 2 is exact in floating point, so the costs are compared exactly, without a
  // tolerance.
  for (size_t i = 0; i < r.refs.size(); ++i) EXPECT_EQ(doubled.costs[i], 2 * r.costs[i]) << i;
}

TEST(QueryCircle, ReachesOverAnOffMeshLinkAtItsCost) {
  TriangleSoup soup;
  soup.add_floor(2, 2, 12, 30, 0);
  soup.add_floor(20, 2, 30, 30, 0);
  TileBakeOptions o;
  OffMeshLink l;
  l.start[0] = 11;
  l.start[2] = 16;
  l.end[0] = 21;
  l.end[2] = 16;
  o.links.push_back(l);
  QueryScene scene;
  scene.add(soup, o);
  // Area 8 is the cost the checks below apply to the link: twice its 10-unit length.
  scene.filter.setAreaCost(8, 2);
  const Vec3 center{8, 0, 16};
  const dtPolyRef east = scene.poly_at({24, 0, 16});

  // The link's far end lies 13 from the centre.
  struct Case {
    float radius;
    bool reaches_east;
  };
  // The link ends 13 from the centre, so radius 12 stops short of the east floor and radius 14
  // crosses to it.
  for (const Case c : {Case{12, false}, Case{14, true}}) {
    SCOPED_TRACE(c.radius);
    const CircleResult r = circle(scene, center, c.radius);
    ASSERT_EQ(r.status, DT_SUCCESS);
    float link_cost = -1, east_cost = -1;
    for (size_t i = 0; i < r.refs.size(); ++i) {
      if (scene.is_offmesh(r.refs[i])) link_cost = r.costs[i];
      if (r.refs[i] == east) east_cost = r.costs[i];
    }
    // The link starts at x 11, 3 units east of the centre at x 8, so reaching it costs at least 3.
    EXPECT_GE(link_cost, 3.0f - 0.01f) << "the link's start is 3 away";
    EXPECT_EQ(east_cost >= 0, c.reaches_east);
    // Crossing the 10-unit link costs twice its length.
    if (c.reaches_east) {
      EXPECT_GE(east_cost, link_cost + 20 - 0.01f);
      // The 12-unit upper margin leaves room for walking from the link's end to wherever the
      // search settles the east polygon.
      EXPECT_LE(east_cost, link_cost + 20 + 12);
    }
  }
}

}  // namespace
}  // namespace detour_test
