/*
 * Maps query names to and from QueryName, hashes each query's answer into a digest, and runs the
 * timed workload. workload_main parses SCENE QUERY ROUNDS, reads the scene and has the side's load
 * function build its mesh. It then times gw_measured_rounds, which calls answer on every query
 * point in each round. answer reaches the side only through its QuerySide function pointers, so
 * either program can link this loop. One Digest runs across all rounds, so only runs with the same
 * round count can be compared.
 */
#include "query_workload.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace versus_detour {

namespace {
// By QueryName's order.
constexpr const char* kNames[] = {"poly_at", "column", "near_path", "route", "costs", "reachable", "grounded"};
// name_of indexes kNames by enum value, so a new QueryName without a name fails to compile instead
// of reading past the table.
static_assert(std::size(kNames) == std::size(kQueryNames));
}  // namespace

const char* name_of(QueryName query) { return kNames[static_cast<int>(query)]; }

// Unknown names give nullopt, which workload_main turns into exit status 2.
std::optional<QueryName> query_named(std::string_view name) {
  for (QueryName q : kQueryNames) {
    if (name == name_of(q)) return q;
  }
  return std::nullopt;
}

// Hashing the bit pattern means results must match bit for bit: 0.0 and -0.0 give different
// digests.
void Digest::add_float(float value) { add(std::bit_cast<std::uint32_t>(value)); }

// A negative result adds only itself, because both loops then run zero times.
void Digest::add_points(int result, const float* points, const unsigned char* areas) {
  add(static_cast<std::uint64_t>(result));
  for (int i = 0; i < result; ++i) add(areas[i]);
  add_floats(points, 3 * result);
}

// Offsets are 4i - 6 for i = 0..3, that is -6, -2, 2 and 6, so the grid spans 12 units on x and z;
// y is a's.
void costs_targets(const detour_oracle::Query& at, float* out) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      float* t = out + 3 * (4 * i + j);
      t[0] = at.a[0] + 4.0f * static_cast<float>(i) - 6.0f;
      t[1] = at.a[1];
      t[2] = at.a[2] + 4.0f * static_cast<float>(j) - 6.0f;
    }
  }
}

void answer(const QuerySide& side, QueryName query, const detour_oracle::Query& at, Digest& digest) {
  switch (query) {
    case QueryName::poly_at: {
      PolygonPlace place;
      // If the side leaves place unwritten, its default index of -1 is hashed, so misses still
      // hash alike on both sides.
      digest.add(static_cast<std::uint64_t>(side.poly_at(at.a, kPolyAtExtents, &place)));
      for (int v : {place.tile_x, place.tile_y, place.layer, place.index}) digest.add(static_cast<std::uint32_t>(v));
      break;
    }
    case QueryName::column: {
      float points[3 * kColumnMaxPoints];
      unsigned char areas[kColumnMaxPoints];
      digest.add_points(side.column(at.a, kColumnExtents, points, areas, kColumnMaxPoints), points, areas);
      break;
    }
    case QueryName::near_path: {
      float length = 0.0f;
      digest.add(static_cast<std::uint64_t>(side.near_path(at.a, at.b, &length)));
      digest.add_float(length);
      break;
    }
    case QueryName::route: {
      // static keeps these buffers out of each call's stack frame; every call shares them.
      static float points[3 * kRouteMaxPoints];
      static unsigned char areas[kRouteMaxPoints];
      digest.add_points(side.route(at.a, at.b, points, areas, kRouteMaxPoints, kRouteAreaCost), points, areas);
      break;
    }
    case QueryName::costs: {
      float targets[3 * kCostsTargets];
      float out[kCostsTargets];
      costs_targets(at, targets);
      const int result = side.costs(at.a, kCostsRadius, targets, kCostsTargets, out);
      digest.add(static_cast<std::uint64_t>(result));
      // out is uninitialized here, so it is hashed only for a non-negative result.
      if (result >= 0) digest.add_floats(out, kCostsTargets);
      break;
    }
    case QueryName::reachable: {
      static int tiles[2 * kMaxTiles];
      const int result = side.reachable(at.a, tiles, kMaxTiles);
      digest.add(static_cast<std::uint64_t>(result));
      // Each tile takes two ints, so result tiles fill 2 * result entries.
      for (int i = 0; i < 2 * result; ++i) digest.add(static_cast<std::uint32_t>(tiles[i]));
      break;
    }
    case QueryName::grounded:
      digest.add(static_cast<std::uint64_t>(side.grounded(at.a)));
      break;
  }
}

int workload_main(int argc, char** argv, LoadScene load, const QuerySide& side) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SCENE_FILE QUERY ROUNDS (QUERY: a gridwalk mesh query)\n", argv[0]);
    return 2;
  }
  const std::optional<QueryName> query = query_named(argv[2]);
  const int rounds = std::atoi(argv[3]);
  std::ifstream in(argv[1], std::ios::binary);
  detour_oracle::Scene scene;
  if (!query || rounds <= 0 || !in || !detour_oracle::read_scene(in, scene)) {
    std::fprintf(stderr, "%s: bad arguments or unreadable scene\n", argv[0]);
    return 2;
  }
  if (!load(scene)) {
    std::fprintf(stderr, "%s: the scene's mesh could not be built\n", argv[0]);
    return 1;
  }
  // Only the rounds are timed; reading the scene and building the mesh come earlier.
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t digest = gw_measured_rounds(*query, scene.queries, rounds, side);
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  // For example, 100 rounds over 400 points give 40000 calls.
  const auto calls = static_cast<long long>(rounds) * static_cast<long long>(scene.queries.size());
  std::printf("digest %016llx calls %lld ns_per_call %.3f\n", static_cast<unsigned long long>(digest), calls,
              calls > 0 ? ns / static_cast<double>(calls) : 0.0);
  return 0;
}

}  // namespace versus_detour

// noinline keeps the loop a separate function, so callgrind's toggle can find it.
extern "C" __attribute__((noinline)) std::uint64_t gw_measured_rounds(
    versus_detour::QueryName query, const std::vector<detour_oracle::Query>& at, int rounds,
    const versus_detour::QuerySide& side) {
  versus_detour::Digest digest;
  for (int r = 0; r < rounds; ++r) {
    for (const detour_oracle::Query& q : at) versus_detour::answer(side, query, q, digest);
  }
  return digest.value();
}
