// Depth-first walk over every stored link from one polygon, whatever the
// areas and flags: the region a point belongs to. Layers are joined only by
// off-mesh links, and a one-way link is stored (and followed) from its start
// only.
#pragma once

#include <DetourNavMesh.h>

#include <functional>

namespace gridwalk {

// Called once per polygon reached, after its links were followed.
// `linked_edges` has bit j set when some link leaves through edge j.
// Returning true stops the walk.
using FloodVisitor =
    std::function<bool(const dtMeshTile& tile, const dtPoly& poly, unsigned int linked_edges)>;

// True when a visitor stopped the walk.
bool flood_region(const dtNavMesh& mesh, dtPolyRef start, const FloodVisitor& visit);

}  // namespace gridwalk
