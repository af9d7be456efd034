/*
 * Builds triangle soups for the benchmarks. terrain lays a grid of quads over a sine-cosine height
 * field and drops boxes on some cells. Every face goes through quad_up as two triangles appended
 * by tri, which also records area 1 per triangle. layer0_request then points a bake request at a
 * soup's arrays.
 */
#include "bench_soups.h"

#include <cmath>

namespace gridwalk_bench {
namespace {

// Heights stay within -1.5 to 1.5.
float height(float x, float z) { return 1.5f * std::sin(x * 0.11f) * std::cos(z * 0.07f); }

void tri(BenchSoup& s, const float a[3], const float b[3], const float c[3]) {
  s.verts.insert(s.verts.end(), a, a + 3);
  s.verts.insert(s.verts.end(), b, b + 3);
  s.verts.insert(s.verts.end(), c, c + 3);
  s.areas.push_back(1);
}

// Upward faces wind (a, b, c) with (b - a) x (c - a) pointing up.
void quad_up(BenchSoup& s, const float a[3], const float b[3], const float c[3], const float d[3]) {
  // Both triangles share the a-c diagonal. For a terrain cell, (b - a) x (c - a) has y = step ×
  // step, which is positive, so it faces up.
  tri(s, a, b, c);
  tri(s, a, c, d);
}

void box(BenchSoup& s, float x, float z, float w, float h) {
  // The box base sits 0.5 below the terrain at its corner, so it does not float on slopes.
  const float y = height(x, z) - 0.5f;
  const float p[8][3] = {{x, y, z},         {x, y, z + w},         {x + w, y, z + w},
                         {x + w, y, z},     {x, y + h, z},         {x, y + h, z + w},
                         {x + w, y + h, z + w}, {x + w, y + h, z}};
  quad_up(s, p[4], p[5], p[6], p[7]);  // top
  // Sides: orientation does not matter for walls, they are too steep anyway.
  quad_up(s, p[0], p[4], p[7], p[3]);
  quad_up(s, p[1], p[2], p[6], p[5]);
  quad_up(s, p[0], p[1], p[5], p[4]);
  quad_up(s, p[3], p[7], p[6], p[2]);
}

}  // namespace

BenchSoup terrain(float x0, float z0, float size, int quads, int box_every) {
  BenchSoup s;
  // For example, size 36 over 128 quads gives a cell of 0.28125.
  const float step = size / static_cast<float>(quads);
  for (int i = 0; i < quads; ++i) {
    for (int j = 0; j < quads; ++j) {
      const float xa = x0 + step * i, xb = xa + step, za = z0 + step * j, zb = za + step;
      const float a[3] = {xa, height(xa, za), za}, b[3] = {xa, height(xa, zb), zb};
      const float c[3] = {xb, height(xb, zb), zb}, d[3] = {xb, height(xb, za), za};
      quad_up(s, a, b, c, d);
      // One cell in about box_every gets a 1.5-wide, 2.5-tall box, chosen by (7i + 13j) mod
      // box_every. Each box adds 10 triangles to the cell's 2.
      if (box_every > 0 && (i * 7 + j * 13) % box_every == 0) box(s, xa + 0.2f * step, za, 1.5f, 2.5f);
    }
  }
  return s;
}

gridwalk::BakeRequest layer0_request(const BenchSoup& soup, int tx, int ty) {
  gridwalk::BakeRequest request;
  request.tri_verts = soup.verts.data();
  request.tri_areas = soup.areas.data();
  request.tri_count = soup.count();
  request.tile_x = tx;
  request.tile_y = ty;
  request.walkable_climb = 0.5f;
  return request;
}

}  // namespace gridwalk_bench
