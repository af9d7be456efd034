// What both gridwalk fuzzers do with a tile: a small mesh to add it to, and
// every mesh query from points on and around a tile the mesh accepted.
#pragma once

#include <DetourNavMesh.h>

#include "gridwalk.h"

namespace gridwalk_fuzz {

// Traps (a finding) when `ok` is false.
void check(bool ok);

// A mesh like open_mesh's but with a 64-tile table. open_mesh's 16384-tile
// table is zeroed page by page on every input and made the fuzzers crawl;
// add and the queries do the same work on either. Free it with close_mesh.
[[nodiscard]] MeshHandle open_small_mesh();

// Which queries an input pays for. Each query makes its own search node pool,
// which the sanitizer maps and the allocator hook zeroes on every call; the
// two 65535-node pools of route and costs are megabytes, some ten times the
// cost of all the other queries together. So an input runs the queries from
// one probe point of its choice, and the wide two only when it asks.
struct QueryChoice {
  unsigned probe = 0;  // probe point (modulo their count) to query from
  bool wide = false;   // also route (with an infinite area cost from odd
                       // probes) and costs
};

// Every chosen query of the library from one probe point of `tile` (its
// first polygon's middle, its first off-mesh connection's ends, its centre)
// towards the next, checking each result against its range.
void query_accepted_tile(MeshHandle mesh, const dtMeshTile& tile, QueryChoice choice);

}  // namespace gridwalk_fuzz
