// Layers 0 and 1 of a mesh may lie over each other; Detour links any two
// polygons whose edges meet, which would let a search step from a floor to
// the one above it. Only off-mesh links may join the layers.
#pragma once

#include <DetourNavMesh.h>

namespace gridwalk {

// Removes from `tile` every link between one of its ground polygons and a
// ground polygon of a tile with another layer, returning the slots to the
// tile's free list. Links of and to off-mesh connections stay. A null tile or
// a tile without header is left alone; running it twice changes nothing.
void prune_cross_layer_links(const dtNavMesh& mesh, dtMeshTile* tile);

}  // namespace gridwalk
