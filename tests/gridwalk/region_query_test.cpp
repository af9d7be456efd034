// costs, reachable and grounded on baked scenes: enclosed rooms, regions open
// towards unloaded tiles, layers joined or not by off-mesh links.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gridwalk_scene.h"

using namespace gridwalk_test;

namespace {

// Reports a null mesh with EXPECT_NE rather than ASSERT_NE, because gtest's fatal assertions only
// work in functions that return void; the mesh is returned either way.
Mesh open() {
  Mesh m(open_mesh());
  EXPECT_NE(m, nullptr);
  return m;
}

TEST(Costs, CostsOfTargetsOnOffAndOutsideTheCircle) {
  const Mesh m = open();
  Soup floor;
  // The floor spans x from -4 to 68. With tiles 32 units wide it covers tiles x 0 and 1 at y 0, so
  // add_tiles must report both.
  floor.add_floor(-4, -4, 68, 36, 0, 4);
  ASSERT_EQ(add_tiles(m.get(), floor, 0, 1, 0, 0), 2);
  const float start[3] = {16, 0, 16};
  const std::vector<float> targets = {
      16, 0, 16,   // the start itself
      20, 0, 18,   // inside the circle
      60, 0, 16,   // other tile, beyond the radius
      16, 20, 16,  // no polygon there
  };
  // Five slots for four targets: the 99 left in the fifth shows that nothing is written past the
  // last target.
  std::vector<float> out(5, 99.0f);
  // With radius 5, the target (20, 0, 18) lies about 4.47 from the start, inside the circle, while
  // (60, 0, 16) lies 44 away; both it and the target with no polygon come back as -1.
  const int reached = costs(m.get(), start, 5.0f, targets.data(), 4, out.data());
  ASSERT_GT(reached, 0);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_GE(out[1], 0.0f);
  EXPECT_EQ(out[2], -1.0f);
  EXPECT_EQ(out[3], -1.0f);
  EXPECT_EQ(out[4], 99.0f);

  // A count of 0 writes nothing yet returns the same value as before, so the result does not
  // depend on the targets.
  std::vector<float> untouched(1, 99.0f);
  EXPECT_EQ(costs(m.get(), start, 5.0f, targets.data(), 0, untouched.data()), reached);
  EXPECT_EQ(untouched[0], 99.0f);
  const float nowhere[3] = {16, 20, 16};
  // A start with no polygon under it gives -2 and leaves the output alone.
  EXPECT_EQ(costs(m.get(), nowhere, 5.0f, targets.data(), 1, untouched.data()), -2);
  EXPECT_EQ(untouched[0], 99.0f);
}

TEST(Reachable, TilesComeSortedByXThenY) {
  const Mesh m = open();
  Soup floor;
  floor.add_floor(-36, -36, 36, 68, 0, 4);  // tiles x -1..0, y -1..1
  // Six tiles: x -1 and 0, each with y -1, 0 and 1.
  ASSERT_EQ(add_tiles(m.get(), floor, -1, 0, -1, 1), 6);
  const float pos[3] = {-10, 0, 40};
  struct Case {
    int max_tiles;
    int expect;
    std::vector<int> pairs;
  };
  // With room for fewer than six tiles the call returns -2, yet it still fills the slots it has,
  // in the same x-then-y order; with 0 slots nothing is written.
  const Case cases[] = {
      {8, 6, {-1, -1, -1, 0, -1, 1, 0, -1, 0, 0, 0, 1}},
      {6, 6, {-1, -1, -1, 0, -1, 1, 0, -1, 0, 0, 0, 1}},
      {2, -2, {-1, -1, -1, 0}},
      {0, -2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("max_tiles " + std::to_string(c.max_tiles));
    std::vector<int> out(16, 77);
    EXPECT_EQ(reachable(m.get(), pos, out.data(), c.max_tiles), c.expect);
    const std::vector<int> written(out.begin(), out.begin() + static_cast<long>(c.pairs.size()));
    EXPECT_EQ(written, c.pairs);
    // The slot right after the expected pairs keeps its 77, so no more than max_tiles pairs are
    // ever written.
    EXPECT_EQ(out[c.pairs.size()], 77);
  }
  const float nowhere[3] = {-10, 3, 40};
  std::vector<int> out(4, 77);
  // A position three units above the floor finds no polygon: the call returns -1 and writes
  // nothing.
  EXPECT_EQ(reachable(m.get(), nowhere, out.data(), 2), -1);
  EXPECT_EQ(out[0], 77);
}

// A room (layer 0, code 4) that stays inside tile (0, 0), and an upper floor
// (layer 1) over it; `linked` adds a two-way off-mesh link between them.
Mesh room_with_upper_floor(bool linked) {
  Mesh m = open();
  Soup room;
  room.add_floor(4, 4, 28, 28, 0, 4);
  BakeOptions options;
  // The link starts on the room at height 0 and ends over the upper floor, which spans 10 to 22 at
  // height 4.
  if (linked) options.links = {{{8, 0, 16}, {14, 4, 16}, true}};
  // Both bakes go into tile (0, 0), one per layer. The upper floor's code 1 plays no part, because
  // layer-1 bakes use area 9.
  EXPECT_EQ(add_tiles(m.get(), room, 0, 0, 0, 0, options), 1);
  Soup upper;
  upper.add_floor(10, 10, 22, 22, 4, 1);
  BakeOptions layer1;
  layer1.layer = 1;
  EXPECT_EQ(add_tiles(m.get(), upper, 0, 0, 0, 0, layer1), 1);
  return m;
}

TEST(Regions, LayersAreSeparateWithoutOffMeshLinks) {
  const float on_ground[3] = {6, 0, 6};
  struct Case {
    std::string name;
    bool linked;
    int expect_grounded;
  };
  const Case cases[] = {
      {"an enclosed room is not opened by the floor above", false, 0},
      {"a link to the floor above reaches area 9", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mesh m = room_with_upper_floor(c.linked);
    EXPECT_EQ(grounded(m.get(), on_ground, nullptr, 0), c.expect_grounded);
    int tiles[4];
    // Linked or not, reachable reports the single tile (0, 0), since both layers share that tile
    // position.
    EXPECT_EQ(reachable(m.get(), on_ground, tiles, 2), 1);
    EXPECT_EQ(tiles[0], 0);
    EXPECT_EQ(tiles[1], 0);
  }
}

TEST(Grounded, OpenAtAnUnloadedBorderUnlessKnownOrLoaded) {
  // A floor over all of tile (0, 0) reaching into its four side neighbours.
  Soup floor;
  // Only tile (0, 0) is baked, so the floor's four-unit overhangs leave the region touching all
  // four of that tile's borders.
  floor.add_floor(-4, -4, 36, 36, 0, 4);
  Soup small_upper;  // something of layer 1 in tile (0, 1)
  small_upper.add_floor(10, 42, 20, 52, 6, 1);
  BakeOptions layer1;
  layer1.layer = 1;
  struct Case {
    std::string name;
    std::vector<int> known;
    bool upper_in_0_1;
    int expect;
  };
  // known holds tile pairs. The fourth case leaves (0, 1) unknown but loads a layer-1 tile there,
  // and that closes the side just as knowing it would.
  const Case cases[] = {
      {"no neighbour loaded or known", {}, false, 1},
      {"all four sides known", {1, 0, -1, 0, 0, 1, 0, -1}, false, 0},
      {"three sides known", {1, 0, -1, 0, 0, 1}, false, 1},
      {"three known, a layer-1 tile at the fourth", {1, 0, -1, 0, 0, -1}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mesh m = open();
    ASSERT_EQ(add_tiles(m.get(), floor, 0, 0, 0, 0), 1);
    if (c.upper_in_0_1) {
      ASSERT_EQ(add_tiles(m.get(), small_upper, 0, 0, 1, 1, layer1), 1);
    }
    const float pos[3] = {16, 0, 16};
    // known is passed as null when empty, and its count is in pairs, not ints.
    EXPECT_EQ(grounded(m.get(), pos, c.known.empty() ? nullptr : c.known.data(),
                       static_cast<int>(c.known.size() / 2)),
              c.expect);
  }
}

TEST(Grounded, VolumesOpenTheRegion) {
  const Mesh m = open();
  Soup room;
  room.add_floor(4, 4, 28, 28, 0, 4);
  BakeOptions options;
  // A room inside tile (0, 0) with this volume baked in comes back grounded as 1; a position five
  // units up has no polygon and gives -1.
  options.volumes = {{{20, 20, 20, 27, 27, 27, 27, 20}, 1.0f, 0}};
  ASSERT_EQ(add_tiles(m.get(), room, 0, 0, 0, 0, options), 1);
  const float pos[3] = {6, 0, 6};
  EXPECT_EQ(grounded(m.get(), pos, nullptr, 0), 1);
  const float nowhere[3] = {6, 5, 6};
  EXPECT_EQ(grounded(m.get(), nowhere, nullptr, 0), -1);
}

}  // namespace
