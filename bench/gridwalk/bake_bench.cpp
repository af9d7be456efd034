// bake_layer per tile, and how much of it Recast's own calls take.
#include <benchmark/benchmark.h>

#include <DetourAlloc.h>

#include <chrono>
#include <string>

#include "bench_soups.h"
#include "tile_baking.h"

namespace {

using gridwalk_bench::BenchSoup;
using Clock = std::chrono::steady_clock;

// Accumulates the time spent inside the Recast calls, which the bake
// brackets with the RC_TIMER_TEMP timer.
class RecastClock : public rcContext {
 public:
  RecastClock() : rcContext(true) { enableLog(false); }
  double seconds = 0;

 protected:
  void doStartTimer(const rcTimerLabel label) override {
    if (label == RC_TIMER_TEMP) started_ = Clock::now();
  }
  void doStopTimer(const rcTimerLabel label) override {
    if (label == RC_TIMER_TEMP) seconds += std::chrono::duration<double>(Clock::now() - started_).count();
  }

 private:
  Clock::time_point started_;
};

// Bakes tile (tx, ty) of `soup` and counts it; false after reporting a failure.
bool bake_one(benchmark::State& state, RecastClock& recast, const BenchSoup& soup, int tx, int ty) {
  gridwalk::BakedTile out;
  const int result = gridwalk::bake_tile(gridwalk_bench::layer0_request(soup, tx, ty), recast, out);
  if (result < 0) {
    state.SkipWithError(("bake of a tile returned " + std::to_string(result)).c_str());
    return false;
  }
  dtFree(out.tile);
  dtFree(out.dump);
  return true;
}

void report(benchmark::State& state, const RecastClock& recast, double total, long tiles, int triangles) {
  state.SetItemsProcessed(tiles);
  state.counters["ms_per_tile"] = 1000.0 * total / static_cast<double>(tiles);
  state.counters["recast_share_%"] = 100.0 * recast.seconds / total;
  state.counters["own_share_%"] = 100.0 - 100.0 * recast.seconds / total;
  state.counters["triangles"] = triangles;
}

void bake_tiles(benchmark::State& state, const BenchSoup& soup, int tiles_per_side) {
  RecastClock recast;
  double total = 0;
  long tiles = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int tx = 0; tx < tiles_per_side; ++tx) {
      for (int ty = 0; ty < tiles_per_side; ++ty) {
        if (!bake_one(state, recast, soup, tx, ty)) return;
        ++tiles;
      }
    }
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  report(state, recast, total, tiles, soup.count());
}

void BM_BakeDenseTile(benchmark::State& state) {
  // 128 x 128 cells over one tile: one triangle pair per Recast cell column.
  static const BenchSoup soup = gridwalk_bench::terrain(-2, -2, 36, 128, 29);
  bake_tiles(state, soup, 1);
}
BENCHMARK(BM_BakeDenseTile)->Unit(benchmark::kMillisecond);

void BM_BakeFourByFourTiles(benchmark::State& state) {
  // The whole soup is passed for every tile, as callers do.
  static const BenchSoup soup = gridwalk_bench::terrain(-2, -2, 132, 256, 97);
  bake_tiles(state, soup, 4);
}
BENCHMARK(BM_BakeFourByFourTiles)->Unit(benchmark::kMillisecond);

// A square of tiles, 1 to 400, each baked from its own cut of the terrain
// (the tile and a 2-unit rim, half-unit cells), as a caller streaming a large
// world passes it. Only the bakes are timed, not the making of the cuts.
void BM_BakeTileSquare(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  RecastClock recast;
  double total = 0;
  long tiles = 0;
  int triangles = 0;
  for (auto _ : state) {
    double iteration = 0;
    for (int tx = 0; tx < side; ++tx) {
      for (int ty = 0; ty < side; ++ty) {
        const BenchSoup cut = gridwalk_bench::terrain(32.0f * tx - 2, 32.0f * ty - 2, 36, 72, 29);
        triangles = cut.count();
        const auto t0 = Clock::now();
        if (!bake_one(state, recast, cut, tx, ty)) return;
        iteration += std::chrono::duration<double>(Clock::now() - t0).count();
        ++tiles;
      }
    }
    state.SetIterationTime(iteration);
    total += iteration;
  }
  report(state, recast, total, tiles, triangles);
  state.counters["tiles"] = side * side;
}
BENCHMARK(BM_BakeTileSquare)->Arg(1)->Arg(4)->Arg(10)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
