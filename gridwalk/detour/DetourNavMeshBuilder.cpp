// Our own Detour run-time, written for gridwalk against Debian's Detour
// headers (64-bit polygon references); the file keeps the name of the
// header it implements, and none of its code comes from recastnavigation.
//
// Tile data creation: turns a Recast polygon mesh, its detail mesh and a list
// of off-mesh connections into one block of Detour tile data.
//
// Block layout, each section starting on a 4-byte boundary:
//   dtMeshHeader | verts | polys | links (reserved) | detail meshes |
//   detail verts (only those beyond each polygon's own) | detail tris |
//   BV nodes | off-mesh connections
#include "DetourNavMeshBuilder.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <vector>

#include "DetourAlloc.h"
#include "DetourCommon.h"
#include "DetourNavMesh.h"
#include "bv_quantize.h"

namespace {

constexpr unsigned short kMeshNullIdx = 0xffff;
constexpr unsigned char kInsideTile = 0xff;

// Recast marks a border edge of the tile as 0x8000 | dir with its own
// direction numbering (0 = -x, 1 = +z, 2 = +x, 3 = -z); 0xf means a plain
// border without a neighbour tile.
unsigned short portal_nei_from_recast(unsigned short src) {
  const unsigned short dir = src & 0xf;
  switch (dir) {
    case 0: return DT_EXT_LINK | 4;
    case 1: return DT_EXT_LINK | 2;
    case 2: return DT_EXT_LINK | 0;
    case 3: return DT_EXT_LINK | 6;
    default: return 0;
  }
}

// Which of the eight neighbour tiles a point lies towards (Detour's side
// numbering: 0 = +x, then counter-clockwise in steps of 45 degrees towards +z),
// or kInsideTile when it is inside the tile's xz bounds.
unsigned char classify_off_mesh_point(const float* pt, const float* bmin, const float* bmax) {
  constexpr unsigned char xp = 1 << 0;
  constexpr unsigned char zp = 1 << 1;
  constexpr unsigned char xm = 1 << 2;
  constexpr unsigned char zm = 1 << 3;
  unsigned char code = 0;
  code |= (pt[0] >= bmax[0]) ? xp : 0;
  code |= (pt[2] >= bmax[2]) ? zp : 0;
  code |= (pt[0] < bmin[0]) ? xm : 0;
  code |= (pt[2] < bmin[2]) ? zm : 0;
  switch (code) {
    case xp: return 0;
    case xp | zp: return 1;
    case zp: return 2;
    case xm | zp: return 3;
    case xm: return 4;
    case xm | zm: return 5;
    case zm: return 6;
    case xp | zm: return 7;
    default: return kInsideTile;
  }
}

struct BvItem {
  unsigned short bmin[3];
  unsigned short bmax[3];
  int i;
};

unsigned short quantize(float v, float origin, float factor) { return bv_quantize((v - origin) * factor); }

int longest_axis(unsigned short x, unsigned short y, unsigned short z) {
  int axis = 0;
  unsigned short best = x;
  if (y > best) {
    axis = 1;
    best = y;
  }
  if (z > best) axis = 2;
  return axis;
}

// Median split along the longest axis of the items' joint bounds. An inner
// node stores minus the number of nodes in its subtree, so a query that misses
// it can skip the whole subtree.
void subdivide(BvItem* items, int imin, int imax, int& cur, dtBVNode* nodes) {
  const int count = imax - imin;
  const int icur = cur;
  dtBVNode& node = nodes[cur++];

  if (count == 1) {
    std::copy(items[imin].bmin, items[imin].bmin + 3, node.bmin);
    std::copy(items[imin].bmax, items[imin].bmax + 3, node.bmax);
    node.i = items[imin].i;
    return;
  }

  std::copy(items[imin].bmin, items[imin].bmin + 3, node.bmin);
  std::copy(items[imin].bmax, items[imin].bmax + 3, node.bmax);
  for (int i = imin + 1; i < imax; ++i) {
    for (int a = 0; a < 3; ++a) {
      node.bmin[a] = std::min(node.bmin[a], items[i].bmin[a]);
      node.bmax[a] = std::max(node.bmax[a], items[i].bmax[a]);
    }
  }
  const int axis = longest_axis(node.bmax[0] - node.bmin[0], node.bmax[1] - node.bmin[1],
                                node.bmax[2] - node.bmin[2]);
  std::stable_sort(items + imin, items + imax,
                   [axis](const BvItem& a, const BvItem& b) { return a.bmin[axis] < b.bmin[axis]; });

  const int isplit = imin + count / 2;
  subdivide(items, imin, isplit, cur, nodes);
  subdivide(items, isplit, imax, cur, nodes);
  node.i = -(cur - icur);
}

// Builds the tree over the ground polygons and returns the number of nodes
// (2n - 1 for n polygons). Boxes are in units of cs along every axis,
// relative to the tile's bmin.
int build_bv_tree(const dtNavMeshCreateParams& params, dtBVNode* nodes) {
  const float qf = 1.0f / params.cs;
  const int nvp = params.nvp;
  std::vector<BvItem> items(params.polyCount);
  for (int i = 0; i < params.polyCount; ++i) {
    BvItem& it = items[i];
    it.i = i;
    if (params.detailMeshes) {
      // The detail mesh bounds the surface more tightly in y than the
      // polygon, and covers its bumps.
      const int vb = static_cast<int>(params.detailMeshes[i * 4 + 0]);
      const int ndv = static_cast<int>(params.detailMeshes[i * 4 + 1]);
      float bmin[3], bmax[3];
      const float* dv = &params.detailVerts[vb * 3];
      dtVcopy(bmin, dv);
      dtVcopy(bmax, dv);
      for (int j = 1; j < ndv; ++j) {
        dtVmin(bmin, &dv[j * 3]);
        dtVmax(bmax, &dv[j * 3]);
      }
      for (int a = 0; a < 3; ++a) {
        it.bmin[a] = quantize(bmin[a], params.bmin[a], qf);
        it.bmax[a] = quantize(bmax[a], params.bmin[a], qf);
      }
    } else {
      const unsigned short* p = &params.polys[i * nvp * 2];
      const unsigned short* v0 = &params.verts[p[0] * 3];
      std::copy(v0, v0 + 3, it.bmin);
      std::copy(v0, v0 + 3, it.bmax);
      for (int j = 1; j < nvp; ++j) {
        if (p[j] == kMeshNullIdx) break;
        const unsigned short* v = &params.verts[p[j] * 3];
        for (int a = 0; a < 3; ++a) {
          it.bmin[a] = std::min(it.bmin[a], v[a]);
          it.bmax[a] = std::max(it.bmax[a], v[a]);
        }
      }
      // Vertex y is in units of ch; bring it to units of cs.
      it.bmin[1] = static_cast<unsigned short>(dtMathFloorf(static_cast<float>(it.bmin[1]) * params.ch / params.cs));
      it.bmax[1] = static_cast<unsigned short>(dtMathCeilf(static_cast<float>(it.bmax[1]) * params.ch / params.cs));
    }
  }
  int cur = 0;
  subdivide(items.data(), 0, params.polyCount, cur, nodes);
  return cur;
}

}  // namespace

bool dtCreateNavMeshData(dtNavMeshCreateParams* params, unsigned char** outData, int* outDataSize) {
  if (!params || !outData || !outDataSize) return false;
  if (params->nvp > DT_VERTS_PER_POLYGON || params->nvp < 3) return false;
  if (params->vertCount >= 0xffff) return false;
  if (!params->vertCount || !params->verts) return false;
  if (!params->polyCount || !params->polys) return false;
  if (params->offMeshConCount < 0) return false;

  const int nvp = params->nvp;

  // Off-mesh connections: classify both ends against the tile. Only
  // connections that start inside the tile are stored in it; the end side
  // tells the mesh which neighbour to link the far end into.
  std::vector<unsigned char> con_class;
  int stored_con_count = 0;
  int con_link_count = 0;
  if (params->offMeshConCount > 0) {
    con_class.assign(params->offMeshConCount * 2, 0);

    // The tile's vertical reach: its surface, widened by the climb height.
    float hmin = FLT_MAX;
    float hmax = -FLT_MAX;
    if (params->detailVerts && params->detailVertsCount) {
      for (int i = 0; i < params->detailVertsCount; ++i) {
        const float h = params->detailVerts[i * 3 + 1];
        hmin = dtMin(hmin, h);
        hmax = dtMax(hmax, h);
      }
    } else {
      for (int i = 0; i < params->vertCount; ++i) {
        const float h = params->bmin[1] + params->verts[i * 3 + 1] * params->ch;
        hmin = dtMin(hmin, h);
        hmax = dtMax(hmax, h);
      }
    }
    hmin -= params->walkableClimb;
    hmax += params->walkableClimb;
    float bmin[3], bmax[3];
    dtVcopy(bmin, params->bmin);
    dtVcopy(bmax, params->bmax);
    bmin[1] = hmin;
    bmax[1] = hmax;

    for (int i = 0; i < params->offMeshConCount; ++i) {
      const float* p0 = &params->offMeshConVerts[(i * 2 + 0) * 3];
      const float* p1 = &params->offMeshConVerts[(i * 2 + 1) * 3];
      con_class[i * 2 + 0] = classify_off_mesh_point(p0, bmin, bmax);
      con_class[i * 2 + 1] = classify_off_mesh_point(p1, bmin, bmax);
      // A start above or below everything this tile could reach cannot be
      // attached here.
      if (con_class[i * 2 + 0] == kInsideTile && (p0[1] < bmin[1] || p0[1] > bmax[1])) con_class[i * 2 + 0] = 0;

      if (con_class[i * 2 + 0] == kInsideTile) {
        ++stored_con_count;
        ++con_link_count;
      }
      if (con_class[i * 2 + 1] == kInsideTile) ++con_link_count;
    }
  }

  const int tot_poly_count = params->polyCount + stored_con_count;
  const int tot_vert_count = params->vertCount + stored_con_count * 2;

  // Every edge may link to one neighbour; a portal edge may link to several
  // polygons of the neighbour tile; each off-mesh end inside the tile needs a
  // link each way.
  int edge_count = 0;
  int portal_count = 0;
  for (int i = 0; i < params->polyCount; ++i) {
    const unsigned short* p = &params->polys[i * 2 * nvp];
    for (int j = 0; j < nvp; ++j) {
      if (p[j] == kMeshNullIdx) break;
      ++edge_count;
      if ((p[nvp + j] & 0x8000) && (p[nvp + j] & 0xf) != 0xf) ++portal_count;
    }
  }
  const int max_link_count = edge_count + portal_count * 2 + con_link_count * 2;

  int unique_detail_vert_count = 0;
  int detail_tri_count = 0;
  if (params->detailMeshes) {
    detail_tri_count = params->detailTriCount;
    for (int i = 0; i < params->polyCount; ++i) {
      const unsigned short* p = &params->polys[i * nvp * 2];
      const int ndv = static_cast<int>(params->detailMeshes[i * 4 + 1]);
      int nv = 0;
      for (int j = 0; j < nvp && p[j] != kMeshNullIdx; ++j) ++nv;
      unique_detail_vert_count += ndv - nv;
    }
  } else {
    // Without a detail mesh each polygon becomes a fan of triangles.
    for (int i = 0; i < params->polyCount; ++i) {
      const unsigned short* p = &params->polys[i * nvp * 2];
      int nv = 0;
      for (int j = 0; j < nvp && p[j] != kMeshNullIdx; ++j) ++nv;
      detail_tri_count += nv - 2;
    }
  }
  const int bv_node_capacity = params->buildBvTree ? params->polyCount * 2 : 0;

  const int header_size = dtAlign4(sizeof(dtMeshHeader));
  const int verts_size = dtAlign4(sizeof(float) * 3 * tot_vert_count);
  const int polys_size = dtAlign4(sizeof(dtPoly) * tot_poly_count);
  const int links_size = dtAlign4(sizeof(dtLink) * max_link_count);
  const int detail_meshes_size = dtAlign4(sizeof(dtPolyDetail) * params->polyCount);
  const int detail_verts_size = dtAlign4(sizeof(float) * 3 * unique_detail_vert_count);
  const int detail_tris_size = dtAlign4(sizeof(unsigned char) * 4 * detail_tri_count);
  const int offmesh_cons_size = dtAlign4(sizeof(dtOffMeshConnection) * stored_con_count);

  // The tree is built first so that the block holds exactly its nodes.
  std::vector<dtBVNode> bv_nodes(bv_node_capacity);
  int bv_node_count = 0;
  if (params->buildBvTree) bv_node_count = build_bv_tree(*params, bv_nodes.data());
  const int bv_tree_size = dtAlign4(sizeof(dtBVNode) * bv_node_count);

  const int data_size = header_size + verts_size + polys_size + links_size + detail_meshes_size +
                        detail_verts_size + detail_tris_size + bv_tree_size + offmesh_cons_size;

  auto* data = static_cast<unsigned char*>(dtAlloc(data_size, DT_ALLOC_PERM));
  if (!data) return false;
  std::memset(data, 0, data_size);

  unsigned char* d = data;
  auto* header = dtGetThenAdvanceBufferPointer<dtMeshHeader>(d, header_size);
  auto* nav_verts = dtGetThenAdvanceBufferPointer<float>(d, verts_size);
  auto* nav_polys = dtGetThenAdvanceBufferPointer<dtPoly>(d, polys_size);
  d += links_size;  // filled in by the mesh when the tile is added
  auto* nav_dmeshes = dtGetThenAdvanceBufferPointer<dtPolyDetail>(d, detail_meshes_size);
  auto* nav_dverts = dtGetThenAdvanceBufferPointer<float>(d, detail_verts_size);
  auto* nav_dtris = dtGetThenAdvanceBufferPointer<unsigned char>(d, detail_tris_size);
  auto* nav_bvtree = dtGetThenAdvanceBufferPointer<dtBVNode>(d, bv_tree_size);
  auto* offmesh_cons = dtGetThenAdvanceBufferPointer<dtOffMeshConnection>(d, offmesh_cons_size);

  header->magic = DT_NAVMESH_MAGIC;
  header->version = DT_NAVMESH_VERSION;
  header->x = params->tileX;
  header->y = params->tileY;
  header->layer = params->tileLayer;
  header->userId = params->userId;
  header->polyCount = tot_poly_count;
  header->vertCount = tot_vert_count;
  header->maxLinkCount = max_link_count;
  dtVcopy(header->bmin, params->bmin);
  dtVcopy(header->bmax, params->bmax);
  header->detailMeshCount = params->polyCount;
  header->detailVertCount = unique_detail_vert_count;
  header->detailTriCount = detail_tri_count;
  header->bvQuantFactor = 1.0f / params->cs;
  header->offMeshBase = params->polyCount;
  header->walkableHeight = params->walkableHeight;
  header->walkableRadius = params->walkableRadius;
  header->walkableClimb = params->walkableClimb;
  header->offMeshConCount = stored_con_count;
  // Exactly the nodes built. Detour's builder writes one more, all zero,
  // which a box at the tile's lower corner meets as a leaf for polygon 0;
  // we deliberately do not.
  header->bvNodeCount = bv_node_count;

  const int off_mesh_verts_base = params->vertCount;
  const int off_mesh_poly_base = params->polyCount;

  // Vertices: the polygon mesh's, from cell units to world units, then two
  // per stored off-mesh connection.
  for (int i = 0; i < params->vertCount; ++i) {
    const unsigned short* iv = &params->verts[i * 3];
    float* v = &nav_verts[i * 3];
    v[0] = params->bmin[0] + iv[0] * params->cs;
    v[1] = params->bmin[1] + iv[1] * params->ch;
    v[2] = params->bmin[2] + iv[2] * params->cs;
  }
  {
    int n = 0;
    for (int i = 0; i < params->offMeshConCount; ++i) {
      if (con_class[i * 2 + 0] != kInsideTile) continue;
      const float* link = &params->offMeshConVerts[i * 2 * 3];
      float* v = &nav_verts[(off_mesh_verts_base + n * 2) * 3];
      dtVcopy(&v[0], &link[0]);
      dtVcopy(&v[3], &link[3]);
      ++n;
    }
  }

  // Ground polygons. Neighbour entries become 1-based indices inside the
  // tile, DT_EXT_LINK | side on a tile border, and 0 on a wall.
  for (int i = 0; i < params->polyCount; ++i) {
    dtPoly* p = &nav_polys[i];
    const unsigned short* src = &params->polys[i * 2 * nvp];
    p->vertCount = 0;
    p->flags = params->polyFlags[i];
    p->setArea(params->polyAreas[i]);
    p->setType(DT_POLYTYPE_GROUND);
    for (int j = 0; j < nvp; ++j) {
      if (src[j] == kMeshNullIdx) break;
      p->verts[j] = src[j];
      // Recast's "no neighbour" (0xffff) has the border bit and direction 0xf.
      if (src[nvp + j] & 0x8000) {
        p->neis[j] = portal_nei_from_recast(src[nvp + j]);
      } else {
        p->neis[j] = src[nvp + j] + 1;
      }
      p->vertCount++;
    }
  }
  // Off-mesh connections as two-vertex polygons after the ground polygons.
  {
    int n = 0;
    for (int i = 0; i < params->offMeshConCount; ++i) {
      if (con_class[i * 2 + 0] != kInsideTile) continue;
      dtPoly* p = &nav_polys[off_mesh_poly_base + n];
      p->vertCount = 2;
      p->verts[0] = static_cast<unsigned short>(off_mesh_verts_base + n * 2 + 0);
      p->verts[1] = static_cast<unsigned short>(off_mesh_verts_base + n * 2 + 1);
      p->flags = params->offMeshConFlags[i];
      p->setArea(params->offMeshConAreas[i]);
      p->setType(DT_POLYTYPE_OFFMESH_CONNECTION);
      ++n;
    }
  }

  // Detail meshes: a polygon's own vertices are not repeated, so each detail
  // sub-mesh keeps only the vertices it adds.
  if (params->detailMeshes) {
    int vbase = 0;
    for (int i = 0; i < params->polyCount; ++i) {
      dtPolyDetail& dtl = nav_dmeshes[i];
      const int vb = static_cast<int>(params->detailMeshes[i * 4 + 0]);
      const int ndv = static_cast<int>(params->detailMeshes[i * 4 + 1]);
      const int nv = nav_polys[i].vertCount;
      dtl.vertBase = static_cast<unsigned int>(vbase);
      dtl.vertCount = static_cast<unsigned char>(ndv - nv);
      dtl.triBase = params->detailMeshes[i * 4 + 2];
      dtl.triCount = static_cast<unsigned char>(params->detailMeshes[i * 4 + 3]);
      if (ndv - nv > 0) {
        std::memcpy(&nav_dverts[vbase * 3], &params->detailVerts[(vb + nv) * 3], sizeof(float) * 3 * (ndv - nv));
        vbase += ndv - nv;
      }
    }
    if (detail_tri_count > 0) std::memcpy(nav_dtris, params->detailTris, sizeof(unsigned char) * 4 * detail_tri_count);
  } else {
    int tbase = 0;
    for (int i = 0; i < params->polyCount; ++i) {
      dtPolyDetail& dtl = nav_dmeshes[i];
      const int nv = nav_polys[i].vertCount;
      dtl.vertBase = 0;
      dtl.vertCount = 0;
      dtl.triBase = static_cast<unsigned int>(tbase);
      dtl.triCount = static_cast<unsigned char>(nv - 2);
      for (int j = 2; j < nv; ++j) {
        unsigned char* t = &nav_dtris[tbase * 4];
        t[0] = 0;
        t[1] = static_cast<unsigned char>(j - 1);
        t[2] = static_cast<unsigned char>(j);
        // Edge k of the triangle lies on the polygon boundary: bit 2k.
        t[3] = static_cast<unsigned char>(DT_DETAIL_EDGE_BOUNDARY << 2);
        if (j == 2) t[3] |= DT_DETAIL_EDGE_BOUNDARY << 0;
        if (j == nv - 1) t[3] |= DT_DETAIL_EDGE_BOUNDARY << 4;
        ++tbase;
      }
    }
  }

  if (bv_node_count > 0) std::memcpy(nav_bvtree, bv_nodes.data(), sizeof(dtBVNode) * bv_node_count);

  {
    int n = 0;
    for (int i = 0; i < params->offMeshConCount; ++i) {
      if (con_class[i * 2 + 0] != kInsideTile) continue;
      dtOffMeshConnection* con = &offmesh_cons[n];
      con->poly = static_cast<unsigned short>(off_mesh_poly_base + n);
      const float* endpts = &params->offMeshConVerts[i * 2 * 3];
      dtVcopy(&con->pos[0], &endpts[0]);
      dtVcopy(&con->pos[3], &endpts[3]);
      con->rad = params->offMeshConRad[i];
      con->flags = params->offMeshConDir[i] ? DT_OFFMESH_CON_BIDIR : 0;
      con->side = con_class[i * 2 + 1];
      if (params->offMeshConUserID) con->userId = params->offMeshConUserID[i];
      ++n;
    }
  }

  *outData = data;
  *outDataSize = data_size;
  return true;
}
