// The query workload that gridwalk and Debian's Detour both run for the
// comparison benchmark. This file and its source are compiled into both
// programs, so they use only what both Detours share.
//
// A workload program is started as
//   PROGRAM SCENE_FILE QUERY ROUNDS
// and prints one line: "digest <hex> calls <n> ns_per_call <float>". The
// digest covers every result, so two programs that print the same one
// answered alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "oracle/detour_scene.h"

namespace versus_detour {

// gridwalk's mesh queries; sweep_clear needs no mesh and has no Detour
// counterpart.
enum class QueryName { poly_at, column, near_path, route, costs, reachable, grounded };

inline constexpr QueryName kQueryNames[] = {QueryName::poly_at, QueryName::column,    QueryName::near_path,
                                            QueryName::route,   QueryName::costs,     QueryName::reachable,
                                            QueryName::grounded};

const char* name_of(QueryName query);
std::optional<QueryName> query_named(std::string_view name);

// The peer's first argument when it is to allocate as gridwalk does, every
// Detour block zero-filled.
inline constexpr const char* kZeroFilledAllocFlag = "--zero-filled-alloc";

// The arguments both sides pass. Each query uses its point a; near_path and
// route go from a to b.
inline constexpr float kPolyAtExtents[3] = {1.0f, 2.0f, 1.0f};
inline constexpr float kColumnExtents[3] = {1.0f, 3.0f, 1.0f};
inline constexpr int kColumnMaxPoints = 8;
inline constexpr int kRouteMaxPoints = 256;
inline constexpr float kRouteAreaCost = 2.0f;
inline constexpr float kCostsRadius = 10.0f;
inline constexpr int kCostsTargets = 16;
inline constexpr int kMaxTiles = 1024;  // reachable's room for tiles

// costs' targets around a: a 4 x 4 grid 4 units apart, centred on it.
void costs_targets(const detour_oracle::Query& at, float* out);

// What one call answered, folded into a running digest.
class Digest {
 public:
  void add(std::uint64_t value) { state_ = (state_ ^ value) * 0x100000001b3ull; }
  void add_float(float value);
  void add_floats(const float* values, int count) {
    for (int i = 0; i < count; ++i) add_float(values[i]);
  }
  // A result count, then that many areas and points (3 floats each).
  void add_points(int result, const float* points, const unsigned char* areas);
  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ull;
};

// Where a polygon lives: the two Detours number references apart.
struct PolygonPlace {
  int tile_x = 0;
  int tile_y = 0;
  int layer = 0;
  int index = -1;  // -1: no polygon
};

// One side's queries, with gridwalk's arguments and results but without the
// mesh, which each side keeps itself; poly_at reports a place.
struct QuerySide {
  int (*poly_at)(const float* center, const float* half_extents, PolygonPlace* out);
  int (*column)(const float* center, const float* half_extents, float* out_points, unsigned char* out_areas,
                int max_points);
  int (*near_path)(const float* start, const float* end, float* out_length);
  int (*route)(const float* start, const float* end, float* out_points, unsigned char* out_areas, int max_points,
               float area_cost);
  int (*costs)(const float* start, float radius, const float* targets, int target_count, float* out_costs);
  int (*reachable)(const float* pos, int* out_tiles, int max_tiles);
  int (*grounded)(const float* pos);
};

// Asks `side` one query with the arguments above and adds what it answered
// to the digest.
void answer(const QuerySide& side, QueryName query, const detour_oracle::Query& at, Digest& digest);
// Builds that side's mesh from the scene's tiles; false on failure.
using LoadScene = bool (*)(const detour_oracle::Scene& scene);

// Parses the command line, loads the scene, runs the rounds and prints the
// result line; the process's exit status.
int workload_main(int argc, char** argv, LoadScene load, const QuerySide& side);

}  // namespace versus_detour

// The whole measured loop, and nothing else, so that callgrind can count it
// alone (--toggle-collect=gw_measured_rounds). Same name on both sides.
extern "C" std::uint64_t gw_measured_rounds(versus_detour::QueryName query,
                                            const std::vector<detour_oracle::Query>& at, int rounds,
                                            const versus_detour::QuerySide& side);
