// A navigation mesh with a query object over it, and small helpers that the
// query tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "DetourNavMeshBuilder.h"
#include "DetourNavMeshQuery.h"
#include "test_scenes.h"

namespace detour_test {

struct QueryDeleter {
  void operator()(dtNavMeshQuery* q) const { dtFreeNavMeshQuery(q); }
};
using QueryPtr = std::unique_ptr<dtNavMeshQuery, QueryDeleter>;

struct Vec3 {
  float x = 0, y = 0, z = 0;
  const float* data() const { return &x; }
  float* data() { return &x; }
};

inline float distance(const Vec3& a, const Vec3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

inline float distance_2d(const Vec3& a, const Vec3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.z - b.z) * (a.z - b.z));
}

inline float polyline_length(const std::vector<Vec3>& points) {
  float length = 0;
  for (size_t i = 1; i < points.size(); ++i) length += distance(points[i - 1], points[i]);
  return length;
}

struct Nearest {
  dtStatus status = 0;
  dtPolyRef ref = 0;
  Vec3 point;
  bool over = false;
};

struct PolyPath {
  dtStatus status = 0;
  std::vector<dtPolyRef> polys;
};

struct StraightPath {
  dtStatus status = 0;
  std::vector<Vec3> points;
  std::vector<unsigned char> flags;
  std::vector<dtPolyRef> refs;
};

// One mesh of tiles baked from soups, a query with its own node pool and the
// default filter.
class QueryScene {
 public:
  explicit QueryScene(int max_nodes = 2048) : mesh_(make_tiled_mesh()) {
    max_nodes_ = max_nodes;
  }

  // Bakes and adds one tile; fails the test when either step fails.
  void add(const TriangleSoup& soup, const TileBakeOptions& options = {}) {
    ASSERT_TRUE(mesh_);
    TileBlob blob = bake_tile(soup, options);
    ASSERT_FALSE(blob.empty()) << "bake of tile " << options.tile_x << "," << options.tile_y;
    ASSERT_TRUE(dtStatusSucceed(add_tile(*mesh_, blob)));
  }

  // Adds a ready tile block (handed over to the mesh).
  void add_blob(TileBlob blob) {
    ASSERT_TRUE(mesh_);
    ASSERT_FALSE(blob.empty());
    ASSERT_TRUE(dtStatusSucceed(add_tile(*mesh_, blob)));
  }

  dtNavMesh& mesh() { return *mesh_; }

  dtNavMeshQuery& query() {
    if (!query_) {
      query_.reset(dtAllocNavMeshQuery());
      EXPECT_TRUE(query_);
      EXPECT_EQ(query_->init(mesh_.get(), max_nodes_), DT_SUCCESS);
    }
    return *query_;
  }

  dtQueryFilter filter;

  Nearest nearest(Vec3 center, Vec3 half_extents = {1, 1, 1}) {
    Nearest n;
    n.status = query().findNearestPoly(center.data(), half_extents.data(), &filter, &n.ref, n.point.data(), &n.over);
    return n;
  }

  // The polygon under a point that must have one.
  dtPolyRef poly_at(Vec3 p) {
    Nearest n = nearest(p, {0.1f, 1.0f, 0.1f});
    EXPECT_NE(n.ref, 0u) << "no polygon at " << p.x << "," << p.y << "," << p.z;
    return n.ref;
  }

  PolyPath path(Vec3 start, Vec3 end, int max_path = 256) {
    PolyPath p;
    const dtPolyRef a = poly_at(start);
    const dtPolyRef b = poly_at(end);
    p.polys.resize(static_cast<size_t>(max_path));
    int count = -1;
    p.status = query().findPath(a, b, start.data(), end.data(), &filter, p.polys.data(), &count, max_path);
    p.polys.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return p;
  }

  StraightPath straight(Vec3 start, Vec3 end, const std::vector<dtPolyRef>& corridor, int max_points = 64,
                        int options = 0) {
    StraightPath s;
    s.points.resize(static_cast<size_t>(max_points));
    s.flags.resize(static_cast<size_t>(max_points));
    s.refs.resize(static_cast<size_t>(max_points));
    int count = -1;
    s.status = query().findStraightPath(start.data(), end.data(), corridor.data(), static_cast<int>(corridor.size()),
                                        s.points.empty() ? nullptr : s.points[0].data(), s.flags.data(),
                                        s.refs.data(), &count, max_points, options);
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    s.points.resize(n);
    s.flags.resize(n);
    s.refs.resize(n);
    return s;
  }

  unsigned char area_of(dtPolyRef ref) {
    const dtMeshTile* tile = nullptr;
    const dtPoly* poly = nullptr;
    if (dtStatusFailed(mesh_->getTileAndPolyByRef(ref, &tile, &poly))) return 0xff;
    return poly->getArea();
  }

  bool is_offmesh(dtPolyRef ref) {
    const dtMeshTile* tile = nullptr;
    const dtPoly* poly = nullptr;
    if (dtStatusFailed(mesh_->getTileAndPolyByRef(ref, &tile, &poly))) return false;
    return poly->getType() == DT_POLYTYPE_OFFMESH_CONNECTION;
  }

 private:
  NavMeshPtr mesh_;
  int max_nodes_;
  QueryPtr query_;
};

// A tile of flat axis-aligned rectangles at height y, made without Recast so
// that edge midpoints (and so search costs) are known exactly. Rectangles that
// share a whole edge become neighbours. Corners must lie on the 0.25 grid.
struct Rect {
  float x0, z0, x1, z1;
};

inline TileBlob make_rect_tile(const std::vector<Rect>& rects, float y = 0.0f, unsigned char area = 63) {
  constexpr float cs = 0.25f;
  constexpr float ch = 0.1f;
  constexpr int nvp = 6;
  constexpr unsigned short kNone = 0xffff;
  std::vector<unsigned short> verts;
  auto vert_index = [&](float x, float z) {
    const unsigned short qx = static_cast<unsigned short>(std::lround(x / cs));
    const unsigned short qz = static_cast<unsigned short>(std::lround(z / cs));
    for (size_t i = 0; i < verts.size(); i += 3) {
      if (verts[i] == qx && verts[i + 2] == qz) return static_cast<unsigned short>(i / 3);
    }
    verts.insert(verts.end(), {qx, 0, qz});
    return static_cast<unsigned short>(verts.size() / 3 - 1);
  };
  // Same winding as Recast's polygons: the inside lies where dtTriArea2D of
  // an edge and the point is positive.
  std::vector<std::array<unsigned short, 4>> quads;
  for (const Rect& r : rects) {
    quads.push_back({vert_index(r.x0, r.z0), vert_index(r.x0, r.z1), vert_index(r.x1, r.z1), vert_index(r.x1, r.z0)});
  }
  std::vector<unsigned short> polys(quads.size() * 2 * nvp, kNone);
  for (size_t p = 0; p < quads.size(); ++p) {
    for (int e = 0; e < 4; ++e) {
      polys[p * 2 * nvp + e] = quads[p][e];
      const unsigned short a = quads[p][e], b = quads[p][(e + 1) % 4];
      for (size_t q = 0; q < quads.size(); ++q) {
        if (q == p) continue;
        for (int f = 0; f < 4; ++f) {
          if (quads[q][f] == b && quads[q][(f + 1) % 4] == a) polys[p * 2 * nvp + nvp + e] = static_cast<unsigned short>(q);
        }
      }
    }
  }
  std::vector<unsigned short> flags(quads.size(), 1);
  std::vector<unsigned char> areas(quads.size(), area);
  std::vector<unsigned int> detail_meshes;
  std::vector<float> detail_verts;
  std::vector<unsigned char> detail_tris;
  for (size_t p = 0; p < quads.size(); ++p) {
    detail_meshes.insert(detail_meshes.end(), {static_cast<unsigned int>(p * 4), 4u,
                                               static_cast<unsigned int>(p * 2), 2u});
    for (int k = 0; k < 4; ++k) {
      const unsigned short v = quads[p][k];
      detail_verts.insert(detail_verts.end(), {verts[v * 3] * cs, y, verts[v * 3 + 2] * cs});
    }
    // Two triangles; the flags mark the edges on the rectangle's outline.
    detail_tris.insert(detail_tris.end(), {0, 1, 2, static_cast<unsigned char>(1 | (1 << 2))});
    detail_tris.insert(detail_tris.end(), {0, 2, 3, static_cast<unsigned char>((1 << 2) | (1 << 4))});
  }
  float xmax = 0, zmax = 0;
  for (const Rect& r : rects) {
    xmax = std::max(xmax, r.x1);
    zmax = std::max(zmax, r.z1);
  }
  for (size_t i = 1; i < verts.size(); i += 3) verts[i] = static_cast<unsigned short>(std::lround(y / ch));

  dtNavMeshCreateParams params{};
  params.verts = verts.data();
  params.vertCount = static_cast<int>(verts.size() / 3);
  params.polys = polys.data();
  params.polyFlags = flags.data();
  params.polyAreas = areas.data();
  params.polyCount = static_cast<int>(quads.size());
  params.nvp = nvp;
  params.detailMeshes = detail_meshes.data();
  params.detailVerts = detail_verts.data();
  params.detailVertsCount = static_cast<int>(detail_verts.size() / 3);
  params.detailTris = detail_tris.data();
  params.detailTriCount = static_cast<int>(detail_tris.size() / 4);
  params.bmin[0] = 0;
  params.bmin[1] = 0;
  params.bmin[2] = 0;
  params.bmax[0] = xmax;
  params.bmax[1] = y + 1.0f;
  params.bmax[2] = zmax;
  params.walkableHeight = 2.0f;
  params.walkableRadius = 0.5f;
  params.walkableClimb = 0.9f;
  params.cs = cs;
  params.ch = ch;
  params.buildBvTree = true;
  unsigned char* data = nullptr;
  int size = 0;
  if (!dtCreateNavMeshData(&params, &data, &size)) return {};
  return TileBlob(data, size);
}

// Six 4 x 4 rectangles in a row along x; searches run between the midpoints
// of their shared edges, so costs and lengths are exact.
inline std::vector<Rect> row_of_six() {
  std::vector<Rect> rects;
  for (int i = 0; i < 6; ++i) rects.push_back({4.0f * i, 0, 4.0f * i + 4, 4});
  return rects;
}

// The polygons of row_of_six() once added to the scene, from x = 0 on.
inline std::vector<dtPolyRef> row_refs(QueryScene& scene) {
  std::vector<dtPolyRef> refs;
  for (int i = 0; i < 6; ++i) refs.push_back(scene.poly_at({4.0f * i + 2, 0, 2}));
  return refs;
}

// A plane rising from y = 0 at x = 2 to y = 4 at x = 30.
inline TriangleSoup ramp() {
  TriangleSoup soup;
  const float a[3] = {2, 0, 2}, b[3] = {2, 0, 30}, c[3] = {30, 4, 30}, d[3] = {30, 4, 2};
  soup.add_triangle(a, b, c);
  soup.add_triangle(a, c, d);
  return soup;
}

static_assert(sizeof(Vec3) == 3 * sizeof(float), "Vec3 arrays are passed as float arrays");

}  // namespace detour_test
