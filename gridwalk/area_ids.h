// Area ids and flags the library itself gives to polygons.
#pragma once

namespace gridwalk {

inline constexpr unsigned char kAreaNull = 0;
inline constexpr unsigned char kAreaOffMeshLink = 8;
inline constexpr unsigned char kAreaLayer1 = 9;
inline constexpr unsigned char kAreaVolume = 10;
// Treated as open ground by `grounded`, like 9 and 10; made by nothing here.
inline constexpr unsigned char kAreaReserved11 = 11;
inline constexpr unsigned char kAreaWalkable = 63;

// Flags of every polygon and off-mesh link a bake makes.
inline constexpr unsigned short kPolyFlagWalk = 1;

// Polygon type in the top two bits of the area byte.
inline constexpr unsigned char kPolyTypeMask = 0xC0;
inline constexpr unsigned char kPolyTypeOffMesh = 0x40;

inline bool is_off_mesh_connection(unsigned char area_and_type) {
  return (area_and_type & kPolyTypeMask) == kPolyTypeOffMesh;
}

inline unsigned char area_id_of(unsigned char area_and_type) { return area_and_type & 0x3F; }

}  // namespace gridwalk
