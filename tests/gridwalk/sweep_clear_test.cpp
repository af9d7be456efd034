// sweep_clear against hand-made soups (z up).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gridwalk.h"

namespace {

using Tri = std::vector<float>;

// Vertical wall in the plane x = `x`, over y in [y0, y1] and z in [0, 10].
Tri wall_at_x(float x, float y0, float y1) {
  return {x, y0, 0, x, y1, 0, x, y1, 10, x, y0, 0, x, y1, 10, x, y0, 10};
}

// Small flat triangle around (x, y) at height z.
Tri chip(float x, float y, float z) {
  return {x - 0.1f, y - 0.1f, z, x + 0.1f, y - 0.1f, z, x, y + 0.1f, z};
}

// Large flat triangle covering the origin region at height z.
Tri sheet(float z) { return {-100, -100, z, 100, -100, z, 0, 100, z}; }

TEST(SweepClear, Cases) {
  struct Case {
    std::string name;
    Tri soup;
    float from[3];
    float to[3];
    float z_low, z_high, radius, step;
    int expect;
  };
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
  };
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
  EXPECT_EQ(sweep_clear(soup.data(), 400, from, to, 0, 2, 0.5f, 0.5f), 1);
  const Tri w = wall_at_x(7, -1, 1);
  soup.insert(soup.end(), w.begin(), w.end());
  EXPECT_EQ(sweep_clear(soup.data(), 402, from, to, 0, 2, 0.5f, 0.5f), 0);
}

}  // namespace
