/*
 * Builds the probe points and the small mesh that the gridwalk fuzzers use, and runs the library's
 * queries on a tile the mesh has accepted. Probe points come only from the tile's own data.
 * query_accepted_tile picks one point by choice.probe and queries from it towards the next point.
 * It traps as soon as any result falls outside its allowed range. route and costs run only when
 * choice.wide is set.
 */
#include "fuzz_mesh.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace gridwalk_fuzz {
namespace {

std::vector<std::array<float, 3>> probe_points(const dtMeshTile& tile) {
  std::vector<std::array<float, 3>> points;
  const dtMeshHeader& h = *tile.header;
  if (h.polyCount > 0 && tile.polys[0].vertCount > 0) {
    const dtPoly& poly = tile.polys[0];
    std::array<float, 3> mid{0, 0, 0};
    for (int j = 0; j < poly.vertCount; ++j) {
      // Each coordinate is divided before it is summed, so three vertices with x 0, 3 and 6 give 0
      // + 1 + 2 = 3.
      for (int k = 0; k < 3; ++k) mid[k] += tile.verts[poly.verts[j] * 3 + k] / poly.vertCount;
    }
    points.push_back(mid);
  }
  if (h.offMeshConCount > 0) {
    const float* pos = tile.offMeshCons[0].pos;
    points.push_back({pos[0], pos[1], pos[2]});
    points.push_back({pos[3], pos[4], pos[5]});
  }
  points.push_back({(h.bmin[0] + h.bmax[0]) * 0.5f, (h.bmin[1] + h.bmax[1]) * 0.5f,
                    (h.bmin[2] + h.bmax[2]) * 0.5f});
  // Queries refuse non-finite points at once; finite ones reach further.
  for (auto& p : points) {
    for (float& v : p) {
      if (!std::isfinite(v)) v = 0.0f;
    }
  }
  return points;
}

}  // namespace

void check(bool ok) {
  if (!ok) __builtin_trap();
}

MeshHandle open_small_mesh() {
  // open_mesh installs the library's allocator hook, which every mesh needs.
  static const bool hooked = (close_mesh(open_mesh()), true);
  (void)hooked;
  dtNavMesh* nav = dtAllocNavMesh();
  if (nav == nullptr) return nullptr;
  dtNavMeshParams params{};
  params.tileWidth = 32.0f;
  params.tileHeight = 32.0f;
  params.maxTiles = 64;
  params.maxPolys = 4096;
  if (!dtStatusSucceed(nav->init(&params))) {
    dtFreeNavMesh(nav);
    return nullptr;
  }
  return reinterpret_cast<MeshHandle>(nav);
}

void query_accepted_tile(MeshHandle mesh, const dtMeshTile& tile, QueryChoice choice) {
  const std::vector<std::array<float, 3>> points = probe_points(tile);
  const std::size_t i = choice.probe % points.size();
  const float* a = points[i].data();
  // The target wraps to the first point after the last one; with a single point, a and b are the
  // same point.
  const float* b = points[(i + 1) % points.size()].data();
  const float half[3] = {2.0f, 4.0f, 2.0f};
  std::uint64_t ref = 0;
  check(poly_at(mesh, a, half, &ref) >= 0);
  float out[3 * 8];
  unsigned char areas[8];
  const int n = column(mesh, a, half, out, areas, 8);
  check(n >= 0 && n <= 8);
  float length = 0;
  check(near_path(mesh, a, b, &length) >= -1);
  int tiles[2 * 4];
  check(reachable(mesh, a, tiles, 4) >= -2);
  const int known[2] = {tile.header->x, tile.header->y};
  // Odd probes pass the tile's own grid position with a count of 1; even probes pass null with a
  // count of 0.
  check(grounded(mesh, a, i % 2 ? known : nullptr, i % 2) >= -1);
  if (!choice.wide) return;
  const float area_cost = i % 2 ? std::numeric_limits<float>::infinity() : 1.0f;
  const int written = route(mesh, a, b, out, areas, 8, area_cost);
  // A positive count must fit the 8 slots of out; any other value must be -1, -3 or -4, so 0 or -2
  // traps.
  check(written > 0 ? written <= 8 : written == -1 || written == -3 || written == -4);
  float target_cost = 0;
  check(costs(mesh, a, 40.0f, b, 1, &target_cost) >= -2);
}

}  // namespace gridwalk_fuzz
