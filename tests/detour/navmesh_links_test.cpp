// The link graph that dtNavMesh::addTile builds: inside a tile, across tile
// borders, between layers, and over off-mesh connections, on tiles that
// Recast baked.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DetourCommon.h"
#include "DetourNavMesh.h"
#include "test_scenes.h"

namespace detour_test {
namespace {

// Follows the polygon's link chain from firstLink through each link's next index until
// DT_NULL_LINK, so the vector holds links in chain order, not in the order they were made. The
// pointers point into tile->links and stay valid only while that tile is in the mesh.
std::vector<const dtLink*> links_of(const dtMeshTile* tile, const dtPoly* poly) {
  std::vector<const dtLink*> out;
  for (unsigned int i = poly->firstLink; i != DT_NULL_LINK; i = tile->links[i].next) out.push_back(&tile->links[i]);
  return out;
}

// The tile a reference points into, resolved through the mesh.
const dtMeshTile* tile_of(const dtNavMesh& mesh, dtPolyRef ref) {
  const dtMeshTile* tile = nullptr;
  const dtPoly* poly = nullptr;
  // A reference that does not resolve gives nullptr, so the callers' comparisons fail instead of
  // dereferencing a bad tile.
  if (dtStatusFailed(mesh.getTileAndPolyByRef(ref, &tile, &poly))) return nullptr;
  return tile;
}

const dtPoly* poly_of(const dtNavMesh& mesh, dtPolyRef ref) {
  const dtMeshTile* tile = nullptr;
  const dtPoly* poly = nullptr;
  // Same lookup as tile_of, keeping the polygon instead of the tile; nullptr when the reference
  // does not resolve.
  if (dtStatusFailed(mesh.getTileAndPolyByRef(ref, &tile, &poly))) return nullptr;
  return poly;
}

int free_list_length(const dtMeshTile* tile) {
  int n = 0;
  // Unused link slots form a chain through the same next field, starting at linksFreeList.
  for (unsigned int i = tile->linksFreeList; i != DT_NULL_LINK; i = tile->links[i].next) ++n;
  return n;
}

int used_links(const dtMeshTile* tile) {
  int n = 0;
  // polyCount includes off-mesh connection polygons, so their links are counted too. Together with
  // free_list_length this should add up to maxLinkCount when every slot is either in use or free.
  for (int i = 0; i < tile->header->polyCount; ++i) n += static_cast<int>(links_of(tile, &tile->polys[i]).size());
  return n;
}

// A floor reaching past the tile at (x0, z0) on every side, with a hole in the
// middle so that the tile takes several polygons.
// The hole spans [lo, hi] from the tile's corner along both axes.
void add_holed_floor(TriangleSoup& soup, float x0, float z0, float y, float lo = 12, float hi = 20) {
  // With the defaults the hole is [12, 20] in both axes; the four strips are the full-depth bands
  // left and right of the hole and the two pieces above and below it. The 8-unit overhang past a
  // 32-unit tile gives every side a portal edge.
  soup.add_floor(x0 - 8, z0 - 8, x0 + lo, z0 + 40, y);
  soup.add_floor(x0 + hi, z0 - 8, x0 + 40, z0 + 40, y);
  soup.add_floor(x0 + lo, z0 - 8, x0 + hi, z0 + lo, y);
  soup.add_floor(x0 + lo, z0 + hi, x0 + hi, z0 + 40, y);
}

// Neighbour tiles in these tests are baked without connections, so links defaults to empty and is
// moved into the options.
TileBlob bake(const TriangleSoup& soup, int tx, int ty, int layer = 0, std::vector<OffMeshLink> links = {}) {
  TileBakeOptions options;
  options.tile_x = tx;
  options.tile_y = ty;
  options.layer = layer;
  options.links = std::move(links);
  return bake_tile(soup, options);
}

void add(dtNavMesh& mesh, const TriangleSoup& soup, int tx, int ty, int layer = 0,
         std::vector<OffMeshLink> links = {}) {
  TileBlob blob = bake(soup, tx, ty, layer, std::move(links));
  // A fatal assertion in a helper returns only from the helper, so the calling test goes on after
  // a failed bake or add.
  ASSERT_FALSE(blob.empty()) << "tile " << tx << "," << ty;
  ASSERT_TRUE(dtStatusSucceed(add_tile(mesh, blob))) << "tile " << tx << "," << ty;
}

TEST(NavMeshLinks, InsideATileEveryNeighbourEdgeLinksBothWaysInEdgeOrder) {
  TriangleSoup soup;
  add_holed_floor(soup, 0, 0, 0.0f);
  NavMeshPtr mesh = make_tiled_mesh();
  ASSERT_TRUE(mesh);
  add(*mesh, soup, 0, 0);
  const dtMeshTile* tile = mesh->getTileAt(0, 0, 0);
  ASSERT_TRUE(tile);
  ASSERT_GT(tile->header->polyCount, 2);
  // The reference of polygon 0 in this tile; OR-ing a polygon index into it gives that polygon's
  // reference, which is how the expected link targets are built below.
  const dtPolyRef base = mesh->getPolyRefBase(tile);

  int internal_edges = 0;
  for (int i = 0; i < tile->header->polyCount; ++i) {
    SCOPED_TRACE("polygon " + std::to_string(i));
    const dtPoly* poly = &tile->polys[i];
    std::vector<const dtLink*> links = links_of(tile, poly);
    std::vector<const dtLink*> internal;
    for (const dtLink* l : links) {
      // Side 0xff marks a link that stays inside the tile; this tile has no connections, so these
      // are exactly the links to neighbouring polygons.
      if (l->side == 0xff) internal.push_back(l);
    }
    std::vector<int> expected_edges;
    for (int j = 0; j < poly->vertCount; ++j) {
      // neis of 0 means a solid edge, and the DT_EXT_LINK bit marks a tile-border edge; what is
      // left is a 1-based index of a polygon in the same tile.
      if (poly->neis[j] != 0 && !(poly->neis[j] & DT_EXT_LINK)) expected_edges.push_back(j);
    }
    internal_edges += static_cast<int>(expected_edges.size());
    // Edges are collected in ascending order, so this also requires the internal links to appear
    // in the chain in edge order.
    ASSERT_EQ(internal.size(), expected_edges.size());
    for (size_t k = 0; k < internal.size(); ++k) {
      const int edge = expected_edges[k];
      EXPECT_EQ(internal[k]->edge, edge);
      // neis is 1-based, so polygon index neis - 1; for example neis 3 names polygon 2.
      EXPECT_EQ(internal[k]->ref, base | static_cast<dtPolyRef>(poly->neis[edge] - 1));
      // The neighbour links back.
      const dtPoly* other = &tile->polys[poly->neis[edge] - 1];
      const auto back = links_of(tile, other);
      EXPECT_TRUE(std::any_of(back.begin(), back.end(), [&](const dtLink* l) {
        return l->ref == (base | static_cast<dtPolyRef>(i));
      }));
    }
  }
  EXPECT_GT(internal_edges, 0);
  // Alone in the mesh, the tile uses only its internal links; the rest of the
  // pool is on the free list.
  EXPECT_EQ(used_links(tile), internal_edges);
  // Nothing else touches this tile's pool, so every slot must be either used by an internal link
  // or back on the free list.
  EXPECT_EQ(used_links(tile) + free_list_length(tile), tile->header->maxLinkCount);
}

// One link's share of a portal edge, as the link's bmin and bmax on the 0..255 scale.
struct Interval {
  int lo, hi;
};

// Checks the border links of one tile towards its neighbour at `side`: every
// portal edge on that side is covered end to end by links into that tile.
void expect_portal_side_linked(const dtNavMesh& mesh, const dtMeshTile* tile, int side, int neighbour_layer = 0) {
  // Step to the neighbour tile for each side 0..7, counterclockwise from +x: side 0 is +x, 2 is
  // +y, 4 is -x, 6 is -y, odd sides are diagonals.
  int dx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
  int dy[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  const dtMeshTile* neighbour =
      mesh.getTileAt(tile->header->x + dx[side], tile->header->y + dy[side], neighbour_layer);
  ASSERT_TRUE(neighbour);
  int portal_edges = 0;
  for (int i = 0; i < tile->header->polyCount; ++i) {
    const dtPoly* poly = &tile->polys[i];
    for (int j = 0; j < poly->vertCount; ++j) {
      // Only edges whose neighbour entry is DT_EXT_LINK with exactly this side are portals towards
      // the tile under test.
      if (poly->neis[j] != (DT_EXT_LINK | side)) continue;
      ++portal_edges;
      std::vector<Interval> parts;
      for (const dtLink* l : links_of(tile, poly)) {
        if (l->edge != j) continue;
        EXPECT_EQ(l->side, side);
        EXPECT_EQ(tile_of(mesh, l->ref), neighbour);
        EXPECT_LE(l->bmin, l->bmax);
        parts.push_back({l->bmin, l->bmax});
        // The polygon across links back over its own portal edge.
        const dtPoly* other = poly_of(mesh, l->ref);
        ASSERT_TRUE(other);
        const auto back = links_of(neighbour, other);
        EXPECT_TRUE(std::any_of(back.begin(), back.end(), [&](const dtLink* b) {
          // dtOppositeTile gives the side as seen from the neighbour, for example 0 becomes 4, so
          // the back link must carry the opposite side and point at polygon i here.
          return b->side == dtOppositeTile(side) && b->ref == (mesh.getPolyRefBase(tile) | static_cast<dtPolyRef>(i));
        }));
      }
      ASSERT_FALSE(parts.empty()) << "polygon " << i << " edge " << j;
      // After sorting by start, the first part must begin at 0, the last must end at 255, and each
      // part must start no later than one past the previous end, so no gap is left along the edge.
      std::sort(parts.begin(), parts.end(), [](const Interval& a, const Interval& b) { return a.lo < b.lo; });
      EXPECT_EQ(parts.front().lo, 0);
      EXPECT_EQ(parts.back().hi, 255);
      for (size_t k = 1; k < parts.size(); ++k) EXPECT_LE(parts[k].lo, parts[k - 1].hi + 1);
    }
  }
  EXPECT_GT(portal_edges, 0) << "side " << side;
}

TEST(NavMeshLinks, PortalEdgesLinkToTheNeighbourTilesOnAllFourSides) {
  // The centre tile (1, 1) with a hole; its neighbours are plain floors cut
  // differently, so portal edges meet several polygons across.
  struct Case {
    const char* name;
    bool centre_first;
  };
  // The centre tile is tried both before and after its neighbours, so its links are made once when
  // it is added and once when a neighbour is added beside it.
  const Case cases[] = {{"centre added first", true}, {"centre added last", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TriangleSoup centre;
    add_holed_floor(centre, 32, 32, 0.0f);
    TriangleSoup around;
    for (int x = 0; x < 3; ++x) {
      // The neighbours use a hole at [6, 14] instead of [12, 20], so their polygons are split at
      // other places than the centre's and one portal edge can meet several polygons across.
      for (int y = 0; y < 3; ++y) add_holed_floor(around, 32.0f * x, 32.0f * y, 0.0f, 6, 14);
    }

    NavMeshPtr mesh = make_tiled_mesh();
    ASSERT_TRUE(mesh);
    if (c.centre_first) add(*mesh, centre, 1, 1);
    for (int x = 0; x < 3; ++x) {
      for (int y = 0; y < 3; ++y) {
        if (x != 1 || y != 1) add(*mesh, around, x, y);
      }
    }
    if (!c.centre_first) add(*mesh, centre, 1, 1);

    const dtMeshTile* tile = mesh->getTileAt(1, 1, 0);
    ASSERT_TRUE(tile);
    for (int side : {0, 2, 4, 6}) {
      SCOPED_TRACE("side " + std::to_string(side));
      expect_portal_side_linked(*mesh, tile, side);
    }
    // Corners touch only in a point: no ground links to diagonal tiles.
    for (int i = 0; i < tile->header->polyCount; ++i) {
      for (const dtLink* l : links_of(tile, &tile->polys[i])) {
        // Internal links have side 0xff and straight borders use even sides; an odd side would
        // point to a diagonal tile.
        EXPECT_TRUE(l->side == 0xff || l->side % 2 == 0) << "side " << int(l->side);
      }
    }
    // The same pool rule as above holds after links from every neighbour were added.
    EXPECT_EQ(used_links(tile) + free_list_length(tile), tile->header->maxLinkCount);
  }
}

TEST(NavMeshLinks, BorderLinksNeedTheFloorsToMeetWithinClimbHeight) {
  struct Case {
    float step;
    bool linked;
  };
  // Edges link when they come within twice the climb height (0.9) of each
  // other.
  const Case cases[] = {{0.0f, true}, {1.0f, true}, {-1.5f, true}, {2.5f, false}, {-4.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step));
    TriangleSoup low, high;
    low.add_floor(-8, -8, 72, 40, 0.0f);
    // Both floors span both tiles, but tile 0 is baked from the low one and tile 1 from the high
    // one, so the step sits exactly on their shared border at x 32.
    high.add_floor(-8, -8, 72, 40, c.step);
    NavMeshPtr mesh = make_tiled_mesh();
    ASSERT_TRUE(mesh);
    add(*mesh, low, 0, 0);
    add(*mesh, high, 1, 0);
    const dtMeshTile* a = mesh->getTileAt(0, 0, 0);
    const dtMeshTile* b = mesh->getTileAt(1, 0, 0);
    ASSERT_TRUE(a && b);
    int across = 0;
    for (int i = 0; i < a->header->polyCount; ++i) {
      for (const dtLink* l : links_of(a, &a->polys[i])) across += tile_of(*mesh, l->ref) == b ? 1 : 0;
    }
    int back = 0;
    for (int i = 0; i < b->header->polyCount; ++i) {
      for (const dtLink* l : links_of(b, &b->polys[i])) back += tile_of(*mesh, l->ref) == a ? 1 : 0;
    }
    EXPECT_EQ(across > 0, c.linked);
    // Every border link from a to b must be matched by one from b to a.
    EXPECT_EQ(back, across);
  }
}

// The off-mesh connection polygons of a tile, in order.
std::vector<const dtPoly*> connection_polys(const dtMeshTile* tile) {
  std::vector<const dtPoly*> out;
  for (int i = 0; i < tile->header->polyCount; ++i) {
    // Connection polygons follow the ground polygons in the tile, so this scan returns them in
    // stored order.
    if (tile->polys[i].getType() == DT_POLYTYPE_OFFMESH_CONNECTION) out.push_back(&tile->polys[i]);
  }
  return out;
}

// Does `from` (in `from_tile`) hold a link to `to_ref`?
bool has_link(const dtMeshTile* from_tile, const dtPoly* from, dtPolyRef to_ref) {
  const auto links = links_of(from_tile, from);
  return std::any_of(links.begin(), links.end(), [&](const dtLink* l) { return l->ref == to_ref; });
}

TEST(NavMeshLinks, OffMeshConnectionInsideATileLinksItsEndsByDirection) {
  for (bool bidirectional : {true, false}) {
    SCOPED_TRACE(bidirectional ? "two-way" : "one-way");
    TriangleSoup soup;
    add_holed_floor(soup, 0, 0, 0.0f);
    // The ends start 0.3 and 0.2 above the floor at y 0, so the check below shows they were
    // lowered onto the surface.
    OffMeshLink link{{4, 0.3f, 4}, {28, 0.2f, 28}, bidirectional, 0.5f, 8, 1, 7};
    NavMeshPtr mesh = make_tiled_mesh();
    ASSERT_TRUE(mesh);
    add(*mesh, soup, 0, 0, 0, {link});
    const dtMeshTile* tile = mesh->getTileAt(0, 0, 0);
    ASSERT_TRUE(tile);
    const auto cons = connection_polys(tile);
    ASSERT_EQ(cons.size(), 1u);
    const dtPoly* con = cons[0];
    // Pointer difference gives the polygon's index in the tile, which together with the base makes
    // its reference.
    const dtPolyRef con_ref = mesh->getPolyRefBase(tile) | static_cast<dtPolyRef>(con - tile->polys);

    const auto links = links_of(tile, con);
    // A connection polygon gets one link per end: edge 0 to the polygon under its start, edge 1 to
    // the polygon under its end.
    ASSERT_EQ(links.size(), 2u);
    // Edge 1 is the end, pushed last, so it comes first.
    EXPECT_EQ(links[0]->edge, 1);
    EXPECT_EQ(links[1]->edge, 0);
    const dtPoly* start_poly = poly_of(*mesh, links[1]->ref);
    const dtPoly* end_poly = poly_of(*mesh, links[0]->ref);
    ASSERT_TRUE(start_poly && end_poly);
    EXPECT_NE(start_poly, end_poly);
    EXPECT_TRUE(has_link(tile, start_poly, con_ref));
    // The start polygon always links into the connection; the end polygon links back only when the
    // connection is two-way.
    EXPECT_EQ(has_link(tile, end_poly, con_ref), bidirectional);

    // The end points were moved onto the surface.
    EXPECT_NEAR(tile->verts[con->verts[0] * 3 + 1], 0.0f, 0.15f);
    EXPECT_NEAR(tile->verts[con->verts[1] * 3 + 1], 0.0f, 0.15f);
    EXPECT_FLOAT_EQ(tile->verts[con->verts[0] * 3 + 0], 4.0f);

    // Travelling from the start polygon hands out the ends in order, from the
    // end polygon reversed.
    float a[3], b[3];
    // Passing the start polygon as the previous reference yields start then end, here x 4 then x
    // 28.
    ASSERT_TRUE(dtStatusSucceed(mesh->getOffMeshConnectionPolyEndPoints(links[1]->ref, con_ref, a, b)));
    EXPECT_FLOAT_EQ(a[0], 4.0f);
    EXPECT_FLOAT_EQ(b[0], 28.0f);
    ASSERT_TRUE(dtStatusSucceed(mesh->getOffMeshConnectionPolyEndPoints(links[0]->ref, con_ref, a, b)));
    EXPECT_FLOAT_EQ(a[0], 28.0f);
    EXPECT_FLOAT_EQ(b[0], 4.0f);
    const dtOffMeshConnection* stored = mesh->getOffMeshConnectionByRef(con_ref);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->userId, 7u);
    // A ground polygon's reference is not a connection, so the lookup finds nothing.
    EXPECT_EQ(mesh->getOffMeshConnectionByRef(links[1]->ref), nullptr);
  }
}

TEST(NavMeshLinks, OffMeshConnectionWithoutSurfaceUnderItsStartStaysUnlinked) {
  TriangleSoup soup;
  add_holed_floor(soup, 0, 0, 0.0f);
  // Starts in the hole (more than the radius from any floor), ends on floor.
  OffMeshLink link{{16, 0, 16}, {4, 0, 4}, true, 0.5f, 8, 1, 0};
  NavMeshPtr mesh = make_tiled_mesh();
  ASSERT_TRUE(mesh);
  add(*mesh, soup, 0, 0, 0, {link});
  const dtMeshTile* tile = mesh->getTileAt(0, 0, 0);
  const auto cons = connection_polys(tile);
  ASSERT_EQ(cons.size(), 1u);
  // The connection is still stored in the tile, but with no start polygon it gets no links at all,
  // not even to the floor under its end.
  EXPECT_EQ(cons[0]->firstLink, DT_NULL_LINK);
  const dtPolyRef con_ref = mesh->getPolyRefBase(tile) | static_cast<dtPolyRef>(cons[0] - tile->polys);
  for (int i = 0; i < tile->header->polyCount; ++i) EXPECT_FALSE(has_link(tile, &tile->polys[i], con_ref));
}

TEST(NavMeshLinks, OffMeshConnectionsReachIntoAllEightNeighbourTiles) {
  struct Side {
    int side;
    float start[3];
    float end[3];
  };
  // From the centre tile (1, 1), spanning [32, 64] in x and z.
  const Side sides[] = {
      {0, {62, 0, 40}, {67, 0, 40}}, {1, {62, 0, 62}, {67, 0, 67}}, {2, {40, 0, 62}, {40, 0, 67}},
      {3, {34, 0, 62}, {29, 0, 67}}, {4, {34, 0, 40}, {29, 0, 40}}, {5, {34, 0, 34}, {29, 0, 29}},
      {6, {40, 0, 34}, {40, 0, 29}}, {7, {62, 0, 34}, {67, 0, 29}},
  };
  // The same side-to-step table as in expect_portal_side_linked.
  const int dx[8] = {1, 1, 0, -1, -1, -1, 0, 1};
  const int dy[8] = {0, 1, 1, 1, 0, -1, -1, -1};
  TriangleSoup soup;
  add_holed_floor(soup, 32, 32, 0.0f);
  // Floor strips fill the eight neighbour tiles, so each connection end lands on floor in its
  // target tile.
  soup.add_floor(-8, -8, 104, 32, 0.0f);
  soup.add_floor(-8, 64, 104, 104, 0.0f);
  soup.add_floor(-8, 32, 32, 64, 0.0f);
  soup.add_floor(64, 32, 104, 64, 0.0f);

  for (bool centre_first : {true, false}) {
    for (bool bidirectional : {true, false}) {
      SCOPED_TRACE(std::string(centre_first ? "centre first" : "centre last") +
                   (bidirectional ? ", two-way" : ", one-way"));
      std::vector<OffMeshLink> links;
      for (const Side& s : sides) {
        OffMeshLink l;
        dtVcopy(l.start, s.start);
        dtVcopy(l.end, s.end);
        l.bidirectional = bidirectional;
        // Storing the side as user id lets each stored connection be matched to its case after the
        // builder reorders or drops nothing.
        l.user_id = static_cast<unsigned int>(s.side);
        links.push_back(l);
      }
      NavMeshPtr mesh = make_tiled_mesh();
      ASSERT_TRUE(mesh);
      if (centre_first) add(*mesh, soup, 1, 1, 0, links);
      for (int x = 0; x < 3; ++x) {
        for (int y = 0; y < 3; ++y) {
          // Neighbours are baked without connections; only the centre tile stores them.
          if (x != 1 || y != 1) add(*mesh, soup, x, y);
        }
      }
      if (!centre_first) add(*mesh, soup, 1, 1, 0, links);

      const dtMeshTile* centre = mesh->getTileAt(1, 1, 0);
      ASSERT_TRUE(centre);
      ASSERT_EQ(centre->header->offMeshConCount, 8);
      for (int k = 0; k < 8; ++k) {
        const dtOffMeshConnection& con = centre->offMeshCons[k];
        SCOPED_TRACE("side " + std::to_string(con.userId));
        // The builder records on which neighbour side the end falls; it must equal the side the
        // case was built for.
        EXPECT_EQ(con.side, con.userId);
        const dtPoly* poly = &centre->polys[con.poly];
        const dtPolyRef con_ref = mesh->getPolyRefBase(centre) | con.poly;
        const dtMeshTile* target = mesh->getTileAt(1 + dx[con.side], 1 + dy[con.side], 0);
        ASSERT_TRUE(target);
        const dtLink* to_end = nullptr;
        const dtLink* to_start = nullptr;
        for (const dtLink* l : links_of(centre, poly)) {
          if (l->edge == 1) to_end = l;
          if (l->edge == 0) to_start = l;
        }
        ASSERT_TRUE(to_start && to_end);
        EXPECT_EQ(tile_of(*mesh, to_start->ref), centre);
        // The end link reaches into the neighbour tile whether the centre was added before or
        // after it.
        EXPECT_EQ(tile_of(*mesh, to_end->ref), target);
        EXPECT_EQ(to_end->side, con.side);
        const dtPoly* landing = poly_of(*mesh, to_end->ref);
        // A one-way connection gets no link back from its landing polygon.
        EXPECT_EQ(has_link(target, landing, con_ref), bidirectional);
        EXPECT_TRUE(has_link(centre, poly_of(*mesh, to_start->ref), con_ref));
      }
    }
  }
}

TEST(NavMeshLinks, LayersAtOnePositionMeetOnlyOverOffMeshConnections) {
  TriangleSoup ground, upper;
  ground.add_floor(-8, -8, 40, 40, 0.0f);
  upper.add_floor(-8, -8, 40, 40, 4.0f);
  // Up from the ground to the upper floor, and one-way down again.
  OffMeshLink up{{10, 0, 10}, {14, 4, 14}, true, 0.5f, 8, 1, 0};
  OffMeshLink down{{20, 4, 20}, {24, 0, 24}, false, 0.5f, 8, 1, 1};

  for (bool ground_first : {true, false}) {
    SCOPED_TRACE(ground_first ? "ground first" : "upper first");
    NavMeshPtr mesh = make_tiled_mesh();
    ASSERT_TRUE(mesh);
    // The ground layer goes in before or after the upper one, to link the connections both when a
    // tile is added and when the other layer arrives later.
    if (ground_first) add(*mesh, ground, 0, 0, 0, {up});
    add(*mesh, upper, 0, 0, 1, {down});
    if (!ground_first) add(*mesh, ground, 0, 0, 0, {up});

    const dtMeshTile* g = mesh->getTileAt(0, 0, 0);
    const dtMeshTile* u = mesh->getTileAt(0, 0, 1);
    ASSERT_TRUE(g && u);
    const dtMeshTile* both[2];
    // getTilesAt returns both layers at (0, 0) but in no fixed order, so either order is accepted.
    ASSERT_EQ(mesh->getTilesAt(0, 0, both, 2), 2);
    EXPECT_TRUE((both[0] == g && both[1] == u) || (both[0] == u && both[1] == g));

    // No ground polygon links to the other layer's ground polygons.
    for (const dtMeshTile* t : {g, u}) {
      const dtMeshTile* other = t == g ? u : g;
      for (int i = 0; i < t->header->polyCount; ++i) {
        // Connection polygons may point into the other layer; only ground polygons are limited to
        // connection targets there.
        if (t->polys[i].getType() == DT_POLYTYPE_OFFMESH_CONNECTION) continue;
        for (const dtLink* l : links_of(t, &t->polys[i])) {
          if (tile_of(*mesh, l->ref) != other) continue;
          EXPECT_EQ(poly_of(*mesh, l->ref)->getType(), DT_POLYTYPE_OFFMESH_CONNECTION);
        }
      }
    }

    const dtOffMeshConnection& up_con = g->offMeshCons[0];
    const dtOffMeshConnection& down_con = u->offMeshCons[0];
    // Both ends are in the same tile column, so neither connection is marked with a neighbour
    // side, although each ends in the other layer.
    EXPECT_EQ(up_con.side, 0xff);
    EXPECT_EQ(down_con.side, 0xff);
    const dtPolyRef up_ref = mesh->getPolyRefBase(g) | up_con.poly;
    const dtPolyRef down_ref = mesh->getPolyRefBase(u) | down_con.poly;
    const dtLink* up_end = nullptr;
    for (const dtLink* l : links_of(g, &g->polys[up_con.poly])) {
      if (l->edge == 1) up_end = l;
    }
    ASSERT_TRUE(up_end);
    EXPECT_EQ(tile_of(*mesh, up_end->ref), u);
    EXPECT_TRUE(has_link(u, poly_of(*mesh, up_end->ref), up_ref));
    // The end was lifted onto the upper floor.
    EXPECT_NEAR(g->verts[g->polys[up_con.poly].verts[1] * 3 + 1], 4.0f, 0.15f);

    const dtLink* down_end = nullptr;
    for (const dtLink* l : links_of(u, &u->polys[down_con.poly])) {
      if (l->edge == 1) down_end = l;
    }
    ASSERT_TRUE(down_end);
    EXPECT_EQ(tile_of(*mesh, down_end->ref), g);
    // The down connection is one-way, so its landing polygon on the ground does not link back into
    // it.
    EXPECT_FALSE(has_link(g, poly_of(*mesh, down_end->ref), down_ref));
  }
}

TEST(NavMeshLinks, NeighbourTilesOfDifferentLayersLinkAtTheirBorder) {
  TriangleSoup floor;
  floor.add_floor(-8, -8, 72, 40, 0.0f);
  NavMeshPtr mesh = make_tiled_mesh();
  ASSERT_TRUE(mesh);
  add(*mesh, floor, 0, 0, 0);
  add(*mesh, floor, 1, 0, 1);
  const dtMeshTile* a = mesh->getTileAt(0, 0, 0);
  const dtMeshTile* b = mesh->getTileAt(1, 0, 1);
  ASSERT_TRUE(a && b);
  // Tile a at layer 0 must link at +x into the layer-1 tile, and tile b back at -x into layer 0.
  expect_portal_side_linked(*mesh, a, 0, 1);
  expect_portal_side_linked(*mesh, b, 4, 0);
}

TEST(NavMeshLinks, RemovingATileUnlinksItsNeighbours) {
  TriangleSoup floor;
  floor.add_floor(-8, -8, 72, 40, 0.0f);
  NavMeshPtr mesh = make_tiled_mesh();
  ASSERT_TRUE(mesh);
  add(*mesh, floor, 0, 0);
  const dtMeshTile* a = mesh->getTileAt(0, 0, 0);
  // Links of tile 0 alone; adding tile 1 must raise this and removing it must bring it back.
  const int alone = used_links(a);
  add(*mesh, floor, 1, 0);
  EXPECT_GT(used_links(a), alone);

  const dtTileRef ref = mesh->getTileRefAt(1, 0, 0);
  ASSERT_NE(ref, 0u);
  unsigned char dummy = 0;
  unsigned char* data = &dummy;
  // Non-null data and size 1 make it visible that removeTile overwrote both outputs.
  int size = 1;
  ASSERT_TRUE(dtStatusSucceed(mesh->removeTile(ref, &data, &size)));
  // The mesh owned the data and freed it.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(mesh->getTileAt(1, 0, 0), nullptr);
  EXPECT_EQ(used_links(a), alone);
  // Links that pointed into the removed tile were returned to tile 0's free list, so the pool adds
  // up again.
  EXPECT_EQ(used_links(a) + free_list_length(a), a->header->maxLinkCount);
  EXPECT_EQ(mesh->getTileByRef(ref), nullptr);
  // The reference no longer resolves, so removing the same tile again fails.
  EXPECT_FALSE(dtStatusSucceed(mesh->removeTile(ref, nullptr, nullptr)));
}

}  // namespace
}  // namespace detour_test
