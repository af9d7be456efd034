// The geometry helpers of DetourCommon, on small hand-checked shapes. Shapes
// are in the xz plane, wound the way Detour's polygons are (dtTriArea2D of
// consecutive corners positive).
#include <gtest/gtest.h>

#include <string>

#include "DetourCommon.h"

namespace {

// The square [0, 10] x [0, 10] at height 0.
const float kSquare[12] = {0, 0, 0, 0, 0, 10, 10, 0, 10, 10, 0, 0};

// Every other test relies on kSquare's winding: ab = (0, 10) and ac = (10, 10) in xz give 10*10 -
// 0*10 = 100, so a wrong corner order fails here first.
TEST(CommonGeometry, TestShapesAreWoundLikeDetourPolygons) {
  EXPECT_GT(dtTriArea2D(&kSquare[0], &kSquare[3], &kSquare[6]), 0.0f);
}

TEST(CommonGeometry, ClosestPointOnTriangleByRegion) {
  const float a[3] = {0, 0, 0}, b[3] = {10, 0, 0}, c[3] = {0, 0, 10};
  struct Case {
    const char* region;
    float p[3];
    float expected[3];
  };
  // Each point falls in a different region around the triangle; for edge bc, (8, 0, 8) drops onto
  // the line x + z = 10 at (5, 0, 5), and the face point only loses its height.
  const Case cases[] = {
      {"face", {2, 5, 3}, {2, 0, 3}},
      {"vertex a", {-3, 1, -2}, {0, 0, 0}},
      {"vertex b", {14, 0, -1}, {10, 0, 0}},
      {"vertex c", {-1, 0, 14}, {0, 0, 10}},
      {"edge ab", {4, -2, -5}, {4, 0, 0}},
      {"edge ac", {-5, 0, 6}, {0, 0, 6}},
      {"edge bc", {8, 0, 8}, {5, 0, 5}},
  };
  for (const Case& c0 : cases) {
    SCOPED_TRACE(c0.region);
    float out[3];
    dtClosestPtPointTriangle(out, c0.p, a, b, c);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c0.expected[i], 1e-5f);
  }
}

TEST(CommonGeometry, HeightInsideATriangleOnly) {
  // A slope rising 1 per unit along x.
  const float a[3] = {0, 0, 0}, b[3] = {0, 0, 10}, c[3] = {10, 10, 0};
  struct Case {
    float x, z;
    bool inside;
    float h;
  };
  // On this slope the height equals x, and x + z <= 10 with x, z >= 0 is inside: (5, 5) lies on
  // edge bc and still counts, while (6, 6) gives 12 and does not.
  const Case cases[] = {
      {2, 2, true, 2}, {5, 0, true, 5}, {0, 5, true, 0}, {5, 5, true, 5}, {6, 6, false, 0}, {-0.5f, 2, false, 0},
  };
  for (const Case& c0 : cases) {
    SCOPED_TRACE(std::to_string(c0.x) + "," + std::to_string(c0.z));
    // The query height of 100 lies far above the slope, which shows that only x and z decide the
    // answer.
    const float p[3] = {c0.x, 100, c0.z};
    float h = -1;
    EXPECT_EQ(dtClosestHeightPointTriangle(p, a, b, c, h), c0.inside);
    if (c0.inside) {
      EXPECT_NEAR(h, c0.h, 1e-4f);
    }
    // Winding does not matter.
    float h2 = -1;
    EXPECT_EQ(dtClosestHeightPointTriangle(p, a, c, b, h2), c0.inside);
  }
  // A triangle standing on edge has no height anywhere.
  const float v0[3] = {0, 0, 0}, v1[3] = {10, 0, 0}, v2[3] = {5, 5, 0};
  float h = -1;
  const float p[3] = {5, 0, 0};
  EXPECT_FALSE(dtClosestHeightPointTriangle(p, v0, v1, v2, h));
}

TEST(CommonGeometry, PointInPolygonAndEdgeDistances) {
  struct Case {
    float x, z;
    bool inside;
    int nearest_edge;
    float dist_sqr;
  };
  // Edge k runs from corner k to corner k + 1: 0 is x = 0, 1 is z = 10,
  // 2 is x = 10, 3 is z = 0.
  const Case cases[] = {
      {1, 5, true, 0, 1},  {5, 9, true, 1, 1},   {8, 5, true, 2, 4},
      {5, 0.5f, true, 3, 0.25f}, {-2, 5, false, 0, 4}, {5, 13, false, 1, 9},
  };
  // Point (8, 5) is 2 from x = 10, so its squared distance is 4; outside points such as (-2, 5)
  // still report their nearest edge, here edge 0 at 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.z));
    const float p[3] = {c.x, 7, c.z};
    EXPECT_EQ(dtPointInPolygon(p, kSquare, 4), c.inside);
    float ed[4], et[4];
    EXPECT_EQ(dtDistancePtPolyEdgesSqr(p, kSquare, 4, ed, et), c.inside);
    // Ties keep the lower edge index, because only a strictly smaller distance replaces best.
    int best = 0;
    for (int k = 1; k < 4; ++k) {
      if (ed[k] < ed[best]) best = k;
    }
    EXPECT_EQ(best, c.nearest_edge);
    EXPECT_NEAR(ed[best], c.dist_sqr, 1e-4f);
    EXPECT_GE(et[best], 0.0f);
    EXPECT_LE(et[best], 1.0f);
  }
}

TEST(CommonGeometry, DistanceToSegmentClampsToItsEnds) {
  const float p[3] = {0, 0, 0}, q[3] = {10, 5, 0};
  struct Case {
    float pt[3];
    float t;
    float d;
  };
  // With q's y of 5 ignored, the segment runs from (0, 0) to (10, 0) in xz: (5, 99, 3) lies 3 off
  // its middle, giving t = 0.5 and 9, and (-4, 0, 3) clamps to t = 0 with 16 + 9 = 25.
  const Case cases[] = {{{5, 99, 3}, 0.5f, 9}, {{-4, 0, 3}, 0, 25}, {{13, 0, -4}, 1, 25}};
  for (const Case& c : cases) {
    float t = -1;
    EXPECT_NEAR(dtDistancePtSegSqr2D(c.pt, p, q, t), c.d, 1e-4f);
    EXPECT_NEAR(t, c.t, 1e-5f);
  }
  // A segment of zero length is a point.
  float t = -1;
  const float pt[3] = {3, 0, 4};
  EXPECT_NEAR(dtDistancePtSegSqr2D(pt, p, p, t), 25, 1e-4f);
}

TEST(CommonGeometry, SegmentClippedByConvexPolygon) {
  struct Case {
    const char* name;
    float p0[3], p1[3];
    bool hit;
    float tmin, tmax;
    int seg_min, seg_max;
  };
  // Along z = 5 from x = -5 to 15, the segment enters at x = 0 (t = 5/20 = 0.25, edge 0) and
  // leaves at x = 10 (t = 0.75, edge 2); a start inside reports -1 as its entering edge.
  const Case cases[] = {
      {"through along x", {-5, 0, 5}, {15, 0, 5}, true, 0.25f, 0.75f, 0, 2},
      {"starts inside", {5, 0, 5}, {5, 0, 20}, true, 0, 1.0f / 3.0f, -1, 1},
      {"wholly inside", {2, 0, 2}, {8, 0, 8}, true, 0, 1, -1, -1},
      {"misses", {-5, 0, -5}, {-5, 0, 15}, false, 0, 0, 0, 0},
      {"parallel outside", {-5, 0, 12}, {15, 0, 12}, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float tmin = -1, tmax = -1;
    int smin = -7, smax = -7;
    EXPECT_EQ(dtIntersectSegmentPoly2D(c.p0, c.p1, kSquare, 4, tmin, tmax, smin, smax), c.hit);
    if (!c.hit) continue;
    EXPECT_NEAR(tmin, c.tmin, 1e-5f);
    EXPECT_NEAR(tmax, c.tmax, 1e-5f);
    EXPECT_EQ(smin, c.seg_min);
    EXPECT_EQ(smax, c.seg_max);
  }
}

// Segment a runs along x and segment b along x = 2, so they cross at s = 2/10 on a and t = 4/8 on
// b.
TEST(CommonGeometry, SegmentCrossingParameters) {
  const float ap[3] = {0, 0, 0}, aq[3] = {10, 0, 0};
  const float bp[3] = {2, 0, -4}, bq[3] = {2, 0, 4};
  float s = -1, t = -1;
  ASSERT_TRUE(dtIntersectSegSeg2D(ap, aq, bp, bq, s, t));
  EXPECT_NEAR(s, 0.2f, 1e-6f);
  EXPECT_NEAR(t, 0.5f, 1e-6f);
  // Lines cross outside the segments: the parameters say so.
  const float cp[3] = {20, 0, 1}, cq[3] = {20, 0, 2};
  // A true result does not mean the segments meet: for the line x = 20, s = 2 and t = -1 both fall
  // outside [0, 1], so callers must check the range.
  ASSERT_TRUE(dtIntersectSegSeg2D(ap, aq, cp, cq, s, t));
  EXPECT_NEAR(s, 2.0f, 1e-6f);
  EXPECT_NEAR(t, -1.0f, 1e-6f);
  const float dp[3] = {0, 0, 3}, dq[3] = {10, 0, 3};
  EXPECT_FALSE(dtIntersectSegSeg2D(ap, aq, dp, dq, s, t));
}

TEST(CommonGeometry, ConvexPolygonsOverlapOnlyBeyondTouching) {
  auto square_at = [](float x, float z, float size, float* out) {
    const float v[12] = {x, 0, z, x, 0, z + size, x + size, 0, z + size, x + size, 0, z};
    for (int i = 0; i < 12; ++i) out[i] = v[i];
  };
  struct Case {
    const char* name;
    float x, z, size;
    bool overlap;
  };
  const Case cases[] = {
      {"overlapping", 5, 5, 10, true},     {"inside", 2, 2, 1, true},      {"sharing an edge", 10, 0, 10, false},
      {"sharing a corner", 10, 10, 5, false}, {"apart", 20, 20, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float other[12];
    square_at(c.x, c.z, c.size, other);
    EXPECT_EQ(dtOverlapPolyPoly2D(kSquare, 4, other, 4), c.overlap);
    // Both argument orders must agree, since the result should not depend on which square comes
    // first.
    EXPECT_EQ(dtOverlapPolyPoly2D(other, 4, kSquare, 4), c.overlap);
  }
  // Off the square's corner, separated only by the triangle's diagonal edge
  // (x + z = 20.5); moved closer, it overlaps.
  const float apart[9] = {5, 0, 15.5f, 20, 0, 20, 15.5f, 0, 5};
  // The line x + z = 20.5 through the diagonal edge passes 0.5 beyond the square's corner (10,
  // 10), where x + z = 20; the closer triangle's edge, at x + z = 18.5, cuts into the square.
  const float close[9] = {4, 0, 14.5f, 20, 0, 20, 14.5f, 0, 4};
  EXPECT_GT(dtTriArea2D(&apart[0], &apart[3], &apart[6]), 0.0f);
  EXPECT_FALSE(dtOverlapPolyPoly2D(kSquare, 4, apart, 3));
  EXPECT_FALSE(dtOverlapPolyPoly2D(apart, 3, kSquare, 4));
  EXPECT_TRUE(dtOverlapPolyPoly2D(kSquare, 4, close, 3));
}

TEST(CommonGeometry, PolygonCentreAndRandomPointsInside) {
  const unsigned short idx[4] = {0, 1, 2, 3};
  float c[3];
  dtCalcPolyCenter(c, idx, 4, kSquare);
  EXPECT_FLOAT_EQ(c[0], 5.0f);
  EXPECT_FLOAT_EQ(c[2], 5.0f);

  // areas is scratch space with one entry per corner, and each call fills it.
  float areas[4];
  // s stays below 1, while t reaches both 0 and 1; every point must land inside the square within
  // a small tolerance.
  for (float s : {0.0f, 0.3f, 0.5f, 0.99f}) {
    for (float t : {0.0f, 0.25f, 1.0f}) {
      float out[3];
      dtRandomPointInConvexPoly(kSquare, 4, areas, s, t, out);
      EXPECT_GE(out[0], -1e-4f);
      EXPECT_LE(out[0], 10 + 1e-4f);
      EXPECT_GE(out[2], -1e-4f);
      EXPECT_LE(out[2], 10 + 1e-4f);
    }
  }
  // s picks the triangle of the fan: low s the first, high s the second.
  float first[3], second[3];
  // Each fan triangle has area 50 out of 100, so s = 0.1 aims at 10 and picks the first triangle,
  // where z > x, and s = 0.9 aims at 90 and picks the second, where x > z.
  dtRandomPointInConvexPoly(kSquare, 4, areas, 0.1f, 0.9f, first);
  dtRandomPointInConvexPoly(kSquare, 4, areas, 0.9f, 0.9f, second);
  EXPECT_GT(first[2], first[0]);
  EXPECT_GT(second[0], second[2]);
}

}  // namespace
