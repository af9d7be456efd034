// The heightfield dump a bake returns: size, header fields, and the cell and
// span records read back at their unaligned offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gridwalk_scene.h"

using namespace gridwalk_test;

namespace {

constexpr int kW = 138;
constexpr int kCells = 60;
constexpr int kSpans = 60 + 8 * kW * kW;

struct DumpView {
  const unsigned char* d;
  int size;
  int span_count() const { return get_i32(d + 12); }
  std::uint32_t first_span(int cell) const { return get_u32(d + kCells + 8 * cell); }
  std::uint32_t cell_spans(int cell) const { return get_u32(d + kCells + 8 * cell + 4); }
  const unsigned char* span(int i) const { return d + kSpans + 9 * i; }
  unsigned char area(int i) const { return d[kSpans + 9 * span_count() + i]; }
};

TEST(HeightfieldDump, HeaderMatchesTheBake) {
  struct Case {
    int tile_x, tile_y, layer;
    float floor_y;
  };
  const Case cases[] = {{0, 0, 0, 0.0f}, {-3, 2, 1, 12.5f}, {5, -7, 0, -40.25f}};
  for (const Case& c : cases) {
    SCOPED_TRACE("tile " + std::to_string(c.tile_x) + "," + std::to_string(c.tile_y));
    Soup soup;
    const float x0 = 32.0f * c.tile_x, z0 = 32.0f * c.tile_y;
    soup.add_floor(x0, z0, x0 + 32, z0 + 32, c.floor_y, 6);
    BakeOptions options;
    options.layer = c.layer;
    const Baked baked = bake(soup, c.tile_x, c.tile_y, options);
    ASSERT_GT(baked.result, 0);
    const unsigned char* d = baked.dump.get();
    const DumpView dump{d, baked.dump_size};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), 4), "VRC1");
    EXPECT_EQ(get_i32(d + 4), kW);
    EXPECT_EQ(get_i32(d + 8), kW);
    EXPECT_EQ(baked.dump_size, 152412 + 10 * dump.span_count());
    EXPECT_EQ(get_i32(d + 16), c.layer);
    EXPECT_EQ(get_i32(d + 20), c.tile_x);
    EXPECT_EQ(get_i32(d + 24), c.tile_y);
    EXPECT_FLOAT_EQ(get_f32(d + 28), 0.25f);
    const float ch = get_f32(d + 32);
    EXPECT_FLOAT_EQ(ch, 0.1f);
    EXPECT_FLOAT_EQ(get_f32(d + 36), 32.0f * c.tile_x - 1.25f);
    EXPECT_FLOAT_EQ(get_f32(d + 40), std::floor(c.floor_y) - 1.0f);
    EXPECT_FLOAT_EQ(get_f32(d + 44), 32.0f * c.tile_y - 1.25f);
    EXPECT_FLOAT_EQ(get_f32(d + 48), 32.0f * (c.tile_x + 1) + 1.25f);
    // The compact field's top is raised by the walkable height (22 cells).
    EXPECT_FLOAT_EQ(get_f32(d + 52), c.floor_y + 1.0f + 22 * ch);
    EXPECT_FLOAT_EQ(get_f32(d + 56), 32.0f * (c.tile_y + 1) + 1.25f);
  }
}

TEST(HeightfieldDump, CellsIndexConsecutiveSpans) {
  Soup soup;
  soup.add_floor(4, 4, 28, 28, 0, 5);
  soup.add_floor(10, 10, 20, 20, 3, 5);  // a table: two spans per column under it
  const Baked baked = bake(soup, 0, 0);
  ASSERT_GT(baked.result, 0);
  const DumpView dump{baked.dump.get(), baked.dump_size};
  std::uint32_t expected_first = 0;
  int two_span_columns = 0;
  for (int cell = 0; cell < kW * kW; ++cell) {
    const std::uint32_t n = dump.cell_spans(cell);
    ASSERT_LE(n, 255u);
    if (n > 0) {
      ASSERT_EQ(dump.first_span(cell), expected_first) << "cell " << cell;
    }
    expected_first += n;
    if (n == 2) ++two_span_columns;
  }
  EXPECT_EQ(expected_first, static_cast<std::uint32_t>(dump.span_count()));
  EXPECT_GT(two_span_columns, 1000);
}

TEST(HeightfieldDump, SpansDescribeTheFloorAndItsErodedRim) {
  Soup soup;
  soup.add_floor(4, 4, 28, 28, 0, 5);
  const Baked baked = bake(soup, 0, 0);
  ASSERT_GT(baked.result, 0);
  const DumpView dump{baked.dump.get(), baked.dump_size};
  // Grid column/row of world x/z: (v + 1.25) / 0.25.
  auto cell_at = [](float x, float z) {
    return static_cast<int>((x + 1.25f) / 0.25f) + static_cast<int>((z + 1.25f) / 0.25f) * kW;
  };
  struct Probe {
    std::string name;
    float x, z;
    int spans;
    int area;  // of the column's span
  };
  const Probe probes[] = {
      {"outside the floor", 2.0f, 2.0f, 0, -1},
      {"the floor's middle", 16.1f, 16.1f, 1, 5},
      // The outermost column is a ledge and leaves the compact field; the
      // next one stays but is eroded.
      {"the floor's ledge column is gone", 4.1f, 16.1f, 0, -1},
      {"the column inside the ledge is eroded", 4.35f, 16.1f, 1, 0},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    const int cell = cell_at(p.x, p.z);
    ASSERT_EQ(dump.cell_spans(cell), static_cast<std::uint32_t>(p.spans));
    if (p.spans == 0) continue;
    const int i = static_cast<int>(dump.first_span(cell));
    const unsigned char* s = dump.span(i);
    // Floor at 0 over bmin.y = -1 with 0.1 cells; Recast rounds the top up.
    EXPECT_NEAR(get_u16(s), 10, 1);
    EXPECT_EQ(dump.area(i), p.area);
    EXPECT_EQ(get_u32(s + 4) >> 24, 0u);
    EXPECT_EQ(s[8], 255);  // open sky above the floor
  }
  // In the middle every neighbour is connected to its column's first span;
  // the region is a real one, not a border region.
  const unsigned char* mid = dump.span(static_cast<int>(dump.first_span(cell_at(16.1f, 16.1f))));
  EXPECT_EQ(get_u32(mid + 4), 0u);
  EXPECT_NE(get_u16(mid + 2), 0);
  EXPECT_EQ(get_u16(mid + 2) & 0x8000, 0);
  // Next to the ledge direction 0 (-x) has no neighbour (63), the others do.
  const unsigned char* edge = dump.span(static_cast<int>(dump.first_span(cell_at(4.35f, 16.1f))));
  EXPECT_EQ(get_u32(edge + 4), 63u);
}

TEST(HeightfieldDump, TriangleTouchingTheBorderCountsForTheExtent) {
  struct Case {
    std::string name;
    float max_x;  // largest x of a low triangle left of the tile
    float expect_bmin_y;
  };
  // The tile's box starts at x = -1.25.
  const Case cases[] = {
      {"touching the border is selected", -1.25f, -21.0f},
      {"just outside the border is not", -1.2501f, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Soup soup;
    soup.add_floor(0, 0, 32, 32, 0, 5);
    const float a[3] = {-5, -20, 10}, b[3] = {-5, -20, 11}, d[3] = {c.max_x, -20, 11};
    soup.add_triangle(a, b, d, 5);
    const Baked baked = bake(soup, 0, 0);
    ASSERT_GT(baked.result, 0);
    EXPECT_FLOAT_EQ(get_f32(baked.dump.get() + 40), c.expect_bmin_y);
  }
}

TEST(HeightfieldDump, CellHeightGrowsWithTallSoups) {
  struct Case {
    float top;  // y of a small triangle above a floor at 0
    float expect_ch;
  };
  // Extent H = top + 2 (one unit margin at each end).
  const Case cases[] = {
      {100.0f, 0.1f},
      {815.0f, 0.1f},
      {1000.0f, 1002.0f / 8175.0f},
      {8000.0f, 8002.0f / 8175.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("top " + std::to_string(c.top));
    Soup soup;
    soup.add_floor(0, 0, 32, 32, 0, 5);
    const float a[3] = {20, c.top, 20}, b[3] = {20, c.top, 21}, d[3] = {21, c.top, 21};
    soup.add_triangle(a, b, d, 5);
    const Baked baked = bake(soup, 0, 0);
    ASSERT_GT(baked.result, 0);
    EXPECT_FLOAT_EQ(get_f32(baked.dump.get() + 32), c.expect_ch);
  }
}

}  // namespace
