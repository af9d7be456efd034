// One tile of one layer from a triangle soup, with the fixed configuration of
// tile_bake_config.h. Re-entrant: every call owns all it builds.
#pragma once

#include <Recast.h>

namespace gridwalk {

// Floats per volume record (four x, z corners, the top, one unread) and per
// off-mesh link (start and end point).
inline constexpr int kVolumeFloats = 10;
inline constexpr int kVolumeFloatsRead = 9;
inline constexpr int kLinkFloats = 6;

// Arrays as in bake_layer (gridwalk.h); all owned by the caller.
struct BakeRequest {
  const float* tri_verts = nullptr;
  const unsigned char* tri_areas = nullptr;
  int tri_count = 0;
  int tile_x = 0;
  int tile_y = 0;
  int layer = 0;
  const float* volumes = nullptr;
  int volume_count = 0;
  const float* link_verts = nullptr;
  const unsigned char* link_bidir = nullptr;
  int link_count = 0;
  float walkable_climb = 0.0f;
};

// Both blocks come from Detour's allocator; release them with dtFree.
struct BakedTile {
  unsigned char* tile = nullptr;
  int tile_size = 0;
  unsigned char* dump = nullptr;
  int dump_size = 0;
};

// bake_layer's results: > 0 tile size, 0 nothing to bake, -1..-7 failures.
// `out` is written only for a positive result. Every Recast call is bracketed
// by ctx's RC_TIMER_TEMP timer, so a timing context can tell Recast's share
// of the work from the rest. May throw (allocation, negative link count).
[[nodiscard]] int bake_tile(const BakeRequest& request, rcContext& ctx, BakedTile& out);

}  // namespace gridwalk
