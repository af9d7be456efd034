#include "query_workload.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace versus_detour {

const char* name_of(QueryName query) {
  switch (query) {
    case QueryName::poly_at:
      return "poly_at";
    case QueryName::column:
      return "column";
    case QueryName::route:
      return "route";
    case QueryName::costs:
      return "costs";
    case QueryName::near_path:
      return "near_path";
    case QueryName::reachable:
      return "reachable";
    case QueryName::grounded:
      return "grounded";
  }
  return "?";
}

std::optional<QueryName> query_named(std::string_view name) {
  for (QueryName q : kQueryNames) {
    if (name == name_of(q)) return q;
  }
  return std::nullopt;
}

void Digest::add_float(float value) { add(std::bit_cast<std::uint32_t>(value)); }

void Digest::add_polygon(int tile_x, int tile_y, int layer, int index) {
  add(static_cast<std::uint32_t>(tile_x));
  add(static_cast<std::uint32_t>(tile_y));
  add(static_cast<std::uint32_t>(layer));
  add(static_cast<std::uint32_t>(index));
}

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

int workload_main(int argc, char** argv, LoadScene load, AnswerQuery answer) {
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
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t digest = gw_measured_rounds(*query, scene.queries, rounds, answer);
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  const auto calls = static_cast<long long>(rounds) * static_cast<long long>(scene.queries.size());
  std::printf("digest %016llx calls %lld ns_per_call %.3f\n", static_cast<unsigned long long>(digest), calls,
              calls > 0 ? ns / static_cast<double>(calls) : 0.0);
  return 0;
}

}  // namespace versus_detour

extern "C" __attribute__((noinline)) std::uint64_t gw_measured_rounds(
    versus_detour::QueryName query, const std::vector<detour_oracle::Query>& at, int rounds,
    versus_detour::AnswerQuery answer) {
  versus_detour::Digest digest;
  for (int r = 0; r < rounds; ++r) {
    for (const detour_oracle::Query& q : at) answer(query, q, digest);
  }
  return digest.value();
}
