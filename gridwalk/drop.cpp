#include <DetourAlloc.h>

#include "export_barrier.h"
#include "gridwalk.h"

using namespace gridwalk;

extern "C" GRIDWALK_API void drop(void* p) {
  // Blocks from bake_layer came from Detour's allocator; they go back to it.
  run_guarded_void([p] {
    if (p != nullptr) dtFree(p);
  });
}
