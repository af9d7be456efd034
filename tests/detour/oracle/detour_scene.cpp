/*
 * Stores a navmesh test scene in a binary stream and an answer as one text line, each with a
 * matching reader. Binary values go out as their raw in-memory bytes and arrays as a 32-bit count
 * followed by the elements, so a file reads back only where byte order and type sizes match.
 * tile_fields lists a tile's fields once and serves both Reader and, through ChainWriter, Writer.
 * TileInputs copies a dtNavMeshCreateParams into its own vectors, and params() points a fresh one
 * back into them, so that result is usable only while the TileInputs lives unchanged.
 */
#include "detour_scene.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <type_traits>

namespace detour_oracle {
namespace {

// Every scene file starts with these four bytes; read_scene refuses any other start.
constexpr char kMagic[4] = {'G', 'W', 'D', 'S'};

template <typename T>
std::vector<T> copy_array(const T* p, int count) {
  // A null pointer or a count of zero or less gives an empty vector, so absent optional inputs
  // copy as empty.
  if (!p || count <= 0) return {};
  return std::vector<T>(p, p + count);
}

class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) {}
  template <typename T>
  void value(const T& v) {
    // Raw bytes are written, so only trivially copyable types are allowed.
    static_assert(std::is_trivially_copyable_v<T>);
    out_.write(reinterpret_cast<const char*>(&v), sizeof(T));
  }
  template <typename T>
  void array(const std::vector<T>& v) {
    value(static_cast<std::uint32_t>(v.size()));
    // An empty vector writes just its count of 0.
    if (!v.empty()) out_.write(reinterpret_cast<const char*>(v.data()), sizeof(T) * v.size());
  }

 private:
  std::ostream& out_;
};

class Reader {
 public:
  explicit Reader(std::istream& in) : in_(in) {}
  template <typename T>
  bool value(T& v) {
    return static_cast<bool>(in_.read(reinterpret_cast<char*>(&v), sizeof(T)));
  }
  template <typename T>
  bool array(std::vector<T>& v) {
    std::uint32_t n = 0;
    // Counts above 1 << 26 elements are refused before resize, bounding what a bad count can make
    // it allocate.
    if (!value(n) || n > (1u << 26)) return false;
    v.resize(n);
    // A zero count reads nothing, so data() of an empty vector is never used.
    return n == 0 || static_cast<bool>(in_.read(reinterpret_cast<char*>(v.data()), sizeof(T) * n));
  }

 private:
  std::istream& in_;
};

template <typename Io, typename TileT>
bool tile_fields(Io& io, TileT& t) {
  // The order of this chain is the file format for both directions; it stops at the first field
  // that fails.
  return io.array(t.verts) && io.array(t.polys) && io.array(t.poly_flags) && io.array(t.poly_areas) &&
         io.value(t.poly_count) && io.value(t.nvp) && io.array(t.detail_meshes) && io.array(t.detail_verts) &&
         io.array(t.detail_tris) && io.array(t.link_verts) && io.array(t.link_radius) && io.array(t.link_flags) &&
         io.array(t.link_areas) && io.array(t.link_dirs) && io.array(t.link_user_ids) && io.value(t.user_id) &&
         io.value(t.tile_x) && io.value(t.tile_y) && io.value(t.layer) && io.value(t.bmin) && io.value(t.bmax) &&
         io.value(t.walkable_height) && io.value(t.walkable_radius) && io.value(t.walkable_climb) &&
         io.value(t.cs) && io.value(t.ch) && io.value(t.build_bv_tree);
}

// Writer's value/array return void; this adapter lets tile_fields chain them.
struct ChainWriter {
  Writer& w;
  template <typename T>
  bool value(const T& v) {
    w.value(v);
    // Writes are not checked here; a stream failure shows only in the stream's state.
    return true;
  }
  template <typename T>
  bool array(const std::vector<T>& v) {
    w.array(v);
    return true;
  }
};

std::string hex_bits(float f) {
  char buf[16];
  // Prints the float's exact bits, e.g. 1.0f gives 3f800000, so values survive the text round trip
  // unrounded.
  std::snprintf(buf, sizeof buf, "%08x", std::bit_cast<std::uint32_t>(f));
  return buf;
}

void put_ids(std::ostringstream& s, const char* tag, const std::vector<PolyId>& ids) {
  s << ' ' << tag << ' ' << ids.size();
  // Each id is written as tile_x:tile_y:layer:poly after the tag and the count.
  for (const PolyId& id : ids) s << ' ' << id.tile_x << ':' << id.tile_y << ':' << id.layer << ':' << id.poly;
}

bool get_ids(std::istringstream& s, const char* tag, std::vector<PolyId>& ids) {
  std::string word;
  std::size_t n = 0;
  // The tag must match and at most 1 << 20 ids are accepted before resize.
  if (!(s >> word >> n) || word != tag || n > (1u << 20)) return false;
  ids.resize(n);
  for (PolyId& id : ids) {
    char c1, c2, c3;
    if (!(s >> id.tile_x >> c1 >> id.tile_y >> c2 >> id.layer >> c3 >> id.poly)) return false;
    // Any separator other than ':' rejects the line.
    if (c1 != ':' || c2 != ':' || c3 != ':') return false;
  }
  return true;
}

}  // namespace

TileInputs TileInputs::copy_of(const dtNavMeshCreateParams& p) {
  TileInputs t;
  t.verts = copy_array(p.verts, p.vertCount * 3);
  // Each polygon holds nvp vertex indices and nvp neighbour entries, hence polyCount * nvp * 2.
  t.polys = copy_array(p.polys, p.polyCount * p.nvp * 2);
  t.poly_flags = copy_array(p.polyFlags, p.polyCount);
  t.poly_areas = copy_array(p.polyAreas, p.polyCount);
  t.poly_count = p.polyCount;
  t.nvp = p.nvp;
  // Detail meshes take four values per polygon.
  t.detail_meshes = copy_array(p.detailMeshes, p.detailMeshes ? p.polyCount * 4 : 0);
  t.detail_verts = copy_array(p.detailVerts, p.detailVertsCount * 3);
  t.detail_tris = copy_array(p.detailTris, p.detailTriCount * 4);
  const int links = p.offMeshConCount;
  // Each off-mesh connection has two end points, six floats.
  t.link_verts = copy_array(p.offMeshConVerts, links * 6);
  t.link_radius = copy_array(p.offMeshConRad, links);
  t.link_flags = copy_array(p.offMeshConFlags, links);
  t.link_areas = copy_array(p.offMeshConAreas, links);
  t.link_dirs = copy_array(p.offMeshConDir, links);
  t.link_user_ids = copy_array(p.offMeshConUserID, links);
  t.user_id = p.userId;
  t.tile_x = p.tileX;
  t.tile_y = p.tileY;
  t.layer = p.tileLayer;
  std::memcpy(t.bmin, p.bmin, sizeof t.bmin);
  std::memcpy(t.bmax, p.bmax, sizeof t.bmax);
  t.walkable_height = p.walkableHeight;
  t.walkable_radius = p.walkableRadius;
  t.walkable_climb = p.walkableClimb;
  t.cs = p.cs;
  t.ch = p.ch;
  t.build_bv_tree = p.buildBvTree;
  return t;
}

dtNavMeshCreateParams TileInputs::params() const {
  // Value-initialised, so the detail and off-mesh pointers and counts stay null and 0 when their
  // vectors are empty.
  dtNavMeshCreateParams p{};
  p.verts = verts.data();
  // Counts come from vector sizes: 3 floats per vertex, 3 per detail vertex, 4 values per detail
  // triangle.
  p.vertCount = static_cast<int>(verts.size() / 3);
  p.polys = polys.data();
  p.polyFlags = poly_flags.data();
  p.polyAreas = poly_areas.data();
  p.polyCount = poly_count;
  p.nvp = nvp;
  if (!detail_meshes.empty()) {
    p.detailMeshes = detail_meshes.data();
    p.detailVerts = detail_verts.data();
    p.detailVertsCount = static_cast<int>(detail_verts.size() / 3);
    p.detailTris = detail_tris.data();
    p.detailTriCount = static_cast<int>(detail_tris.size() / 4);
  }
  // The connection count is taken from link_user_ids alone.
  if (!link_user_ids.empty()) {
    p.offMeshConVerts = link_verts.data();
    p.offMeshConRad = link_radius.data();
    p.offMeshConFlags = link_flags.data();
    p.offMeshConAreas = link_areas.data();
    p.offMeshConDir = link_dirs.data();
    p.offMeshConUserID = link_user_ids.data();
    p.offMeshConCount = static_cast<int>(link_user_ids.size());
  }
  p.userId = user_id;
  p.tileX = tile_x;
  p.tileY = tile_y;
  p.tileLayer = layer;
  std::memcpy(p.bmin, bmin, sizeof bmin);
  std::memcpy(p.bmax, bmax, sizeof bmax);
  p.walkableHeight = walkable_height;
  p.walkableRadius = walkable_radius;
  p.walkableClimb = walkable_climb;
  p.cs = cs;
  p.ch = ch;
  p.buildBvTree = build_bv_tree;
  return p;
}

void write_scene(std::ostream& out, const Scene& scene) {
  Writer w(out);
  ChainWriter cw{w};
  // Order: magic, max_tiles, max_polys, max_nodes, area_costs, tile count, each tile, then the
  // queries array.
  out.write(kMagic, sizeof kMagic);
  w.value(scene.max_tiles);
  w.value(scene.max_polys);
  w.value(scene.max_nodes);
  w.value(scene.area_costs);
  w.value(static_cast<std::uint32_t>(scene.tiles.size()));
  for (const TileInputs& t : scene.tiles) tile_fields(cw, t);
  w.array(scene.queries);
}

bool read_scene(std::istream& in, Scene& scene) {
  char magic[4];
  if (!in.read(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) return false;
  Reader r(in);
  std::uint32_t tiles = 0;
  if (!r.value(scene.max_tiles) || !r.value(scene.max_polys) || !r.value(scene.max_nodes) ||
      !r.value(scene.area_costs) || !r.value(tiles) || tiles > 4096) {
    return false;
  }
  scene.tiles.resize(tiles);
  for (TileInputs& t : scene.tiles) {
    if (!tile_fields(r, t)) return false;
  }
  // Succeeds only if every tile and the queries array were read completely.
  return r.array(scene.queries);
}

std::string format_answer(const Answer& a) {
  std::ostringstream s;
  char status[16];
  // Status is printed as eight hex digits, the form parse_answer reads back in base 16.
  std::snprintf(status, sizeof status, "%08x", a.status);
  s << a.query << ' ' << a.call << ' ' << status;
  put_ids(s, "R", a.refs);
  put_ids(s, "P", a.parents);
  s << " V " << a.values.size();
  for (float v : a.values) s << ' ' << hex_bits(v);
  // Ints are plain decimal, unlike the floats' hex bits.
  s << " I " << a.ints.size();
  for (int v : a.ints) s << ' ' << v;
  return s.str();
}

bool parse_answer(const std::string& line, Answer& a) {
  std::istringstream s(line);
  std::string status;
  if (!(s >> a.query >> a.call >> status)) return false;
  a.status = static_cast<unsigned int>(std::stoul(status, nullptr, 16));
  if (!get_ids(s, "R", a.refs) || !get_ids(s, "P", a.parents)) return false;
  std::string word;
  std::size_t n = 0;
  // Value and int lists are capped at 1 << 22 entries before resize.
  if (!(s >> word >> n) || word != "V" || n > (1u << 22)) return false;
  a.values.resize(n);
  for (float& v : a.values) {
    std::string bits;
    if (!(s >> bits)) return false;
    // Turns the hex word back into the same 32 bits, reversing hex_bits.
    v = std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(bits, nullptr, 16)));
  }
  if (!(s >> word >> n) || word != "I" || n > (1u << 22)) return false;
  a.ints.resize(n);
  for (int& v : a.ints) {
    if (!(s >> v)) return false;
  }
  return true;
}

}  // namespace detour_oracle
