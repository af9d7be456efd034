// One tile of one layer from a triangle soup, with the fixed configuration of
// tile_bake_config.h. Re-entrant: every call owns all it builds.
#pragma once

#include <DetourNavMeshBuilder.h>
#include <Recast.h>

#include <memory>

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

// Recast's output for one tile and the tile-creation parameters that point
// into it (and into the request's link coordinates, which must outlive it).
class TileMeshes {
 public:
  TileMeshes();
  ~TileMeshes();
  TileMeshes(const TileMeshes&) = delete;
  TileMeshes& operator=(const TileMeshes&) = delete;

  dtNavMeshCreateParams params{};
  const rcCompactHeightfield& heightfield() const;

 private:
  friend int build_tile_meshes(const BakeRequest&, rcContext&, TileMeshes&);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Everything of a bake up to the input of dtCreateNavMeshData, so tests can
// feed the very same Recast output to another Detour. Results as bake_tile's;
// 1 when `out` holds a tile's meshes. May throw like bake_tile.
[[nodiscard]] int build_tile_meshes(const BakeRequest& request, rcContext& ctx, TileMeshes& out);

// bake_layer's results: > 0 tile size, 0 nothing to bake, -1..-7 failures.
// `out` is written only for a positive result. Every Recast call is bracketed
// by ctx's RC_TIMER_TEMP timer, so a timing context can tell Recast's share
// of the work from the rest. May throw (allocation, negative link count).
[[nodiscard]] int bake_tile(const BakeRequest& request, rcContext& ctx, BakedTile& out);

}  // namespace gridwalk
