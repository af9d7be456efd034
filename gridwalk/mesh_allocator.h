// Detour's allocator for everything the library hands out or keeps: blocks
// are zero-filled so no tile, dump or node pool ever carries stale heap bytes.
#pragma once

#include <DetourAlloc.h>

#include <cstddef>

namespace gridwalk {

// Installs zeroed_mesh_alloc / mesh_free as Detour's allocator, once per
// process; safe to call from any number of threads at once.
void install_mesh_allocator_once();

// A zero-filled block of at least one byte (a request for 0 gets 1), or null.
void* zeroed_mesh_alloc(std::size_t size, dtAllocHint hint);
void mesh_free(void* p);

}  // namespace gridwalk
