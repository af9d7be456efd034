// A navigation scene and a list of queries, as both Detour run-times see them:
// the tile-creation inputs that Recast produced, and the calls to answer.
// This file and its sources are compiled twice, once against our run-time
// (64-bit references) and once into the oracle program against Debian's
// libDetour (32-bit references), so they use only what both share.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "DetourNavMeshBuilder.h"

namespace detour_oracle {

// Detour's DT_MAX_AREAS, without its run-time header.
inline constexpr int kAreaCount = 64;

// Owned copies of everything a dtNavMeshCreateParams points at.
struct TileInputs {
  std::vector<unsigned short> verts;
  std::vector<unsigned short> polys;
  std::vector<unsigned short> poly_flags;
  std::vector<unsigned char> poly_areas;
  int poly_count = 0;
  int nvp = 0;
  std::vector<unsigned int> detail_meshes;
  std::vector<float> detail_verts;
  std::vector<unsigned char> detail_tris;
  std::vector<float> link_verts;
  std::vector<float> link_radius;
  std::vector<unsigned short> link_flags;
  std::vector<unsigned char> link_areas;
  std::vector<unsigned char> link_dirs;
  std::vector<unsigned int> link_user_ids;
  unsigned int user_id = 0;
  int tile_x = 0;
  int tile_y = 0;
  int layer = 0;
  float bmin[3] = {0, 0, 0};
  float bmax[3] = {0, 0, 0};
  float walkable_height = 0;
  float walkable_radius = 0;
  float walkable_climb = 0;
  float cs = 0;
  float ch = 0;
  bool build_bv_tree = true;

  // Copies what params points at.
  static TileInputs copy_of(const dtNavMeshCreateParams& params);
  // Parameters pointing into this object; valid while it is unchanged.
  dtNavMeshCreateParams params() const;
};

enum class QueryKind : std::uint8_t {
  nearest = 1,  // findNearestPoly at a
  box = 2,      // queryPolygons around a
  path = 3,     // nearest at a and b, findPath, findStraightPath
  circle = 4,   // nearest at a, findPolysAroundCircle
  closest = 5,  // nearest at a, closestPointOnPoly and getPolyHeight at b
};

struct Query {
  QueryKind kind = QueryKind::nearest;
  float a[3] = {0, 0, 0};
  float b[3] = {0, 0, 0};
  float half_extents[3] = {0.5f, 1.5f, 0.5f};
  float radius = 0;
  int max_result = 256;   // path, box and circle capacity
  int max_straight = 256;  // straight path capacity
  int straight_options = 0;
};

struct Scene {
  int max_tiles = 64;
  int max_polys = 1024;
  int max_nodes = 4096;
  float area_costs[kAreaCount] = {};
  std::vector<TileInputs> tiles;
  std::vector<Query> queries;
};

// Binary, in this machine's byte order: both ends run on the same machine.
void write_scene(std::ostream& out, const Scene& scene);
// False on a short or malformed stream.
bool read_scene(std::istream& in, Scene& scene);

// A polygon reference decoded to where it lives; poly -1 is "no polygon",
// -2 a reference the mesh does not know.
struct PolyId {
  int tile_x = 0;
  int tile_y = 0;
  int layer = 0;
  int poly = -1;
  bool operator==(const PolyId&) const = default;
};

// What one Detour call answered. Floats are compared bit for bit.
struct Answer {
  int query = 0;      // index into Scene::queries, or -1 for a tile insertion
  std::string call;   // "nearest", "box", "path", "straight", ...
  unsigned int status = 0;
  std::vector<PolyId> refs;
  std::vector<PolyId> parents;
  std::vector<float> values;
  std::vector<int> ints;
  bool operator==(const Answer&) const = default;
};

// One line per answer.
std::string format_answer(const Answer& answer);
// False when the line is not one format_answer wrote.
bool parse_answer(const std::string& line, Answer& answer);

}  // namespace detour_oracle
