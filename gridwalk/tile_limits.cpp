/*
 * Checks a Detour tile blob before anything reads through its counts. The header is read byte by
 * byte and its counts are bounded. Section offsets are summed in 64 bits and compared with the
 * blob size, and last the copied tile's stored indices are checked. The static_asserts pin the
 * Detour struct sizes that these offsets hard-code.
 */
#include "tile_limits.h"

#include <cstring>

namespace gridwalk {
namespace {

static_assert(sizeof(dtMeshHeader) == kTileHeaderSize);
static_assert(sizeof(dtPoly) == 32);
// With 32-bit polygon references dtLink is smaller, so the build stops here rather than misplacing
// every section after the links.
static_assert(sizeof(dtLink) == 16, "64-bit polygon references expected");
static_assert(sizeof(dtPolyDetail) == 12);
static_assert(sizeof(dtBVNode) == 16);
static_assert(sizeof(dtOffMeshConnection) == 36);

// Little-endian regardless of host byte order or alignment: bytes 01 00 00 00 give 1, and FF FF FF
// FF give -1 through the signed conversion.
std::int32_t read_i32(const unsigned char* p) {
  const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                          static_cast<std::uint32_t>(p[2]) << 16 |
                          static_cast<std::uint32_t>(p[3]) << 24;
  return static_cast<std::int32_t>(v);
}

}  // namespace

// Offsets come from dtMeshHeader itself, so the layout follows the compiled Detour; the blob must
// hold kTileHeaderSize bytes.
TileHeaderFields read_tile_header(const unsigned char* blob) {
  TileHeaderFields h{};
  h.magic = read_i32(blob + offsetof(dtMeshHeader, magic));
  h.version = read_i32(blob + offsetof(dtMeshHeader, version));
  h.x = read_i32(blob + offsetof(dtMeshHeader, x));
  h.y = read_i32(blob + offsetof(dtMeshHeader, y));
  h.layer = read_i32(blob + offsetof(dtMeshHeader, layer));
  h.poly_count = read_i32(blob + offsetof(dtMeshHeader, polyCount));
  h.vert_count = read_i32(blob + offsetof(dtMeshHeader, vertCount));
  h.max_link_count = read_i32(blob + offsetof(dtMeshHeader, maxLinkCount));
  h.detail_mesh_count = read_i32(blob + offsetof(dtMeshHeader, detailMeshCount));
  h.detail_vert_count = read_i32(blob + offsetof(dtMeshHeader, detailVertCount));
  h.detail_tri_count = read_i32(blob + offsetof(dtMeshHeader, detailTriCount));
  h.bv_node_count = read_i32(blob + offsetof(dtMeshHeader, bvNodeCount));
  h.off_mesh_con_count = read_i32(blob + offsetof(dtMeshHeader, offMeshConCount));
  h.off_mesh_base = read_i32(blob + offsetof(dtMeshHeader, offMeshBase));
  return h;
}

bool header_within_limits(const TileHeaderFields& h, int tile_x, int tile_y) {
  // The unsigned comparisons fold "at least 1" and "not negative" into one
  // test each; keep them unsigned.
  if (h.magic != DT_NAVMESH_MAGIC) return false;
  if (h.version != DT_NAVMESH_VERSION) return false;
  if (h.x != tile_x) return false;
  if (h.y != tile_y) return false;
  if (static_cast<std::uint32_t>(h.layer) > 1u) return false;
  // Subtracting 1 in unsigned arithmetic turns 0 into 4294967295 and negatives into large values,
  // so only 1 to 4096 pass.
  if (static_cast<std::uint32_t>(h.poly_count) - 1u > 4095u) return false;
  if (static_cast<std::uint32_t>(h.vert_count) > static_cast<std::uint32_t>(kMaxTileVerts)) {
    return false;
  }
  // Same trick: 1 to kMaxLinkCount links pass.
  if (static_cast<std::uint32_t>(h.max_link_count) - 1u >
      static_cast<std::uint32_t>(kMaxLinkCount - 1)) {
    return false;
  }
  if (static_cast<std::uint32_t>(h.off_mesh_con_count) >
      static_cast<std::uint32_t>(kMaxOffMeshCons)) {
    return false;
  }
  return true;
}

std::int64_t link_area_offset(const TileHeaderFields& h) {
  // Sizes per vertex and polygon are 12 and 32 bytes; 10 vertices and 4 polygons give 100 + 120 +
  // 128 = 348.
  return kTileHeaderSize + std::int64_t{12} * h.vert_count + std::int64_t{32} * h.poly_count;
}

// The three counts that header_within_limits bounded are not rechecked; every product is 64-bit so
// huge counts cannot wrap.
std::optional<std::int64_t> sections_end(const TileHeaderFields& h) {
  if (h.detail_mesh_count < 0 || h.detail_vert_count < 0 || h.detail_tri_count < 0 ||
      h.bv_node_count < 0 || h.off_mesh_con_count < 0) {
    return std::nullopt;
  }
  return link_area_offset(h) + std::int64_t{16} * h.max_link_count +
         std::int64_t{12} * h.detail_mesh_count + std::int64_t{12} * h.detail_vert_count +
         std::int64_t{4} * h.detail_tri_count + std::int64_t{16} * h.bv_node_count +
         std::int64_t{36} * h.off_mesh_con_count;
}

std::int64_t enlarged_link_count(const TileHeaderFields& h) {
  const std::int64_t doubled = std::int64_t{2} * h.max_link_count;
  const std::int64_t headroom = std::int64_t{h.max_link_count} + h.off_mesh_con_count + 256;
  // The larger of twice the stored pool and the pool plus one per off-mesh connection plus 256:
  // 1000 links and 10 connections give max(2000, 1266) = 2000.
  return doubled > headroom ? doubled : headroom;
}

bool tile_indices_in_bounds(const unsigned char* data) {
  const auto* header = reinterpret_cast<const dtMeshHeader*>(data);
  const int poly_count = header->polyCount;
  const int vert_count = header->vertCount;
  const std::int64_t off_mesh_base = header->offMeshBase;
  if (off_mesh_base < 0 || off_mesh_base > poly_count) return false;

  // The walk follows Detour's section order, each section's start derived from the counts before
  // it.
  const unsigned char* p = data + kTileHeaderSize + 12 * static_cast<std::size_t>(vert_count);
  const auto* polys = reinterpret_cast<const dtPoly*>(p);
  p += sizeof(dtPoly) * static_cast<std::size_t>(poly_count);
  p += sizeof(dtLink) * static_cast<std::size_t>(header->maxLinkCount);
  const auto* details = reinterpret_cast<const dtPolyDetail*>(p);
  p += sizeof(dtPolyDetail) * static_cast<std::size_t>(header->detailMeshCount);
  p += 12 * static_cast<std::size_t>(header->detailVertCount);
  const unsigned char* detail_tris = p;
  p += 4 * static_cast<std::size_t>(header->detailTriCount);
  p += sizeof(dtBVNode) * static_cast<std::size_t>(header->bvNodeCount);
  const auto* cons = reinterpret_cast<const dtOffMeshConnection*>(p);

  for (int i = 0; i < poly_count; ++i) {
    const dtPoly& poly = polys[i];
    const bool off_mesh = poly.getType() == DT_POLYTYPE_OFFMESH_CONNECTION;
    if (off_mesh) {
      // Detour finds a connection's record at (polygon index - offMeshBase).
      if (i < off_mesh_base || i - off_mesh_base >= header->offMeshConCount) return false;
      if (poly.vertCount != 2) return false;
    } else {
      // Ground polygons own the detail mesh of their own index.
      if (poly.getType() != DT_POLYTYPE_GROUND) return false;
      if (i >= header->detailMeshCount) return false;
      if (poly.vertCount < 3 || poly.vertCount > DT_VERTS_PER_POLYGON) return false;
    }
    for (int j = 0; j < poly.vertCount; ++j) {
      if (poly.verts[j] >= vert_count) return false;
      const unsigned short nei = poly.neis[j];
      // 0 is no neighbour and DT_EXT_LINK marks a link to another tile; any other value is an
      // internal polygon index plus 1, which must be below the polygon count.
      if (!off_mesh && nei != 0 && (nei & DT_EXT_LINK) == 0 && nei - 1 >= poly_count) {
        return false;
      }
    }
    if (off_mesh) continue;
    const dtPolyDetail& d = details[i];
    if (std::int64_t{d.vertBase} + d.vertCount > header->detailVertCount) return false;
    if (std::int64_t{d.triBase} + d.triCount > header->detailTriCount) return false;
    // Detail triangle corners index the polygon's vertices first, then its detail vertices: a quad
    // with 2 detail vertices allows 0 to 5.
    const int corner_limit = poly.vertCount + d.vertCount;
    for (int t = 0; t < d.triCount; ++t) {
      const unsigned char* tri = detail_tris + 4 * (static_cast<std::size_t>(d.triBase) + t);
      if (tri[0] >= corner_limit || tri[1] >= corner_limit || tri[2] >= corner_limit) return false;
    }
  }
  // The bounding-volume tree is left to the run-time's addTile, which checks it.
  for (int k = 0; k < header->offMeshConCount; ++k) {
    const int poly = cons[k].poly;
    if (poly >= poly_count || polys[poly].getType() != DT_POLYTYPE_OFFMESH_CONNECTION) {
      return false;
    }
  }
  return true;
}

}  // namespace gridwalk
