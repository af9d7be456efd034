// Tile storage of dtNavMesh: initialisation, insertion and refusal, lookup by
// position and by reference, removal, and ownership of tile data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DetourAlloc.h"
#include "DetourNavMesh.h"
#include "test_scenes.h"

namespace detour_test {
namespace {

// Bakes a single-layer flat floor for cell (tx, ty); the floor overhangs the 32-unit cell by 8
// units on each side, e.g. tx = 1 gives x from 24 to 72.
TileBlob floor_tile(int tx = 0, int ty = 0, int layer = 0) {
  TriangleSoup soup;
  soup.add_floor(32.0f * tx - 8, 32.0f * ty - 8, 32.0f * tx + 40, 32.0f * ty + 40, 0.0f);
  TileBakeOptions options;
  options.tile_x = tx;
  options.tile_y = ty;
  options.layer = layer;
  return bake_tile(soup, options);
}

// A copy of a blob (dtAlloc'd) with its header moved to another position.
TileBlob copy_at(const TileBlob& blob, int x, int y, int layer) {
  // The copy is taken with dtAlloc so that a mesh given DT_TILE_FREE_DATA can release it with
  // dtFree; only the header's position fields change, so every copy carries the same polygons.
  auto* data = static_cast<unsigned char*>(dtAlloc(blob.size(), DT_ALLOC_PERM));
  std::memcpy(data, blob.data(), blob.size());
  auto* h = reinterpret_cast<dtMeshHeader*>(data);
  h->x = x;
  h->y = y;
  h->layer = layer;
  return TileBlob(data, blob.size());
}

TEST(NavMeshTiles, MeshOf16384TilesOf4096PolygonsInitialisesAndUsesItsWholeTileRange) {
  // Both counts stay within the widths the references checked below use for the tile index and the
  // polygon index.
  NavMeshPtr mesh = make_tiled_mesh(16384, 4096);
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->getMaxTiles(), 16384);
  EXPECT_EQ(mesh->getParams()->maxPolys, 4096);
  EXPECT_EQ(mesh->getParams()->tileWidth, 32.0f);

  TileBlob source = floor_tile();
  ASSERT_FALSE(source.empty());
  // Fill every slot; positions spread over a wide signed range so that many
  // share lookup buckets.
  std::map<std::pair<int, int>, dtTileRef> refs;
  for (int i = 0; i < 16384; ++i) {
    // x runs from -2000 to 2699 in steps of 37 and y from -3000 to 3731 in steps of 53, so no two
    // tiles share a cell and layer.
    const int x = (i % 128) * 37 - 2000;
    const int y = (i / 128) * 53 - 3000;
    TileBlob blob = copy_at(source, x, y, i % 2);
    dtTileRef ref = 0;
    ASSERT_TRUE(dtStatusSucceed(add_tile(*mesh, blob, &ref))) << i;
    // The key folds the layer into the low bit: x = -2000 on layer 1 becomes -3999, which the
    // lookup loop splits back with & 1 and a halving.
    refs[{x * 2 + i % 2, y}] = ref;
    // References: polygon index in bits 0-19, tile index in 20-47, salt above.
    ASSERT_EQ((ref >> 20) & 0xfffffff, static_cast<dtTileRef>(i));
    // A tile reference carries no polygon index, and a slot used for the first time has salt 1.
    ASSERT_EQ(ref & 0xfffff, 0u);
    ASSERT_EQ(ref >> 48, 1u);
  }
  // No slot left.
  TileBlob extra = copy_at(source, 99999, 99999, 0);
  const dtStatus full = add_tile(*mesh, extra);
  EXPECT_TRUE(dtStatusFailed(full));
  // Running out of slots is reported as DT_OUT_OF_MEMORY, not as a bad parameter.
  EXPECT_TRUE(dtStatusDetail(full, DT_OUT_OF_MEMORY));

  for (const auto& [key, ref] : refs) {
    const int layer = key.first & 1;
    // Subtracting the layer before halving keeps the division exact for negative keys: (-3999 - 1)
    // / 2 = -2000.
    const int x = (key.first - layer) / 2;
    const dtMeshTile* tile = mesh->getTileAt(x, key.second, layer);
    ASSERT_TRUE(tile);
    ASSERT_EQ(mesh->getTileRef(tile), ref);
    ASSERT_EQ(mesh->getTileRefAt(x, key.second, layer), ref);
    ASSERT_EQ(mesh->getTileByRef(ref), tile);
    // The last polygon of a tile is its base reference with polyCount - 1 in the polygon bits.
    const dtPolyRef last = mesh->getPolyRefBase(tile) | static_cast<dtPolyRef>(tile->header->polyCount - 1);
    ASSERT_TRUE(mesh->isValidPolyRef(last));
    // The tile index decoded from a polygon reference must equal the tile's offset in the mesh's
    // tile array; the cast to const picks the const getTile overload.
    ASSERT_EQ(mesh->decodePolyIdTile(last), static_cast<unsigned int>(tile - static_cast<const dtNavMesh&>(*mesh).getTile(0)));
  }
  // x = -1999 lies between the 37-step columns, and cell (-2000, -3000) was filled only on layer 0
  // (i = 0), so both lookups miss.
  EXPECT_EQ(mesh->getTileAt(-1999, -3000, 0), nullptr);
  EXPECT_EQ(mesh->getTileAt(-2000, -3000, 1), nullptr);
  // A missed lookup returns reference 0.
  EXPECT_EQ(mesh->getTileRefAt(-1999, -3000, 0), 0u);
}

TEST(NavMeshTiles, InitRefusesParametersThatReferencesCannotHold) {
  struct Case {
    const char* name;
    int max_tiles;
    int max_polys;
    float width;
  };
  // Each case breaks one limit: tile and polygon counts must be positive and fit the 28 tile-index
  // and 20 polygon-index bits, and the tile width must not be zero.
  const Case cases[] = {
      {"no tiles", 0, 16, 32},
      {"negative tiles", -1, 16, 32},
      {"no polygons", 16, 0, 32},
      {"tiles beyond 28 bits", (1 << 28) + 1, 16, 32},
      {"polygons beyond 20 bits", 16, (1 << 20) + 1, 32},
      {"zero tile width", 16, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NavMeshPtr mesh(dtAllocNavMesh());
    ASSERT_TRUE(mesh);
    // Value-initialising leaves orig and every field not set below at zero.
    dtNavMeshParams params{};
    params.tileWidth = c.width;
    params.tileHeight = 32;
    params.maxTiles = c.max_tiles;
    params.maxPolys = c.max_polys;
    const dtStatus status = mesh->init(&params);
    EXPECT_TRUE(dtStatusFailed(status));
    EXPECT_TRUE(dtStatusDetail(status, DT_INVALID_PARAM));
  }
  // The largest counts that fit are accepted.
  NavMeshPtr mesh(dtAllocNavMesh());
  dtNavMeshParams params{};
  params.tileWidth = params.tileHeight = 32;
  params.maxTiles = 1 << 16;
  // 1 << 20 is accepted here while (1 << 20) + 1 is refused above, pinning the polygon limit
  // exactly.
  params.maxPolys = 1 << 20;
  EXPECT_TRUE(dtStatusSucceed(mesh->init(&params)));
  // A mesh that is already initialised refuses a second init.
  EXPECT_TRUE(dtStatusFailed(mesh->init(&params))) << "a second init";
}

TEST(NavMeshTiles, AddTileRefusesBadDataAndLeavesTheMeshAsItWas) {
  TileBlob good = floor_tile();
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* name;
    unsigned int detail;
    int size_delta;
    void (*spoil)(unsigned char* data);
  };
  // Each case spoils one copy of a sound tile in one way and names the status detail the refusal
  // must carry.
  const Case cases[] = {
      {"wrong magic", DT_WRONG_MAGIC, 0, [](unsigned char* d) { d[0] ^= 1; }},
      {"wrong version", DT_WRONG_VERSION, 0, [](unsigned char* d) { reinterpret_cast<dtMeshHeader*>(d)->version = 6; }},
      {"one byte short", DT_INVALID_PARAM, -1, [](unsigned char*) {}},
      {"negative link count", DT_INVALID_PARAM, 0,
       [](unsigned char* d) { reinterpret_cast<dtMeshHeader*>(d)->maxLinkCount = -1; }},
      {"counts beyond the data", DT_INVALID_PARAM, 0,
       [](unsigned char* d) { reinterpret_cast<dtMeshHeader*>(d)->detailTriCount += 1000; }},
      {"vertex index beyond the vertices", DT_INVALID_PARAM, 0,
       [](unsigned char* d) {
         auto* h = reinterpret_cast<dtMeshHeader*>(d);
         // The polygon array follows a fixed offset plus the vertex block, 12 bytes per vertex
         // rounded up to 4; a vertex index equal to vertCount points one past the last vertex.
         auto* polys = reinterpret_cast<dtPoly*>(d + 100 + ((12 * h->vertCount + 3) & ~3));
         polys[0].verts[1] = static_cast<unsigned short>(h->vertCount);
       }},
      {"tree leaf beyond the polygons", DT_INVALID_PARAM, 0,
       [](unsigned char* d) {
         auto* h = reinterpret_cast<dtMeshHeader*>(d);
         // Adds up the byte size of each section before the BV tree (polygons 32 bytes, links 16,
         // detail meshes and vertices 12, detail triangles 4) and rounds up to 4; a leaf index of
         // polyCount is one past the last polygon.
         const int tree = 100 + ((12 * h->vertCount + 3) & ~3) + 32 * h->polyCount + 16 * h->maxLinkCount +
                          12 * h->detailMeshCount + 12 * h->detailVertCount + 4 * h->detailTriCount;
         reinterpret_cast<dtBVNode*>(d + ((tree + 3) & ~3))[0].i = h->polyCount;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NavMeshPtr mesh = make_tiled_mesh(4, 64);
    ASSERT_TRUE(mesh);
    // Each case spoils its own copy, leaving good untouched for the next.
    std::vector<unsigned char> data(good.data(), good.data() + good.size());
    c.spoil(data.data());
    const dtStatus status =
        mesh->addTile(data.data(), static_cast<int>(data.size()) + c.size_delta, DT_TILE_FREE_DATA, 0, nullptr);
    EXPECT_TRUE(dtStatusFailed(status));
    EXPECT_TRUE(dtStatusDetail(status, c.detail));
    // A refused tile must not be left in the grid.
    EXPECT_EQ(mesh->getTileAt(0, 0, 0), nullptr);
    // The slot was not used up: the sound tile takes index 0.
    TileBlob copy = copy_at(good, 0, 0, 0);
    dtTileRef ref = 0;
    ASSERT_TRUE(dtStatusSucceed(add_tile(*mesh, copy, &ref)));
    EXPECT_EQ(mesh->decodePolyIdTile(ref), 0u);
  }

  NavMeshPtr mesh = make_tiled_mesh(4, 64);
  TileBlob first = copy_at(good, 0, 0, 0);
  TileBlob again = copy_at(good, 0, 0, 0);
  TileBlob other_layer = copy_at(good, 0, 0, 1);
  ASSERT_TRUE(dtStatusSucceed(add_tile(*mesh, first)));
  // Same cell and layer as first, so the slot is occupied.
  const dtStatus occupied = add_tile(*mesh, again);
  EXPECT_TRUE(dtStatusFailed(occupied));
  EXPECT_TRUE(dtStatusDetail(occupied, DT_ALREADY_OCCUPIED));
  EXPECT_FALSE(again.empty()) << "a refused blob stays with the caller";
  // Another layer of the same cell is a separate slot and is accepted.
  EXPECT_TRUE(dtStatusSucceed(add_tile(*mesh, other_layer)));
}

TEST(NavMeshTiles, PolygonReferencesResolveOnlyWhileTheirTileIsThere) {
  NavMeshPtr mesh = make_tiled_mesh(4, 64);
  ASSERT_TRUE(mesh);
  TileBlob blob = floor_tile();
  dtTileRef tile_ref = 0;
  ASSERT_TRUE(dtStatusSucceed(add_tile(*mesh, blob, &tile_ref)));
  const dtMeshTile* tile = mesh->getTileByRef(tile_ref);
  ASSERT_TRUE(tile);
  // base is the reference of polygon 0; the polygon references below are base with an index OR-ed
  // into the low bits.
  const dtPolyRef base = mesh->getPolyRefBase(tile);
  const int n = tile->header->polyCount;

  struct Case {
    const char* name;
    dtPolyRef ref;
    bool valid;
  };
  // encodePolyId takes salt, tile index and polygon index; the live tile is index 0 with salt 1,
  // so salt 2 at index 0, index 1, and index 4 of a 4-tile mesh name nothing.
  const Case cases[] = {
      {"first polygon", base, true},
      {"last polygon", base | static_cast<dtPolyRef>(n - 1), true},
      {"zero", 0, false},
      {"polygon index past the tile", base | static_cast<dtPolyRef>(n), false},
      {"other salt", mesh->encodePolyId(2, 0, 0), false},
      {"empty tile slot", mesh->encodePolyId(1, 1, 0), false},
      {"tile index past the mesh", mesh->encodePolyId(1, 4, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const dtMeshTile* t = nullptr;
    const dtPoly* p = nullptr;
    EXPECT_EQ(dtStatusSucceed(mesh->getTileAndPolyByRef(c.ref, &t, &p)), c.valid);
    EXPECT_EQ(mesh->isValidPolyRef(c.ref), c.valid);
    if (c.valid) {
      EXPECT_EQ(t, tile);
      EXPECT_EQ(p, &tile->polys[mesh->decodePolyIdPoly(c.ref)]);
      const dtMeshTile* tu = nullptr;
      const dtPoly* pu = nullptr;
      // The unchecked lookup is tried only on valid references, where it must agree with the
      // checked one.
      mesh->getTileAndPolyByRefUnsafe(c.ref, &tu, &pu);
      EXPECT_EQ(tu, t);
      EXPECT_EQ(pu, p);
    }
  }

  // Removing the tile turns its salt: old references fail, and a tile put
  // back without its last reference gets new ones.
  unsigned char* data = nullptr;
  int size = 0;
  ASSERT_TRUE(dtStatusSucceed(mesh->removeTile(tile_ref, &data, &size)));
  EXPECT_FALSE(mesh->isValidPolyRef(base));
  TileBlob again = floor_tile();
  dtTileRef new_ref = 0;
  ASSERT_TRUE(dtStatusSucceed(add_tile(*mesh, again, &new_ref)));
  EXPECT_NE(new_ref, tile_ref);
  // One removal moved the slot's salt from 1 to 2, so the refilled slot's references differ from
  // the old ones.
  EXPECT_EQ(mesh->decodePolyIdSalt(new_ref), 2u);
  EXPECT_FALSE(mesh->isValidPolyRef(base));

  // Put back with its last reference, a tile keeps it.
  ASSERT_TRUE(dtStatusSucceed(mesh->removeTile(new_ref, nullptr, nullptr)));
  TileBlob restored = floor_tile();
  dtTileRef restored_ref = 0;
  // Passing new_ref as the last reference asks for the same slot and salt back.
  ASSERT_TRUE(
      dtStatusSucceed(mesh->addTile(restored.data(), restored.size(), DT_TILE_FREE_DATA, new_ref, &restored_ref)));
  // Released only after addTile succeeded, so the mesh, given DT_TILE_FREE_DATA, owns the buffer
  // and the blob does not free it too.
  restored.release();
  EXPECT_EQ(restored_ref, new_ref);
}

TEST(NavMeshTiles, TileLocationFloorsTowardsMinusInfinity) {
  NavMeshPtr mesh = make_tiled_mesh(4, 64);
  ASSERT_TRUE(mesh);
  struct Case {
    float x, z;
    int tx, ty;
  };
  // Each coordinate is divided by 32 and floored: -0.1 gives -1, -32.1 gives about -1.003 and so
  // -2, and -1000 gives -31.25 and so -32.
  const Case cases[] = {
      {0, 0, 0, 0},   {31.9f, 5, 0, 0},  {32, 0, 1, 0},        {-0.1f, 0, -1, 0},
      {-32, -32, -1, -1}, {-32.1f, 64, -2, 2}, {1000, -1000, 31, -32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.z));
    // The middle coordinate plays no part: x maps to tx and z to ty.
    const float pos[3] = {c.x, 123, c.z};
    // Starting at 99 shows that both outputs are written.
    int tx = 99, ty = 99;
    mesh->calcTileLoc(pos, &tx, &ty);
    EXPECT_EQ(tx, c.tx);
    EXPECT_EQ(ty, c.ty);
  }
}

TEST(NavMeshTiles, SingleTileInitUsesTheTileAsTheWholeGrid) {
  TileBlob blob = floor_tile(2, 3, 0);
  ASSERT_FALSE(blob.empty());
  NavMeshPtr mesh(dtAllocNavMesh());
  const int size = blob.size();
  // release hands the buffer to init, which owns it under DT_TILE_FREE_DATA; the size is taken
  // before release.
  ASSERT_TRUE(dtStatusSucceed(mesh->init(blob.release(), size, DT_TILE_FREE_DATA)));
  EXPECT_EQ(mesh->getMaxTiles(), 1);
  // orig[0] must equal 2 × 32 = 64, so the tile keeps its cell (2, 3) in the one-slot grid.
  EXPECT_FLOAT_EQ(mesh->getParams()->orig[0], 64.0f);
  EXPECT_FLOAT_EQ(mesh->getParams()->tileWidth, 32.0f);
  const dtMeshTile* tile = mesh->getTileAt(2, 3, 0);
  ASSERT_TRUE(tile);
  EXPECT_TRUE(mesh->isValidPolyRef(mesh->getPolyRefBase(tile)));
}

// Counts what passes through the allocator hook.
int g_allocs = 0;
int g_frees = 0;
// Counts every allocation routed through dtAlloc while installed, the mesh's own storage included.
void* counting_alloc(size_t size, dtAllocHint) {
  ++g_allocs;
  return std::malloc(size);
}
void counting_free(void* p) {
  ++g_frees;
  std::free(p);
}

TEST(NavMeshTiles, MeshFreesOwnedTileDataThroughTheAllocatorHook) {
  g_allocs = g_frees = 0;
  // Installed before the blobs and the mesh are made, so all their allocations and frees are
  // counted.
  dtAllocSetCustom(counting_alloc, counting_free);
  {
    TileBlob owned = floor_tile(0, 0);
    TileBlob borrowed = floor_tile(1, 0);
    ASSERT_FALSE(owned.empty());
    ASSERT_FALSE(borrowed.empty());
    NavMeshPtr mesh = make_tiled_mesh(8, 64);
    ASSERT_TRUE(mesh);
    ASSERT_TRUE(dtStatusSucceed(add_tile(*mesh, owned)));
    // Flags 0: the mesh uses the borrowed buffer but does not own it.
    ASSERT_TRUE(dtStatusSucceed(mesh->addTile(borrowed.data(), borrowed.size(), 0, 0, nullptr)));
    EXPECT_GT(g_allocs, 0);
    // Destroying the mesh frees its own storage and the owned tile's data through the hook.
    mesh.reset();
    // The mesh is gone with the tile it owned; the borrowed one is still ours
    // and is released once, by `borrowed`.
    EXPECT_EQ(g_allocs - g_frees, 1);
  }
  // Leaving the scope frees borrowed, so every counted allocation is matched by a free.
  EXPECT_EQ(g_allocs, g_frees);
  dtAllocSetCustom(nullptr, nullptr);
  const int before = g_allocs;
  // With the default restored, this alloc/free pair must bypass the counters.
  dtFree(dtAlloc(16, DT_ALLOC_TEMP));
  EXPECT_EQ(g_allocs, before) << "null restores the default allocator";
}

}  // namespace
}  // namespace detour_test
