// near_path and route at their search limits: node pool, polygon path and
// straight-path room, on scenes large enough to reach them.
#include <DetourNavMeshQuery.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gridwalk_scene.h"

using namespace gridwalk_test;

namespace {

constexpr float kSquare = 0.5f;  // two cells: the smallest square the median filter keeps

// Half-unit squares of alternating caller codes 1 and 2 over x0..x1, z0..z1
// (multiples of kSquare), each kept when `keep` says so. Codes that differ
// never share a region, so every square bakes into a polygon of its own.
Soup checker_floor(float x0, float z0, float x1, float z1,
                   const std::function<bool(float x, float z)>& keep) {
  Soup soup;
  const int columns = static_cast<int>(std::lround((x1 - x0) / kSquare));
  const int rows = static_cast<int>(std::lround((z1 - z0) / kSquare));
  for (int i = 0; i < columns; ++i) {
    for (int j = 0; j < rows; ++j) {
      const float x = x0 + kSquare * static_cast<float>(i);
      const float z = z0 + kSquare * static_cast<float>(j);
      if (!keep(x, z)) continue;
      soup.add_floor(x, z, x + kSquare, z + kSquare, 0, (i + j) % 2 == 0 ? 1 : 2);
    }
  }
  return soup;
}

struct QueryFree {
  void operator()(dtNavMeshQuery* q) const { dtFreeNavMeshQuery(q); }
};

// The polygon search route runs, on its own, so a test can tell which limit
// ended it.
struct RawSearch {
  dtStatus status = 0;
  int polygons = 0;
  bool reached_end = false;
};

RawSearch raw_route_search(MeshHandle mesh, const float* start, const float* end,
                           const dtQueryFilter& filter = dtQueryFilter()) {
  const auto* nav = reinterpret_cast<const dtNavMesh*>(mesh);
  std::unique_ptr<dtNavMeshQuery, QueryFree> query(dtAllocNavMeshQuery());
  EXPECT_TRUE(dtStatusSucceed(query->init(nav, 65535)));
  const float half[3] = {0.05f, 0.25f, 0.05f};
  dtPolyRef from_ref = 0, to_ref = 0;
  float from[3], to[3];
  EXPECT_TRUE(dtStatusSucceed(query->findNearestPoly(start, half, &filter, &from_ref, from)));
  EXPECT_TRUE(dtStatusSucceed(query->findNearestPoly(end, half, &filter, &to_ref, to)));
  std::vector<dtPolyRef> path(8192);
  RawSearch out;
  out.status = query->findPath(from_ref, to_ref, from, to, &filter, path.data(), &out.polygons,
                               8192);
  out.reached_end = out.polygons > 0 && path[out.polygons - 1] == to_ref;
  return out;
}

float path_length(const std::vector<float>& points, int count) {
  float length = 0;
  for (int i = 1; i < count; ++i) {
    length += std::hypot(points[3 * i] - points[3 * i - 3], points[3 * i + 1] - points[3 * i - 2],
                         points[3 * i + 2] - points[3 * i - 1]);
  }
  return length;
}

}  // namespace

namespace {

// Twelve corridors along x over tiles 0..11 of row 0, joined end to end in a
// serpentine; each corridor walks two squares wide after erosion. Walking all
// of it crosses more than 8192 polygons while the search meets few more than
// it walks.
class SerpentineScene : public testing::Test {
 protected:
  static constexpr int kTiles = 12;
  static constexpr float kEnd = 32.0f * kTiles;

  static void SetUpTestSuite() {
    mesh_ = open_mesh();
    ASSERT_NE(mesh_, nullptr);
    const Soup soup = checker_floor(0, 0, kEnd, 30, [](float x, float z) {
      const int row = static_cast<int>(z / kSquare);
      const int corridor = row / 5;
      if (row % 5 != 4) return true;
      // The gap after a corridor opens at its right end for even ones, at
      // its left end for odd ones.
      return corridor % 2 == 0 ? x >= kEnd - 2 : x < 2;
    });
    ASSERT_EQ(add_tiles(mesh_, soup, 0, kTiles - 1, 0, 0), kTiles);
  }
  static void TearDownTestSuite() {
    close_mesh(mesh_);
    mesh_ = nullptr;
  }

  static MeshHandle mesh_;
};

MeshHandle SerpentineScene::mesh_ = nullptr;

TEST_F(SerpentineScene, RouteLongerThanThePolygonPathIsNoRoute) {
  struct Case {
    std::string name;
    float end[3];
    int expect_sign;  // +1 a route, -3 none
  };
  const float start[3] = {2.1f, 0, 1.1f};
  const Case cases[] = {
      {"two corridors fit the polygon path", {2.1f, 0, 3.6f}, 1},
      {"twelve corridors do not", {2.1f, 0, 28.6f}, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> points(3 * 256, -9);
    std::vector<unsigned char> areas(256, 200);
    const int n = route(mesh_, start, c.end, points.data(), areas.data(), 256, 1.0f);
    const RawSearch raw = raw_route_search(mesh_, start, c.end);
    if (c.expect_sign > 0) {
      ASSERT_GE(n, 2);
      EXPECT_NEAR(points[3 * (n - 1)], c.end[0], 0.06f);
      EXPECT_NEAR(points[3 * (n - 1) + 2], c.end[2], 0.06f);
      EXPECT_TRUE(raw.reached_end);
      EXPECT_GT(raw.polygons, 1000);
    } else {
      EXPECT_EQ(n, c.expect_sign);
      EXPECT_EQ(areas[0], 200);
      // The path buffer, not the node pool, is what ran out.
      EXPECT_NE(raw.status & DT_BUFFER_TOO_SMALL, 0u);
      EXPECT_EQ(raw.status & DT_OUT_OF_NODES, 0u);
    }
  }
}

// Five by four tiles of squares (over 65535 polygons) with a band of volume
// (area 10) across the whole width near the top. Priced high, the band makes
// the search meet every polygon below it before it crosses, and the node pool
// runs out first; at the normal price it walks straight over.
class BandedFloorScene : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    mesh_ = open_mesh();
    ASSERT_NE(mesh_, nullptr);
    const Soup soup = checker_floor(-1, -1, 161, 129, [](float, float) { return true; });
    BakeOptions options;
    options.volumes = {{{-10, 120, -10, 121, 170, 121, 170, 120}, 1.0f, 0}};
    ASSERT_EQ(add_tiles(mesh_, soup, 0, 4, 0, 3, options), 20);
  }
  static void TearDownTestSuite() {
    close_mesh(mesh_);
    mesh_ = nullptr;
  }

  static MeshHandle mesh_;
};

MeshHandle BandedFloorScene::mesh_ = nullptr;

TEST_F(BandedFloorScene, RouteTheNodePoolCannotFinishIsNoRoute) {
  struct Case {
    std::string name;
    float area_cost;
    int expect_sign;  // +1 a route, -3 none
  };
  const Case cases[] = {
      {"band at the normal price", 1.0f, 1},
      {"band priced out of reach", 10000.0f, -3},
  };
  const float start[3] = {2.1f, 0, 118.1f};
  const float end[3] = {2.1f, 0, 123.1f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> points(3 * 64, -9);
    std::vector<unsigned char> areas(64, 200);
    const int n = route(mesh_, start, end, points.data(), areas.data(), 64, c.area_cost);
    if (c.expect_sign > 0) {
      ASSERT_GE(n, 2);
      EXPECT_NEAR(points[3 * (n - 1) + 2], end[2], 0.06f);
      EXPECT_NEAR(points[3 * (n - 1)], end[0], 0.06f);
    } else {
      EXPECT_EQ(n, c.expect_sign);
      EXPECT_EQ(areas[0], 200);
    }
  }
  // The same search on its own tells which limit ended it.
  dtQueryFilter priced;
  priced.setAreaCost(10, 10000.0f);
  const RawSearch raw = raw_route_search(mesh_, start, end, priced);
  EXPECT_NE(raw.status & DT_OUT_OF_NODES, 0u);
  EXPECT_FALSE(raw.reached_end);
}

// Forty short plain corridors along z, side by side along x and joined end to
// end: few polygons, but two corners at every turn, so the walking path
// has far more than 64 corners.
Soup zigzag_corridors(int count) {
  Soup soup;
  for (int k = 0; k < count; ++k) {
    const float x = 3.0f * static_cast<float>(k);
    soup.add_floor(x, 0, x + 2, 6, 0, 4);
    if (k + 1 == count) break;
    // Joined at the far end after even corridors, at the near end after odd ones.
    const float z = k % 2 == 0 ? 4.0f : 0.0f;
    soup.add_floor(x + 2, z, x + 3, z + 2, 0, 4);
  }
  return soup;
}

TEST(NearPathLimits, APathOfMoreThan64CornersMeasuresItsFirst64Points) {
  Mesh mesh(open_mesh());
  constexpr int kCorridors = 40;
  ASSERT_EQ(add_tiles(mesh.get(), zigzag_corridors(kCorridors), 0, 3, 0, 0), 4);
  struct Case {
    std::string name;
    float end_x;
    bool clipped;
  };
  const Case cases[] = {
      {"ten corridors fit", 3.0f * 9 + 1, false},
      {"forty corridors are cut at 64 points", 3.0f * (kCorridors - 1) + 1, true},
  };
  const float start[3] = {1, 0, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float end[3] = {c.end_x, 0, 3};
    // route walks the same polygons with room for every corner.
    std::vector<float> points(3 * 512);
    std::vector<unsigned char> areas(512);
    const int n = route(mesh.get(), start, end, points.data(), areas.data(), 512, 1.0f);
    ASSERT_GT(n, 2);
    EXPECT_EQ(n > 64, c.clipped) << n << " corners";
    float length = -5;
    ASSERT_EQ(near_path(mesh.get(), start, end, &length), 1);
    EXPECT_NEAR(length, path_length(points, n < 64 ? n : 64), 0.05f);
    if (c.clipped) {
      EXPECT_LT(length, path_length(points, n) - 10.0f);
    }
  }
}

}  // namespace
