/*
 * Implements the checks made before any input reaches Recast. Each returns false at the first
 * value that fails.
 */
#include "recast_input_checks.h"

#include <cmath>
#include <cstddef>

namespace gridwalk {
namespace {

// From 2^22 up, floats are 0.5 apart: coarser than a cell.
constexpr float kFloatResolutionLimit = 4194304.0f;

// fabs of a NaN compares false against the limit, so a NaN bound fails the check just as an
// out-of-range one does.
bool within_resolution(float v) { return std::fabs(v) < kFloatResolutionLimit; }

}  // namespace

bool grid_within_float_resolution(const rcConfig& config) {
  return within_resolution(config.bmin[0]) && within_resolution(config.bmax[0]) &&
         within_resolution(config.bmin[2]) && within_resolution(config.bmax[2]);
}

bool vertices_finite(const float* tri_verts, const std::vector<int>& indices) {
  for (const int index : indices) {
    // The index is widened before it is multiplied, so 3 * index is computed in size_t and cannot
    // overflow an int.
    const float* v = tri_verts + 3 * static_cast<std::size_t>(index);
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return false;
  }
  return true;
}

bool records_finite(const float* records, int count, int stride, int used) {
  for (int r = 0; r < count; ++r) {
    // For the same reason, r * stride is computed in size_t rather than int.
    const float* record = records + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride);
    for (int k = 0; k < used; ++k) {
      if (!std::isfinite(record[k])) return false;
    }
  }
  return true;
}

}  // namespace gridwalk
