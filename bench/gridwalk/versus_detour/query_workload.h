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

enum class QueryName { near_path, reachable, grounded };

inline constexpr QueryName kQueryNames[] = {QueryName::near_path, QueryName::reachable, QueryName::grounded};

const char* name_of(QueryName query);
std::optional<QueryName> query_named(std::string_view name);

// reachable's room for tiles on both sides.
inline constexpr int kMaxTiles = 1024;

// What one call answered, folded into a running digest.
class Digest {
 public:
  void add(std::uint64_t value) { state_ = (state_ ^ value) * 0x100000001b3ull; }
  void add_float(float value);
  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ull;
};

// One query answered by one side; it adds its result to the digest.
using AnswerQuery = void (*)(QueryName query, const detour_oracle::Query& at, Digest& digest);
// Builds that side's mesh from the scene's tiles; false on failure.
using LoadScene = bool (*)(const detour_oracle::Scene& scene);

// Parses the command line, loads the scene, runs the rounds and prints the
// result line; the process's exit status.
int workload_main(int argc, char** argv, LoadScene load, AnswerQuery answer);

}  // namespace versus_detour

// The whole measured loop, and nothing else, so that callgrind can count it
// alone (--toggle-collect=gw_measured_rounds). Same name on both sides.
extern "C" std::uint64_t gw_measured_rounds(versus_detour::QueryName query,
                                            const std::vector<detour_oracle::Query>& at, int rounds,
                                            versus_detour::AnswerQuery answer);
