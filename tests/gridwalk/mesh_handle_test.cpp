// Mesh handles, drop, and the allocator hook.
#include <gtest/gtest.h>

#include <DetourAlloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "gridwalk_scene.h"

using namespace gridwalk_test;

namespace {

TEST(MeshHandle, NullHandleAndNullBlockAreIgnored) {
  // In a child of its own, so a crash or an abort fails this test by name.
  EXPECT_EXIT(
      {
        close_mesh(nullptr);
        drop(nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MeshHandle, TwoMeshesAreIndependent) {
  MeshHandle a = open_mesh();
  MeshHandle b = open_mesh();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a, b);
  Soup soup;
  soup.add_floor(0, 0, 32, 32, 0, 5);
  const Baked baked = bake(soup, 0, 0);
  ASSERT_GT(baked.result, 0);
  ASSERT_EQ(add(a, baked.tile.get(), baked.result, 0, 0), 1);
  EXPECT_EQ(reinterpret_cast<const dtNavMesh*>(b)->getTileAt(0, 0, 0), nullptr);
  close_mesh(a);
  // b still takes the tile that a had (and has now freed).
  EXPECT_EQ(add(b, baked.tile.get(), baked.result, 0, 0), 1);
  close_mesh(b);
}

TEST(MeshHandle, MeshParametersAreFixed) {
  MeshHandle m = open_mesh();
  ASSERT_NE(m, nullptr);
  const dtNavMeshParams* p = reinterpret_cast<const dtNavMesh*>(m)->getParams();
  EXPECT_EQ(p->orig[0], 0.0f);
  EXPECT_EQ(p->orig[1], 0.0f);
  EXPECT_EQ(p->orig[2], 0.0f);
  EXPECT_EQ(p->tileWidth, 32.0f);
  EXPECT_EQ(p->tileHeight, 32.0f);
  EXPECT_EQ(p->maxTiles, 16384);
  EXPECT_EQ(p->maxPolys, 4096);
  close_mesh(m);
}

// Runs in a fresh process (threadsafe death-test style re-executes the test
// binary), so the two calls below are the first of that process.
void first_calls_from_two_threads() {
  Soup soup;
  soup.add_floor(0, 0, 32, 32, 0, 5);
  MeshHandle mesh = nullptr;
  int baked = 0;
  unsigned char* tile = nullptr;
  unsigned char* dump = nullptr;
  int dump_size = 0;
  std::thread opener([&] { mesh = open_mesh(); });
  std::thread baker([&] {
    baked = bake_layer(soup.verts.data(), soup.areas.data(), soup.count(), 0, 0, 0, nullptr, 0,
                       nullptr, nullptr, 0, 0.5f, &tile, &dump, &dump_size);
  });
  opener.join();
  baker.join();
  if (mesh == nullptr || baked <= 0) std::exit(2);
  // Zero-filled from now on: a reused block must not show what it held.
  for (int round = 0; round < 8; ++round) {
    auto* p = static_cast<unsigned char*>(dtAlloc(256, DT_ALLOC_TEMP));
    for (int i = 0; i < 256; ++i) {
      if (p[i] != 0) std::exit(3);
    }
    std::memset(p, 0xAB, 256);
    dtFree(p);
  }
  if (add(mesh, tile, baked, 0, 0) != 1) std::exit(4);
  drop(tile);
  drop(dump);
  close_mesh(mesh);
  std::exit(0);
}

TEST(MeshHandle, FirstCallsFromTwoThreadsInstallTheAllocatorOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_calls_from_two_threads(), testing::ExitedWithCode(0), "");
}

}  // namespace
