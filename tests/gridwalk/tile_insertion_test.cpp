// add: acceptance checks on real and hostile blobs, the enlarged link pool
// of the stored copy, and the pruning of links between layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <DetourNavMeshBuilder.h>

#include "gridwalk_scene.h"

using namespace gridwalk_test;

namespace {

// Reads the Mesh handle as Detour's dtNavMesh, so tests can inspect stored tiles with Detour's own
// getters; the cast holds only while get() points at a dtNavMesh.
const dtNavMesh& nav(const Mesh& m) { return *reinterpret_cast<const dtNavMesh*>(m.get()); }

// Opens an empty mesh; a null result is recorded as a non-fatal failure and still returned.
Mesh open() {
  Mesh m(open_mesh());
  EXPECT_NE(m, nullptr);
  return m;
}

// Reaches 4 units into the neighbours, so polygons touch the tile's edges
// and Detour links them across.
Soup floor_of_tile(int tx, int ty, float y, unsigned char area) {
  Soup s;
  // The square spans 40 units, from 32 * tx - 4 to 32 * tx + 36 on both axes; for tile (1, 0) that
  // is x from 28 to 68 and z from -4 to 36, reaching 4 units into each neighbour.
  s.add_floor(32.0f * tx - 4, 32.0f * ty - 4, 32.0f * tx + 36, 32.0f * ty + 36, y, area);
  return s;
}

// Takes every option from base except the layer, which the argument overrides; the floor sits at
// height 0 with area 5, and a failed bake is recorded as a non-fatal failure.
std::vector<unsigned char> baked_blob(int tx, int ty, int layer, const BakeOptions& base = {}) {
  BakeOptions options = base;
  options.layer = layer;
  const Baked baked = bake(floor_of_tile(tx, ty, 0, 5), tx, ty, options);
  EXPECT_GT(baked.result, 0);
  return baked.tile_bytes();
}

// Returns add's result, 1 on acceptance and 0 on refusal as the tests below expect.
int add_blob(const Mesh& m, const std::vector<unsigned char>& blob, int tx, int ty) {
  return add(m.get(), blob.data(), static_cast<int>(blob.size()), tx, ty);
}

// Byte offset where the link area starts: a 100-byte header, 12 bytes per vertex (count at offset
// 28) and 32 bytes per polygon (count at offset 24); 4 vertices and 2 polygons give 100 + 48 + 64
// = 212. The polygon area therefore ends exactly here.
std::size_t link_area_at(const std::vector<unsigned char>& b) {
  return 100 + 12 * static_cast<std::size_t>(get_i32(b.data() + 28)) +
         32 * static_cast<std::size_t>(get_i32(b.data() + 24));
}

// A position holds one tile per layer: a second add of the same blob is refused, while the layer-1
// blob for the same position is accepted once.
TEST(TileInsertion, OnePositionTakesOneTilePerLayer) {
  const Mesh m = open();
  const auto ground = baked_blob(0, 0, 0);
  const auto upper = baked_blob(0, 0, 1);
  EXPECT_EQ(add_blob(m, ground, 0, 0), 1);
  EXPECT_EQ(add_blob(m, ground, 0, 0), 0);
  EXPECT_EQ(add_blob(m, upper, 0, 0), 1);
  EXPECT_EQ(add_blob(m, upper, 0, 0), 0);
  EXPECT_NE(nav(m).getTileAt(0, 0, 0), nullptr);
  EXPECT_NE(nav(m).getTileAt(0, 0, 1), nullptr);
}

TEST(TileInsertion, TilesBakedForOtherLayersAreRefused) {
  const Mesh m = open();
  // The bakes for layers 2 and -1 succeed, so each refusal comes from add and not from the bake.
  for (const int layer : {2, -1}) {
    SCOPED_TRACE("layer " + std::to_string(layer));
    BakeOptions options;
    options.layer = layer;
    const Baked baked = bake(floor_of_tile(0, 0, 0, 5), 0, 0, options);
    ASSERT_GT(baked.result, 0);
    EXPECT_EQ(add(m.get(), baked.tile.get(), baked.result, 0, 0), 0);
  }
}

// A tile of `polygons` unit squares in rows of 64, made directly with
// Detour's builder (a bake never makes this many).
std::vector<unsigned char> square_grid_tile(int polygons) {
  // Rounds up to whole rows of 64 quads; 4097 polygons need 65 rows, hence 66 rows of 65 vertices,
  // 4290 in all.
  const int rows = (polygons + 63) / 64;
  std::vector<unsigned short> verts;
  for (int z = 0; z <= rows; ++z) {
    for (int x = 0; x <= 64; ++x) {
      // Vertices are in quantised cell units, 2 apart; with cs = 0.25 that is 0.5 world units, so
      // 64 quads span the 32-unit tile.
      verts.insert(verts.end(), {static_cast<unsigned short>(x * 2), 0,
                                 static_cast<unsigned short>(z * 2)});
    }
  }
  std::vector<unsigned short> polys;
  for (int i = 0; i < polygons; ++i) {
    const auto x = static_cast<unsigned short>(i % 64), z = static_cast<unsigned short>(i / 64);
    // v0 is the quad's lower-left corner in the 65-wide vertex grid; polygon 65 lies at x = 1, z =
    // 1, so v0 = 66 and its corners are 66, 131, 132 and 67.
    const unsigned short v0 = static_cast<unsigned short>(z * 65 + x);
    // 0xFFFF fills the two unused corner slots, since each polygon has nvp = 6 slots.
    polys.insert(polys.end(), {v0, static_cast<unsigned short>(v0 + 65),
                               static_cast<unsigned short>(v0 + 66),
                               static_cast<unsigned short>(v0 + 1), 0xFFFF, 0xFFFF});
    polys.insert(polys.end(), 6, 0);  // no neighbours
  }
  std::vector<unsigned short> flags(static_cast<std::size_t>(polygons), 1);
  std::vector<unsigned char> areas(static_cast<std::size_t>(polygons), 5);
  // Value-initialised, so bmin[1] and every field not set below stay zero.
  dtNavMeshCreateParams p{};
  p.verts = verts.data();
  p.vertCount = static_cast<int>(verts.size() / 3);
  p.polys = polys.data();
  p.polyFlags = flags.data();
  p.polyAreas = areas.data();
  p.polyCount = polygons;
  p.nvp = 6;
  p.bmin[0] = 0;
  p.bmin[2] = 0;
  p.bmax[0] = 32;
  p.bmax[1] = 1;
  p.bmax[2] = 32;
  p.walkableHeight = 2.2f;
  p.walkableRadius = 0.5f;
  p.walkableClimb = 0.5f;
  p.cs = 0.25f;
  p.ch = 0.1f;
  p.buildBvTree = true;
  unsigned char* data = nullptr;
  int size = 0;
  EXPECT_TRUE(dtCreateNavMeshData(&p, &data, &size));
  std::vector<unsigned char> out(data, data + size);
  // dtCreateNavMeshData allocates with dtAlloc, so the bytes are copied out before the block goes
  // back through dtFree.
  dtFree(data);
  return out;
}

TEST(TileInsertion, PolygonCountLimitIsInclusive) {
  struct Case {
    int polygons;
    int expect;
  };
  for (const Case& c : {Case{4096, 1}, Case{4097, 0}}) {
    SCOPED_TRACE(std::to_string(c.polygons) + " polygons");
    const auto blob = square_grid_tile(c.polygons);
    // The header must carry the requested count, so a refusal comes from the count itself and not
    // from a short builder output.
    ASSERT_EQ(get_i32(blob.data() + 24), c.polygons);
    const Mesh m = open();
    EXPECT_EQ(add_blob(m, blob, 0, 0), c.expect);
  }
}

TEST(TileInsertion, HostileBlobsAreRefusedAndLeaveTheMeshAlone) {
  const auto good = baked_blob(0, 0, 0);
  const int polys = get_i32(good.data() + 24);
  // End of the link area: its start plus 16 bytes per link slot, whose count is at offset 32; the
  // truncation case cuts the blob to one byte below this end.
  const std::size_t links_end = link_area_at(good) + 16 * static_cast<std::size_t>(get_i32(good.data() + 32));
  struct Case {
    std::string name;
    std::function<void(std::vector<unsigned char>&)> spoil;
    int tile_x = 0;
  };
  // Makes a spoiler that overwrites one 32-bit header field; field(24, 0) clears the polygon
  // count.
  auto field = [](std::size_t offset, std::int32_t value) {
    return [=](std::vector<unsigned char>& b) { put_i32(b.data() + offset, value); };
  };
  // The other x case leaves the bytes alone and instead asks add for x = 1 while the header says
  // 0.
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }},
      {"99 bytes", [](auto& b) { b.resize(99); }},
      {"header only", [](auto& b) { b.resize(100); }},
      {"wrong magic", field(0, 0x56414E44)},
      {"wrong version", field(4, 8)},
      {"other x than asked", {}, 1},
      {"other y than in the header", field(12, 1)},
      {"layer 2", field(16, 2)},
      {"layer -1", field(16, -1)},
      {"no polygons", field(24, 0)},
      {"4097 polygons", field(24, 4097)},
      {"negative polygon count", field(24, INT32_MIN)},
      {"65537 vertices", field(28, 65537)},
      {"negative vertex count", field(28, -1)},
      {"no links", field(32, 0)},
      {"1000001 links", field(32, 1000001)},
      {"4097 off-mesh connections", field(52, 4097)},
      {"link area one byte past the end", [=](auto& b) { b.resize(links_end - 1); }},
      {"last section one byte past the end", [](auto& b) { b.pop_back(); }},
      {"huge detail triangle count", field(44, 0x7FFFFFFF)},
      {"negative bounding-volume node count", field(48, -5)},
      {"off-mesh base past the polygons", field(56, polys + 1)},
      {"polygon vertex out of range",
       [](auto& b) {
         // Start of the polygon area, just before the links; the first polygon's vertex indices
         // begin 4 bytes in, after its firstLink field.
         const std::size_t p = link_area_at(b) - 32 * get_i32(b.data() + 24);
         b[p + 4] = 0xFF;  // verts[0] = 65535
         b[p + 5] = 0xFF;
       }},
      {"polygon with seven corners",
       [](auto& b) { b[link_area_at(b) - 32 * get_i32(b.data() + 24) + 30] = 7; }},
      {"neighbour index past the polygons",
       [=](auto& b) {
         // Byte 16 of the first polygon is its first neighbour slot; the index polys + 5 is
         // written low byte first.
         const std::size_t p = link_area_at(b) - 32 * get_i32(b.data() + 24);
         b[p + 16] = static_cast<unsigned char>((polys + 5) & 0xFF);
         b[p + 17] = static_cast<unsigned char>((polys + 5) >> 8);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mesh m = open();
    // A fresh mesh and a fresh copy per case, so one case's spoil or tile cannot affect the next.
    std::vector<unsigned char> blob = good;
    if (c.spoil) c.spoil(blob);
    // Snapshot that shows add leaves the caller's bytes untouched even while refusing them.
    const std::vector<unsigned char> before = blob;
    EXPECT_EQ(add(m.get(), blob.data(), static_cast<int>(blob.size()), c.tile_x, 0), 0);
    EXPECT_EQ(blob, before);
    EXPECT_EQ(nav(m).getTileAt(0, 0, 0), nullptr);
    // A refusal must leave position (0, 0) free, so the unspoilt blob still goes in afterwards.
    EXPECT_EQ(add_blob(m, good, 0, 0), 1);
  }
}

// A tile with two off-mesh connections stored in it.
std::vector<unsigned char> blob_with_links() {
  BakeOptions options;
  options.links = {{{4, 0, 4}, {20, 0, 20}, true}, {{8, 0, 24}, {24, 0, 8}, false}};
  return baked_blob(0, 0, 0, options);
}

// memcpy writes the float's bytes at any offset, whatever the alignment.
void put_f32(unsigned char* p, float v) { std::memcpy(p, &v, sizeof v); }

std::int32_t header_field(const std::vector<unsigned char>& b, std::size_t offset) {
  return get_i32(b.data() + offset);
}

TEST(TileInsertion, TreeLeavesNameGroundPolygonsOnly) {
  const auto good = blob_with_links();
  // Header fields are read by offsetof, so the offsets follow Detour's dtMeshHeader.
  const int nodes = header_field(good, offsetof(dtMeshHeader, bvNodeCount));
  const int off_mesh_base = header_field(good, offsetof(dtMeshHeader, offMeshBase));
  ASSERT_GT(nodes, 0);
  ASSERT_EQ(header_field(good, offsetof(dtMeshHeader, offMeshConCount)), 2);
  const std::size_t tree = sections_of(good).bv_tree;
  // The int at byte 12 of each 16-byte tree node is its index: a polygon for a leaf, a negative
  // escape offset for an inner node.
  auto node_index = [&](const std::vector<unsigned char>& b, int k) { return get_i32(b.data() + tree + 16 * k + 12); };
  int first_leaf = 0;
  while (node_index(good, first_leaf) < 0) ++first_leaf;
  struct Case {
    std::string name;
    int node;
    std::int32_t index;
  };
  // Off-mesh connection polygons start at offMeshBase, so the first two cases make a leaf name one
  // of them; an escape of 2 from node nodes - 1 lands at nodes + 1, beyond the tree.
  const Case cases[] = {
      {"a leaf naming the first off-mesh connection", first_leaf, off_mesh_base},
      {"a leaf naming the last off-mesh connection", first_leaf, off_mesh_base + 1},
      {"the last node escaping two nodes past the tree", nodes - 1, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> blob = good;
    // Each case patches a fresh copy, so every blob carries exactly one bad node.
    put_i32(blob.data() + tree + 16 * c.node + 12, c.index);
    const Mesh m = open();
    EXPECT_EQ(add_blob(m, blob, 0, 0), 0);
    EXPECT_EQ(nav(m).getTileAt(0, 0, 0), nullptr);

    // Detour's own insertion refuses it too.
    dtNavMesh* raw = dtAllocNavMesh();
    ASSERT_NE(raw, nullptr);
    dtNavMeshParams params{};
    params.tileWidth = params.tileHeight = 32.0f;
    params.maxTiles = 4;
    params.maxPolys = 4096;
    ASSERT_TRUE(dtStatusSucceed(raw->init(&params)));
    // Flags 0 leave ownership of the bytes with the vector; Detour does not free them.
    EXPECT_TRUE(dtStatusFailed(raw->addTile(blob.data(), static_cast<int>(blob.size()), 0, 0, nullptr)));
    dtFreeNavMesh(raw);
  }
  // The unpatched blob is accepted, so each refusal above comes from the one edited node.
  const Mesh m = open();
  EXPECT_EQ(add_blob(m, good, 0, 0), 1);
}

TEST(TileInsertion, TilesAtTheEndsOfTheGridHaveNoNeighboursBeyond) {
  // Both blobs keep their world vertices and only claim other positions, so
  // their shared border would link if the grid wrapped around.
  Soup floor;
  // The floor runs from -4 to 68 on both axes, covering tiles 0 and 1 on each axis plus 4 units
  // beyond, so a tile baked at (1, 0) or (0, 1) borders tile (0, 0).
  floor.add_floor(-4, -4, 68, 68, 0, 5);
  struct Case {
    std::string name;
    int from_x, from_y, to_x, to_y;  // position baked and position claimed, of the second tile
    int first_x, first_y;            // position claimed by tile (0, 0)
    bool linked;
  };
  const Case cases[] = {
      {"neighbours inside the grid link", 1, 0, 1, 0, 0, 0, true},
      {"x = INT_MAX is no neighbour of INT_MIN", 1, 0, INT_MIN, 0, INT_MAX, 0, false},
      {"y = INT_MAX is no neighbour of INT_MIN", 0, 1, 0, INT_MIN, 0, INT_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mesh m = open();
    const Baked first = bake(floor, 0, 0);
    const Baked second = bake(floor, c.from_x, c.from_y);
    ASSERT_GT(first.result, 0);
    ASSERT_GT(second.result, 0);
    std::vector<unsigned char> a = first.tile_bytes();
    std::vector<unsigned char> b = second.tile_bytes();
    // The headers are rewritten to the claimed positions, since add refuses a blob whose header
    // differs from the position it is asked for.
    put_i32(a.data() + offsetof(dtMeshHeader, x), c.first_x);
    put_i32(a.data() + offsetof(dtMeshHeader, y), c.first_y);
    put_i32(b.data() + offsetof(dtMeshHeader, x), c.to_x);
    put_i32(b.data() + offsetof(dtMeshHeader, y), c.to_y);
    // INT_MAX and INT_MIN sit next to each other only if x + 1 wraps, so any link between these
    // tiles would show a wrapping neighbour search.
    ASSERT_EQ(add_blob(m, a, c.first_x, c.first_y), 1);
    ASSERT_EQ(add_blob(m, b, c.to_x, c.to_y), 1);
    const dtMeshTile* tile_a = nav(m).getTileAt(c.first_x, c.first_y, 0);
    const dtMeshTile* tile_b = nav(m).getTileAt(c.to_x, c.to_y, 0);
    ASSERT_NE(tile_a, nullptr);
    ASSERT_NE(tile_b, nullptr);
    int links_between = 0;
    for (const dtMeshTile* from : {tile_a, tile_b}) {
      for (int i = 0; i < from->header->polyCount; ++i) {
        // Walks each polygon's link chain through next until DT_NULL_LINK.
        for (unsigned int l = from->polys[i].firstLink; l != DT_NULL_LINK; l = from->links[l].next) {
          const dtMeshTile* to = nullptr;
          const dtPoly* poly = nullptr;
          ASSERT_TRUE(dtStatusSucceed(nav(m).getTileAndPolyByRef(from->links[l].ref, &to, &poly)));
          // Only links whose target lies in the other tile count; links inside one tile do not.
          links_between += to != from;
        }
      }
    }
    EXPECT_EQ(links_between > 0, c.linked) << links_between << " links between the tiles";
  }
}

// Floats in a blob are taken as they come; queries over such a tile must
// still convert them to the tree's integer frame in a defined way (checked
// by the sanitizer build, which stops at any out-of-range conversion).
TEST(TileInsertion, NonFiniteTileFloatsLeaveQueriesDefined) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto good = blob_with_links();
  // Start of the off-mesh connection records; each begins with six floats, start then end
  // position, followed by the radius at byte 24.
  const std::size_t cons = sections_of(good).off_mesh_cons;
  struct Case {
    std::string name;
    std::size_t offset;
    float value;
  };
  const Case cases[] = {
      {"lower x bound NaN", offsetof(dtMeshHeader, bmin), nan},
      {"lower z bound -inf", offsetof(dtMeshHeader, bmin) + 8, -inf},
      {"upper y bound +inf", offsetof(dtMeshHeader, bmax) + 4, inf},
      {"upper x bound far beyond the tile", offsetof(dtMeshHeader, bmax), 1e30f},
      {"quantisation factor +inf", offsetof(dtMeshHeader, bvQuantFactor), inf},
      {"quantisation factor NaN", offsetof(dtMeshHeader, bvQuantFactor), nan},
      {"walkable climb NaN", offsetof(dtMeshHeader, walkableClimb), nan},
      {"off-mesh start x NaN", cons + 0, nan},
      {"off-mesh start y +inf", cons + 4, inf},
      {"off-mesh end z -inf", cons + 20, -inf},
      {"off-mesh end x NaN", cons + 12, nan},
      {"off-mesh radius +inf", cons + 24, inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> blob = good;
    // One float per case is overwritten; the rest of the blob stays as baked.
    put_f32(blob.data() + c.offset, c.value);
    const Mesh m = open();
    // Every case is a tile `add` accepts, so the queries below really run
    // over it.
    const int added = add_blob(m, blob, 0, 0);
    EXPECT_EQ(added, 1);
    // A refused tile is already reported, and skipping keeps the queries off an empty mesh.
    if (added != 1) continue;
    // a and b are the ends of the blob's first off-mesh connection, so the queries run over both
    // the spoilt bounds and the spoilt connection.
    const float a[3] = {4, 0, 4}, b[3] = {20, 0, 20}, half[3] = {2, 2, 2};
    std::uint64_t ref = 0;
    EXPECT_GE(poly_at(m.get(), a, half, &ref), 0);
    float points[3 * 16];
    unsigned char areas[16];
    EXPECT_GE(column(m.get(), b, half, points, areas, 16), 0);
    float length = 0;
    EXPECT_GE(near_path(m.get(), a, b, &length), -1);
    const int n = route(m.get(), a, b, points, areas, 16, 1.0f);
    // Any positive count or the codes -1, -3 and -4 pass; any other result fails.
    EXPECT_TRUE(n > 0 || n == -1 || n == -3 || n == -4) << n;
    float cost = 0;
    EXPECT_GE(costs(m.get(), a, 30.0f, b, 1, &cost), -2);
    int tiles[8];
    EXPECT_GE(reachable(m.get(), a, tiles, 4), -2);
    EXPECT_GE(grounded(m.get(), a, nullptr, 0), -1);
  }
}

TEST(TileInsertion, StoredCopyHasAnEnlargedLinkPool) {
  const auto original = baked_blob(0, 0, 0);
  struct Case {
    std::string name;
    int links;           // link slots in the blob
    int offmesh;         // off-mesh connections in the blob
    int expect_links;    // slots in the stored copy
  };
  // The stored pool is the blob's slots plus the larger of 256 and those slots: 10 gives 10 + 256
  // = 266, 300 gives 600 and a million gives two million.
  const Case cases[] = {
      {"few links get 256 spare", 10, 0, 266},
      {"many links are doubled", 300, 0, 600},
      {"a million links are accepted", 1000000, 0, 2000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto blob = with_link_area(original, c.links);
    const Mesh m = open();
    ASSERT_EQ(add_blob(m, blob, 0, 0), 1);
    const dtMeshTile* tile = nav(m).getTileAt(0, 0, 0);
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->header->maxLinkCount, c.expect_links);
    // The copy grows by 16 bytes per added slot; for 10 slots that is 16 * 256 = 4096 bytes.
    EXPECT_EQ(tile->dataSize, static_cast<int>(blob.size()) + 16 * (c.expect_links - c.links));
  }
}

TEST(TileInsertion, OffMeshConnectionsWidenTheSparePool) {
  BakeOptions options;
  options.links = {{{4, 0, 4}, {10, 0, 10}, true}, {{20, 0, 20}, {26, 0, 26}, false}};
  const auto blob = with_link_area(baked_blob(0, 0, 0, options), 10);
  // Offset 52 holds the off-mesh connection count.
  ASSERT_EQ(get_i32(blob.data() + 52), 2);
  const Mesh m = open();
  ASSERT_EQ(add_blob(m, blob, 0, 0), 1);
  // The two connections raise the 266 slots that ten links give to 268.
  EXPECT_EQ(nav(m).getTileAt(0, 0, 0)->header->maxLinkCount, 268);
}

TEST(TileInsertion, CallerMayDropItsBlockRightAfterAdding) {
  const Mesh m = open();
  Baked baked = bake(floor_of_tile(0, 0, 0, 5), 0, 0);
  ASSERT_GT(baked.result, 0);
  ASSERT_EQ(add(m.get(), baked.tile.get(), baked.result, 0, 0), 1);
  // Both of the caller's buffers are released before the next add, which links into tile (0, 0)
  // and so reads it; the mesh must work from its own copy.
  baked.tile.reset();
  baked.dump.reset();
  const Baked next = bake(floor_of_tile(1, 0, 0, 5), 1, 0);
  ASSERT_EQ(add(m.get(), next.tile.get(), next.result, 1, 0), 1);
  const dtMeshTile* tile = nav(m).getTileAt(0, 0, 0);
  ASSERT_NE(tile, nullptr);
  // An intact magic shows the stored tile does not point into the freed block.
  EXPECT_EQ(tile->header->magic, DT_NAVMESH_MAGIC);
}

// Tallies a tile's outgoing links by kind; links between ground polygons inside the tile itself
// fall into no count.
struct LinkCensus {
  int ground_to_other_layer = 0;      // ground polygon -> ground polygon of the other layer
  int ground_to_same_layer_tile = 0;  // ground polygon -> ground polygon of another tile, same layer
  int with_off_mesh_to_other_layer = 0;
};

// Follows each polygon's link chain and resolves each target through the mesh; a reference that
// fails to resolve is skipped. A link counts as off-mesh if either end is an off-mesh connection
// polygon.
LinkCensus census(const dtNavMesh& mesh, const dtMeshTile* tile) {
  LinkCensus c;
  for (int i = 0; i < tile->header->polyCount; ++i) {
    const dtPoly& poly = tile->polys[i];
    for (unsigned int k = poly.firstLink; k != DT_NULL_LINK; k = tile->links[k].next) {
      const dtMeshTile* t = nullptr;
      const dtPoly* p = nullptr;
      if (!dtStatusSucceed(mesh.getTileAndPolyByRef(tile->links[k].ref, &t, &p))) continue;
      const bool off_mesh = poly.getType() == DT_POLYTYPE_OFFMESH_CONNECTION ||
                            p->getType() == DT_POLYTYPE_OFFMESH_CONNECTION;
      // Layers are compared from the tile headers, so two tiles at one position but on different
      // layers count as different layers.
      if (t->header->layer != tile->header->layer) {
        if (off_mesh) {
          ++c.with_off_mesh_to_other_layer;
        } else {
          ++c.ground_to_other_layer;
        }
      } else if (t != tile && !off_mesh) {
        ++c.ground_to_same_layer_tile;
      }
    }
  }
  return c;
}

TEST(TileInsertion, LayersMeetOnlyThroughOffMeshLinks) {
  // Layer 0 at (0, 0) and (1, 0); layer 1 at (1, 0) at the same height, so
  // Detour would join it to both layer-0 tiles edge to edge. A two-way
  // off-mesh link leads from layer 0 in (0, 0) onto layer 1 in (1, 0).
  BakeOptions with_link;
  // Starts at x = 28 in tile (0, 0) and lands at x = 36 in tile (1, 0).
  with_link.links = {{{28, 0, 16}, {36, 0, 16}, true}};
  const auto ground_a = baked_blob(0, 0, 0, with_link);
  const auto ground_b = baked_blob(1, 0, 0);
  const auto upper_b = baked_blob(1, 0, 1);
  struct Step {
    const std::vector<unsigned char>* blob;
    int tx;
  };
  struct Case {
    std::string name;
    std::vector<Step> order;
  };
  // Both orders are tried, so the pruning must hold whether layer 1 arrives before or after the
  // ground tiles it would join.
  const Case cases[] = {
      {"layer 1 last", {{&ground_a, 0}, {&ground_b, 1}, {&upper_b, 1}}},
      {"layer 1 first", {{&upper_b, 1}, {&ground_a, 0}, {&ground_b, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mesh m = open();
    // ASSERT stops the case at the first refused add.
    for (const Step& s : c.order) ASSERT_EQ(add_blob(m, *s.blob, s.tx, 0), 1);
    const LinkCensus a = census(nav(m), nav(m).getTileAt(0, 0, 0));
    const LinkCensus b = census(nav(m), nav(m).getTileAt(1, 0, 0));
    const LinkCensus u = census(nav(m), nav(m).getTileAt(1, 0, 1));
    EXPECT_EQ(a.ground_to_other_layer, 0);
    EXPECT_EQ(b.ground_to_other_layer, 0);
    EXPECT_EQ(u.ground_to_other_layer, 0);
    EXPECT_GT(a.ground_to_same_layer_tile, 0);
    EXPECT_GT(b.ground_to_same_layer_tile, 0);
    // Off-mesh link -> landing polygon, and landing polygon -> link.
    EXPECT_GT(a.with_off_mesh_to_other_layer, 0);
    EXPECT_GT(u.with_off_mesh_to_other_layer, 0);
  }
}

TEST(TileInsertion, DetourAloneJoinsLayersEdgeToEdge) {
  // Guards the test above: the zero counts there come from the pruning, not
  // from a scene in which Detour would not join the layers anyway.
  dtNavMesh* raw = dtAllocNavMesh();
  ASSERT_NE(raw, nullptr);
  dtNavMeshParams params{};
  params.tileWidth = params.tileHeight = 32.0f;
  params.maxTiles = 16384;
  params.maxPolys = 4096;
  ASSERT_TRUE(dtStatusSucceed(raw->init(&params)));
  for (const auto& [blob, tx] : {std::pair{baked_blob(0, 0, 0), 0}, std::pair{baked_blob(1, 0, 1), 1}}) {
    // DT_TILE_FREE_DATA hands the block to the mesh, which frees it with dtFree, so the bytes go
    // into a dtAlloc block rather than the vector's storage.
    auto* data = static_cast<unsigned char*>(dtAlloc(blob.size(), DT_ALLOC_PERM));
    std::copy(blob.begin(), blob.end(), data);
    ASSERT_TRUE(dtStatusSucceed(
        raw->addTile(data, static_cast<int>(blob.size()), DT_TILE_FREE_DATA, 0, nullptr)));
  }
  // Plain Detour makes ground links across layers here, which the pruned mesh above never keeps.
  EXPECT_GT(census(*raw, raw->getTileAt(0, 0, 0)).ground_to_other_layer, 0);
  dtFreeNavMesh(raw);
}

}  // namespace
