// sweep_clear against hand-made soups (z up).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gridwalk.h"
#include "polygon_clip.h"

namespace {

using Tri = std::vector<float>;

// Vertical wall in the plane x = `x`, over y in [y0, y1] and z in [0, 10].
Tri wall_at_x(float x, float y0, float y1) {
  // Two triangles, with z as height, so the wall stands from z 0 to 10 and covers the slab of
  // every case that uses it.
  return {x, y0, 0, x, y1, 0, x, y1, 10, x, y0, 0, x, y1, 10, x, y0, 10};
}

// Small flat triangle around (x, y) at height z.
Tri chip(float x, float y, float z) {
  // The chip is 0.2 units across, small enough to sit between samples three units apart.
  return {x - 0.1f, y - 0.1f, z, x + 0.1f, y - 0.1f, z, x, y + 0.1f, z};
}

// Sloped triangle whose top edge runs along y = 2 at height `edge_z` and whose
// apex lies at (0, -5, apex_z); its footprint covers the origin.
Tri slope(float edge_z, float apex_z) { return {-5, 2, edge_z, 5, 2, edge_z, 0, -5, apex_z}; }

// Large flat triangle covering the origin region at height z.
Tri sheet(float z) { return {-100, -100, z, 100, -100, z, 0, 100, z}; }

TEST(SweepClear, Cases) {
  // NaN serves as a step. Like 0, like a negative step above -10, and like 1e-30, whose 10 / 1e-30
  // = 1e31 samples overflow an int, it makes the sweep test nothing and report clear.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // from and to are x, y, z points; the slab offsets and the radius apply at every sample.
  struct Case {
    std::string name;
    Tri soup;
    float from[3];
    float to[3];
    // In the slope cases only the top edge, 2 units from the origin at z 1, lies in [1, 3), so
    // radius 1.5 is clear and 2.5 blocks. slope(3, 7) spans z 3 to 7, all of it outside. The
    // corner case keeps only (0, 1, 1), which is 1 unit away.
    float z_low, z_high, radius, step;
    int expect;
  };
  // The result is 1 for clear and 0 for blocked; along x 0 to 10 at height 1 the slab is z 1 to 3.
  // The wall beside the path is exactly 2 from the x axis, so a disc of radius 2 just reaches it
  // and stays clear, while 2.001 blocks. sheet(1.5) blocks although its edges are far away,
  // because the disc centre lies over its footprint inside the slab.
  const Case cases[] = {
      {"empty soup", {}, {0, 0, 1}, {10, 0, 1}, 0, 2, 0.5f, 1, 1},
      {"wall across the path", wall_at_x(5, -10, 10), {0, 0, 1}, {10, 0, 1}, 0, 2, 0.5f, 1, 0},
      {"wall two units beside the path", wall_at_x(5, 2, 10), {0, 0, 1}, {10, 0, 1}, 0, 2, 0.5f, 1, 1},
      {"a disc exactly reaching the wall is clear", wall_at_x(5, 2, 10), {0, 0, 1}, {10, 0, 1}, 0,
       2, 2.0f, 1, 1},
      {"a disc a little wider touches it", wall_at_x(5, 2, 10), {0, 0, 1}, {10, 0, 1}, 0, 2,
       2.001f, 1, 0},
      {"floor below the slab", sheet(0.5f), {0, 0, 1}, {10, 0, 1}, 0, 2, 0.5f, 1, 1},
      {"ceiling above the slab", sheet(3.5f), {0, 0, 1}, {10, 0, 1}, 0, 2, 0.5f, 1, 1},
      {"centre inside a sheet in the slab, edges far away", sheet(1.5f), {0, 0, 1}, {10, 0, 1}, 0,
       2, 0.5f, 1, 0},
      // m = 10, step 3: samples at x = 0, 3, 6, 9 and 10.
      {"obstacle between two samples", chip(4.5f, 0, 1.5f), {0, 0, 1}, {10, 0, 1}, 0, 2, 0.5f, 3,
       1},
      {"obstacle at a sample", chip(6, 0, 1.5f), {0, 0, 1}, {10, 0, 1}, 0, 2, 0.5f, 3, 0},
      {"obstacle at the end point", chip(10, 0, 1.5f), {0, 0, 1}, {10, 0, 1}, 0, 2, 0.5f, 3, 0},
      // No horizontal travel: one sample, at `to`.
      {"vertical move samples at to", chip(0, 0, 50.5f), {0, 0, 1}, {0, 0, 50}, 0, 2, 0.5f, 1, 0},
      {"vertical move ignores from", chip(0, 0, 1.5f), {0, 0, 1}, {0, 0, 50}, 0, 2, 0.5f, 1, 1},
      // Degenerate steps.
      {"step 0 tests nothing", wall_at_x(5, -10, 10), {0, 0, 1}, {10, 0, 1}, 0, 2, 0.5f, 0, 1},
      {"small negative step tests nothing", wall_at_x(5, -10, 10), {0, 0, 1}, {10, 0, 1}, 0, 2,
       0.5f, -1, 1},
      {"large negative step tests only from", chip(0, 0, 1.5f), {0, 0, 1}, {10, 0, 1}, 0, 2, 0.5f,
       -20, 0},
      {"large negative step misses to", chip(10, 0, 1.5f), {0, 0, 1}, {10, 0, 1}, 0, 2, 0.5f, -20,
       1},
      {"step 0 without travel tests nothing", chip(0, 0, 1.5f), {0, 0, 1}, {0, 0, 1}, 0, 2, 0.5f,
       0, 1},
      {"NaN step tests nothing", wall_at_x(5, -10, 10), {0, 0, 1}, {10, 0, 1}, 0, 2, 0.5f, nan, 1},
      {"a sample count too large for an int tests nothing", wall_at_x(5, -10, 10), {0, 0, 1},
       {10, 0, 1}, 0, 2, 0.5f, 1e-30f, 1},
      {"an inverted slab keeps nothing", wall_at_x(5, -10, 10), {0, 0, 1}, {10, 0, 1}, 2, 0, 0.5f,
       1, 1},
      // The slab is [z_low, z_high): here [1, 3) at the single sample (0, 0, 1).
      {"only an edge in the slab: centre over the footprint is not enough", slope(1, -3),
       {0, 0, 1}, {0, 0, 1}, 0, 2, 1.5f, 1, 1},
      {"only an edge in the slab: blocks within the radius", slope(1, -3), {0, 0, 1}, {0, 0, 1},
       0, 2, 2.5f, 1, 0},
      {"an edge at the slab top is outside it", slope(3, 7), {0, 0, 1}, {0, 0, 1}, 0, 2, 2.5f, 1,
       1},
      {"only a corner in the slab: farther than the radius",
       {0, 1, 1, 5, 5, -3, -5, 5, -3}, {0, 0, 1}, {0, 0, 1}, 0, 2, 0.5f, 1, 1},
      {"only a corner in the slab: within the radius", {0, 1, 1, 5, 5, -3, -5, 5, -3}, {0, 0, 1},
       {0, 0, 1}, 0, 2, 1.5f, 1, 0},
  };
  // The triangle count is the float count over 9. The empty soup passes 0 triangles and a data
  // pointer that may be null.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sweep_clear(c.soup.data(), static_cast<int>(c.soup.size() / 9), c.from, c.to,
                          c.z_low, c.z_high, c.radius, c.step),
              c.expect);
  }
}

TEST(SweepClear, OnlyTrianglesNearTheSweepCount) {
  // Many walls far from the path and one on it: the result is the one on it.
  std::vector<float> soup;
  for (int i = 0; i < 200; ++i) {
    const Tri w = wall_at_x(100.0f + i, -10, 10);
    soup.insert(soup.end(), w.begin(), w.end());
  }
  const float from[3] = {0, 0, 1}, to[3] = {10, 0, 1};
  // The 200 walls stand at x 100 to 299, far past the path's end at x 10, so the sweep is clear;
  // 400 is two triangles per wall.
  EXPECT_EQ(sweep_clear(soup.data(), 400, from, to, 0, 2, 0.5f, 0.5f), 1);
  // One more wall, across the path at x 7 and spanning y -1 to 1, brings the count to 402 and
  // blocks the sweep.
  const Tri w = wall_at_x(7, -1, 1);
  soup.insert(soup.end(), w.begin(), w.end());
  EXPECT_EQ(sweep_clear(soup.data(), 402, from, to, 0, 2, 0.5f, 0.5f), 0);
}

TEST(ClipPolygonAtHeight, Cases) {
  using gridwalk::ClipPoint;
  using gridwalk::KeepSide;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<ClipPoint> in;
    KeepSide side;
    std::vector<ClipPoint> expect;  // NaN matches NaN
  };
  // Clipping is at height 1. The segment from (0, 0, 0) to (2, 0, 2) crosses it halfway, at (1, 0,
  // 1). The polygon is walked there and back, so each edge adds that crossing and the upper part
  // has three points.
  const Case cases[] = {
      {"nothing in, nothing out", {}, KeepSide::kAbove, {}},
      // A two-point polygon is a segment walked there and back: both of its
      // edges cross the plane.
      {"segment across the plane, upper part",
       {{0, 0, 0}, {2, 0, 2}},
       KeepSide::kAbove,
       {{1, 0, 1}, {2, 0, 2}, {1, 0, 1}}},
      {"segment across the plane, lower part",
       {{0, 0, 0}, {2, 0, 2}},
       KeepSide::kBelow,
       {{0, 0, 0}, {1, 0, 1}, {1, 0, 1}}},
      {"segment on the plane counts as above", {{0, 0, 1}, {2, 0, 1}}, KeepSide::kAbove,
       {{0, 0, 1}, {2, 0, 1}}},
      {"segment on the plane is not below", {{0, 0, 1}, {2, 0, 1}}, KeepSide::kBelow, {}},
      {"triangle with an edge on the plane keeps that edge",
       {{-5, 2, 1}, {5, 2, 1}, {0, -5, -3}},
       KeepSide::kAbove,
       {{-5, 2, 1}, {5, 2, 1}, {5, 2, 1}, {-5, 2, 1}}},
      {"a NaN height is never above, and its edges still cross",
       {{0, 0, nan}, {2, 0, 2}},
       KeepSide::kAbove,
       {{nan, nan, nan}, {2, 0, 2}, {nan, nan, nan}}},
      {"a NaN height is below", {{0, 0, nan}, {2, 0, 0}}, KeepSide::kBelow,
       {{0, 0, nan}, {2, 0, 0}}},
  };
  // Compares by value but treats two NaNs as equal, since NaN never equals itself.
  auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight slots, twice the four points of the largest expected output.
    ClipPoint out[8];
    const int n = gridwalk::clip_polygon_at_height(c.in.data(), static_cast<int>(c.in.size()),
                                                   1.0f, c.side, out);
    // The point counts must match before any point is compared, so a short output is never read
    // past its end.
    ASSERT_EQ(n, static_cast<int>(c.expect.size()));
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE("point " + std::to_string(i));
      EXPECT_TRUE(same(out[i].x, c.expect[i].x)) << out[i].x;
      EXPECT_TRUE(same(out[i].y, c.expect[i].y)) << out[i].y;
      EXPECT_TRUE(same(out[i].z, c.expect[i].z)) << out[i].z;
    }
  }
}

}  // namespace
