/*
 * Builds the filter that each query uses, starting from Detour's defaults and changing only the
 * costs of three areas.
 */
#include "query_filter.h"

#include "area_ids.h"

namespace gridwalk {

dtQueryFilter make_query_filter(float layer_and_volume_cost) {
  dtQueryFilter filter;  // every area 1.0, include 0xffff, exclude 0
  // Off-mesh link areas cost 2, so a link must save twice its length in walking before a path
  // takes it.
  filter.setAreaCost(kAreaOffMeshLink, 2.0f);
  filter.setAreaCost(kAreaLayer1, layer_and_volume_cost);
  filter.setAreaCost(kAreaVolume, layer_and_volume_cost);
  return filter;
}

}  // namespace gridwalk
