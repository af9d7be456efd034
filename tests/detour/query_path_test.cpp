// Polygon paths (A*) and straight paths (funnel) on Recast-built tiles, and on
// tiles of rectangles where the expected answers are exact.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "query_scene.h"

namespace detour_test {
namespace {

// Resolves `from` to its tile and polygon, then walks that polygon's link list from firstLink
// through each link's next until DT_NULL_LINK. It returns true as soon as a link targets `to`. An
// unresolvable `from` gives false. Only links stored on `from` are checked, so a step is accepted
// when `from` links to `to`, whatever `to` stores.
bool linked(dtNavMesh& mesh, dtPolyRef from, dtPolyRef to) {
  const dtMeshTile* tile = nullptr;
  const dtPoly* poly = nullptr;
  if (dtStatusFailed(mesh.getTileAndPolyByRef(from, &tile, &poly))) return false;
  for (unsigned int i = poly->firstLink; i != DT_NULL_LINK; i = tile->links[i].next) {
    if (tile->links[i].ref == to) return true;
  }
  return false;
}

// A polygon path must start and end on the given polygons and step only
// between linked polygons.
void expect_connected(QueryScene& scene, const PolyPath& path, dtPolyRef start, dtPolyRef end) {
  // Being a fatal assertion inside a void helper, this returns from the helper only; the calling
  // test goes on with its remaining checks.
  ASSERT_FALSE(path.polys.empty());
  EXPECT_EQ(path.polys.front(), start);
  EXPECT_EQ(path.polys.back(), end);
  // Each step compares a polygon with the one before it, so a one-polygon path has no steps to
  // check and passes on its ends alone.
  for (size_t i = 1; i < path.polys.size(); ++i) {
    EXPECT_TRUE(linked(scene.mesh(), path.polys[i - 1], path.polys[i])) << "step " << i;
  }
}

// A single strip of floor at height 0, x 2..30 by z 10..14, so a path along z = 12 meets no
// corner.
TriangleSoup corridor() {
  TriangleSoup soup;
  soup.add_floor(2, 10, 30, 14, 0);
  return soup;
}

// Two arms sharing the edge z = 10 from x 2 to 10: a north–south arm and an east–west arm. Their
// inner corner is (10, 10), and a path from the north arm to the east arm must turn there.
TriangleSoup l_room() {
  TriangleSoup soup;
  soup.add_floor(2, 10, 10, 30, 0);
  soup.add_floor(2, 2, 30, 10, 0);
  return soup;
}

// A floor with a slot x 14..18, z 2..24 cut out of it.
TriangleSoup slotted_floor() {
  TriangleSoup soup;
  soup.add_floor(2, 2, 14, 30, 0);
  soup.add_floor(18, 2, 30, 30, 0);
  soup.add_floor(14, 24, 18, 30, 0);
  return soup;
}

// Two floors with a gap x 12..20 between them.
TriangleSoup split_floor() {
  TriangleSoup soup;
  soup.add_floor(2, 2, 12, 30, 0);
  soup.add_floor(20, 2, 30, 30, 0);
  return soup;
}

// Copies both ends into the link's float arrays. Left at true, the link can be crossed both ways;
// false makes it one-way from `a` to `b`.
OffMeshLink link(Vec3 a, Vec3 b, bool bidirectional = true) {
  OffMeshLink l;
  l.start[0] = a.x;
  l.start[1] = a.y;
  l.start[2] = a.z;
  l.end[0] = b.x;
  l.end[1] = b.y;
  l.end[2] = b.z;
  l.bidirectional = bidirectional;
  return l;
}

// Length in one plane, used to build expected path lengths from their x and z (or z and y) steps.
float hypot2(float a, float b) { return std::sqrt(a * a + b * b); }

TEST(QueryPath, PathLengthsMatchTheGeometry) {
  // One geometry with its query ends. `points` is the expected straight-path point count, and
  // `tolerance` bounds the error allowed on `length`.
  struct Case {
    const char* name;
    std::function<void(QueryScene&)> build;
    Vec3 start, end;
    int points;  // -1: not checked
    float length;
    float tolerance;
  };
  // Worked lengths. L room: (6,28) to corner (9.25,9.25) is 3.25 by 18.75, and the corner to
  // (28,6) is the same mirrored. Slot: (8,12) to (13.25,24.75) is 5.25 by 12.75, then 5.5 across
  // the slot's end, then the mirror. Ramp: y rises 4 over 28 in x, so the ends at x 4 and 28 sit
  // at 4·2/28 and 4·26/28. Upper floor: a 12 by 4 walk to the link, the link's 12 in z by 5 down
  // (13), then a 12 by 4 walk.
  const Case cases[] = {
      {"straight corridor", [](QueryScene& s) { s.add(corridor()); }, {4, 0, 12}, {28, 0, 12}, 2, 24.0f, 0.001f},
      {"corridor over four tiles",
       [](QueryScene& s) {
         // One soup spanning x 2..126 is baked four times with tile_x 0 to 3. The expected
         // two-point, 120-long path shows tile borders add no corners.
         TriangleSoup soup;
         soup.add_floor(2, 10, 126, 14, 0);
         for (int tx = 0; tx < 4; ++tx) {
           TileBakeOptions o;
           o.tile_x = tx;
           s.add(soup, o);
         }
       },
       {4, 0, 12}, {124, 0, 12}, 2, 120.0f, 0.001f},
      // Recast keeps walkable surface 0.75 away from open edges (the agent
      // radius, rounded up to cells, and one more cell of contour) and cuts
      // the inner corner off, so the paths hug (9.25, 9.25) and the slot's
      // end at z = 24.75.
      {"L-shaped room", [](QueryScene& s) { s.add(l_room()); }, {6, 0, 28}, {28, 0, 6}, -1,
       2 * hypot2(3.25f, 18.75f), 0.5f},
      {"around the end of a slot", [](QueryScene& s) { s.add(slotted_floor()); }, {8, 0, 12}, {24, 0, 12}, -1,
       2 * hypot2(5.25f, 12.75f) + 5.5f, 0.6f},
      {"up a ramp", [](QueryScene& s) { s.add(ramp()); }, {4, 4 * 2.0f / 28, 16}, {28, 4 * 26.0f / 28, 16}, 2,
       hypot2(24, 4 * 24.0f / 28), 0.01f},
      {"over an off-mesh link across a gap",
       [](QueryScene& s) {
         TileBakeOptions o;
         // The link runs along z = 16 from the west floor over the gap to the east floor. The
         // straight path visits its two ends, so the case expects 4 points on a 24-long straight
         // line.
         o.links.push_back(link({11, 0, 16}, {21, 0, 16}));
         s.add(split_floor(), o);
       },
       {4, 0, 16}, {28, 0, 16}, 4, 24.0f, 0.05f},
      {"down from an upper floor over a link",
       [](QueryScene& s) {
         TriangleSoup soup;
         soup.add_floor(2, 2, 30, 30, 0);
         // An upper floor at height 5 covers only z 2..16 of the lower one. The link drops from it
         // at z 12 to the ground at z 24, past its edge.
         soup.add_floor(2, 2, 30, 16, 5);
         TileBakeOptions o;
         o.links.push_back(link({8, 5, 12}, {8, 0, 24}));
         s.add(soup, o);
       },
       {20, 5, 8}, {20, 0, 28}, 4, hypot2(12, 4) + 13.0f + hypot2(12, 4), 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh scene and node pool, so nothing baked for one case is seen by the
    // next.
    QueryScene scene;
    c.build(scene);
    // `add` stops on its own failed assertions only by returning from itself, so the test checks
    // here and quits rather than querying a half-built mesh.
    if (testing::Test::HasFatalFailure()) return;
    const dtPolyRef a = scene.poly_at(c.start);
    const dtPolyRef b = scene.poly_at(c.end);
    const PolyPath path = scene.path(c.start, c.end);
    EXPECT_EQ(path.status, DT_SUCCESS);
    expect_connected(scene, path, a, b);

    // The funnel runs over the polygon path just found, so a wrong corridor shows up here as a
    // wrong length or corner.
    const StraightPath s = scene.straight(c.start, c.end, path.polys);
    EXPECT_EQ(s.status, DT_SUCCESS);
    ASSERT_GE(s.points.size(), 2u);
    // Cases marked -1 skip the count and are held by their length and the corner checks below.
    if (c.points >= 0) {
      EXPECT_EQ(s.points.size(), static_cast<size_t>(c.points));
    }
    EXPECT_NEAR(polyline_length(s.points), c.length, c.tolerance);
    EXPECT_EQ(s.flags.front(), DT_STRAIGHTPATH_START);
    EXPECT_EQ(s.flags.back(), DT_STRAIGHTPATH_END);
    EXPECT_EQ(s.refs.front(), a);
    // The end point is expected to come with reference 0, while the start carries its start
    // polygon.
    EXPECT_EQ(s.refs.back(), 0u);
    // Start and end lie inside their polygons, so they are kept as given.
    EXPECT_EQ(distance(s.points.front(), c.start), 0.0f);
    EXPECT_EQ(distance(s.points.back(), c.end), 0.0f);
    // Every corner lies on the polygon it is reported with.
    for (size_t i = 1; i + 1 < s.points.size(); ++i) {
      Vec3 closest;
      // Distance is measured in x and z only, so a corner's height may differ from the polygon's
      // surface.
      ASSERT_EQ(scene.query().closestPointOnPoly(s.refs[i], s.points[i].data(), closest.data(), nullptr), DT_SUCCESS);
      EXPECT_LT(distance_2d(closest, s.points[i]), 0.01f) << "corner " << i;
    }
  }
}

TEST(QueryPath, CornersOfTheLShapedRoomAndTheSlot) {
  {
    QueryScene scene;
    scene.add(l_room());
    const PolyPath path = scene.path({6, 0, 28}, {28, 0, 6});
    const StraightPath s = scene.straight({6, 0, 28}, {28, 0, 6}, path.polys);
    // Cutting the inner corner can give the funnel one or two corners, so three or four points are
    // both accepted. Each corner must lie near (9.25, 9.25), and flags 0 mark a plain corner.
    ASSERT_GE(s.points.size(), 3u);
    ASSERT_LE(s.points.size(), 4u);
    for (size_t i = 1; i + 1 < s.points.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(s.points[i].x, 9.25f, 0.6f);
      EXPECT_NEAR(s.points[i].z, 9.25f, 0.6f);
      EXPECT_EQ(s.flags[i], 0);
    }
  }
  {
    QueryScene scene;
    scene.add(slotted_floor());
    const PolyPath path = scene.path({8, 0, 12}, {24, 0, 12});
    const StraightPath s = scene.straight({8, 0, 12}, {24, 0, 12}, path.polys);
    // Rounding the slot's end needs at least two corners, one on each side of the slot.
    ASSERT_GE(s.points.size(), 4u);
    for (size_t i = 1; i + 1 < s.points.size(); ++i) {
      SCOPED_TRACE(i);
      // Round the slot's end, never through it.
      EXPECT_GE(s.points[i].z, 24.0f);
      EXPECT_LE(s.points[i].z, 25.0f);
    }
  }
}

TEST(QueryPath, PathsCrossTileBordersOnlyWhereBothTilesMeet) {
  // Tile 0 is open along its whole eastern border; tile 1 holds only a
  // corridor z 10..14 leading away from it. The link between the two covers
  // just the corridor's width of tile 0's border edge.
  QueryScene scene;
  TriangleSoup room;
  room.add_floor(2, 2, 34, 30, 0);
  scene.add(room);
  TriangleSoup corridor_soup;
  corridor_soup.add_floor(30, 2, 32, 30, 0);
  corridor_soup.add_floor(32, 10, 60, 14, 0);
  TileBakeOptions east;
  east.tile_x = 1;
  // Tile 1's soup overlaps tile 0's east strip (x 30..32) and carries the corridor x 32..60, z
  // 10..14.
  scene.add(corridor_soup, east);

  const Vec3 start{20, 0, 28}, end{50, 0, 12};
  const PolyPath path = scene.path(start, end);
  ASSERT_EQ(path.status, DT_SUCCESS);
  const StraightPath s = scene.straight(start, end, path.polys);
  ASSERT_EQ(s.status, DT_SUCCESS);
  // The straight line would cross the border at z 21.6; the path bends
  // round the corridor's northern wall instead.
  ASSERT_EQ(s.points.size(), 3u);
  // The corner sits on the border at the corridor's northern wall: 14 minus the 0.75 kept from
  // open edges gives z 13.25.
  EXPECT_NEAR(s.points[1].x, 32, 0.3f);
  EXPECT_NEAR(s.points[1].z, 13.25f, 0.3f);
}

TEST(QueryPath, OffMeshLinkPointsCarryTheirFlagsAndPolygons) {
  QueryScene scene;
  TileBakeOptions o;
  o.links.push_back(link({11, 0, 16}, {21, 0, 16}));
  scene.add(split_floor(), o);
  const Vec3 start{4, 0, 16}, end{28, 0, 16};
  const PolyPath path = scene.path(start, end);
  ASSERT_EQ(path.status, DT_SUCCESS);
  const StraightPath s = scene.straight(start, end, path.polys);
  ASSERT_EQ(s.points.size(), 4u);
  // The link's start point carries the off-mesh flag and the link's reference. Its end point
  // carries no flag and the east floor's polygon.
  EXPECT_EQ(s.flags, (std::vector<unsigned char>{DT_STRAIGHTPATH_START, DT_STRAIGHTPATH_OFFMESH_CONNECTION, 0,
                                                 DT_STRAIGHTPATH_END}));
  EXPECT_TRUE(scene.is_offmesh(s.refs[1]));
  // The baked link's polygon carries area 8, the same area the cost test below reprices.
  EXPECT_EQ(scene.area_of(s.refs[1]), 8);
  EXPECT_FALSE(scene.is_offmesh(s.refs[2]));
  EXPECT_NEAR(s.points[1].x, 11, 0.01f);
  EXPECT_NEAR(s.points[2].x, 21, 0.01f);

  // The link's own height: along its segment, and nothing over it.
  const dtPolyRef con = s.refs[1];
  // Starts at -1 so a height left unwritten by the call would show.
  float h = -1;
  const Vec3 mid{16, 3, 16};
  // The query point hovers 3 above the link's middle. The expected height is the mean of the
  // link's two end heights, halfway along its segment.
  EXPECT_EQ(scene.query().getPolyHeight(con, mid.data(), &h), DT_SUCCESS);
  EXPECT_NEAR(h, (s.points[1].y + s.points[2].y) / 2, 0.01f);
  Vec3 closest;
  bool over = true;
  EXPECT_EQ(scene.query().closestPointOnPoly(con, mid.data(), closest.data(), &over), DT_SUCCESS);
  // A link has no surface, so no point is over it, yet the closest point still lands on its
  // segment at (16, 16).
  EXPECT_FALSE(over);
  EXPECT_NEAR(closest.x, 16, 0.01f);
  EXPECT_NEAR(closest.z, 16, 0.01f);
}

TEST(QueryPath, OneWayLinkIsUsedOnlyForwards) {
  QueryScene scene;
  TileBakeOptions o;
  o.links.push_back(link({11, 0, 16}, {21, 0, 16}, false));
  scene.add(split_floor(), o);
  const Vec3 west{4, 0, 16}, east{28, 0, 16};

  const PolyPath forwards = scene.path(west, east);
  EXPECT_EQ(forwards.status, DT_SUCCESS);
  EXPECT_EQ(forwards.polys.back(), scene.poly_at(east));

  // The one-way link can't be walked east to west, so the search returns a partial path. Its last
  // polygon is not the west goal's.
  const PolyPath backwards = scene.path(east, west);
  EXPECT_EQ(backwards.status, DT_SUCCESS | DT_PARTIAL_RESULT);
  ASSERT_FALSE(backwards.polys.empty());
  EXPECT_NE(backwards.polys.back(), scene.poly_at(west));
}

TEST(QueryPath, AreaCostsChooseBetweenLinkAndBridge) {
  // Two floors joined by a bridge at the far end and by a link straight
  // across: the link costs 5 + 10 * cost + 5, the walk over the bridge is
  // about 48.4 long (and costs more, as the search runs between edge
  // midpoints).
  TriangleSoup soup = split_floor();
  // The bridge x 12..20, z 26..30 joins the two floors at their far end, away from the link at z
  // 8.
  soup.add_floor(12, 26, 20, 30, 0);
  QueryScene scene;
  TileBakeOptions o;
  o.links.push_back(link({11, 0, 8}, {21, 0, 8}));
  scene.add(soup, o);
  const Vec3 start{6, 0, 8}, end{26, 0, 8};

  struct Case {
    float link_cost;
    bool uses_link;
    float length;
    float tolerance;
  };
  // With the formula above, cost 1 gives 5 + 10 + 5 = 20 and cost 2 gives 30, both cheaper than
  // the bridge. Cost 10 gives 110, so the bridge wins and the path grows to about 48.4.
  const Case cases[] = {{1.0f, true, 20, 0.05f}, {2.0f, true, 20, 0.05f}, {10.0f, false, 48.4f, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_cost);
    // The filter belongs to the scene and is passed on each query, so each case's new cost for
    // area 8 applies to the next search.
    scene.filter.setAreaCost(8, c.link_cost);
    const PolyPath path = scene.path(start, end);
    ASSERT_EQ(path.status, DT_SUCCESS);
    bool link_used = false;
    // Any off-mesh polygon anywhere in the path counts as using the link.
    for (dtPolyRef ref : path.polys) link_used |= scene.is_offmesh(ref);
    EXPECT_EQ(link_used, c.uses_link);
    const StraightPath s = scene.straight(start, end, path.polys);
    EXPECT_NEAR(polyline_length(s.points), c.length, c.tolerance);
  }
}

TEST(QueryPath, UnreachableGoalGivesThePathToTheNearestPolygon) {
  QueryScene scene;
  scene.add(split_floor());
  const Vec3 start{4, 0, 16}, end{28, 0, 16};
  const PolyPath path = scene.path(start, end);
  EXPECT_EQ(path.status, DT_SUCCESS | DT_PARTIAL_RESULT);
  ASSERT_FALSE(path.polys.empty());
  EXPECT_EQ(path.polys.front(), scene.poly_at(start));
  // The polygon reached last is on the west floor's eastern edge, where it
  // comes nearest the goal.
  Vec3 closest;
  ASSERT_EQ(scene.query().closestPointOnPoly(path.polys.back(), end.data(), closest.data(), nullptr), DT_SUCCESS);
  // 11.25 is the west floor's edge at x 12 less the 0.75 kept from open edges.
  EXPECT_NEAR(closest.x, 11.25f, 0.1f);

  // The straight path stops there too.
  const StraightPath s = scene.straight(start, end, path.polys);
  EXPECT_EQ(s.status, DT_SUCCESS);
  ASSERT_FALSE(s.points.empty());
  EXPECT_NEAR(s.points.back().x, 11.25f, 0.1f);
}

TEST(QueryPath, NodeAndPathLimits) {
  struct Case {
    const char* name;
    int nodes;
    int max_path;
    dtStatus status;
    // Worked case: with a 2-entry buffer and enough nodes, the full 6-polygon path is found but
    // only its first two polygons come back, flagged as too small.
    int count;  // polygons returned, a prefix of the row
  };
  const Case cases[] = {
      {"enough of both", 64, 16, DT_SUCCESS, 6},
      {"path exactly fits", 64, 6, DT_SUCCESS, 6},
      {"path buffer too small keeps the start", 64, 2, DT_SUCCESS | DT_BUFFER_TOO_SMALL, 2},
      {"out of nodes", 3, 16, DT_SUCCESS | DT_PARTIAL_RESULT | DT_OUT_OF_NODES, 3},
      {"out of nodes and room", 3, 2, DT_SUCCESS | DT_PARTIAL_RESULT | DT_OUT_OF_NODES | DT_BUFFER_TOO_SMALL, 2},
      {"a single node", 1, 16, DT_SUCCESS | DT_PARTIAL_RESULT | DT_OUT_OF_NODES, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node count sizes the query's search pool; the query is made on first use with it.
    QueryScene scene(c.nodes);
    scene.add_blob(make_rect_tile(row_of_six()));
    const std::vector<dtPolyRef> refs = row_refs(scene);
    // The start lies in the first rectangle and the goal in the sixth, so a full path holds all
    // six in order.
    const PolyPath path = scene.path({2, 0, 2}, {22, 0, 2}, c.max_path);
    EXPECT_EQ(path.status, c.status);
    EXPECT_EQ(path.polys, std::vector<dtPolyRef>(refs.begin(), refs.begin() + c.count));
  }
}

TEST(QueryPath, StartAndGoalOnOnePolygon) {
  QueryScene scene;
  scene.add_blob(make_rect_tile(row_of_six()));
  const dtPolyRef p = scene.poly_at({10, 0, 2});
  // Both ends lie in the rectangle x 8..12. The straight path is just the two ends, 2 by 2 apart,
  // so its length is √8.
  const PolyPath path = scene.path({9, 0, 1}, {11, 0, 3});
  EXPECT_EQ(path.status, DT_SUCCESS);
  EXPECT_EQ(path.polys, std::vector<dtPolyRef>{p});
  const StraightPath s = scene.straight({9, 0, 1}, {11, 0, 3}, path.polys);
  EXPECT_EQ(s.status, DT_SUCCESS);
  ASSERT_EQ(s.points.size(), 2u);
  EXPECT_FLOAT_EQ(polyline_length(s.points), std::sqrt(8.0f));
}

TEST(QueryPath, BadPathArgumentsAreRefused) {
  QueryScene scene;
  scene.add_blob(make_rect_tile(row_of_six()));
  const std::vector<dtPolyRef> refs = row_refs(scene);
  const Vec3 a{2, 0, 2}, b{22, 0, 2}, nan{std::nanf(""), 0, 0};
  dtPolyRef path[8];
  int count = -1;
  const dtStatus invalid = DT_FAILURE | DT_INVALID_PARAM;
  auto& q = scene.query();
  // A zero start reference is refused, and the count is set to 0.
  EXPECT_EQ(q.findPath(0, refs[5], a.data(), b.data(), &scene.filter, path, &count, 8), invalid);
  EXPECT_EQ(count, 0);
  // Adding 100 to a valid reference is expected to yield no polygon, so it is refused like any
  // unknown reference.
  EXPECT_EQ(q.findPath(refs[0], refs[5] + 100, a.data(), b.data(), &scene.filter, path, &count, 8), invalid);
  EXPECT_EQ(q.findPath(refs[0], refs[5], nan.data(), b.data(), &scene.filter, path, &count, 8), invalid);
  EXPECT_EQ(q.findPath(refs[0], refs[5], a.data(), b.data(), nullptr, path, &count, 8), invalid);
  // A path buffer of zero entries is refused even though the arrays are valid.
  EXPECT_EQ(q.findPath(refs[0], refs[5], a.data(), b.data(), &scene.filter, path, &count, 0), invalid);
  EXPECT_EQ(q.findPath(refs[0], refs[5], a.data(), b.data(), &scene.filter, nullptr, &count, 8), invalid);

  float points[8 * 3];
  // A corridor of length zero is refused, as are, below, room for no points, a NaN start and a
  // corridor whose only reference is 0.
  EXPECT_EQ(q.findStraightPath(a.data(), b.data(), refs.data(), 0, points, nullptr, nullptr, &count, 8), invalid);
  EXPECT_EQ(q.findStraightPath(a.data(), b.data(), refs.data(), 6, points, nullptr, nullptr, &count, 0), invalid);
  EXPECT_EQ(q.findStraightPath(nan.data(), b.data(), refs.data(), 6, points, nullptr, nullptr, &count, 8), invalid);
  const dtPolyRef none[1] = {0};
  EXPECT_EQ(q.findStraightPath(a.data(), b.data(), none, 1, points, nullptr, nullptr, &count, 8), invalid);
}

// An L of three rectangles: the straight path from (2, 2) to (6, 7) bends
// round the inner corner (4, 4).
std::vector<Rect> l_of_three() { return {{0, 0, 4, 4}, {4, 0, 8, 4}, {4, 4, 8, 8}}; }

TEST(QueryPath, StraightPathRoomIsReportedOnlyWhenPointsAreLost) {
  const Vec3 start{2, 0, 2}, end{6, 0, 7};
  const std::vector<Vec3> full = {start, {4, 0, 4}, end};
  struct Case {
    int room;
    dtStatus status;
    size_t count;
  };
  // Room 1 keeps only the start and room 2 adds the corner (4, 4); both report lost points. Room 3
  // fits the whole path exactly and reports plain success, as does room 10.
  const Case cases[] = {{1, DT_SUCCESS | DT_BUFFER_TOO_SMALL, 1},
                        {2, DT_SUCCESS | DT_BUFFER_TOO_SMALL, 2},
                        {3, DT_SUCCESS, 3},
                        {10, DT_SUCCESS, 3}};
  QueryScene scene;
  scene.add_blob(make_rect_tile(l_of_three()));
  const PolyPath path = scene.path(start, end);
  ASSERT_EQ(path.polys.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    const StraightPath s = scene.straight(start, end, path.polys, c.room);
    EXPECT_EQ(s.status, c.status);
    ASSERT_EQ(s.points.size(), c.count);
    // Whatever fits is always a prefix of the full path: start, corner, end.
    for (size_t i = 0; i < c.count; ++i) EXPECT_LT(distance(s.points[i], full[i]), 1e-5f) << i;
  }

  // Without the optional flag and reference arrays.
  float points[3 * 3];
  int count = 0;
  EXPECT_EQ(scene.query().findStraightPath(start.data(), end.data(), path.polys.data(), 3, points, nullptr, nullptr,
                                           &count, 3),
            DT_SUCCESS);
  EXPECT_EQ(count, 3);
}

TEST(QueryPath, StraightPathCrossingPoints) {
  QueryScene scene;
  scene.add_blob(make_rect_tile(row_of_six()));
  const std::vector<dtPolyRef> refs = row_refs(scene);
  const Vec3 start{2, 0, 1}, end{22, 0, 3};

  const StraightPath plain = scene.straight(start, end, refs);
  EXPECT_EQ(plain.points.size(), 2u);
  // All rectangles share one area, so there is no area crossing.
  const StraightPath areas = scene.straight(start, end, refs, 64, DT_STRAIGHTPATH_AREA_CROSSINGS);
  EXPECT_EQ(areas.points.size(), 2u);

  const StraightPath all = scene.straight(start, end, refs, 64, DT_STRAIGHTPATH_ALL_CROSSINGS);
  EXPECT_EQ(all.status, DT_SUCCESS);
  // Two ends plus one point on each of the five shared edges, at x = 4, 8, 12, 16 and 20.
  ASSERT_EQ(all.points.size(), 7u);
  for (size_t i = 1; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(all.points[i].x, 4.0f * i, 1e-4f);
    // The points lie on the line from (2, 1) to (22, 3), where z = 1 + 2(x − 2)/20; at x = 4 that
    // is 1.2. Each crossing point is reported with the rectangle it enters.
    EXPECT_NEAR(all.points[i].z, 1 + 2 * (4.0f * i - 2) / 20, 1e-4f);
    EXPECT_EQ(all.refs[i], refs[i]);
    EXPECT_EQ(all.flags[i], 0);
  }
  // Crossing points lie on the straight segment, so they leave the length unchanged.
  EXPECT_NEAR(polyline_length(all.points), polyline_length(plain.points), 1e-3f);
}

TEST(QueryPath, StraightPathThroughABrokenCorridorEndsWhereItBreaks) {
  QueryScene scene;
  scene.add_blob(make_rect_tile(row_of_six()));
  const std::vector<dtPolyRef> refs = row_refs(scene);
  // The second rectangle is missing: the third is no neighbour of the first.
  const std::vector<dtPolyRef> broken = {refs[0], refs[2], refs[3]};
  const StraightPath s = scene.straight({2, 0, 2}, {14, 0, 2}, broken);
  // The funnel stops at the first rectangle's far edge, x = 4, straight ahead of the start. It
  // reports a partial result with that rectangle's reference and no end flag.
  EXPECT_EQ(s.status, DT_SUCCESS | DT_PARTIAL_RESULT);
  ASSERT_EQ(s.points.size(), 2u);
  EXPECT_NEAR(s.points[1].x, 4, 1e-5f);
  EXPECT_NEAR(s.points[1].z, 2, 1e-5f);
  EXPECT_EQ(s.flags[1], 0);
  EXPECT_EQ(s.refs[1], refs[0]);
}

TEST(QueryPath, StartingOnTheFirstPortal) {
  QueryScene scene;
  scene.add_blob(make_rect_tile(l_of_three()));
  // Start on the edge between the first two rectangles.
  const Vec3 start{4, 0, 1}, end{6, 0, 7};
  const std::vector<dtPolyRef> corridor = {scene.poly_at({2, 0, 2}), scene.poly_at({6, 0, 2}),
                                           scene.poly_at({6, 0, 6})};
  // The corridor still begins with the first rectangle although the start lies on its edge. From
  // (4, 1) the goal (6, 7) is seen past the corner (4, 4), so only the two ends remain, 2 by 6
  // apart.
  const StraightPath s = scene.straight(start, end, corridor);
  EXPECT_EQ(s.status, DT_SUCCESS);
  ASSERT_EQ(s.points.size(), 2u);
  EXPECT_NEAR(polyline_length(s.points), hypot2(2, 6), 1e-4f);
}

}  // namespace
}  // namespace detour_test
