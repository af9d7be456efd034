// Every export that allocates answers an allocation failure with its failure
// value instead of letting the exception escape. The test program's own
// operator new fails on request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "gridwalk_scene.h"

using namespace gridwalk_test;

namespace {
// Allocations left before the next one fails; negative never fails.
thread_local long allocations_until_failure = -1;
}  // namespace

void* operator new(std::size_t size) {
  if (allocations_until_failure == 0) {
    allocations_until_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_until_failure > 0) --allocations_until_failure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Every other form goes through the two above, so allocation and release
// always pair (the sanitizer checks that they do).
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

TEST(AllocationFailure, BakeLayerFailsWithMinusOneAtEveryAllocation) {
  Soup soup;
  soup.add_floor(0, 0, 32, 32, 0, 5);
  const float link[6] = {4, 0, 4, 10, 0, 10};
  int failures = 0;
  for (long k = 0; k < 10000; ++k) {
    unsigned char* tile = nullptr;
    unsigned char* dump = nullptr;
    int dump_size = -9;
    allocations_until_failure = k;
    const int result = bake_layer(soup.verts.data(), soup.areas.data(), soup.count(), 0, 0, 0,
                                  nullptr, 0, link, nullptr, 1, 0.5f, &tile, &dump, &dump_size);
    const bool failure_was_due = allocations_until_failure == -1;
    allocations_until_failure = -1;
    if (!failure_was_due) {
      // The k-th allocation never came: the bake ran to its end.
      ASSERT_GT(result, 0);
      drop(tile);
      drop(dump);
      break;
    }
    SCOPED_TRACE("allocation " + std::to_string(k));
    if (result > 0) {
      // A nothrow allocation (a sort's scratch buffer) may fail harmlessly.
      drop(tile);
      drop(dump);
      continue;
    }
    ASSERT_EQ(result, -1);
    EXPECT_EQ(tile, nullptr);
    EXPECT_EQ(dump, nullptr);
    EXPECT_EQ(dump_size, -9);
    ++failures;
  }
  EXPECT_GT(failures, 0);
}

TEST(AllocationFailure, QueriesAnswerWithTheirFailureValue) {
  Mesh mesh(open_mesh());
  ASSERT_NE(mesh, nullptr);
  Soup floor;
  floor.add_floor(-4, -4, 68, 36, 0, 4);
  ASSERT_EQ(add_tiles(mesh.get(), floor, 0, 1, 0, 0), 2);
  MeshHandle m = mesh.get();
  const float a[3] = {4, 0, 4}, b[3] = {60, 0, 30}, half[3] = {1, 1, 1};
  struct Case {
    std::string name;
    int failure;
    bool uses_new;  // the others allocate only through Detour's allocator
    std::function<int()> call;
  };
  float points[3 * 32];
  unsigned char areas[32];
  float length = 0;
  float out_costs[2];
  int tiles[8];
  uint64_t ref = 0;
  const std::vector<float> soup = floor.verts;
  const Case cases[] = {
      {"poly_at", -1, false, [&] { return poly_at(m, a, half, &ref); }},
      {"column", -1, false, [&] { return column(m, a, half, points, areas, 8); }},
      {"near_path", -1, false, [&] { return near_path(m, a, b, &length); }},
      {"route", -4, true, [&] { return route(m, a, b, points, areas, 32, 1.0f); }},
      {"costs", -1, true, [&] { return costs(m, a, 20.0f, b, 1, out_costs); }},
      {"reachable", -1, true, [&] { return reachable(m, a, tiles, 4); }},
      {"grounded", -1, true, [&] { return grounded(m, a, tiles, 0); }},
      {"sweep_clear", -1, true,
       [&] {
         const float from[3] = {4, 0, 1}, to[3] = {60, 0, 1};
         return sweep_clear(soup.data(), floor.count(), from, to, 0, 2, 0.5f, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int normal = c.call();
    int failures = 0;
    for (long k = 0; k < 100000; ++k) {
      allocations_until_failure = k;
      const int result = c.call();
      const bool failure_was_due = allocations_until_failure == -1;
      allocations_until_failure = -1;
      if (!failure_was_due) break;
      // A nothrow allocation may fail harmlessly and leave the answer as it was.
      if (result != normal) {
        ASSERT_EQ(result, c.failure) << "allocation " << k;
        ++failures;
      }
    }
    EXPECT_EQ(failures > 0, c.uses_new);
  }
}

}  // namespace
