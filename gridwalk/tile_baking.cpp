/*
 * Bakes one tile of one layer from a triangle soup. It picks the triangles whose x/z bounds touch
 * the tile, refuses non-finite input, runs Recast from heightfield through detail mesh, and fills
 * dtNavMeshCreateParams with pointers into meshes that TileMeshes keeps alive. bake_tile turns
 * these into a Detour tile blob plus a heightfield dump, and bake_layer is the C entry that packs
 * its arguments into a BakeRequest. Every intermediate sits in a unique_ptr with its matching free
 * function, so each early return releases what was built, and the negative result names the
 * failing stage.
 */
#include "tile_baking.h"

#include <DetourNavMeshBuilder.h>

#include <memory>
#include <vector>

#include "area_ids.h"
#include "export_barrier.h"
#include "gridwalk.h"
#include "heightfield_dump.h"
#include "mesh_allocator.h"
#include "offmesh_links.h"
#include "recast_assertions.h"
#include "recast_input_checks.h"
#include "soup_rasterise.h"
#include "tile_bake_config.h"

namespace gridwalk {
namespace {

// Each deleter calls the free function of the allocator that made the object, so unique_ptr can
// own Recast and Detour memory across the many early returns below.
struct HeightfieldFree {
  void operator()(rcHeightfield* p) const { rcFreeHeightField(p); }
};
struct CompactFree {
  void operator()(rcCompactHeightfield* p) const { rcFreeCompactHeightfield(p); }
};
struct ContoursFree {
  void operator()(rcContourSet* p) const { rcFreeContourSet(p); }
};
struct PolyMeshFree {
  void operator()(rcPolyMesh* p) const { rcFreePolyMesh(p); }
};
struct DetailFree {
  void operator()(rcPolyMeshDetail* p) const { rcFreePolyMeshDetail(p); }
};
struct DetourFree {
  void operator()(unsigned char* p) const { dtFree(p); }
};

// Brackets one Recast call for timing contexts; the library's own context
// ignores it.
class RecastCall {
 public:
  explicit RecastCall(rcContext& ctx) : ctx_(ctx) { ctx_.startTimer(RC_TIMER_TEMP); }
  ~RecastCall() { ctx_.stopTimer(RC_TIMER_TEMP); }
  RecastCall(const RecastCall&) = delete;
  RecastCall& operator=(const RecastCall&) = delete;

 private:
  rcContext& ctx_;
};

template <typename F>
auto timed(rcContext& ctx, F&& call) {
  // The bracket lives for the whole call, so its destructor stops the timer whether call() returns
  // or throws; timed returns whatever the lambda returns, void included.
  RecastCall bracket(ctx);
  return call();
}

}  // namespace

// The Recast outputs that result.params points into, plus the compact heightfield that bake_tile
// dumps afterwards; they must outlive any use of params.
struct TileMeshes::Parts {
  std::unique_ptr<rcCompactHeightfield, CompactFree> chf;
  std::unique_ptr<rcPolyMesh, PolyMeshFree> pmesh;
  std::unique_ptr<rcPolyMeshDetail, DetailFree> dmesh;
  OffMeshLinkArrays links;
};

TileMeshes::TileMeshes() : parts_(std::make_unique<Parts>()) {}
TileMeshes::~TileMeshes() = default;

// Dereferences chf unchecked; it is set only once build_tile_meshes gets past its
// compact-heightfield step, so call this only after a result of 1.
const rcCompactHeightfield& TileMeshes::heightfield() const { return *parts_->chf; }

// Results: 0 when no triangle touches the tile or no contour comes out, -1 for bad input or an
// unnamed stage failing, then -2 rasterising, -3 compact heightfield, -4 erosion, -5 contours, -6
// polygon or detail mesh.
int build_tile_meshes(const BakeRequest& in, rcContext& ctx, TileMeshes& result) {
  // The hook must be in place before any Recast call, since the detail-mesh step below catches
  // RecastAssertionFailed.
  install_recast_assertion_hook_once();
  TileBakeConfig config = start_tile_bake_config(in.tile_x, in.tile_y);
  const std::vector<int> indices = select_triangles(in.tri_verts, in.tri_count, config);
  if (indices.empty()) return 0;
  if (!grid_within_float_resolution(config.rc) || !vertices_finite(in.tri_verts, indices)) return -1;
  // Volumes (all but their unread tenth float) and off-mesh links reach
  // Recast's and Detour's cell arithmetic as well.
  if (in.layer == 0 && !records_finite(in.volumes, in.volume_count, kVolumeFloats, kVolumeFloatsRead)) {
    return -1;
  }
  if (!records_finite(in.link_verts, in.link_count, kLinkFloats, kLinkFloats)) return -1;
  // Needs the min_y and max_y that select_triangles widened, so it cannot run earlier.
  if (!finish_vertical_extent(config, in.walkable_climb)) return -1;
  const rcConfig& rc = config.rc;
  const int selected = static_cast<int>(indices.size() / 3);
  // The indices address the whole soup's vertex array, not just the selected triangles, so Recast
  // is given every vertex.
  const int vert_count = 3 * in.tri_count;

  std::unique_ptr<rcHeightfield, HeightfieldFree> solid(rcAllocHeightfield());
  if (!solid) return -1;
  if (!timed(ctx, [&] {
        return rcCreateHeightfield(&ctx, *solid, rc.width, rc.height, rc.bmin, rc.bmax, rc.cs,
                                   rc.ch);
      })) {
    return -1;
  }

  std::vector<unsigned char> areas(static_cast<std::size_t>(selected), kAreaNull);
  if (in.layer != 0) {
    // Upper layers are baked whole: steep parts and all, one area for all.
    areas.assign(areas.size(), kAreaLayer1);
  } else {
    timed(ctx, [&] {
      rcMarkWalkableTriangles(&ctx, rc.walkableSlopeAngle, in.tri_verts, vert_count,
                              indices.data(), selected, areas.data());
    });
    // Walkable triangles take the caller's area of their own soup triangle; indices holds 3i
    // first, so dividing by 3 gives i, e.g. 21 / 3 = soup triangle 7. Steep ones keep kAreaNull.
    for (int k = 0; k < selected; ++k) {
      if (areas[k] == RC_WALKABLE_AREA) areas[k] = in.tri_areas[indices[3 * k] / 3];
    }
  }

  if (!timed(ctx, [&] {
        return rasterise_soup(ctx, in.tri_verts, vert_count, indices, areas, *solid,
                              rc.walkableClimb);
      })) {
    return -2;
  }

  // Only layer 0 drops low obstacles and ledges; upper layers, baked whole, lose just the spans
  // without head room.
  timed(ctx, [&] {
    if (in.layer == 0) {
      rcFilterLowHangingWalkableObstacles(&ctx, rc.walkableClimb, *solid);
      rcFilterLedgeSpans(&ctx, rc.walkableHeight, rc.walkableClimb, *solid);
    }
    rcFilterWalkableLowHeightSpans(&ctx, rc.walkableHeight, *solid);
  });

  // chf lives in result rather than locally so bake_tile can still read it for the dump after this
  // returns.
  std::unique_ptr<rcCompactHeightfield, CompactFree>& chf = result.parts_->chf;
  chf.reset(rcAllocCompactHeightfield());
  if (!chf) return -3;
  if (!timed(ctx, [&] {
        return rcBuildCompactHeightfield(&ctx, rc.walkableHeight, rc.walkableClimb, *solid,
                                         *chf);
      })) {
    return -3;
  }
  solid.reset();

  if (in.layer == 0) {
    // Volumes go in before erosion and the median filter so both treat them
    // like any other area.
    const float hmin = rc.bmin[1] - 1.0f;
    for (int j = 0; j < in.volume_count; ++j) {
      const float* v = in.volumes + static_cast<std::size_t>(j) * kVolumeFloats;
      // rcMarkConvexPolyArea reads only x and z of the corners and takes height from hmin and
      // hmax, so the y slots stay 0; the ninth float is the volume's top, lowered by 0.05.
      const float corners[12] = {v[0], 0.0f, v[1], v[2], 0.0f, v[3],
                                 v[4], 0.0f, v[5], v[6], 0.0f, v[7]};
      const float hmax = v[8] - 0.05f;
      timed(ctx, [&] { rcMarkConvexPolyArea(&ctx, corners, 4, hmin, hmax, kAreaVolume, *chf); });
    }
  }

  // Erosion keeps walkable spans at least walkableRadius cells from walls; its failure has its own
  // code, while the median filter, distance field and regions share -1.
  if (!timed(ctx, [&] { return rcErodeWalkableArea(&ctx, rc.walkableRadius, *chf); })) return -4;
  if (!timed(ctx, [&] { return rcMedianFilterWalkableArea(&ctx, *chf); })) return -1;
  if (!timed(ctx, [&] { return rcBuildDistanceField(&ctx, *chf); })) return -1;
  if (!timed(ctx, [&] {
        return rcBuildRegions(&ctx, *chf, rc.borderSize, rc.minRegionArea, rc.mergeRegionArea);
      })) {
    return -1;
  }

  std::unique_ptr<rcContourSet, ContoursFree> contours(rcAllocContourSet());
  if (!contours) return -5;
  if (!timed(ctx, [&] {
        return rcBuildContours(&ctx, *chf, rc.maxSimplificationError, rc.maxEdgeLen, *contours,
                               RC_CONTOUR_TESS_WALL_EDGES);
      })) {
    return -5;
  }
  // No contours means no region survived; like an empty selection this yields 0, with params left
  // unset.
  if (contours->nconts == 0) return 0;

  std::unique_ptr<rcPolyMesh, PolyMeshFree>& pmesh = result.parts_->pmesh;
  pmesh.reset(rcAllocPolyMesh());
  if (!pmesh) return -6;
  if (!timed(ctx, [&] { return rcBuildPolyMesh(&ctx, *contours, rc.maxVertsPerPoly, *pmesh); })) {
    return -6;
  }
  std::unique_ptr<rcPolyMeshDetail, DetailFree>& dmesh = result.parts_->dmesh;
  dmesh.reset(rcAllocPolyMeshDetail());
  if (!dmesh) return -6;
  // Only this call is guarded: the assertion hook may throw RecastAssertionFailed from inside the
  // detail build, and that maps to -6 like a plain failure.
  try {
    if (!timed(ctx, [&] {
          return rcBuildPolyMeshDetail(&ctx, *pmesh, *chf, rc.detailSampleDist,
                                       rc.detailSampleMaxError, *dmesh);
        })) {
      return -6;
    }
  } catch (const RecastAssertionFailed&) {
    return -6;
  }
  // Every polygon gets the walk flag whatever its area; only the areas tell polygons apart.
  for (int i = 0; i < pmesh->npolys; ++i) pmesh->flags[i] = kPolyFlagWalk;

  OffMeshLinkArrays& links = result.parts_->links;
  // The link arrays live in result so the pointers stored into params below stay valid; the link
  // coordinates stay the request's own.
  links = make_offmesh_link_arrays(in.link_count, in.link_bidir);
  dtNavMeshCreateParams& params = result.params;
  params = dtNavMeshCreateParams{};
  params.verts = pmesh->verts;
  params.vertCount = pmesh->nverts;
  params.polys = pmesh->polys;
  params.polyFlags = pmesh->flags;
  params.polyAreas = pmesh->areas;
  params.polyCount = pmesh->npolys;
  params.nvp = pmesh->nvp;
  params.detailMeshes = dmesh->meshes;
  params.detailVerts = dmesh->verts;
  params.detailVertsCount = dmesh->nverts;
  params.detailTris = dmesh->tris;
  params.detailTriCount = dmesh->ntris;
  if (in.link_count != 0) {
    params.offMeshConVerts = in.link_verts;
    params.offMeshConRad = links.radius.data();
    params.offMeshConFlags = links.flags.data();
    params.offMeshConAreas = links.areas.data();
    params.offMeshConDir = links.directions.data();
    params.offMeshConUserID = links.user_ids.data();
    params.offMeshConCount = in.link_count;
  }
  params.userId = 0;
  params.tileX = in.tile_x;
  params.tileY = in.tile_y;
  params.tileLayer = in.layer;
  rcVcopy(params.bmin, pmesh->bmin);
  rcVcopy(params.bmax, pmesh->bmax);
  params.walkableHeight = kAgentHeight;
  params.walkableRadius = kAgentRadius;
  // Recast keeps climb in cells while Detour wants world units: for instance 3 cells at ch 0.2
  // give 0.6.
  params.walkableClimb = static_cast<float>(rc.walkableClimb) * rc.ch;
  params.cs = rc.cs;
  params.ch = rc.ch;
  params.buildBvTree = true;
  return 1;
}

// Builds the meshes, then serialises them; 0 and negatives from build_tile_meshes pass through
// unchanged, and -7 is Detour refusing to create the tile data.
int bake_tile(const BakeRequest& in, rcContext& ctx, BakedTile& out) {
  TileMeshes meshes;
  const int built = build_tile_meshes(in, ctx, meshes);
  if (built <= 0) return built;
  const rcCompactHeightfield& chf = meshes.heightfield();

  unsigned char* tile_raw = nullptr;
  int tile_size = 0;
  if (!dtCreateNavMeshData(&meshes.params, &tile_raw, &tile_size)) return -7;
  // Owned from here, so a failed dump allocation below frees the tile too.
  std::unique_ptr<unsigned char, DetourFree> tile(tile_raw);

  const int dump_size = heightfield_dump_size(chf);
  std::unique_ptr<unsigned char, DetourFree> dump(
      static_cast<unsigned char*>(dtAlloc(static_cast<std::size_t>(dump_size), DT_ALLOC_PERM)));
  if (!dump) return -1;
  write_heightfield_dump(chf, DumpOrigin{in.layer, in.tile_x, in.tile_y}, dump.get());

  // Ownership moves to out only after both blocks exist, so out is never half-written.
  out.tile = tile.release();
  out.tile_size = tile_size;
  out.dump = dump.release();
  out.dump_size = dump_size;
  return tile_size;
}

}  // namespace gridwalk

extern "C" GRIDWALK_API int bake_layer(const float* tri_verts, const unsigned char* tri_areas,
                                       int tri_count, int tile_x, int tile_y, int layer,
                                       const float* volumes, int volume_count,
                                       const float* link_verts, const unsigned char* link_bidir,
                                       int link_count, float walkable_climb,
                                       unsigned char** out_tile, unsigned char** out_dump,
                                       int* out_dump_size) {
  using namespace gridwalk;
  return run_guarded(-1, [&] {
    install_mesh_allocator_once();
    // Constructed with false, the context has logging and timers off, so the RecastCall brackets
    // do nothing here.
    rcContext ctx(false);
    BakeRequest request;
    request.tri_verts = tri_verts;
    request.tri_areas = tri_areas;
    request.tri_count = tri_count;
    request.tile_x = tile_x;
    request.tile_y = tile_y;
    request.layer = layer;
    request.volumes = volumes;
    request.volume_count = volume_count;
    request.link_verts = link_verts;
    request.link_bidir = link_bidir;
    request.link_count = link_count;
    request.walkable_climb = walkable_climb;
    BakedTile baked;
    const int result = bake_tile(request, ctx, baked);
    // Out-pointers are touched only on success; the tile's size is the return value itself.
    if (result > 0) {
      *out_tile = baked.tile;
      *out_dump = baked.dump;
      *out_dump_size = baked.dump_size;
    }
    return result;
  });
}
