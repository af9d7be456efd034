// Our Detour run-time against Debian's libDetour of the same version: both
// build the same random scenes from the same Recast output (baked with the
// product's own configuration) and answer the same queries; every answer must
// match bit for bit, apart from our two deliberate differences:
//  - our bounding-volume tree holds exactly the nodes it builds, while Detour
//    adds an all-zero leaf that makes a box at a tile's lower corner report
//    polygon 0 (query boxes here keep away from that corner; a case of its
//    own below shows the difference);
//  - a straight path that exactly fills the caller's buffer is complete for
//    us, "buffer too small" for Detour.
// Debian's library lives in its own program (detour_oracle), so its symbols
// never meet ours; the scene reaches it through a file.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DetourNavMeshQuery.h"
#include "oracle/detour_scene.h"
#include "oracle/query_runner.h"
#include "query_filter.h"
#include "scratch_dir.h"
#include "tile_baking.h"

namespace {

using detour_oracle::Answer;
using detour_oracle::Query;
using detour_oracle::QueryKind;
using detour_oracle::Scene;
using detour_oracle::TileInputs;

constexpr float kTile = 32.0f;

// ---- scenes -------------------------------------------------------------

struct SoupLayer {
  std::vector<float> verts;
  std::vector<unsigned char> areas;
};

// Rolling ground with raised plateaus behind ramps and steep pits, a few
// decks baked as layer 1, and off-mesh links between them.
class RandomTerrain {
 public:
  struct Wave {
    float amp, fx, fz, phase;
  };
  struct Box {
    float x0 = 0, z0 = 0, x1 = 0, z1 = 0, height = 0, ramp = 0;
  };

  RandomTerrain(unsigned seed, int origin_x, int origin_y, int tiles_x, int tiles_y)
      : rng_(seed), ox_(origin_x), oy_(origin_y), nx_(tiles_x), ny_(tiles_y) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (Wave& w : waves_) {
      w = {0.3f + 1.5f * u(rng_), 0.05f + 0.25f * u(rng_), 0.05f + 0.25f * u(rng_), 6.3f * u(rng_)};
    }
    const int plateaus = 3 + static_cast<int>(u(rng_) * 4);
    for (int i = 0; i < plateaus; ++i) {
      Box b;
      b.x0 = x_lo() + u(rng_) * (x_hi() - x_lo());
      b.z0 = z_lo() + u(rng_) * (z_hi() - z_lo());
      b.x1 = b.x0 + 6 + u(rng_) * 24;
      b.z1 = b.z0 + 6 + u(rng_) * 24;
      b.height = (u(rng_) < 0.3f ? -3.0f : 1.0f) * (0.5f + 3.0f * u(rng_));
      b.ramp = u(rng_) < 0.2f ? 0.3f : 1.5f + 4 * u(rng_);  // short ramps are too steep to walk
      plateaus_.push_back(b);
    }
    const int decks = 1 + static_cast<int>(u(rng_) * 3);
    for (int i = 0; i < decks; ++i) {
      Box d;
      d.x0 = x_lo() + u(rng_) * (x_hi() - x_lo() - 10);
      d.z0 = z_lo() + u(rng_) * (z_hi() - z_lo() - 10);
      d.x1 = d.x0 + 6 + u(rng_) * 30;
      d.z1 = d.z0 + 4 + u(rng_) * 12;
      d.height = 7 + 3 * u(rng_);
      d.ramp = (u(rng_) - 0.5f) * 0.4f;  // deck slope along x
      decks_.push_back(d);
    }
    const int areas = 2 + static_cast<int>(u(rng_) * 3);
    for (int i = 0; i < areas; ++i) {
      Box a;
      a.x0 = x_lo() + u(rng_) * (x_hi() - x_lo());
      a.z0 = z_lo() + u(rng_) * (z_hi() - z_lo());
      a.x1 = a.x0 + 4 + u(rng_) * 20;
      a.z1 = a.z0 + 4 + u(rng_) * 20;
      a.height = static_cast<float>(i % 2 == 0 ? 3 : 10);
      area_boxes_.push_back(a);
    }
  }

  float x_lo() const { return ox_ * kTile; }
  float x_hi() const { return (ox_ + nx_) * kTile; }
  float z_lo() const { return oy_ * kTile; }
  float z_hi() const { return (oy_ + ny_) * kTile; }

  float ground(float x, float z) const {
    float h = 0;
    for (const Wave& w : waves_) h += w.amp * std::sin(w.fx * x + w.phase) * std::cos(w.fz * z - w.phase);
    for (const Box& b : plateaus_) {
      const float dx = std::max({b.x0 - x, x - b.x1, 0.0f});
      const float dz = std::max({b.z0 - z, z - b.z1, 0.0f});
      const float d = std::max(dx, dz);
      if (d < b.ramp) h += b.height * (1 - d / b.ramp);
    }
    return h;
  }

  float deck_height(const Box& d, float x) const { return d.height + d.ramp * (x - d.x0); }

  // Ground soup (layer 0) with per-triangle area codes.
  void ground_soup(std::vector<float>& verts, std::vector<unsigned char>& areas) const {
    const float step = 1.0f;
    for (float x = x_lo() - 4; x < x_hi() + 4; x += step) {
      for (float z = z_lo() - 4; z < z_hi() + 4; z += step) {
        const float p[4][3] = {{x, ground(x, z), z},
                               {x, ground(x, z + step), z + step},
                               {x + step, ground(x + step, z + step), z + step},
                               {x + step, ground(x + step, z), z}};
        const unsigned char code = area_at(x + step / 2, z + step / 2);
        add_triangle(verts, areas, p[0], p[1], p[2], code);
        add_triangle(verts, areas, p[0], p[2], p[3], code);
      }
    }
  }

  // Decks only (layer 1).
  void deck_soup(std::vector<float>& verts, std::vector<unsigned char>& areas) const {
    for (const Box& d : decks_) {
      const float p[4][3] = {{d.x0, deck_height(d, d.x0), d.z0},
                             {d.x0, deck_height(d, d.x0), d.z1},
                             {d.x1, deck_height(d, d.x1), d.z1},
                             {d.x1, deck_height(d, d.x1), d.z0}};
      add_triangle(verts, areas, p[0], p[1], p[2], 63);
      add_triangle(verts, areas, p[0], p[2], p[3], 63);
    }
  }

  // Blocks that only one tile's bake sees, near its borders, as when the
  // world changed between two bakes: the neighbours' polygons then meet the
  // tile's border edges only in part.
  void add_tile_blocks(int tx, int ty, SoupLayer& soup) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const int blocks = 2 + static_cast<int>(u(rng_) * 4);
    for (int i = 0; i < blocks; ++i) {
      float x = tx * kTile + u(rng_) * kTile;
      float z = ty * kTile + u(rng_) * kTile;
      // Pull it onto one of the four borders, straddling it.
      const int side = static_cast<int>(u(rng_) * 4) % 4;
      if (side == 0) x = tx * kTile + (u(rng_) - 0.5f) * 4;
      if (side == 1) x = (tx + 1) * kTile + (u(rng_) - 0.5f) * 4;
      if (side == 2) z = ty * kTile + (u(rng_) - 0.5f) * 4;
      if (side == 3) z = (ty + 1) * kTile + (u(rng_) - 0.5f) * 4;
      const float w = 0.4f + 2.5f * u(rng_);
      const float d = 0.4f + 2.5f * u(rng_);
      const float top = ground(x, z) + 0.3f + 2.0f * u(rng_);
      add_block(soup.verts, soup.areas, x, z, x + w, z + d, ground(x, z) - 2, top);
    }
  }

  // A point on the ground or, now and then, on a deck.
  void random_point(float* p, bool allow_deck = true) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    if (allow_deck && !decks_.empty() && u(rng_) < 0.2f) {
      const Box& d = decks_[static_cast<std::size_t>(u(rng_) * decks_.size()) % decks_.size()];
      p[0] = d.x0 + 1 + u(rng_) * (d.x1 - d.x0 - 2);
      p[2] = d.z0 + 1 + u(rng_) * (d.z1 - d.z0 - 2);
      p[1] = deck_height(d, p[0]) + 0.2f;
      return;
    }
    p[0] = x_lo() + u(rng_) * (x_hi() - x_lo());
    p[2] = z_lo() + u(rng_) * (z_hi() - z_lo());
    p[1] = ground(p[0], p[2]) + (u(rng_) - 0.3f);
  }

  std::mt19937& rng() { return rng_; }

 private:
  unsigned char area_at(float x, float z) const {
    for (const Box& a : area_boxes_) {
      if (x >= a.x0 && x <= a.x1 && z >= a.z0 && z <= a.z1) return static_cast<unsigned char>(a.height);
    }
    return 63;
  }

  static void add_block(std::vector<float>& verts, std::vector<unsigned char>& areas, float x0, float z0, float x1,
                        float z1, float bottom, float top) {
    const float c[8][3] = {{x0, top, z0},    {x0, top, z1},    {x1, top, z1},    {x1, top, z0},
                           {x0, bottom, z0}, {x0, bottom, z1}, {x1, bottom, z1}, {x1, bottom, z0}};
    add_triangle(verts, areas, c[0], c[1], c[2], 63);
    add_triangle(verts, areas, c[0], c[2], c[3], 63);
    for (int k = 0; k < 4; ++k) {
      const int n = (k + 1) % 4;
      add_triangle(verts, areas, c[k], c[k + 4], c[n + 4], 63);
      add_triangle(verts, areas, c[k], c[n + 4], c[n], 63);
    }
  }

  static void add_triangle(std::vector<float>& verts, std::vector<unsigned char>& areas, const float* a,
                           const float* b, const float* c, unsigned char code) {
    verts.insert(verts.end(), a, a + 3);
    verts.insert(verts.end(), b, b + 3);
    verts.insert(verts.end(), c, c + 3);
    areas.push_back(code);
  }

  std::mt19937 rng_;
  int ox_, oy_, nx_, ny_;
  Wave waves_[3];
  std::vector<Box> plateaus_;
  std::vector<Box> decks_;
  std::vector<Box> area_boxes_;
};

// Bakes one tile with the product's configuration and keeps Recast's output
// as tile-creation inputs; false when the tile has nothing to bake.
bool bake_inputs(const SoupLayer& soup, int tx, int ty, int layer, float walkable_climb,
                 const std::vector<float>& links, const std::vector<unsigned char>& link_bidir, TileInputs& out) {
  gridwalk::BakeRequest request;
  request.tri_verts = soup.verts.data();
  request.tri_areas = soup.areas.data();
  request.tri_count = static_cast<int>(soup.areas.size());
  request.tile_x = tx;
  request.tile_y = ty;
  request.layer = layer;
  request.link_verts = links.data();
  request.link_bidir = link_bidir.data();
  request.link_count = static_cast<int>(link_bidir.size());
  request.walkable_climb = walkable_climb;
  rcContext ctx(false);
  gridwalk::TileMeshes meshes;
  const int built = gridwalk::build_tile_meshes(request, ctx, meshes);
  EXPECT_GE(built, 0) << "tile " << tx << "," << ty << " layer " << layer;
  if (built <= 0 || meshes.params.polyCount == 0) return false;
  out = TileInputs::copy_of(meshes.params);
  return true;
}

// True when a box would reach Detour's extra all-zero tree leaf of some tile:
// clamped to the tile and quantised, its lower corner is 0 on every axis.
bool touches_lower_corner_leaf(const Scene& scene, const float* center, const float* ext) {
  float lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    lo[a] = center[a] - ext[a];
    hi[a] = center[a] + ext[a];
  }
  for (const TileInputs& t : scene.tiles) {
    if (std::floor(lo[0] / kTile) > t.tile_x || std::floor(hi[0] / kTile) < t.tile_x) continue;
    if (std::floor(lo[2] / kTile) > t.tile_y || std::floor(hi[2] / kTile) < t.tile_y) continue;
    const float qfac = 1.0f / t.cs;
    bool zero = true;
    for (int a = 0; a < 3 && zero; ++a) {
      const float clamped = std::min(std::max(lo[a], t.bmin[a]), t.bmax[a]) - t.bmin[a];
      zero = (static_cast<int>(qfac * clamped) & 0xfffe) == 0;
    }
    if (zero) return true;
  }
  return false;
}

// Straight-path options the random path queries draw from.
using OptionSet = std::vector<int>;
const OptionSet kStraightOptions = {0, DT_STRAIGHTPATH_AREA_CROSSINGS, DT_STRAIGHTPATH_ALL_CROSSINGS};

Scene make_scene(unsigned seed, const OptionSet& straight_options = kStraightOptions) {
  std::mt19937 pick(seed * 7919u + 1);
  const int ox = static_cast<int>(pick() % 5) - 2;
  const int oy = static_cast<int>(pick() % 5) - 2;
  const int nx = 2 + static_cast<int>(pick() % 2);
  const int ny = 2 + static_cast<int>(pick() % 2);
  RandomTerrain terrain(seed, ox, oy, nx, ny);

  SoupLayer ground, decks;
  terrain.ground_soup(ground.verts, ground.areas);
  terrain.deck_soup(decks.verts, decks.areas);

  // Links between ground points, and between ground and decks.
  std::vector<float> links;
  std::vector<unsigned char> bidir;
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < 8; ++i) {
    float a[3], b[3];
    terrain.random_point(a);
    terrain.random_point(b);
    if (u(terrain.rng()) < 0.6f) {  // short hops, many across a tile border
      b[0] = a[0] + (u(terrain.rng()) - 0.5f) * 10;
      b[2] = a[2] + (u(terrain.rng()) - 0.5f) * 10;
      b[1] = terrain.ground(b[0], b[2]);
    }
    links.insert(links.end(), a, a + 3);
    links.insert(links.end(), b, b + 3);
    bidir.push_back(u(terrain.rng()) < 0.5f ? 1 : 0);
  }

  Scene scene;
  scene.max_tiles = 64;
  scene.max_polys = 1024;
  scene.max_nodes = 4096;
  dtQueryFilter product_filter = gridwalk::make_query_filter();
  for (int i = 0; i < detour_oracle::kAreaCount; ++i) scene.area_costs[i] = product_filter.getAreaCost(i);
  scene.area_costs[3] = 1.7f;
  scene.area_costs[9] = 1.3f;

  for (int tx = ox; tx < ox + nx; ++tx) {
    for (int ty = oy; ty < oy + ny; ++ty) {
      // Each tile is baked from its own copy of the world, with a step
      // height of its own.
      SoupLayer own = ground;
      terrain.add_tile_blocks(tx, ty, own);
      const float climb = u(terrain.rng()) < 0.5f ? 0.9f : 0.4f + u(terrain.rng());
      TileInputs tile;
      if (bake_inputs(own, tx, ty, 0, climb, links, bidir, tile)) scene.tiles.push_back(std::move(tile));
      if (bake_inputs(decks, tx, ty, 1, climb, links, bidir, tile)) scene.tiles.push_back(std::move(tile));
    }
  }
  for (const TileInputs& t : scene.tiles) {
    EXPECT_LT(t.poly_count + static_cast<int>(t.link_user_ids.size()), scene.max_polys);
  }

  auto add_query = [&](Query q) {
    const bool uses_b = q.kind == QueryKind::path;
    for (int tries = 0; tries < 20; ++tries) {
      if (!touches_lower_corner_leaf(scene, q.a, q.half_extents) &&
          !(uses_b && touches_lower_corner_leaf(scene, q.b, q.half_extents))) {
        scene.queries.push_back(q);
        return;
      }
      terrain.random_point(q.a);
      if (uses_b) terrain.random_point(q.b);
    }
  };
  auto extents = [&](Query& q) {
    if (u(terrain.rng()) < 0.3f) {
      q.half_extents[0] = 0.2f + 3 * u(terrain.rng());
      q.half_extents[1] = 0.5f + 4 * u(terrain.rng());
      q.half_extents[2] = 0.2f + 3 * u(terrain.rng());
    }
  };

  for (int i = 0; i < 160; ++i) {
    Query q;
    q.kind = QueryKind::path;
    terrain.random_point(q.a);
    terrain.random_point(q.b);
    extents(q);
    q.max_result = u(terrain.rng()) < 0.15f ? 2 + static_cast<int>(u(terrain.rng()) * 12) : 1024;
    q.max_straight = u(terrain.rng()) < 0.2f ? 1 + static_cast<int>(u(terrain.rng()) * 6) : 256;
    q.straight_options = straight_options[pick() % straight_options.size()];
    add_query(q);
  }
  for (int i = 0; i < 60; ++i) {
    Query q;
    q.kind = QueryKind::circle;
    terrain.random_point(q.a);
    q.radius = 3 + 40 * u(terrain.rng());
    q.max_result = u(terrain.rng()) < 0.15f ? 3 + static_cast<int>(u(terrain.rng()) * 30) : 4096;
    add_query(q);
  }
  for (int i = 0; i < 120; ++i) {
    Query q;
    q.kind = i % 2 == 0 ? QueryKind::nearest : QueryKind::box;
    terrain.random_point(q.a);
    extents(q);
    q.max_result = u(terrain.rng()) < 0.1f ? 1 + static_cast<int>(u(terrain.rng()) * 4) : 512;
    add_query(q);
  }
  for (int i = 0; i < 100; ++i) {
    Query q;
    q.kind = QueryKind::closest;
    terrain.random_point(q.a);
    for (int a = 0; a < 3; ++a) q.b[a] = q.a[a] + (u(terrain.rng()) - 0.5f) * 8;
    add_query(q);
  }
  return scene;
}

// ---- the two run-times --------------------------------------------------

std::vector<Answer> oracle_answers(const Scene& scene) {
  vornell::testing::ScratchDir dir;
  const auto file = dir / "scene.bin";
  {
    std::ofstream out(file, std::ios::binary);
    detour_oracle::write_scene(out, scene);
  }
  const std::string command = std::string(DETOUR_ORACLE_PATH) + " '" + file.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  EXPECT_TRUE(pipe) << command;
  std::vector<Answer> answers;
  if (!pipe) return answers;
  std::string line;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, pipe.get())) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    Answer a;
    EXPECT_TRUE(detour_oracle::parse_answer(line, a)) << line.substr(0, 200);
    answers.push_back(std::move(a));
    line.clear();
  }
  const int rc = pclose(pipe.release());
  EXPECT_EQ(rc, 0) << command;
  return answers;
}

using AnswersByQuery = std::map<int, std::vector<Answer>>;

AnswersByQuery by_query(const std::vector<Answer>& answers) {
  AnswersByQuery grouped;
  for (const Answer& a : answers) grouped[a.query].push_back(a);
  return grouped;
}

// A straight path that exactly fills its buffer: we return it whole (its
// last point the end, flagged so), Detour stops as the buffer fills and says
// "buffer too small". Where the end point coincides with the corner before
// it, Detour's last point is that corner, with the corner's flags and
// polygon; all points still lie at the same places.
bool only_full_buffer_differs(const Query& q, const std::vector<Answer>& ours, const std::vector<Answer>& theirs) {
  if (q.kind != QueryKind::path || ours.size() != theirs.size()) return false;
  bool differs = false;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const Answer& a = ours[i];
    const Answer& b = theirs[i];
    if (a == b) continue;
    const int n = static_cast<int>(a.refs.size());
    if (a.call != "straight" || b.call != "straight" || n != q.max_straight || n == 0) return false;
    if (b.status != (a.status | DT_BUFFER_TOO_SMALL) || (a.status & DT_BUFFER_TOO_SMALL)) return false;
    if (a.values != b.values || a.ints.size() != b.ints.size() || b.refs.size() != a.refs.size()) return false;
    if (!(a.ints.back() & DT_STRAIGHTPATH_END)) return false;
    for (int k = 0; k + 1 < n; ++k) {
      if (!(a.refs[k] == b.refs[k]) || a.ints[k] != b.ints[k]) return false;
    }
    differs = true;
  }
  return differs;
}

struct Comparison {
  int queries = 0;
  int mismatches = 0;
  int full_buffer = 0;
  std::map<std::string, int> mismatches_by_call;
  std::string first_report;
};

Comparison compare(const Scene& scene, const std::vector<Answer>& ours, const std::vector<Answer>& theirs) {
  Comparison c;
  AnswersByQuery mine = by_query(ours);
  AnswersByQuery oracle = by_query(theirs);
  c.queries = static_cast<int>(scene.queries.size());
  for (int index = -1; index < c.queries; ++index) {
    const std::vector<Answer>& a = mine[index];
    const std::vector<Answer>& b = oracle[index];
    if (a == b) continue;
    if (index >= 0 && only_full_buffer_differs(scene.queries[index], a, b)) {
      ++c.full_buffer;
      continue;
    }
    ++c.mismatches;
    std::string call = "?";
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      if (i >= a.size() || i >= b.size() || !(a[i] == b[i])) {
        call = i < a.size() ? a[i].call : b[i].call;
        break;
      }
    }
    ++c.mismatches_by_call[call];
    if (c.mismatches <= 3) {
      std::ostringstream s;
      s << "query " << index << " differs in " << call;
      if (index >= 0) {
        const Query& q = scene.queries[index];
        s << " (capacity " << q.max_result << ", straight capacity " << q.max_straight << ", options "
          << q.straight_options << ")";
      }
      s << ":\n";
      for (const Answer& x : a) s << "  ours:   " << detour_oracle::format_answer(x).substr(0, 400) << "\n";
      for (const Answer& x : b) s << "  detour: " << detour_oracle::format_answer(x).substr(0, 400) << "\n";
      c.first_report += s.str();
    }
  }
  return c;
}

// ---- tests --------------------------------------------------------------

// Compares the answers of both run-times over ten random scenes.
void expect_same_answers(const OptionSet& straight_options) {
  int queries = 0, full_buffer = 0, mismatched_scenes = 0;
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const Scene scene = make_scene(seed, straight_options);
    ASSERT_GE(scene.tiles.size(), 4u);
    const std::vector<Answer> ours = detour_oracle::answer_queries(scene);
    const std::vector<Answer> theirs = oracle_answers(scene);
    ASSERT_FALSE(theirs.empty());
    const Comparison c = compare(scene, ours, theirs);
    queries += c.queries;
    full_buffer += c.full_buffer;
    if (c.mismatches != 0) {
      ++mismatched_scenes;
      std::ostringstream calls;
      for (const auto& [call, n] : c.mismatches_by_call) calls << call << ": " << n << "  ";
      ADD_FAILURE() << c.mismatches << " of " << c.queries << " queries differ (" << calls.str() << ")\n"
                    << c.first_report;
    }
  }
  std::printf("%d queries compared, %d straight paths that exactly fill their buffer, %d scenes differ\n", queries,
              full_buffer, mismatched_scenes);
}

TEST(DetourDifferential, RandomScenesAnswerExactlyAsDebiansDetour) { expect_same_answers(kStraightOptions); }

// Every path query with every portal crossing asked for: where the path runs
// through a polygon corner, several portals end at the same point, and which
// of their (slightly different) crossings is kept shows here.
TEST(DetourDifferential, AllCrossingsAnswerExactlyAsDebiansDetour) {
  expect_same_answers({DT_STRAIGHTPATH_ALL_CROSSINGS});
}

// Detour's tree has one more leaf than it builds, all zero: a box at a tile's
// lower corner (here below the floor) reports polygon 0 there. Ours does not.
TEST(DetourDifferential, ExtraTreeLeafIsDetoursAlone) {
  Scene scene;
  SoupLayer floor;
  const float quad[4][3] = {{-8, 0, -8}, {-8, 0, 40}, {40, 0, 40}, {40, 0, -8}};
  for (const auto& tri : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}}) {
    for (int k : tri) floor.verts.insert(floor.verts.end(), quad[k], quad[k] + 3);
    floor.areas.push_back(63);
  }
  TileInputs tile;
  ASSERT_TRUE(bake_inputs(floor, 0, 0, 0, 0.9f, {}, {}, tile));
  scene.tiles.push_back(tile);
  for (int i = 0; i < detour_oracle::kAreaCount; ++i) scene.area_costs[i] = 1.0f;
  Query corner;
  corner.kind = QueryKind::box;
  corner.a[0] = tile.bmin[0] + 0.1f;
  corner.a[1] = tile.bmin[1] - 5.0f;
  corner.a[2] = tile.bmin[2] + 0.1f;
  ASSERT_TRUE(touches_lower_corner_leaf(scene, corner.a, corner.half_extents));
  scene.queries.push_back(corner);

  const AnswersByQuery ours = by_query(detour_oracle::answer_queries(scene));
  const AnswersByQuery theirs = by_query(oracle_answers(scene));
  ASSERT_EQ(ours.at(0).size(), 1u);
  ASSERT_EQ(theirs.at(0).size(), 1u);
  EXPECT_TRUE(ours.at(0)[0].refs.empty());
  ASSERT_EQ(theirs.at(0)[0].refs.size(), 1u);
  EXPECT_EQ(theirs.at(0)[0].refs[0], (detour_oracle::PolyId{0, 0, 0, 0}));
}

}  // namespace
