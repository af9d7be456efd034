// Every export that allocates answers an allocation failure with its failure
// value instead of letting the exception escape. The test program's own
// operator new fails on request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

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

}  // namespace
