// The measure both the mesh and its queries use to pick the polygon nearest
// to a point, so that a tile's off-mesh ends land where a query would.
#pragma once

#include "DetourCommon.h"

// Squared distance from point to closest, the closest point of a polygon.
// A point over the polygon is measured by its height above the surface, less
// the climb an agent manages anyway, so the floor under the point wins over a
// wall-side polygon a little closer in straight distance.
inline float nearest_poly_distance_sqr(const float* point, const float* closest, bool over, float walkable_climb) {
  float diff[3];
  dtVsub(diff, point, closest);
  if (!over) return dtVlenSqr(diff);
  const float above = dtMathFabsf(diff[1]) - walkable_climb;
  return above > 0.0f ? above * above : 0.0f;
}
