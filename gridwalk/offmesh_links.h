// Per-link attribute arrays for Detour's tile builder: every link the bake
// makes is the same except for its direction and its id.
#pragma once

#include <vector>

namespace gridwalk {

struct OffMeshLinkArrays {
  std::vector<float> radius;
  std::vector<unsigned short> flags;
  std::vector<unsigned char> areas;
  std::vector<unsigned char> directions;
  std::vector<unsigned int> user_ids;  // the link's index in the caller's list
};

// `bidir` may be null (every link two-way); a 0 byte makes link j one-way
// from its start to its end. Throws std::length_error for a negative count.
[[nodiscard]] OffMeshLinkArrays make_offmesh_link_arrays(int link_count,
                                                         const unsigned char* bidir);

}  // namespace gridwalk
