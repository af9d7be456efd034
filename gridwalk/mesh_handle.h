// MeshHandle is, behind the C boundary, a Detour tiled mesh.
#pragma once

#include <DetourNavMesh.h>

#include "gridwalk.h"

namespace gridwalk {

inline dtNavMesh* nav_mesh_of(MeshHandle mesh) { return reinterpret_cast<dtNavMesh*>(mesh); }

// Fixed shape of every mesh: tiles 32 x 32 units from the origin.
inline constexpr float kTileWidth = 32.0f;
inline constexpr int kMaxTiles = 16384;
inline constexpr int kMaxPolysPerTile = 4096;

}  // namespace gridwalk
