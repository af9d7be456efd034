// Cutting far-reaching triangles down to a tile's grid before Recast sees
// them.
#include "far_triangle_clip.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using gridwalk::clip_triangle_to_box;
using gridwalk::kFarReach;
using gridwalk::reaches_far;

// Tile (0, 0) with its border, as a bake's heightfield has it.
constexpr float kMin[3] = {-1.25f, -1.0f, -1.25f};
constexpr float kMax[3] = {33.25f, 5.0f, 33.25f};
constexpr float kMargin = 0.25f;

// Twice the signed area in x/z; the sign gives the winding.
double twice_area(const float* t) {
  return (static_cast<double>(t[3]) - t[0]) * (static_cast<double>(t[8]) - t[2]) -
         (static_cast<double>(t[6]) - t[0]) * (static_cast<double>(t[5]) - t[2]);
}

TEST(FarTriangleClip, OnlyTrianglesReachingFarPastTheGridAreCut) {
  struct Case {
    std::string name;
    std::array<float, 9> tri;
    bool far;
  };
  const float edge = kMax[0] + kFarReach;
  const Case cases[] = {
      {"a triangle inside the tile", {1, 0, 1, 1, 0, 30, 30, 0, 1}, false},
      {"a ground plane a few kilometres wide", {-5000, 0, -5000, -5000, 0, 9000, 9000, 0, -5000}, false},
      {"a corner just at the reach along x", {1, 0, 1, edge, 0, 30, 30, 0, 1}, false},
      {"a corner past the reach along x", {1, 0, 1, edge + 1, 0, 30, 30, 0, 1}, true},
      {"a corner past the reach along -z", {1, 0, -1e7f, 1, 0, 30, 30, 0, 1}, true},
      {"a far height alone does not count", {1, 1e9f, 1, 1, 0, 30, 30, 0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reaches_far(c.tri.data(), kMin, kMax), c.far);
  }
}

TEST(FarTriangleClip, TheCutKeepsThePartOverTheWidenedBoxWithItsWindingAndHeights) {
  struct Case {
    std::string name;
    std::array<float, 9> tri;
    int tile_x;          // the box is tile (tile_x, 0)'s
    double expect_area;  // of the cut, over the widened box
    float y_lo, y_hi;
  };
  const double box = (kMax[0] - kMin[0] + 2 * kMargin) * (kMax[2] - kMin[2] + 2 * kMargin);
  const Case cases[] = {
      {"a flat floor a billion units wide covers the whole box",
       {-1e9f, 0, -1e9f, -1e9f, 0, 3e9f, 3e9f, 0, -1e9f}, 0, box, 0, 0},
      {"the same wound the other way", {-1e9f, 2, -1e9f, 3e9f, 2, -1e9f, -1e9f, 2, 3e9f}, 0, box, 2, 2},
      {"a steep half-plane cuts the box in half",
       {16, -1e8f, -1e9f, -4e9f, 0, 1e9f, 16, 1e8f, 3e9f}, 0, box / 2, -1e8f, 1e8f},
      // Its bounds overlap tile (-1, 0), which once sent it to Recast, but the
      // triangle itself passes the tile by.
      {"a sliver with corners from 1e12 to 1e36 units out leaves nothing",
       {-2.16657365e+36f, 2.51161814f, -2.67554355e+30f, -3.51943184e+12f, 2.46844602f,
        33.2336273f, -20.8921432f, 1.49029815f, -5.46342399e+31f},
       -1, 0, 0, 0},
      {"a far triangle passing beside the box leaves nothing",
       {100, 0, -1e8f, 200, 0, 1e8f, 300, 0, 0}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float shift = 32.0f * static_cast<float>(c.tile_x);
    const float lo[3] = {kMin[0] + shift, kMin[1], kMin[2]};
    const float hi[3] = {kMax[0] + shift, kMax[1], kMax[2]};
    std::vector<float> out;
    const int pieces = clip_triangle_to_box(c.tri.data(), lo, hi, kMargin, out);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(pieces) * 9);
    if (c.expect_area == 0) {
      EXPECT_EQ(pieces, 0);
      continue;
    }
    ASSERT_GT(pieces, 0);
    const bool clockwise = twice_area(c.tri.data()) < 0;
    double area = 0;
    for (int p = 0; p < pieces; ++p) {
      const float* t = &out[9 * static_cast<std::size_t>(p)];
      const double a = twice_area(t);
      if (a != 0) {
        EXPECT_EQ(a < 0, clockwise);
      }
      area += (a < 0 ? -a : a) / 2;
      for (int corner = 0; corner < 3; ++corner) {
        const float* v = t + 3 * corner;
        EXPECT_GE(v[0], lo[0] - kMargin);
        EXPECT_LE(v[0], hi[0] + kMargin);
        EXPECT_GE(v[2], lo[2] - kMargin);
        EXPECT_LE(v[2], hi[2] + kMargin);
        EXPECT_GE(v[1], c.y_lo);
        EXPECT_LE(v[1], c.y_hi);
      }
    }
    EXPECT_NEAR(area, c.expect_area, 1e-3 * c.expect_area);
  }
}

// A cut far out along an edge lands at the near corner's end (t rounds to 1),
// where a + (b - a) loses b's tiny height to a's large one; the cut point must
// still keep to the triangle's heights.
TEST(FarTriangleClip, HeightsThatRoundingCarriesPastTheTriangleAreHeldToIt) {
  struct Case {
    std::string name;
    std::array<float, 9> tri;
    float y_lo, y_hi;
  };
  const Case cases[] = {
      {"a tiny height below the other corners rounds to zero under it",
       {1e12f, 1, 10, -1.5000001f, 1e-20f, 10, 10, 1, 20}, 1e-20f, 1},
      {"a tiny negative height above the other corners rounds to zero over it",
       {1e12f, -1, 10, -1.5000001f, -1e-20f, 10, 10, -1, 20}, -1, -1e-20f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out;
    const int pieces = clip_triangle_to_box(c.tri.data(), kMin, kMax, kMargin, out);
    ASSERT_GT(pieces, 0);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(pieces) * 9);
    for (std::size_t i = 0; i < out.size(); i += 3) {
      EXPECT_GE(out[i + 1], c.y_lo) << "point " << i / 3;
      EXPECT_LE(out[i + 1], c.y_hi) << "point " << i / 3;
      EXPECT_GE(out[i], kMin[0] - kMargin);
      EXPECT_LE(out[i], kMax[0] + kMargin);
      EXPECT_GE(out[i + 2], kMin[2] - kMargin);
      EXPECT_LE(out[i + 2], kMax[2] + kMargin);
    }
  }
}

}  // namespace
