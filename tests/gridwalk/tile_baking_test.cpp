// bake_layer on real soups: result codes, the areas the tile's polygons carry,
// off-mesh links and volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "gridwalk_scene.h"

using namespace gridwalk_test;

namespace {

// Gathers polygon areas into a set, so the checks ignore how many polygons carry each area and in
// what order they come.
std::set<int> as_set(const std::vector<int>& v) { return {v.begin(), v.end()}; }

// A full-tile floor of tile (0, 0) at height 0.
Soup flat_floor(unsigned char area) {
  // Covers x and z from 0 to 32, exactly tile (0, 0), with no overhang into neighbours.
  Soup s;
  s.add_floor(0, 0, 32, 32, 0, area);
  return s;
}

TEST(TileBaking, FlatFloorBecomesATileWithTheCallersCode) {
  // Every triangle has code 5; the tile must keep 5 as its only ground area and give every polygon
  // flags 1.
  const Baked baked = bake(flat_floor(5), 0, 0);
  ASSERT_GT(baked.result, 0);
  const TileView tile(baked.tile.get(), baked.result);
  EXPECT_EQ(tile.header().magic, DT_NAVMESH_MAGIC);
  EXPECT_EQ(tile.header().x, 0);
  EXPECT_EQ(tile.header().y, 0);
  EXPECT_EQ(tile.header().layer, 0);
  EXPECT_EQ(tile.header().offMeshConCount, 0);
  // A baked tile carries a bounding-volume tree, so bvNodeCount is above 0.
  EXPECT_GT(tile.header().bvNodeCount, 0);
  EXPECT_EQ(as_set(tile.ground_areas()), std::set<int>{5});
  for (int i = 0; i < tile.header().polyCount; ++i) EXPECT_EQ(tile.poly(i).flags, 1);
}

TEST(TileBaking, StepHeightIsRoundedUpToWholeCells) {
  struct Case {
    std::string name;
    float walkable_climb;
    float expect_climb;  // in the tile header: whole cells of 0.1 times 0.1
  };
  // Cell height is 0.1, so the climb is counted in cells rounded up: 0.55 is 5.5 cells and becomes
  // 6, or 0.6. 0.50001 is 5.0001 cells and stays at 5, while 0.5001 is 5.001 cells and rounds up.
  // A tiny excess over a whole cell is dropped, but a thousandth of a cell is not.
  const Case cases[] = {
      {"a whole number of cells", 0.5f, 0.5f},
      {"part of a cell counts as a cell", 0.55f, 0.6f},
      {"a hair over a cell boundary stays", 0.50001f, 0.5f},
      {"a little more rounds up", 0.5001f, 0.6f},
      {"no step at all", 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BakeOptions options;
    options.walkable_climb = c.walkable_climb;
    const Baked baked = bake(flat_floor(5), 0, 0, options);
    ASSERT_GT(baked.result, 0);
    const TileView tile(baked.tile.get(), baked.result);
    EXPECT_FLOAT_EQ(tile.header().walkableClimb, c.expect_climb);
    // Height 2.2 and radius 0.5 stay fixed whatever climb is asked for.
    EXPECT_FLOAT_EQ(tile.header().walkableHeight, 2.2f);
    EXPECT_FLOAT_EQ(tile.header().walkableRadius, 0.5f);
  }
}

TEST(TileBaking, AreasFollowLayerSlopeAndCallerCode) {
  struct Case {
    std::string name;
    bool steep;           // a 60-degree ramp instead of a flat floor
    unsigned char code;   // caller code for every triangle
    int layer;
    bool null_areas;      // pass no tri_areas at all
    int expect;           // -> 0 for nothing, 1 for a tile
    std::set<int> areas;  // areas of the ground polygons when a tile is made
  };
  // On layer 0 a code of 0 leaves no walkable floor, so no tile is made and the result is 0. Any
  // non-zero layer ignores the codes, the slope limit and even a null tri_areas, and marks every
  // ground polygon with area 9.
  const Case cases[] = {
      {"layer 0 keeps a caller code", false, 7, 0, false, 1, {7}},
      {"layer 0 keeps a caller code of 63", false, 63, 0, false, 1, {63}},
      {"a caller code of 0 makes a flat floor unwalkable", false, 0, 0, false, 0, {}},
      {"steep triangles are not walkable on layer 0", true, 7, 0, false, 0, {}},
      {"layer 1 bakes with area 9 and never reads the codes", false, 7, 1, true, 1, {9}},
      {"layer 1 bakes steep triangles too", true, 7, 1, true, 1, {9}},
      {"any non-zero layer bakes with area 9", false, 7, 2, true, 1, {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Soup soup;
    if (c.steep) {
      // The ramp rises 8·tan 60°, about 13.86, over the 8 units from 8 to 16, which gives the
      // 60-degree slope.
      soup.add_ramp(8, 0, 16, 32, 0, 8 * std::tan(60.0f * 3.14159265f / 180.0f), c.code);
    } else {
      soup.add_floor(0, 0, 32, 32, 0, c.code);
    }
    unsigned char* tile = nullptr;
    unsigned char* dump = nullptr;
    // -5 is a marker: a bake that makes nothing must not touch dump_size.
    int dump_size = -5;
    // Bakes tile (0, 0) on the case's layer. The null arrays and zero counts leave out the extras,
    // and the tile, the dump and the dump size come back through the last three pointers.
    const int result =
        bake_layer(soup.verts.data(), c.null_areas ? nullptr : soup.areas.data(), soup.count(), 0,
                   0, c.layer, nullptr, 0, nullptr, nullptr, 0, 0.5f, &tile, &dump, &dump_size);
    if (c.expect == 0) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(tile, nullptr);
      EXPECT_EQ(dump_size, -5);
      continue;
    }
    ASSERT_GT(result, 0);
    const TileView view(tile, result);
    EXPECT_EQ(view.header().layer, c.layer);
    EXPECT_EQ(as_set(view.ground_areas()), c.areas);
    // On success the caller holds both the tile bytes and the dump bytes and releases each with
    // drop.
    drop(tile);
    drop(dump);
  }
}

TEST(TileBaking, ResultCodesForExtentsAndArguments) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    float extra_y;    // height of a small extra triangle inside the tile
    int link_count;   // passed with null link arrays
    int expect;
  };
  // The small triangle at height extra_y stretches the tile's vertical extent. 9000 is past the
  // 8175-unit limit and infinity is unbounded; both give -1, as does a negative link count.
  const Case cases[] = {
      {"an extent of a few units bakes", 3.0f, 0, 1},
      {"an extent above 8175 units is refused", 9000.0f, 0, -1},
      {"an infinite extent is refused", inf, 0, -1},
      {"a negative link count fails", 3.0f, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Soup soup = flat_floor(5);
    // The triangle sits at x and z 20 to 21, inside tile (0, 0), so its height counts toward that
    // tile's extent.
    const float a[3] = {20, c.extra_y, 20}, b[3] = {20, c.extra_y, 21}, d[3] = {21, c.extra_y, 21};
    soup.add_triangle(a, b, d, 5);
    unsigned char* tile = nullptr;
    unsigned char* dump = nullptr;
    int dump_size = -5;
    const int result = bake_layer(soup.verts.data(), soup.areas.data(), soup.count(), 0, 0, 0,
                                  nullptr, 0, nullptr, nullptr, c.link_count, 0.5f, &tile, &dump,
                                  &dump_size);
    if (c.expect > 0) {
      EXPECT_GT(result, 0);
      drop(tile);
      drop(dump);
    } else {
      // A refusal also leaves tile and dump null and dump_size at its marker.
      EXPECT_EQ(result, c.expect);
      EXPECT_EQ(tile, nullptr);
      EXPECT_EQ(dump, nullptr);
      EXPECT_EQ(dump_size, -5);
    }
  }
}

// Recast aborts the process on these inputs, so each bake runs in a child:
// a case that still reaches Recast shows up as a killed child, not as a dead
// test program.
TEST(TileBaking, InputsRecastCannotTakeAreRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    int tile_x;
    std::function<void(Soup&, BakeOptions&)> edit;
    bool bakes;  // a tile, or else -1
  };
  const auto no_edit = [](Soup&, BakeOptions&) {};
  // Adds one triangle given as nine floats, x y z per vertex, with code 5.
  const auto odd_triangle = [](std::array<float, 9> t) {
    return [=](Soup& soup, BakeOptions&) { soup.add_triangle(&t[0], &t[3], &t[6], 5); };
  };
  // Replaces the case's links with the single link l.
  const auto link = [](Link l) { return [=](Soup&, BakeOptions& o) { o.links = {l}; }; };
  // Sets one volume together with the layer that is baked, so the cases can show which layers read
  // volumes.
  const auto volume = [](Volume v, int layer) {
    return [=](Soup&, BakeOptions& o) {
      o.volumes = {v};
      o.layer = layer;
    };
  };
  // The floor sits at 32 times tile_x, so tile 131072 starts at x = 4194304 and tile 262144 at
  // 8388608. Tiles from -131071 to 131070 bake; the ones past them are refused with -1.
  const Case cases[] = {
      {"a floor over tile 262144", 262144, no_edit, false},
      {"a floor over tile 131072, where floats are coarser than a cell", 131072, no_edit, false},
      {"a floor over tile -131072", -131072, no_edit, false},
      {"the last tile floats resolve, 131070", 131070, no_edit, true},
      {"the last negative tile floats resolve, -131071", -131071, no_edit, true},
      {"a vertex at x = -inf", 0, odd_triangle({-inf, 0.87f, 19.33f, 5.73f, 0.01f, 16.53f, 33.85f, 0.03f, 19.66f}),
       false},
      {"a vertex at z = -inf", 0, odd_triangle({18.58f, 0, -inf, 31.02f, 0.85f, 6.19f, 1.88f, 0.49f, 21.83f}),
       false},
      {"a vertex with a NaN height", 0, odd_triangle({10, 0, 20, 10, nan, 10, 20, 0, 10}), false},
      {"a non-finite vertex of a triangle outside the tile is not read", 0,
       [=](Soup& soup, BakeOptions&) {
         const float a[3] = {100, 0, 10}, b[3] = {110, 0, inf}, c[3] = {120, 0, 10};
         soup.add_triangle(a, b, c, 5);
       },
       true},
      {"an off-mesh link ending at NaN", 0, link({{4, 0, 4}, {nan, 0, 20}, true}), false},
      {"an off-mesh link starting at +inf", 0, link({{4, inf, 4}, {20, 0, 20}, true}), false},
      {"a volume corner at -inf", 0, volume({{0, 0, 0, 10, -inf, 10, 10, 0}, 1, 0}, 0), false},
      {"a volume top of NaN", 0, volume({{0, 0, 0, 10, 10, 10, 10, 0}, nan, 0}, 0), false},
      {"a volume's unread tenth float may be NaN", 0,
       volume({{0, 0, 0, 10, 10, 10, 10, 0}, 1, nan}, 0), true},
      {"volumes of an upper layer are not read", 0,
       volume({{0, 0, 0, 10, inf, 10, 10, 0}, nan, 0}, 1), true},
  };
  // A non-finite value is refused only where the bake reads it. A triangle outside the tile, a
  // volume's tenth float and any volume on layer 1 are not read, so those cases still bake.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Soup soup;
    // The floor covers the case's tile and four units of each neighbour, so every case has ground
    // to bake.
    soup.add_floor(32.0f * static_cast<float>(c.tile_x) - 4, -4,
                   32.0f * static_cast<float>(c.tile_x) + 36, 36, 0, 5);
    BakeOptions options;
    c.edit(soup, options);
    // The bake runs in a child. returned is false when the child dies, and what is then reported
    // as the failure.
    const ChildOutcome outcome = run_in_child([&] { return bake(soup, c.tile_x, 0, options).result; });
    if (!outcome.returned) {
      ADD_FAILURE() << outcome.what;
      // A dead child fails only this case, and the loop goes on to the next one.
      continue;
    }
    if (c.bakes) {
      EXPECT_GT(outcome.result, 0);
    } else {
      EXPECT_EQ(outcome.result, -1);
    }
  }
}

// Soups that once took the process down inside Recast: a finite triangle so
// far out that the rasteriser's float clipping overran its stack buffers, and
// tall steps that left rcBuildPolyMeshDetail indexing past an array. Each bake
// runs in a child so a relapse fails its case instead of the test program.
TEST(TileBaking, SoupsThatKilledRecastNowBakeOrFail) {
  struct Case {
    std::string name;
    std::vector<float> verts;  // 9 floats per triangle, every code 5
    int tile_x;
    int layer;
    float walkable_climb;
    int expect;  // 1 for any tile, else the exact result
  };
  const std::vector<float> far_sliver = {
      -2.16657365e+36f, 2.51161814f, -2.67554355e+30f, -3.51943184e+12f, 2.46844602f, 33.2336273f,
      -20.8921432f, 1.49029815f, -5.46342399e+31f};
  // A flat floor triangle reaching a billion units past tile (0, 0) each way.
  const std::vector<float> far_floor = {-1e9f, 0, -1e9f, -1e9f, 0, 3e9f, 3e9f, 0, -1e9f};
  // Seven ordinary triangles, up to ten units high, that overlap in plan.
  const std::vector<float> tall_steps = {
      26.3508701f, 5.6336565f,  7.01622391f,  11.7042332f, 4.12543631f, 21.8941898f,
      31.7402802f, 6.24066782f, 30.5793438f,  3.72611523f, 3.01185846f, 28.3643379f,
      -1.21159649f, 9.10033607f, 7.5263567f,  -6.26706409f, 7.81612301f, 26.7251225f,
      5.15787506f, 6.48716211f, 25.4405251f,  20.3956795f, 0.592563868f, -2.7270546f,
      10.555584f,  9.78283024f, 5.70053673f,  32.9860764f, 1.61074817f, 8.55052185f,
      37.4808884f, 9.42819405f, -5.89811373f, 17.1095371f, 6.47657347f, -12.5050564f,
      8.93953037f, 3.17899799f, 35.1102295f,  18.459671f,  1.22918212f, 32.7609291f,
      -3.0132122f, 4.86212921f, 0.237439156f, 14.4163208f, 3.26333547f, -1.16780472f,
      14.7146835f, 3.16975975f, 18.4969234f,  43.8717804f, 1.32606411f, 3.6382637f,
      -4.61029434f, 3.15431094f, 9.09331703f, 16.2510777f, 9.82926464f, 35.8040657f,
      0.393587112f, 3.71222234f, 10.8782768f};
  // Three steep triangles, up to 24 units high, for an upper layer.
  const std::vector<float> steep_three = {
      11.9179621f, 5.10157824f, 3.70718575f, 15.5832052f, 2.74450493f, 20.7206459f,
      -7.75313377f, 1.45012546f, 9.08068275f, 20.4297676f, 2.89422345f, 10.5797777f,
      29.6386032f, 13.0250607f, 5.35661602f, 38.2321167f, 4.69808245f, 12.8309393f,
      -0.570827484f, 17.4710293f, -0.871314049f, 5.54765892f, 3.57392025f, 21.0314445f,
      6.71164894f, 24.2433758f, 5.83472919f};
  // The sliver over tile (-1, 0) gives 0 and bakes nothing. A 5-unit step on the tall steps and a
  // 10-unit step on the steep three fail the detail mesh with -6, while a 0.5 step bakes both.
  const Case cases[] = {
      {"a sliver reaching 1e36 units out of tile (-1, 0) alone", far_sliver, -1, 0, 0.5f, 0},
      {"a floor reaching a billion units out still floors the tile", far_floor, 0, 0, 0.5f, 1},
      {"seven overlapping triangles with a 0.5 step bake", tall_steps, 0, 0, 0.5f, 1},
      {"the same triangles with a 5-unit step fail the detail mesh", tall_steps, 0, 0, 5.0f, -6},
      {"three steep triangles on layer 1 with a 0.5 step bake", steep_three, 0, 1, 0.5f, 1},
      {"the same with a 10-unit step fail the detail mesh", steep_three, 0, 1, 10.0f, -6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Soup soup;
    // Nine floats per triangle; the i + 9 bound drops a trailing partial group.
    for (std::size_t i = 0; i + 9 <= c.verts.size(); i += 9) {
      soup.add_triangle(&c.verts[i], &c.verts[i + 3], &c.verts[i + 6], 5);
    }
    BakeOptions options;
    options.layer = c.layer;
    options.walkable_climb = c.walkable_climb;
    const ChildOutcome outcome = run_in_child([&] {
      const Baked baked = bake(soup, c.tile_x, 0, options);
      // Failures and upper-layer tiles return the result as it is, because only layer-0 tiles keep
      // the soup's code.
      if (baked.result <= 0 || c.layer != 0) return baked.result;
      // A tile from a layer-0 soup carries the soup's code.
      return as_set(TileView(baked.tile.get(), baked.result).ground_areas()) == std::set<int>{5}
                 ? 1
                 : -100;
    });
    if (!outcome.returned) {
      ADD_FAILURE() << outcome.what;
      continue;
    }
    // For an expected 1, any positive result is cut to 1, so tile size does not matter; a -100
    // from a wrong area still fails.
    EXPECT_EQ(c.expect == 1 ? std::min(outcome.result, 1) : outcome.result, c.expect);
  }
}

TEST(TileBaking, NothingOverTheTileBakesNothingAndLeavesOutputsAlone) {
  Soup soup;
  soup.add_floor(100, 100, 120, 120, 0, 5);  // tile (3, 3)
  // A non-null marker that is only compared, never dereferenced, to show that the outputs stay as
  // they were.
  unsigned char* sentinel = reinterpret_cast<unsigned char*>(0x1);
  unsigned char* tile = sentinel;
  unsigned char* dump = sentinel;
  int dump_size = 77;
  // Tile (0, 0) has no triangle over it, so the bake returns 0.
  EXPECT_EQ(bake_layer(soup.verts.data(), soup.areas.data(), soup.count(), 0, 0, 0, nullptr, 0,
                       nullptr, nullptr, 0, 0.5f, &tile, &dump, &dump_size),
            0);
  EXPECT_EQ(tile, sentinel);
  EXPECT_EQ(dump, sentinel);
  EXPECT_EQ(dump_size, 77);
  // Over tile (3, 3) itself, a count of 0 and then a negative count of -4 also bake nothing.
  EXPECT_EQ(bake_layer(soup.verts.data(), soup.areas.data(), 0, 3, 3, 0, nullptr, 0, nullptr,
                       nullptr, 0, 0.5f, &tile, &dump, &dump_size),
            0);
  EXPECT_EQ(bake_layer(soup.verts.data(), soup.areas.data(), -4, 3, 3, 0, nullptr, 0, nullptr,
                       nullptr, 0, 0.5f, &tile, &dump, &dump_size),
            0);
  // The last tile index: the box's upper bound must not overflow the index.
  const int last = std::numeric_limits<int>::max();
  EXPECT_EQ(bake_layer(soup.verts.data(), soup.areas.data(), soup.count(), last, last, 0, nullptr,
                       0, nullptr, nullptr, 0, 0.5f, &tile, &dump, &dump_size),
            0);
  // Even at the last index the tile pointer keeps its marker.
  EXPECT_EQ(tile, sentinel);
}

TEST(TileBaking, SoupSpanningManyTilesBakesEachTileFromTheWholeSoup) {
  Soup soup;
  // The floor spans x -40 to 100 and z -40 to 70. It fully covers tiles x -1 to 2 and y -1 to 1,
  // and reaches only 8 units into tiles at -2, 4 into x 3 and 6 into y 2.
  soup.add_floor(-40, -40, 100, 70, 0, 3);
  for (int tx = -2; tx <= 3; ++tx) {
    for (int ty = -2; ty <= 2; ++ty) {
      SCOPED_TRACE("tile " + std::to_string(tx) + "," + std::to_string(ty));
      // Each call passes the whole soup; only the tile index changes.
      const Baked baked = bake(soup, tx, ty);
      const bool covered = tx >= -1 && tx <= 2 && ty >= -1 && ty <= 1;
      if (!covered) {
        // Only border strips (or nothing) of the soup reach these tiles.
        EXPECT_GE(baked.result, 0);
        continue;
      }
      ASSERT_GT(baked.result, 0);
      const TileView tile(baked.tile.get(), baked.result);
      EXPECT_EQ(tile.header().x, tx);
      EXPECT_EQ(tile.header().y, ty);
      EXPECT_EQ(as_set(tile.ground_areas()), std::set<int>{3});
    }
  }
}

TEST(TileBaking, OffMeshLinksCarryAreaEightDirectionAndIndex) {
  struct Case {
    std::string name;
    bool pass_bidir;
    bool first_two_way;
    unsigned char expect_first_flags;  // DT_OFFMESH_CON_BIDIR or 0
  };
  // A direction byte of 0 makes the first link one-way, with flags 0; leaving the bytes out makes
  // both links two-way.
  const Case cases[] = {
      {"a 0 byte makes a link one-way", true, false, 0},
      {"a non-zero byte makes a link two-way", true, true, DT_OFFMESH_CON_BIDIR},
      {"no direction bytes make every link two-way", false, false, DT_OFFMESH_CON_BIDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BakeOptions options;
    // Two links inside tile (0, 0); only the first takes its direction from the case.
    options.links = {{{4, 0, 4}, {10, 0, 10}, c.first_two_way}, {{20, 0, 20}, {26, 0, 26}, true}};
    options.pass_bidir = c.pass_bidir;
    const Baked baked = bake(flat_floor(5), 0, 0, options);
    ASSERT_GT(baked.result, 0);
    const TileView tile(baked.tile.get(), baked.result);
    ASSERT_EQ(tile.header().offMeshConCount, 2);
    EXPECT_EQ(tile.off_mesh_areas(), (std::vector<int>{8, 8}));
    // Links keep their input order: userId equals the index k, the radius is 0.5, and each link's
    // polygon gets flags 1 like the ground polygons.
    for (int k = 0; k < 2; ++k) {
      const dtOffMeshConnection& con = tile.off_mesh(k);
      EXPECT_EQ(con.userId, static_cast<unsigned>(k));
      EXPECT_FLOAT_EQ(con.rad, 0.5f);
      EXPECT_EQ(tile.poly(con.poly).flags, 1);
    }
    EXPECT_EQ(tile.off_mesh(0).flags, c.expect_first_flags);
    EXPECT_EQ(tile.off_mesh(1).flags, DT_OFFMESH_CON_BIDIR);
  }
}

TEST(TileBaking, VolumesMarkTheFloorBelowTheirTop) {
  struct Case {
    std::string name;
    float top;
    bool marked;
  };
  // The floor lies at height 0; spans up to 0.05 below the top are marked.
  const Case cases[] = {
      {"a top well above the floor marks it", 1.0f, true},
      {"a top at the floor leaves it", 0.0f, false},
      {"a top below the floor leaves it", -0.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BakeOptions options;
    // Four x z corners spanning 8 to 24, then the top, then a tenth float that makes no difference
    // to the baked tile.
    options.volumes = {{{8, 8, 8, 24, 24, 24, 24, 8}, c.top, 0.0f}};
    const Baked baked = bake(flat_floor(5), 0, 0, options);
    ASSERT_GT(baked.result, 0);
    const TileView tile(baked.tile.get(), baked.result);
    const std::set<int> areas = as_set(tile.ground_areas());
    // Marked floor gets area 10, and the floor outside the square keeps area 5 in every case.
    EXPECT_EQ(areas.count(10) == 1, c.marked);
    EXPECT_EQ(areas.count(5), 1u);
  }
}

TEST(TileBaking, VolumesApplyToLayerZeroOnly) {
  BakeOptions options;
  options.layer = 1;
  // On layer 1 the same volume changes nothing: every ground polygon has area 9.
  options.volumes = {{{8, 8, 8, 24, 24, 24, 24, 8}, 1.0f, 0.0f}};
  const Baked baked = bake(flat_floor(5), 0, 0, options);
  ASSERT_GT(baked.result, 0);
  EXPECT_EQ(as_set(TileView(baked.tile.get(), baked.result).ground_areas()), std::set<int>{9});
}

TEST(TileBaking, TheTenthFloatOfAVolumeChangesNothing) {
  BakeOptions low, high;
  low.volumes = {{{8, 8, 8, 24, 24, 24, 24, 8}, 1.0f, -1000.0f}};
  high.volumes = {{{8, 8, 8, 24, 24, 24, 24, 8}, 1.0f, 1000.0f}};
  const Baked a = bake(flat_floor(5), 0, 0, low);
  const Baked b = bake(flat_floor(5), 0, 0, high);
  ASSERT_GT(a.result, 0);
  // A tenth float of -1000 and one of 1000 give byte-identical tiles.
  EXPECT_EQ(a.tile_bytes(), b.tile_bytes());
}

// Both floors lie in tile (0, 0) and are baked separately: the ground on layer 0, the upper floor
// at height 4 on layer 1, where its code 4 gives way to area 9.
TEST(TileBaking, TwoStoreyBuildingBakesEachFloorOnItsLayer) {
  Soup ground;
  ground.add_floor(0, 0, 32, 32, 0, 4);
  Soup upper;
  upper.add_floor(4, 4, 28, 28, 4, 4);
  BakeOptions upper_options;
  upper_options.layer = 1;
  const Baked g = bake(ground, 0, 0);
  const Baked u = bake(upper, 0, 0, upper_options);
  ASSERT_GT(g.result, 0);
  ASSERT_GT(u.result, 0);
  const TileView gv(g.tile.get(), g.result), uv(u.tile.get(), u.result);
  EXPECT_EQ(as_set(gv.ground_areas()), std::set<int>{4});
  EXPECT_EQ(as_set(uv.ground_areas()), std::set<int>{9});
  // Tile vertices keep height in their second coordinate; every vertex lies within 0.2 of its own
  // floor's height.
  for (int i = 0; i < uv.header().vertCount; ++i) EXPECT_NEAR(uv.vertex(i)[1], 4.0f, 0.2f);
  for (int i = 0; i < gv.header().vertCount; ++i) EXPECT_NEAR(gv.vertex(i)[1], 0.0f, 0.2f);
}

}  // namespace
