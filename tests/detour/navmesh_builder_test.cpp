// Tile data made by dtCreateNavMeshData, read back byte by byte at the offsets
// the format fixes, and compared with the Recast meshes it came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "DetourAlloc.h"
#include "DetourCommon.h"
#include "DetourNavMesh.h"
#include "DetourNavMeshBuilder.h"
#include "test_scenes.h"

namespace detour_test {
namespace {

constexpr unsigned short kNull = 0xffff;

int align4(int x) { return (x + 3) & ~3; }

struct Sections {
  int verts, polys, links, detail_meshes, detail_verts, detail_tris, bv_tree, off_mesh_cons, end;
};

// Section offsets as the format defines them, from the header's counts.
Sections sections_of(const dtMeshHeader& h) {
  Sections s{};
  s.verts = 100;
  s.polys = s.verts + align4(12 * h.vertCount);
  s.links = s.polys + align4(32 * h.polyCount);
  s.detail_meshes = s.links + align4(16 * h.maxLinkCount);
  s.detail_verts = s.detail_meshes + align4(12 * h.detailMeshCount);
  s.detail_tris = s.detail_verts + align4(12 * h.detailVertCount);
  s.bv_tree = s.detail_tris + align4(4 * h.detailTriCount);
  s.off_mesh_cons = s.bv_tree + align4(16 * h.bvNodeCount);
  s.end = s.off_mesh_cons + align4(36 * h.offMeshConCount);
  return s;
}

template <typename T>
T read_at(const unsigned char* data, int offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof(T));
  return value;
}

int poly_vert_count(const dtNavMeshCreateParams& p, int i) {
  int n = 0;
  while (n < p.nvp && p.polys[i * 2 * p.nvp + n] != kNull) ++n;
  return n;
}

// A floor over the tile at (x0, z0) and beyond, so the tile has portal edges
// on all four sides, with a square hole in the middle so that it takes
// several polygons.
TriangleSoup holed_floor(float x0, float z0, float y) {
  TriangleSoup soup;
  soup.add_floor(x0 - 8, z0 - 8, x0 + 12, z0 + 40, y);
  soup.add_floor(x0 + 20, z0 - 8, x0 + 40, z0 + 40, y);
  soup.add_floor(x0 + 12, z0 - 8, x0 + 20, z0 + 12, y);
  soup.add_floor(x0 + 12, z0 + 20, x0 + 20, z0 + 40, y);
  return soup;
}

struct Blob {
  unsigned char* data = nullptr;
  int size = 0;
  ~Blob() { dtFree(data); }
};

TEST(NavMeshBuilder, WritesHeaderAndSectionsAtTheirOffsets) {
  TileBakeOptions options;
  options.tile_x = 3;
  options.tile_y = -2;
  options.layer = 1;
  TriangleSoup soup = holed_floor(3 * 32, -2 * 32, 2.0f);
  // A one-way link starting in the tile and ending in the tile beyond +x, a
  // two-way one inside the tile, and one starting outside (not stored).
  OffMeshLink out_x{{4 * 32 - 2, 2, -2 * 32 + 16}, {4 * 32 + 3, 2, -2 * 32 + 16}, false, 0.6f, 8, 1, 41};
  OffMeshLink inside{{3 * 32 + 5, 2, -2 * 32 + 5}, {3 * 32 + 20, 2, -2 * 32 + 20}, true, 0.5f, 9, 3, 42};
  OffMeshLink foreign{{3 * 32 - 5, 2, -2 * 32 + 5}, {3 * 32 + 5, 2, -2 * 32 + 5}, true, 0.5f, 8, 1, 43};
  options.links = {out_x, inside, foreign};
  std::unique_ptr<RecastTile> tile = build_recast_tile(soup, options);
  ASSERT_TRUE(tile);
  const dtNavMeshCreateParams& p = tile->params;
  ASSERT_GT(p.polyCount, 1);

  Blob blob;
  ASSERT_TRUE(dtCreateNavMeshData(const_cast<dtNavMeshCreateParams*>(&p), &blob.data, &blob.size));
  const unsigned char* d = blob.data;

  // Header, field by field at its offset.
  EXPECT_EQ(read_at<int>(d, 0), 0x444E4156);
  EXPECT_EQ(std::memcmp(d, "VAND", 4), 0);
  EXPECT_EQ(read_at<int>(d, 4), 7);
  EXPECT_EQ(read_at<int>(d, 8), 3);
  EXPECT_EQ(read_at<int>(d, 12), -2);
  EXPECT_EQ(read_at<int>(d, 16), 1);
  const int poly_count = read_at<int>(d, 24);
  const int vert_count = read_at<int>(d, 28);
  const int max_link_count = read_at<int>(d, 32);
  EXPECT_EQ(poly_count, p.polyCount + 2);
  EXPECT_EQ(vert_count, p.vertCount + 4);
  EXPECT_EQ(read_at<int>(d, 36), p.polyCount);  // detail meshes
  EXPECT_EQ(read_at<int>(d, 48), 2 * p.polyCount - 1);  // BV nodes
  EXPECT_EQ(read_at<int>(d, 52), 2);  // stored off-mesh connections
  EXPECT_EQ(read_at<int>(d, 56), p.polyCount);  // first off-mesh polygon
  EXPECT_FLOAT_EQ(read_at<float>(d, 60), p.walkableHeight);
  EXPECT_FLOAT_EQ(read_at<float>(d, 64), p.walkableRadius);
  EXPECT_FLOAT_EQ(read_at<float>(d, 68), p.walkableClimb);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(read_at<float>(d, 72 + 4 * a), p.bmin[a]);
    EXPECT_EQ(read_at<float>(d, 84 + 4 * a), p.bmax[a]);
  }
  EXPECT_FLOAT_EQ(read_at<float>(d, 96), 1.0f / p.cs);

  // Link slots: every edge, twice more per portal edge, and two per off-mesh
  // end inside the tile: the stored links' starts, the inner link's end, and
  // the end of the link that starts in the tile beyond -x.
  int edges = 0;
  int portals = 0;
  int extra_detail_verts = 0;
  for (int i = 0; i < p.polyCount; ++i) {
    const int nv = poly_vert_count(p, i);
    edges += nv;
    for (int j = 0; j < nv; ++j) {
      const unsigned short nei = p.polys[i * 2 * p.nvp + p.nvp + j];
      if ((nei & 0x8000) && (nei & 0xf) != 0xf) ++portals;
    }
    extra_detail_verts += static_cast<int>(p.detailMeshes[i * 4 + 1]) - nv;
  }
  EXPECT_GT(portals, 0);
  EXPECT_EQ(max_link_count, edges + 2 * portals + 2 * 4);
  EXPECT_EQ(read_at<int>(d, 40), extra_detail_verts);
  EXPECT_EQ(read_at<int>(d, 44), p.detailTriCount);

  const dtMeshHeader& h = *reinterpret_cast<const dtMeshHeader*>(d);
  const Sections s = sections_of(h);
  EXPECT_EQ(s.end, blob.size);

  // Vertices in world units, then the two ends of each stored connection.
  for (int i = 0; i < p.vertCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(read_at<float>(d, s.verts + i * 12 + 0), p.bmin[0] + p.verts[i * 3 + 0] * p.cs);
    EXPECT_FLOAT_EQ(read_at<float>(d, s.verts + i * 12 + 4), p.bmin[1] + p.verts[i * 3 + 1] * p.ch);
    EXPECT_FLOAT_EQ(read_at<float>(d, s.verts + i * 12 + 8), p.bmin[2] + p.verts[i * 3 + 2] * p.cs);
  }
  const OffMeshLink* stored[2] = {&out_x, &inside};
  for (int k = 0; k < 2; ++k) {
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(read_at<float>(d, s.verts + (p.vertCount + 2 * k) * 12 + 4 * a), stored[k]->start[a]);
      EXPECT_EQ(read_at<float>(d, s.verts + (p.vertCount + 2 * k + 1) * 12 + 4 * a), stored[k]->end[a]);
    }
  }

  // Polygons: vertices, neighbours (1-based inside, DT_EXT_LINK | side on the
  // border), flags, areas and types.
  std::set<int> sides_seen;
  for (int i = 0; i < p.polyCount; ++i) {
    SCOPED_TRACE(i);
    dtPoly poly = read_at<dtPoly>(d, s.polys + i * 32);
    const int nv = poly_vert_count(p, i);
    ASSERT_EQ(poly.vertCount, nv);
    EXPECT_EQ(poly.flags, p.polyFlags[i]);
    EXPECT_EQ(poly.getArea(), p.polyAreas[i]);
    EXPECT_EQ(poly.getType(), DT_POLYTYPE_GROUND);
    for (int j = 0; j < nv; ++j) {
      EXPECT_EQ(poly.verts[j], p.polys[i * 2 * p.nvp + j]);
      const unsigned short nei = p.polys[i * 2 * p.nvp + p.nvp + j];
      if (nei == kNull) {
        EXPECT_EQ(poly.neis[j], 0);
      } else if (nei & 0x8000) {
        static const unsigned short kSideOfRecastDir[4] = {4, 2, 0, 6};
        EXPECT_EQ(poly.neis[j], DT_EXT_LINK | kSideOfRecastDir[nei & 0xf]);
        sides_seen.insert(poly.neis[j] & 0xff);
      } else {
        EXPECT_EQ(poly.neis[j], nei + 1);
      }
    }
  }
  EXPECT_EQ(sides_seen, (std::set<int>{0, 2, 4, 6}));
  for (int k = 0; k < 2; ++k) {
    dtPoly poly = read_at<dtPoly>(d, s.polys + (p.polyCount + k) * 32);
    EXPECT_EQ(poly.getType(), DT_POLYTYPE_OFFMESH_CONNECTION);
    EXPECT_EQ(poly.vertCount, 2);
    EXPECT_EQ(poly.verts[0], p.vertCount + 2 * k);
    EXPECT_EQ(poly.verts[1], p.vertCount + 2 * k + 1);
    EXPECT_EQ(poly.flags, stored[k]->flags);
    EXPECT_EQ(poly.getArea(), stored[k]->area);
  }

  // The link area is reserved and left zero.
  for (int i = s.links; i < s.detail_meshes; ++i) ASSERT_EQ(d[i], 0) << "byte " << i;

  // Detail meshes keep only the vertices that each polygon adds.
  int vbase = 0;
  for (int i = 0; i < p.polyCount; ++i) {
    SCOPED_TRACE(i);
    const dtPolyDetail pd = read_at<dtPolyDetail>(d, s.detail_meshes + i * 12);
    const int nv = poly_vert_count(p, i);
    const int ndv = static_cast<int>(p.detailMeshes[i * 4 + 1]);
    EXPECT_EQ(pd.vertBase, static_cast<unsigned int>(vbase));
    EXPECT_EQ(pd.vertCount, ndv - nv);
    EXPECT_EQ(pd.triBase, p.detailMeshes[i * 4 + 2]);
    EXPECT_EQ(pd.triCount, p.detailMeshes[i * 4 + 3]);
    const float* src = &p.detailVerts[(p.detailMeshes[i * 4 + 0] + nv) * 3];
    EXPECT_EQ(std::memcmp(d + s.detail_verts + vbase * 12, src, 12 * (ndv - nv)), 0);
    vbase += ndv - nv;
  }
  EXPECT_EQ(std::memcmp(d + s.detail_tris, p.detailTris, 4 * p.detailTriCount), 0);

  // Off-mesh connections: end points, radius, polygon, direction, far side.
  const unsigned char expected_side[2] = {0, 0xff};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const dtOffMeshConnection con = read_at<dtOffMeshConnection>(d, s.off_mesh_cons + k * 36);
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(con.pos[a], stored[k]->start[a]);
      EXPECT_EQ(con.pos[3 + a], stored[k]->end[a]);
    }
    EXPECT_EQ(con.rad, stored[k]->radius);
    EXPECT_EQ(con.poly, p.polyCount + k);
    EXPECT_EQ(con.flags, stored[k]->bidirectional ? DT_OFFMESH_CON_BIDIR : 0u);
    EXPECT_EQ(con.side, expected_side[k]);
    EXPECT_EQ(con.userId, stored[k]->user_id);
  }
}

// Walks the tree as a query does and collects the leaves.
std::vector<int> leaves_of(const dtBVNode* nodes, int count, const unsigned short* qmin, const unsigned short* qmax) {
  std::vector<int> out;
  int i = 0;
  while (i < count) {
    const dtBVNode& n = nodes[i];
    const bool overlap = dtOverlapQuantBounds(qmin, qmax, n.bmin, n.bmax);
    if (n.i >= 0 && overlap) out.push_back(n.i);
    i += (overlap || n.i >= 0) ? 1 : -n.i;
  }
  return out;
}

TEST(NavMeshBuilder, BoundingVolumeTreeHoldsEveryPolygonOnceWithinItsBox) {
  TriangleSoup soup = holed_floor(0, 0, 0.0f);
  // A ramp and a raised platform give polygons of different heights.
  const float a[3] = {10, 0, 10}, b[3] = {10, 0, 20}, c[3] = {16, 3, 20}, e[3] = {16, 3, 10};
  soup.add_triangle(a, b, c);
  soup.add_triangle(a, c, e);
  soup.add_floor(16, 10, 24, 20, 3.0f);
  TileBlob blob = bake_tile(soup, {});
  ASSERT_FALSE(blob.empty());
  const dtMeshHeader& h = *blob.header();
  const Sections s = sections_of(h);
  const auto* nodes = reinterpret_cast<const dtBVNode*>(blob.data() + s.bv_tree);
  const auto* verts = reinterpret_cast<const float*>(blob.data() + s.verts);
  const auto* polys = reinterpret_cast<const dtPoly*>(blob.data() + s.polys);
  ASSERT_EQ(h.bvNodeCount, 2 * h.polyCount - 1);

  const unsigned short all_min[3] = {0, 0, 0};
  const unsigned short all_max[3] = {0xffff, 0xffff, 0xffff};
  std::vector<int> leaves = leaves_of(nodes, h.bvNodeCount, all_min, all_max);
  std::multiset<int> seen(leaves.begin(), leaves.end());
  ASSERT_EQ(static_cast<int>(seen.size()), h.polyCount);
  for (int i = 0; i < h.polyCount; ++i) EXPECT_EQ(seen.count(i), 1u) << "polygon " << i;

  // Each leaf's box holds its polygon's corners in x and z (in cs units from
  // bmin; the boxes are truncated, hence the one-unit slack). Heights come
  // from the detail mesh, which lies a little off the polygon's corners.
  for (int n = 0; n < h.bvNodeCount; ++n) {
    if (nodes[n].i < 0) continue;
    const dtPoly& poly = polys[nodes[n].i];
    for (int j = 0; j < poly.vertCount; ++j) {
      const float* v = &verts[poly.verts[j] * 3];
      for (int ax = 0; ax < 3; ax += 2) {
        const float q = (v[ax] - h.bmin[ax]) * h.bvQuantFactor;
        EXPECT_GE(q, nodes[n].bmin[ax] - 0.001f) << "node " << n << " axis " << ax;
        EXPECT_LE(q, nodes[n].bmax[ax] + 1.0f) << "node " << n << " axis " << ax;
      }
    }
  }

  // A small box finds the polygon under it, and the tree skips far ones.
  for (int i = 0; i < h.polyCount; ++i) {
    float center[3];
    dtCalcPolyCenter(center, polys[i].verts, polys[i].vertCount, verts);
    unsigned short qmin[3], qmax[3];
    for (int ax = 0; ax < 3; ++ax) {
      const float q = (center[ax] - h.bmin[ax]) * h.bvQuantFactor;
      qmin[ax] = static_cast<unsigned short>(static_cast<int>(q) & 0xfffe);
      qmax[ax] = static_cast<unsigned short>(static_cast<int>(q + 1) | 1);
    }
    std::vector<int> hits = leaves_of(nodes, h.bvNodeCount, qmin, qmax);
    EXPECT_NE(std::find(hits.begin(), hits.end(), i), hits.end()) << "polygon " << i;
    EXPECT_LT(static_cast<int>(hits.size()), h.polyCount) << "polygon " << i;
  }
}

// A hand-made mesh of two triangles in cell units, for the cases Recast does
// not produce: no detail mesh, no tree, off-mesh starts out of reach.
struct TwoTriangles {
  // (0,0) (0,10) (10,10) (10,0) in x, z cells at height 0.
  unsigned short verts[12] = {0, 0, 0, 0, 0, 10, 10, 0, 10, 10, 0, 0};
  // Triangle A (0,1,2): edge 0 on the -x border, edge 2 shared with B.
  // Triangle B (0,2,3): edge 0 shared with A.
  unsigned short polys[12] = {0, 1, 2, 0x8000 | 0, kNull, 1, 0, 2, 3, 0, kNull, kNull};
  unsigned short flags[2] = {1, 2};
  unsigned char areas[2] = {5, 6};
  OffMeshLinkColumns links;
  dtNavMeshCreateParams params{};

  TwoTriangles() {
    params.verts = verts;
    params.vertCount = 4;
    params.polys = polys;
    params.polyFlags = flags;
    params.polyAreas = areas;
    params.polyCount = 2;
    params.nvp = 3;
    params.cs = 1.0f;
    params.ch = 0.5f;
    params.walkableClimb = 0.5f;
    params.walkableHeight = 2.0f;
    params.walkableRadius = 0.5f;
    dtVset(params.bmin, 0, 0, 0);
    dtVset(params.bmax, 10, 1, 10);
  }
  // A two-way link of radius 0.5, area 8 and flags 1, numbered in order.
  void add_link(const float* start, const float* end) {
    OffMeshLink link;
    std::copy(start, start + 3, link.start);
    std::copy(end, end + 3, link.end);
    link.user_id = static_cast<unsigned int>(links.count());
    links.add(link);
    links.attach(params);
  }
};

TEST(NavMeshBuilder, WithoutDetailMeshTriangulatesEachPolygonAsAFan) {
  TwoTriangles mesh;
  Blob blob;
  ASSERT_TRUE(dtCreateNavMeshData(&mesh.params, &blob.data, &blob.size));
  const dtMeshHeader& h = *reinterpret_cast<const dtMeshHeader*>(blob.data);
  EXPECT_EQ(h.detailVertCount, 0);
  EXPECT_EQ(h.detailTriCount, 2);
  EXPECT_EQ(h.bvNodeCount, 0);
  // 6 edges and one portal edge.
  EXPECT_EQ(h.maxLinkCount, 6 + 2);
  const Sections s = sections_of(h);
  EXPECT_EQ(s.end, blob.size);
  for (int i = 0; i < 2; ++i) {
    const dtPolyDetail pd = read_at<dtPolyDetail>(blob.data, s.detail_meshes + i * 12);
    EXPECT_EQ(pd.vertCount, 0);
    EXPECT_EQ(pd.triBase, static_cast<unsigned int>(i));
    EXPECT_EQ(pd.triCount, 1);
    // One triangle per polygon: every edge is on the polygon's outline.
    const unsigned char* t = blob.data + s.detail_tris + i * 4;
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1], 1);
    EXPECT_EQ(t[2], 2);
    EXPECT_EQ(t[3], 0x15);
  }
  const dtPoly a = read_at<dtPoly>(blob.data, s.polys);
  EXPECT_EQ(a.neis[0], DT_EXT_LINK | 4);
  EXPECT_EQ(a.neis[1], 0);
  EXPECT_EQ(a.neis[2], 2);
  EXPECT_EQ(a.flags, 1);
  EXPECT_EQ(a.getArea(), 5);
}

TEST(NavMeshBuilder, StoresOnlyConnectionsThatStartWithinReachOfTheTile) {
  struct Case {
    const char* name;
    float start[3];
    float end[3];
    bool stored;
    unsigned char end_side;
  };
  // Tile x, z in [0, 10]; surface at y 0, climb 0.5.
  const Case cases[] = {
      {"inside to inside", {2, 0, 2}, {8, 0, 8}, true, 0xff},
      {"inside to +x", {8, 0, 5}, {12, 0, 5}, true, 0},
      {"inside to +x+z", {8, 0, 8}, {12, 0, 12}, true, 1},
      {"inside to +z", {5, 0, 8}, {5, 0, 12}, true, 2},
      {"inside to -x+z", {2, 0, 8}, {-2, 0, 12}, true, 3},
      {"inside to -x", {2, 0, 5}, {-2, 0, 5}, true, 4},
      {"inside to -x-z", {2, 0, 2}, {-2, 0, -2}, true, 5},
      {"inside to -z", {5, 0, 2}, {5, 0, -2}, true, 6},
      {"inside to +x-z", {8, 0, 2}, {12, 0, -2}, true, 7},
      {"upper bound x belongs to the next tile", {10, 0, 5}, {5, 0, 5}, false, 0},
      {"start outside", {-1, 0, 5}, {5, 0, 5}, false, 0},
      {"start above climb reach", {5, 0.6f, 5}, {8, 0, 8}, false, 0},
      {"start at climb reach", {5, 0.5f, 5}, {8, 0, 8}, true, 0xff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoTriangles mesh;
    mesh.add_link(c.start, c.end);
    Blob blob;
    ASSERT_TRUE(dtCreateNavMeshData(&mesh.params, &blob.data, &blob.size));
    const dtMeshHeader& h = *reinterpret_cast<const dtMeshHeader*>(blob.data);
    const bool end_inside = c.end[0] >= 0 && c.end[0] < 10 && c.end[2] >= 0 && c.end[2] < 10;
    const int con_links = (c.stored ? 1 : 0) + (end_inside ? 1 : 0);
    EXPECT_EQ(h.maxLinkCount, 8 + 2 * con_links);
    ASSERT_EQ(h.offMeshConCount, c.stored ? 1 : 0);
    EXPECT_EQ(h.polyCount, c.stored ? 3 : 2);
    EXPECT_EQ(h.vertCount, c.stored ? 6 : 4);
    EXPECT_EQ(sections_of(h).end, blob.size);
    if (c.stored) {
      const dtOffMeshConnection con = read_at<dtOffMeshConnection>(blob.data, sections_of(h).off_mesh_cons);
      EXPECT_EQ(con.side, c.end_side);
      EXPECT_EQ(con.poly, 2);
    }
  }
}

TEST(NavMeshBuilder, RefusesMeshesItCannotStore) {
  struct Case {
    const char* name;
    void (*spoil)(dtNavMeshCreateParams&);
  };
  const Case cases[] = {
      {"no vertices", [](dtNavMeshCreateParams& p) { p.vertCount = 0; }},
      {"65535 vertices", [](dtNavMeshCreateParams& p) { p.vertCount = 0xffff; }},
      {"no polygons", [](dtNavMeshCreateParams& p) { p.polyCount = 0; }},
      {"null polygons", [](dtNavMeshCreateParams& p) { p.polys = nullptr; }},
      {"seven vertices per polygon", [](dtNavMeshCreateParams& p) { p.nvp = 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoTriangles mesh;
    c.spoil(mesh.params);
    unsigned char* data = reinterpret_cast<unsigned char*>(&mesh);
    int size = -5;
    EXPECT_FALSE(dtCreateNavMeshData(&mesh.params, &data, &size));
    EXPECT_EQ(data, reinterpret_cast<unsigned char*>(&mesh));
    EXPECT_EQ(size, -5);
  }
}

}  // namespace
}  // namespace detour_test
