/*
 * Backs Detour's allocator with calloc, so every block starts zeroed. std::call_once installs that
 * pair once per process.
 */
#include "mesh_allocator.h"

#include <cstdlib>
#include <mutex>

namespace gridwalk {

void* zeroed_mesh_alloc(std::size_t size, dtAllocHint /*hint*/) {
  return std::calloc(size == 0 ? 1 : size, 1);
}

void mesh_free(void* p) { std::free(p); }

void install_mesh_allocator_once() {
  static std::once_flag installed;
  std::call_once(installed, [] { dtAllocSetCustom(&zeroed_mesh_alloc, &mesh_free); });
}

}  // namespace gridwalk
