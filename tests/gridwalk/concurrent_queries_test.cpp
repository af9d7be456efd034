// Queries on one mesh from several threads at once give the answers they
// give alone. Run under the thread sanitizer to check they share nothing
// mutable.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gridwalk_scene.h"

using namespace gridwalk_test;

namespace {

// Holds every result of one round of queries. The defaulted == compares each field exactly, floats
// and vector contents included, so any difference between threads counts as a mismatch.
struct Answers {
  int poly_at = 0;
  uint64_t ref = 0;
  int column = 0;
  int near_path = 0;
  float length = 0;
  int route = 0;
  // Presized so route and costs can write through data(): 16 points of 3 floats, and 3 costs.
  std::vector<float> route_points = std::vector<float>(3 * 16);
  int costs = 0;
  std::vector<float> target_costs = std::vector<float>(3);
  int reachable = 0;
  std::vector<int> tiles = std::vector<int>(2 * 16);
  int grounded = 0;
  int sweep = 0;

  bool operator==(const Answers&) const = default;
};

// Runs each query once at fixed points. column's points and areas are thrown away; only its count
// is compared.
Answers ask(MeshHandle mesh, const std::vector<float>& soup) {
  Answers a;
  const float p[3] = {16, 0, 16}, q[3] = {70, 0, 70}, half[3] = {1, 1, 1};
  a.poly_at = poly_at(mesh, p, half, &a.ref);
  float points[3 * 8];
  unsigned char areas[8];
  a.column = column(mesh, p, half, points, areas, 8);
  a.near_path = near_path(mesh, p, q, &a.length);
  unsigned char route_areas[16];
  a.route = route(mesh, p, q, a.route_points.data(), route_areas, 16, 1.0f);
  const float targets[9] = {20, 0, 20, 40, 0, 40, 90, 0, 10};
  a.costs = costs(mesh, p, 30.0f, targets, 3, a.target_costs.data());
  a.reachable = reachable(mesh, p, a.tiles.data(), 16);
  a.grounded = grounded(mesh, p, nullptr, 0);
  const float from[3] = {0, 0, 1}, to[3] = {30, 5, 1};
  // Each triangle takes 9 floats, so the triangle count is soup.size() / 9.
  a.sweep = sweep_clear(soup.data(), static_cast<int>(soup.size() / 9), from, to, 0, 2, 0.5f, 0.25f);
  return a;
}

TEST(ConcurrentQueries, ThreadsOnOneMeshAgreeWithOneThread) {
  Mesh mesh(open_mesh());
  ASSERT_NE(mesh, nullptr);
  Soup floor;
  floor.add_floor(-4, -4, 100, 100, 0, 4);
  // The floor from -4 to 100 covers tiles 0..2 by 0..2, so 9 tiles.
  ASSERT_EQ(add_tiles(mesh.get(), floor, 0, 2, 0, 2), 9);
  // The reference answers are taken on one thread before any other thread starts.
  const Answers alone = ask(mesh.get(), floor.verts);
  ASSERT_EQ(alone.poly_at, 1);
  ASSERT_EQ(alone.near_path, 1);
  ASSERT_GT(alone.route, 0);
  ASSERT_EQ(alone.reachable, 9);

  constexpr int kThreads = 6;
  // Each thread writes only its own counter, so the threads share nothing mutable apart from the
  // mesh they query.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        if (!(ask(mesh.get(), floor.verts) == alone)) ++mismatches[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Comparing whole vectors shows which thread disagreed, and how often.
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
