/* gridwalk: tiled navigation meshes behind a plain C interface.
 *
 * Frames and units
 *   Mesh exports use a world frame with y up; x and z are horizontal. Lengths
 *   are world units. A point is three consecutive floats x, y, z. The tile
 *   grid starts at (0, 0, 0) with square tiles 32 units wide: tile (tx, ty)
 *   covers x in [32*tx, 32*tx + 32] and z in [32*ty, 32*ty + 32].
 *   sweep_clear alone works in the caller's own frame with z up.
 *
 * Results
 *   Every int result >= 0 is a count, a size, or yes (1) / no (0); a negative
 *   result is a failure code. Output parameters are left untouched on failure
 *   unless the export says otherwise. No exception ever leaves an export.
 *
 * Ownership
 *   The caller owns every array it passes, for the duration of the call only.
 *   A MeshHandle owns every tile added to it; close_mesh frees them all.
 *   Blocks returned by bake_layer (out_tile, out_dump) belong to the caller,
 *   who releases each with drop, also after passing the tile to add (add
 *   keeps its own copy).
 *
 * Threads
 *   bake_layer and sweep_clear may run at any time from any thread. On one
 *   handle, queries may run concurrently with each other; add and close_mesh
 *   must not overlap any other call on that handle (the caller's duty).
 */
#ifndef GRIDWALK_H
#define GRIDWALK_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(GRIDWALK_BUILDING)
#define GRIDWALK_API __declspec(dllexport)
#else
#define GRIDWALK_API __declspec(dllimport)
#endif
#elif defined(GRIDWALK_BUILDING)
#define GRIDWALK_API __attribute__((visibility("default")))
#else
#define GRIDWALK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One tiled navigation mesh: origin (0, 0, 0), tiles 32 x 32 units, at most
 * 16384 tiles of at most 4096 polygons each, layers 0 and 1. */
typedef struct gridwalk_mesh* MeshHandle;

/* Area ids carried by polygons (low 6 bits of a polygon's area byte). Layer-0
 * polygons otherwise carry the caller's own codes from bake_layer. */
enum {
  GRIDWALK_AREA_NULL = 0,          /* not walkable; carried by no polygon */
  GRIDWALK_AREA_OFFMESH_LINK = 8,  /* every off-mesh link; costs 2.0 */
  GRIDWALK_AREA_LAYER1 = 9,        /* every triangle baked for a layer other than 0 */
  GRIDWALK_AREA_VOLUME = 10,       /* layer-0 surface inside a caller volume */
  GRIDWALK_AREA_WALKABLE = 63      /* survives only where the caller's code is 63 */
};

/* Mesh handles ----------------------------------------------------------- */

/* A new empty mesh, or null on failure. Close it with close_mesh. */
GRIDWALK_API MeshHandle open_mesh(void);

/* Frees the mesh and every tile in it. Null does nothing. */
GRIDWALK_API void close_mesh(MeshHandle mesh);

/* Releases a block that bake_layer returned. Null does nothing. */
GRIDWALK_API void drop(void* p);

/* Tiles ------------------------------------------------------------------- */

/* Inserts a private copy of the Detour tile data `tile` (tile_size bytes, any
 * alignment) at (tile_x, tile_y). The header must name that position and
 * layer 0 or 1, and the position must hold no tile of that layer yet. Direct
 * links between the two layers are removed, so layers meet only through
 * off-mesh links. The caller's block is only read.
 * Returns 1 added, 0 refused (the mesh is unchanged). */
GRIDWALK_API int add(MeshHandle mesh, const unsigned char* tile, int tile_size, int tile_x,
                     int tile_y);

/* Bakes one tile of one layer from a triangle soup.
 *   tri_verts   9 floats per triangle (not indexed); the whole soup may be
 *               passed, only triangles over the tile (plus a 1.25-unit border)
 *               are used.
 *   tri_areas   one area code (0..63) per triangle; read for layer 0 only
 *               (may be null otherwise). Code 0 makes a triangle unwalkable.
 *   layer       0 bakes with the caller's codes and a 50-degree slope limit;
 *               any other value bakes every triangle as GRIDWALK_AREA_LAYER1.
 *   volumes     10 floats per volume (layer 0 only): x, z of four corners of a
 *               convex quad, then the top height; the last float is unused.
 *               Surface inside gets GRIDWALK_AREA_VOLUME.
 *   link_verts  6 floats per off-mesh link: start x, y, z, end x, y, z.
 *   link_bidir  one byte per link, 0 for one-way start -> end; null makes
 *               every link two-way.
 *   walkable_climb  largest step height in world units.
 * On success returns the tile data size (> 0), stores the tile block in
 * *out_tile, the heightfield dump ("VRC1") in *out_dump and its size in
 * *out_dump_size; release both blocks with drop.
 * Returns 0 when there is nothing to bake, -1..-7 on failure (outputs
 * untouched): -1 bad extent or internal failure, -2 rasterisation, -3 compact
 * heightfield, -4 erosion, -5 contours, -6 polygon or detail mesh, -7 tile
 * data creation. */
GRIDWALK_API int bake_layer(const float* tri_verts, const unsigned char* tri_areas, int tri_count,
                            int tile_x, int tile_y, int layer, const float* volumes,
                            int volume_count, const float* link_verts,
                            const unsigned char* link_bidir, int link_count, float walkable_climb,
                            unsigned char** out_tile, unsigned char** out_dump,
                            int* out_dump_size);

/* Point and path queries --------------------------------------------------- */

/* Nearest polygon to `center` within +-half_extents. 1 and *out_ref set when
 * found, 0 when none, -1 on failure. References are 64-bit: polygon index in
 * bits 0..19, tile index in bits 20..47, salt in bits 48..63. */
GRIDWALK_API int poly_at(MeshHandle mesh, const float* center, const float* half_extents,
                         uint64_t* out_ref);

/* One point per polygon (at most 256) whose bounds overlap center +-
 * half_extents: the polygon's point nearest to (center.x, center.z) at the
 * surface height, and its area id. out_points holds 3 floats per point; both
 * outputs need room for max_points. Returns the count written, -1 on failure. */
GRIDWALK_API int column(MeshHandle mesh, const float* center, const float* half_extents,
                        float* out_points, unsigned char* out_areas, int max_points);

/* Walking distance from start to end (polygons within +-1.0, +-0.25, +-1.0).
 * 1 and *out_length set, 0 no complete path, -1 no polygon at an end or
 * failure. */
GRIDWALK_API int near_path(MeshHandle mesh, const float* start, const float* end,
                           float* out_length);

/* Waypoints from start to end (polygons within +-0.05, +-0.25, +-0.05), with
 * the area id of each; areas 9 and 10 cost area_cost (> 0). Returns the
 * number of points (1..max_points), -1 no polygon at an end, -3 no complete
 * path, -4 bad argument, too many corners or failure. */
GRIDWALK_API int route(MeshHandle mesh, const float* start, const float* end, float* out_points,
                       unsigned char* out_areas, int max_points, float area_cost);

/* Region queries ------------------------------------------------------------ */

/* Search cost from start to each target within `radius`: out_costs[i] gets
 * the cost of target i's polygon, or -1.0 when it was not reached. Returns the
 * number of polygons reached, -2 when start has no polygon, -1 on failure. */
GRIDWALK_API int costs(MeshHandle mesh, const float* start, float radius, const float* targets,
                       int target_count, float* out_costs);

/* Tiles touched by the region connected to pos, as (x, y) int pairs sorted by
 * x then y. Returns the count, -2 when more than max_tiles, -1 when pos has no
 * polygon or on failure. */
GRIDWALK_API int reachable(MeshHandle mesh, const float* pos, int* out_tiles, int max_tiles);

/* Whether the region connected to pos is open (1): it reaches area 9, 10 or
 * 11, or an edge towards a tile position that holds no tile and is not among
 * the known_count (x, y) pairs of known_tiles (may be null). 0 enclosed, -1
 * no polygon at pos or failure. */
GRIDWALK_API int grounded(MeshHandle mesh, const float* pos, const int* known_tiles,
                          int known_count);

/* Sweep clearance (z up) ------------------------------------------------------ */

/* Whether a vertical disc of `radius`, spanning z_low..z_high around each
 * sample point, can move from `from` to `to` through the soup (9 floats per
 * triangle) without touching it; samples every `step` units horizontally.
 * 1 clear, 0 blocked, -1 failure. */
GRIDWALK_API int sweep_clear(const float* tri_verts, int tri_count, const float* from,
                             const float* to, float z_low, float z_high, float radius,
                             float step);

#ifdef __cplusplus
}
#endif

#endif
