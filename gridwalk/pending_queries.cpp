// Exports whose bodies are not written yet answer with their failure value.
#include "gridwalk.h"

// Parameters are unnamed and never read, so each of these calls returns at once and writes nothing
// through its output pointers, whatever they point to.
extern "C" GRIDWALK_API int poly_at(MeshHandle, const float*, const float*, uint64_t*) { return -1; }
extern "C" GRIDWALK_API int column(MeshHandle, const float*, const float*, float*, unsigned char*,
                                   int) {
  return -1;
}
extern "C" GRIDWALK_API int near_path(MeshHandle, const float*, const float*, float*) { return -1; }
extern "C" GRIDWALK_API int route(MeshHandle, const float*, const float*, float*, unsigned char*,
                                  int, float) {
  // Unlike the other calls here, route answers -4 rather than -1.
  return -4;
}
extern "C" GRIDWALK_API int costs(MeshHandle, const float*, float, const float*, int, float*) {
  return -1;
}
extern "C" GRIDWALK_API int reachable(MeshHandle, const float*, int*, int) { return -1; }
extern "C" GRIDWALK_API int grounded(MeshHandle, const float*, const int*, int) { return -1; }
// sweep_clear takes no mesh handle; like the rest, it ignores every argument.
extern "C" GRIDWALK_API int sweep_clear(const float*, int, const float*, const float*, float, float,
                                        float, float) {
  return -1;
}
