/*
 * Builds one dtNavMesh from a Scene's tile inputs with the linked Detour's own tile builder, then
 * answers the scene's queries with that mesh. Every step becomes an Answer in order: the mesh
 * init, each tile insertion, the link list of each tile slot that holds a tile, the query init,
 * then each query's calls. Polygon references are turned into PolyId values (tile x, tile y,
 * layer, polygon index), so answers from run-times with 32-bit and 64-bit references can be
 * compared as equal. A failed mesh or query init ends the list at that answer.
 */
#include "query_runner.h"

#include <memory>

#include "DetourAlloc.h"
#include "DetourNavMesh.h"
#include "DetourNavMeshQuery.h"

namespace detour_oracle {
namespace {

// Deleters that hand the mesh and the query back to Detour's own free functions, so the
// unique_ptrs below release them on every return path.
struct MeshFree {
  void operator()(dtNavMesh* p) const { dtFreeNavMesh(p); }
};
struct QueryFree {
  void operator()(dtNavMeshQuery* p) const { dtFreeNavMeshQuery(p); }
};

// Starts an Answer tagged with the query's index (-1 for mesh set-up) and the call's name; the
// caller fills status and results.
Answer answer(int query, const char* call) {
  Answer a;
  a.query = query;
  a.call = call;
  return a;
}

// Runs one Query against a mesh, query object and filter that it only references, so all three
// must outlive it. Each call appends one Answer per Detour call to out. Kinds that start from a
// nearest-polygon lookup append that lookup's answers first, and stop there when no polygon was
// found.
class Answering {
 public:
  Answering(const dtNavMesh& mesh, const dtNavMeshQuery& query, const dtQueryFilter& filter)
      : mesh_(mesh), query_(query), filter_(filter) {}

  // A kind outside the five enumerators appends nothing.
  void run(int index, const Query& q, std::vector<Answer>& out) {
    switch (q.kind) {
      case QueryKind::nearest:
        nearest(index, q.a, q.half_extents, out);
        break;
      case QueryKind::box:
        box(index, q, out);
        break;
      case QueryKind::path:
        path(index, q, out);
        break;
      case QueryKind::circle:
        circle(index, q, out);
        break;
      case QueryKind::closest:
        closest(index, q, out);
        break;
    }
  }

 private:
  // Reference 0 yields the default PolyId (poly -1). A reference the mesh rejects gives poly -2
  // with tile fields left at 0. Otherwise the polygon index is the pointer's offset into the
  // tile's polygon array: a pointer three entries past tile->polys gives poly 3.
  PolyId id_of(dtPolyRef ref) const {
    PolyId id;
    if (ref == 0) return id;
    const dtMeshTile* tile = nullptr;
    const dtPoly* poly = nullptr;
    if (dtStatusFailed(mesh_.getTileAndPolyByRef(ref, &tile, &poly))) {
      id.poly = -2;
      return id;
    }
    id.tile_x = tile->header->x;
    id.tile_y = tile->header->y;
    id.layer = tile->header->layer;
    id.poly = static_cast<int>(poly - tile->polys);
    return id;
  }

  // Keeps order and length, so a zero reference in the list still shows up, as poly -1.
  std::vector<PolyId> ids_of(const dtPolyRef* refs, int count) const {
    std::vector<PolyId> ids;
    for (int i = 0; i < count; ++i) ids.push_back(id_of(refs[i]));
    return ids;
  }

  // Appends x, y and z, so values holds three floats per point.
  static void put_point(Answer& a, const float* p) { a.values.insert(a.values.end(), p, p + 3); }

  // A nearest lookup's reference and point, which seed the calls that follow it.
  struct Located {
    dtPolyRef ref = 0;
    float point[3] = {0, 0, 0};
  };

  // Always appends exactly one "nearest" answer, whatever the status, and returns the lookup for
  // the caller's follow-up calls.
  Located nearest(int index, const float* center, const float* ext, std::vector<Answer>& out) {
    Located found;
    // Start from the centre so an unwritten point compares equal too.
    found.point[0] = center[0];
    found.point[1] = center[1];
    found.point[2] = center[2];
    // Starts false for the same reason as the point: an implementation that never writes it
    // records 0 on both sides.
    bool over = false;
    Answer a = answer(index, "nearest");
    a.status = query_.findNearestPoly(center, ext, &filter_, &found.ref, found.point, &over);
    a.refs.push_back(id_of(found.ref));
    put_point(a, found.point);
    a.ints.push_back(over ? 1 : 0);
    out.push_back(std::move(a));
    return found;
  }

  void box(int index, const Query& q, std::vector<Answer>& out) {
    // One slot beyond max_result, so a capacity of 0 still passes a buffer with a valid data
    // pointer; only the first count entries are read back.
    std::vector<dtPolyRef> polys(static_cast<std::size_t>(q.max_result) + 1);
    int count = 0;
    Answer a = answer(index, "box");
    a.status = query_.queryPolygons(q.a, q.half_extents, &filter_, polys.data(), &count, q.max_result);
    a.refs = ids_of(polys.data(), count);
    out.push_back(std::move(a));
  }

  void path(int index, const Query& q, std::vector<Answer>& out) {
    const Located start = nearest(index, q.a, q.half_extents, out);
    const Located end = nearest(index, q.b, q.half_extents, out);
    // Either end missing ends the query after its two "nearest" answers; no "path" answer is
    // recorded.
    if (start.ref == 0 || end.ref == 0) return;
    std::vector<dtPolyRef> corridor(static_cast<std::size_t>(q.max_result) + 1);
    int count = 0;
    Answer a = answer(index, "path");
    a.status = query_.findPath(start.ref, end.ref, start.point, end.point, &filter_, corridor.data(), &count,
                               q.max_result);
    a.refs = ids_of(corridor.data(), count);
    out.push_back(std::move(a));
    // An empty corridor gives no straight path to ask for, so "straight" is recorded only after a
    // non-empty one.
    if (count == 0) return;

    const auto cap = static_cast<std::size_t>(q.max_straight);
    // Each buffer has one entry beyond max_straight, and points three floats per corner: with
    // max_straight 256, that is 771 floats, 257 flags and 257 references.
    std::vector<float> points(cap * 3 + 3);
    std::vector<unsigned char> flags(cap + 1);
    std::vector<dtPolyRef> refs(cap + 1);
    int straight_count = 0;
    Answer s = answer(index, "straight");
    s.status = query_.findStraightPath(start.point, end.point, corridor.data(), count, points.data(), flags.data(),
                                       refs.data(), &straight_count, q.max_straight, q.straight_options);
    s.refs = ids_of(refs.data(), straight_count);
    // Only the corners reported are kept, three floats each, so values has 3 × straight_count
    // entries.
    s.values.assign(points.begin(), points.begin() + 3 * straight_count);
    for (int i = 0; i < straight_count; ++i) s.ints.push_back(flags[i]);
    out.push_back(std::move(s));
  }

  void circle(int index, const Query& q, std::vector<Answer>& out) {
    const Located start = nearest(index, q.a, q.half_extents, out);
    if (start.ref == 0) return;
    // One spare slot beyond max_result, as in box, shared by the reference, parent and cost
    // buffers.
    const auto cap = static_cast<std::size_t>(q.max_result) + 1;
    std::vector<dtPolyRef> refs(cap), parents(cap);
    std::vector<float> costs(cap);
    int count = 0;
    Answer a = answer(index, "circle");
    a.status = query_.findPolysAroundCircle(start.ref, start.point, q.radius, &filter_, refs.data(), parents.data(),
                                            costs.data(), &count, q.max_result);
    a.refs = ids_of(refs.data(), count);
    a.parents = ids_of(parents.data(), count);
    // Costs line up with refs and parents entry by entry.
    a.values.assign(costs.begin(), costs.begin() + count);
    out.push_back(std::move(a));
  }

  void closest(int index, const Query& q, std::vector<Answer>& out) {
    const Located on = nearest(index, q.a, q.half_extents, out);
    if (on.ref == 0) return;
    // Seeded with b, so an unwritten result records b itself, and both run-times compare equal.
    float point[3] = {q.b[0], q.b[1], q.b[2]};
    bool over = false;
    Answer c = answer(index, "closest");
    c.status = query_.closestPointOnPoly(on.ref, q.b, point, &over);
    put_point(c, point);
    c.ints.push_back(over ? 1 : 0);
    out.push_back(std::move(c));

    // Starting value recorded as the height when the call does not write one; the answer is
    // appended whatever the status.
    float height = -12345.0f;
    Answer h = answer(index, "height");
    h.status = query_.getPolyHeight(on.ref, q.b, &height);
    h.values.push_back(height);
    out.push_back(std::move(h));
  }

  const dtNavMesh& mesh_;
  const dtNavMeshQuery& query_;
  const dtQueryFilter& filter_;
};

}  // namespace

// Returns answers in this order: "init", one "add" per tile, one "links" per filled tile slot,
// "query", then each query's answers in scene order.
std::vector<Answer> answer_queries(const Scene& scene) {
  std::vector<Answer> out;
  std::unique_ptr<dtNavMesh, MeshFree> mesh(dtAllocNavMesh());
  dtNavMeshParams mesh_params{};
  // Tiles are fixed at 32 by 32 units; the origin and every other field stay zero from the
  // value-initialisation above.
  mesh_params.tileWidth = 32.0f;
  mesh_params.tileHeight = 32.0f;
  mesh_params.maxTiles = scene.max_tiles;
  mesh_params.maxPolys = scene.max_polys;
  Answer init = answer(-1, "init");
  // Without an allocated mesh, init is not called and DT_FAILURE is recorded in its place.
  init.status = mesh ? mesh->init(&mesh_params) : DT_FAILURE;
  out.push_back(init);
  if (!dtStatusSucceed(init.status)) return out;

  for (const TileInputs& tile : scene.tiles) {
    // The parameters point into tile, which stays unchanged for the whole iteration.
    dtNavMeshCreateParams params = tile.params();
    unsigned char* data = nullptr;
    int size = 0;
    Answer added = answer(-1, "add");
    if (!dtCreateNavMeshData(&params, &data, &size)) {
      added.status = DT_FAILURE;
    } else {
      dtTileRef ref = 0;
      // With DT_TILE_FREE_DATA the mesh takes the data on success; on failure it stays with this
      // code and is freed here.
      added.status = mesh->addTile(data, size, DT_TILE_FREE_DATA, 0, &ref);
      if (dtStatusFailed(added.status)) dtFree(data);
    }
    // Records the intended tile coordinates even when the build or insertion failed, so "add"
    // answers line up with scene.tiles.
    added.ints = {tile.tile_x, tile.tile_y, tile.layer};
    out.push_back(std::move(added));
  }

  // Every tile's links, polygon by polygon in list order, once all tiles are
  // in: where they lead, over which edge and side, and the covered span.
  const dtNavMesh& built = *mesh;
  // Walks tile slots by index, not by insertion order; empty slots, and slots without a header,
  // produce no answer.
  for (int t = 0; t < built.getMaxTiles(); ++t) {
    const dtMeshTile* tile = built.getTile(t);
    if (!tile || !tile->header) continue;
    Answer links = answer(-1, "links");
    links.ints = {tile->header->x, tile->header->y, tile->header->layer};
    for (int p = 0; p < tile->header->polyCount; ++p) {
      // Follows each polygon's link chain from firstLink through next until DT_NULL_LINK.
      for (unsigned int l = tile->polys[p].firstLink; l != DT_NULL_LINK; l = tile->links[l].next) {
        const dtLink& link = tile->links[l];
        PolyId to;
        const dtMeshTile* to_tile = nullptr;
        const dtPoly* to_poly = nullptr;
        // A zero link reference leaves the target at poly -1; a non-zero reference the mesh
        // rejects gives poly -2.
        if (link.ref && dtStatusSucceed(built.getTileAndPolyByRef(link.ref, &to_tile, &to_poly))) {
          to = {to_tile->header->x, to_tile->header->y, to_tile->header->layer,
                static_cast<int>(to_poly - to_tile->polys)};
        } else if (link.ref) {
          to.poly = -2;
        }
        links.refs.push_back(to);
        // Five ints per link after the tile's three coordinates, in step with refs: a tile with 3
        // links has 3 refs and 3 + 15 ints.
        links.ints.insert(links.ints.end(), {p, link.edge, link.side, link.bmin, link.bmax});
      }
    }
    out.push_back(std::move(links));
  }

  std::unique_ptr<dtNavMeshQuery, QueryFree> query(dtAllocNavMeshQuery());
  Answer ready = answer(-1, "query");
  // Without an allocated query object, init is skipped and DT_FAILURE is recorded.
  ready.status = query ? query->init(mesh.get(), scene.max_nodes) : DT_FAILURE;
  out.push_back(ready);
  if (!dtStatusSucceed(ready.status)) return out;

  dtQueryFilter filter;
  // Only area costs come from the scene; include and exclude flags keep the filter's defaults.
  for (int i = 0; i < kAreaCount; ++i) filter.setAreaCost(i, scene.area_costs[i]);
  Answering answering(*mesh, *query, filter);
  for (std::size_t i = 0; i < scene.queries.size(); ++i) answering.run(static_cast<int>(i), scene.queries[i], out);
  return out;
}

}  // namespace detour_oracle
