/*
 * Creates and destroys the Detour mesh behind a MeshHandle. open_mesh installs the zeroing
 * allocator before allocating, then initialises the mesh with the fixed tile grid, and close_mesh
 * frees it.
 */
#include "mesh_handle.h"

#include "export_barrier.h"
#include "mesh_allocator.h"

using namespace gridwalk;

extern "C" GRIDWALK_API MeshHandle open_mesh(void) {
  return run_guarded<MeshHandle>(nullptr, []() -> MeshHandle {
    install_mesh_allocator_once();
    dtNavMesh* nav = dtAllocNavMesh();
    if (nav == nullptr) return nullptr;
    dtNavMeshParams params{};
    params.orig[0] = params.orig[1] = params.orig[2] = 0.0f;
    params.tileWidth = kTileWidth;
    params.tileHeight = kTileWidth;
    params.maxTiles = kMaxTiles;
    params.maxPolys = kMaxPolysPerTile;
    // A failed init leaves an allocated mesh, which is freed here; the caller gets null.
    if (!dtStatusSucceed(nav->init(&params))) {
      dtFreeNavMesh(nav);
      return nullptr;
    }
    return reinterpret_cast<MeshHandle>(nav);
  });
}

extern "C" GRIDWALK_API void close_mesh(MeshHandle mesh) {
  run_guarded_void([mesh] {
    // Every tile went in with DT_TILE_FREE_DATA, so this frees their blocks too.
    if (mesh != nullptr) dtFreeNavMesh(nav_mesh_of(mesh));
  });
}
