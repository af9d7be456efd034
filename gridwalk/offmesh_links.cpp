/*
 * Builds the parallel per-link arrays for Detour's tile builder. Every link shares the agent
 * radius, walk flag and off-mesh area, starts two-way, and gets its list index as its user id.
 */
#include "offmesh_links.h"

#include <DetourNavMesh.h>

#include <stdexcept>

#include "area_ids.h"
#include "tile_bake_config.h"

namespace gridwalk {

OffMeshLinkArrays make_offmesh_link_arrays(int link_count, const unsigned char* bidir) {
  // Checked before the size_t cast, where a negative count would turn into a huge size.
  if (link_count < 0) throw std::length_error("negative off-mesh link count");
  const auto n = static_cast<std::size_t>(link_count);
  OffMeshLinkArrays links;
  links.radius.assign(n, kAgentRadius);
  links.flags.assign(n, kPolyFlagWalk);
  links.areas.assign(n, kAreaOffMeshLink);
  links.directions.assign(n, static_cast<unsigned char>(DT_OFFMESH_CON_BIDIR));
  links.user_ids.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    links.user_ids[j] = static_cast<unsigned int>(j);
    if (bidir != nullptr && bidir[j] == 0) links.directions[j] = 0;
  }
  return links;
}

}  // namespace gridwalk
