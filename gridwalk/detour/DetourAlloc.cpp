// Our own Detour run-time, written for gridwalk against Debian's Detour
// headers (64-bit polygon references); the file keeps the name of the
// header it implements, and none of its code comes from recastnavigation.
//
// The allocator hooks: malloc and free until gridwalk installs its own.
#include "DetourAlloc.h"

#include <atomic>
#include <cstdlib>

namespace {

void* default_alloc(size_t size, dtAllocHint /*hint*/) { return std::malloc(size); }

void default_free(void* ptr) { std::free(ptr); }

// Swapped by dtAllocSetCustom. Atomic so that a hook installed under a
// call-once guard is seen by every thread without a data race.
std::atomic<dtAllocFunc*> g_alloc{default_alloc};
std::atomic<dtFreeFunc*> g_free{default_free};

}  // namespace

void dtAllocSetCustom(dtAllocFunc* allocFunc, dtFreeFunc* freeFunc) {
  g_alloc.store(allocFunc ? allocFunc : default_alloc, std::memory_order_release);
  g_free.store(freeFunc ? freeFunc : default_free, std::memory_order_release);
}

void* dtAlloc(size_t size, dtAllocHint hint) { return g_alloc.load(std::memory_order_acquire)(size, hint); }

void dtFree(void* ptr) {
  if (ptr) g_free.load(std::memory_order_acquire)(ptr);
}
