/*
 * Unlinks, in place, every link from a ground polygon to a ground polygon of another layer,
 * keeping the rest of each list in order.
 */
#include "cross_layer_links.h"

#include "area_ids.h"

namespace gridwalk {

void prune_cross_layer_links(const dtNavMesh& mesh, dtMeshTile* tile) {
  if (tile == nullptr || tile->header == nullptr) return;
  const int own_layer = tile->header->layer;
  for (int i = 0; i < tile->header->polyCount; ++i) {
    dtPoly& poly = tile->polys[i];
    if (is_off_mesh_connection(poly.areaAndtype)) continue;
    unsigned int kept = DT_NULL_LINK;
    unsigned int index = poly.firstLink;
    while (index != DT_NULL_LINK) {
      dtLink& link = tile->links[index];
      const unsigned int next = link.next;
      const dtMeshTile* target_tile = nullptr;
      const dtPoly* target_poly = nullptr;
      // A link whose reference no longer resolves is kept.
      const bool cross_layer =
          dtStatusSucceed(mesh.getTileAndPolyByRef(link.ref, &target_tile, &target_poly)) &&
          target_tile->header != nullptr && target_tile->header->layer != own_layer &&
          !is_off_mesh_connection(target_poly->areaAndtype);
      if (cross_layer) {
        // kept is the last retained link; while there is none, the list head skips the removed
        // link.
        if (kept == DT_NULL_LINK) {
          poly.firstLink = next;
        } else {
          tile->links[kept].next = next;
        }
        link.next = tile->linksFreeList;
        tile->linksFreeList = index;
      } else {
        kept = index;
      }
      index = next;
    }
  }
}

}  // namespace gridwalk
