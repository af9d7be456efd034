// Query throughput on a 16 x 16-tile mesh and sweeps through a large soup;
// the threaded runs show queries on one mesh scaling with the cores.
#include <benchmark/benchmark.h>

#include <DetourAlloc.h>

#include <random>
#include <vector>

#include "bench_soups.h"
#include "gridwalk.h"

namespace {

using gridwalk_bench::BenchSoup;

constexpr int kTiles = 16;
// 16 tiles of 32 units make a 512-unit square world.
constexpr float kWorld = 32.0f * kTiles;

// Built once, shared by every benchmark and thread (queries only read it).
MeshHandle big_mesh() {
  // The function-local static is built on the first call only. Concurrent first calls from
  // benchmark threads wait for that one build.
  static MeshHandle mesh = [] {
    MeshHandle m = open_mesh();
    // The soup spans the world plus a 2-unit rim on each side, in cells of about 1.008, and each
    // tile's bake gets the whole soup.
    const BenchSoup soup = gridwalk_bench::terrain(-2, -2, kWorld + 4, 512, 53);
    for (int tx = 0; tx < kTiles; ++tx) {
      for (int ty = 0; ty < kTiles; ++ty) {
        unsigned char* tile = nullptr;
        unsigned char* dump = nullptr;
        int dump_size = 0;
        const int size = bake_layer(soup.verts.data(), soup.areas.data(), soup.count(), tx, ty, 0,
                                    nullptr, 0, nullptr, nullptr, 0, 0.5f, &tile, &dump,
                                    &dump_size);
        // Only bakes with a positive size are added. The tile and dump buffers are dropped whether
        // or not they were added.
        if (size > 0) add(m, tile, size, tx, ty);
        drop(tile);
        drop(dump);
      }
    }
    return m;
  }();
  return mesh;
}

// Points on the mesh, found once with poly_at/column so every query starts on
// a polygon.
const std::vector<float>& surface_points() {
  static const std::vector<float> points = [] {
    std::vector<float> out;
    // A fixed seed gives the same 2000 points on every run. Coordinates stay 2 units inside the
    // world's edge.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(2.0f, kWorld - 2.0f);
    while (out.size() < 3 * 2000) {
      const float c[3] = {coord(rng), 0.0f, coord(rng)};
      const float half[3] = {0.1f, 5.0f, 0.1f};
      float p[3];
      unsigned char area;
      // A probe is kept only when column returns exactly one point (max_points is 1). Otherwise it
      // is drawn again.
      if (column(big_mesh(), c, half, p, &area, 1) == 1) out.insert(out.end(), p, p + 3);
    }
    return out;
  }();
  return points;
}

void BM_RouteAcrossSixteenTiles(benchmark::State& state) {
  MeshHandle mesh = big_mesh();
  const std::vector<float>& pts = surface_points();
  std::vector<float> out(3 * 256);
  std::vector<unsigned char> areas(256);
  long routes = 0;
  // Each thread starts at a different offset, so threads do not all query the same points in step.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    // Start near one corner, end near the opposite one.
    const float start[3] = {pts[3 * (i % 1000)] * 0.1f + 1, 0, pts[3 * (i % 1000) + 2] * 0.1f + 1};
    const float end[3] = {kWorld - start[0], 0, kWorld - start[2]};
    float s[3], e[3];
    unsigned char a;
    const float half[3] = {0.1f, 5.0f, 0.1f};
    // Routes are counted only when both ends snap to the mesh. Misses still take an iteration.
    if (column(mesh, start, half, s, &a, 1) == 1 && column(mesh, end, half, e, &a, 1) == 1) {
      benchmark::DoNotOptimize(route(mesh, s, e, out.data(), areas.data(), 256, 1.0f));
      ++routes;
    }
    ++i;
  }
  state.counters["routes_per_s"] = benchmark::Counter(static_cast<double>(routes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RouteAcrossSixteenTiles)->Unit(benchmark::kMillisecond)->ThreadRange(1, 8)->UseRealTime();

void BM_CostsThousandTargets(benchmark::State& state) {
  MeshHandle mesh = big_mesh();
  const std::vector<float>& pts = surface_points();
  std::vector<float> out(1000);
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 31;
  for (auto _ : state) {
    const float* start = &pts[3 * (i % 2000)];
    // Every call costs the same first 1000 points as targets within radius 60, while the start
    // cycles through all 2000.
    benchmark::DoNotOptimize(costs(mesh, start, 60.0f, pts.data(), 1000, out.data()));
    ++i;
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CostsThousandTargets)->Unit(benchmark::kMillisecond)->ThreadRange(1, 8)->UseRealTime();

void BM_PolyAt(benchmark::State& state) {
  MeshHandle mesh = big_mesh();
  const std::vector<float>& pts = surface_points();
  const float half[3] = {1, 2, 1};
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 13;
  for (auto _ : state) {
    uint64_t ref = 0;
    benchmark::DoNotOptimize(poly_at(mesh, &pts[3 * (i % 2000)], half, &ref));
    ++i;
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PolyAt)->ThreadRange(1, 8)->UseRealTime();

// About 100,000 triangles, in the sweep's z-up frame (y and z swapped).
const std::vector<float>& sweep_soup() {
  static const std::vector<float> soup = [] {
    // 224 × 224 cells × 2 triangles gives 100,352 triangles, with no boxes.
    const BenchSoup s = gridwalk_bench::terrain(0, 0, 256, 224, 0);
    std::vector<float> out(s.verts);
    // Swaps y and z of each vertex, so the height ends up in z.
    for (std::size_t v = 0; v + 2 < out.size(); v += 3) std::swap(out[v + 1], out[v + 2]);
    return out;
  }();
  return soup;
}

void BM_SweepClear(benchmark::State& state) {
  const std::vector<float>& soup = sweep_soup();
  const int count = static_cast<int>(soup.size() / 9);
  std::mt19937 rng(11 + state.thread_index());
  std::uniform_real_distribution<float> coord(10.0f, 246.0f);
  for (auto _ : state) {
    const float from[3] = {coord(rng), coord(rng), 0.5f};
    // Each sweep is a (6, 3) segment at height 0.5. Starting coordinates in [10, 246] keep it
    // inside the 256-unit soup.
    const float to[3] = {from[0] + 6.0f, from[1] + 3.0f, 0.5f};
    benchmark::DoNotOptimize(sweep_clear(soup.data(), count, from, to, 0.2f, 2.0f, 0.5f, 0.5f));
  }
  // kAvgThreads averages the per-thread value, so the count is not multiplied by the thread count.
  state.counters["triangles"] = benchmark::Counter(count, benchmark::Counter::kAvgThreads);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SweepClear)->Unit(benchmark::kMicrosecond)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
