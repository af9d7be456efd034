// The sanitizer build's alignment check reaches gridwalk's code and tests;
// only the sources that read a tile's links go without it.
#include <DetourNavMesh.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

#ifdef GRIDWALK_TESTS_UNDER_UBSAN
// A link at a 4-byte boundary, as a tile holds them.
[[gnu::noinline]] std::uint64_t read_link_ref(const unsigned char* at) {
  return reinterpret_cast<const dtLink*>(at)->ref;
}
#endif

TEST(SanitizerBuild, AMisalignedLinkReadOutsideTheLinkReadersIsCaught) {
#ifndef GRIDWALK_TESTS_UNDER_UBSAN
  GTEST_SKIP() << "only the sanitizer build checks alignment";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  alignas(8) static unsigned char tile[64] = {};
  EXPECT_DEATH(
      {
        volatile std::uint64_t ref = read_link_ref(tile + 4);
        (void)ref;
      },
      "misaligned address");
#endif
}

}  // namespace
