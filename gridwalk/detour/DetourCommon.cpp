// Our own Detour run-time, written for gridwalk against Debian's Detour
// headers (64-bit polygon references); the file keeps the name of the
// header it implements, and none of its code comes from recastnavigation.
//
// Geometry helpers shared by the mesh, the tile builder and the queries.
// Polygons are convex and wound so that dtTriArea2D of consecutive vertices is
// positive; "2D" functions work in the xz plane and ignore y.
#include "DetourCommon.h"

namespace {

constexpr float kParallelEps = 1e-6f;

// Largest projection of a polygon's vertices on an axis, and smallest.
void project_poly(const float* axis, const float* poly, int npoly, float& rmin, float& rmax) {
  rmin = rmax = dtVdot2D(axis, &poly[0]);
  for (int i = 1; i < npoly; ++i) {
    const float d = dtVdot2D(axis, &poly[i * 3]);
    rmin = dtMin(rmin, d);
    rmax = dtMax(rmax, d);
  }
}

// Ranges that merely touch (within eps) do not count as overlapping, so
// polygons sharing an edge are not reported as overlapping.
bool ranges_overlap(float amin, float amax, float bmin, float bmax, float eps) {
  return !((amin + eps) > bmax || (amax - eps) < bmin);
}

// True when some edge of `a` separates the two polygons.
bool has_separating_edge(const float* a, int na, const float* b, int nb) {
  constexpr float eps = 1e-4f;
  for (int i = 0, j = na - 1; i < na; j = i++) {
    const float* va = &a[j * 3];
    const float* vb = &a[i * 3];
    const float n[3] = {vb[2] - va[2], 0.0f, -(vb[0] - va[0])};
    float amin, amax, bmin, bmax;
    project_poly(n, a, na, amin, amax);
    project_poly(n, b, nb, bmin, bmax);
    if (!ranges_overlap(amin, amax, bmin, bmax, eps)) return true;
  }
  return false;
}

}  // namespace

// Closest point on a triangle by its Voronoi regions (vertex, edge, face),
// after Ericson, Real-Time Collision Detection, 5.1.5.
void dtClosestPtPointTriangle(float* closest, const float* p, const float* a, const float* b, const float* c) {
  float ab[3], ac[3], ap[3];
  dtVsub(ab, b, a);
  dtVsub(ac, c, a);
  dtVsub(ap, p, a);
  const float d1 = dtVdot(ab, ap);
  const float d2 = dtVdot(ac, ap);
  if (d1 <= 0.0f && d2 <= 0.0f) {
    dtVcopy(closest, a);
    return;
  }

  float bp[3];
  dtVsub(bp, p, b);
  const float d3 = dtVdot(ab, bp);
  const float d4 = dtVdot(ac, bp);
  if (d3 >= 0.0f && d4 <= d3) {
    dtVcopy(closest, b);
    return;
  }

  const float vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) {
    const float v = d1 / (d1 - d3);
    dtVmad(closest, a, ab, v);
    return;
  }

  float cp[3];
  dtVsub(cp, p, c);
  const float d5 = dtVdot(ab, cp);
  const float d6 = dtVdot(ac, cp);
  if (d6 >= 0.0f && d5 <= d6) {
    dtVcopy(closest, c);
    return;
  }

  const float vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) {
    const float w = d2 / (d2 - d6);
    dtVmad(closest, a, ac, w);
    return;
  }

  const float va = d3 * d6 - d5 * d4;
  if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f) {
    const float w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    float bc[3];
    dtVsub(bc, c, b);
    dtVmad(closest, b, bc, w);
    return;
  }

  const float denom = 1.0f / (va + vb + vc);
  const float v = vb * denom;
  const float w = vc * denom;
  closest[0] = a[0] + ab[0] * v + ac[0] * w;
  closest[1] = a[1] + ab[1] * v + ac[1] * w;
  closest[2] = a[2] + ab[2] * v + ac[2] * w;
}

// Barycentric coordinates in the xz plane; the height is interpolated when p
// lies inside the triangle or on its boundary.
bool dtClosestHeightPointTriangle(const float* p, const float* a, const float* b, const float* c, float& h) {
  constexpr float eps = 1e-6f;
  float e0[3], e1[3], d[3];
  dtVsub(e0, c, a);
  dtVsub(e1, b, a);
  dtVsub(d, p, a);

  // Twice the signed xz area; degenerate (vertical or collapsed) triangles
  // carry no height.
  float denom = e0[0] * e1[2] - e0[2] * e1[0];
  if (dtMathFabsf(denom) < eps) return false;

  float u = e1[2] * d[0] - e1[0] * d[2];
  float v = e0[0] * d[2] - e0[2] * d[0];
  if (denom < 0.0f) {
    denom = -denom;
    u = -u;
    v = -v;
  }
  if (u >= 0.0f && v >= 0.0f && (u + v) <= denom) {
    h = a[1] + (e0[1] * u + e1[1] * v) / denom;
    return true;
  }
  return false;
}

// Cyrus-Beck clipping of the segment against the convex polygon. On success
// tmin/tmax are the segment parameters where it enters and leaves, and
// segMin/segMax the edges crossed there (-1 when an end lies inside).
bool dtIntersectSegmentPoly2D(const float* p0, const float* p1, const float* verts, int nverts, float& tmin,
                              float& tmax, int& segMin, int& segMax) {
  tmin = 0.0f;
  tmax = 1.0f;
  segMin = -1;
  segMax = -1;

  float dir[3];
  dtVsub(dir, p1, p0);

  for (int i = 0, j = nverts - 1; i < nverts; j = i++) {
    float edge[3], diff[3];
    dtVsub(edge, &verts[i * 3], &verts[j * 3]);
    dtVsub(diff, p0, &verts[j * 3]);
    // The interior lies where perp(edge, q - vj) >= 0; along the segment that
    // value is n - t * d.
    const float n = dtVperp2D(edge, diff);
    const float d = dtVperp2D(dir, edge);
    if (dtMathFabsf(d) < 1e-8f) {
      // Parallel to this edge: wholly outside or no constraint from it.
      if (n < 0.0f) return false;
      continue;
    }
    const float t = n / d;
    if (d < 0.0f) {
      if (t > tmin) {
        tmin = t;
        segMin = j;
        if (tmin > tmax) return false;
      }
    } else {
      if (t < tmax) {
        tmax = t;
        segMax = j;
        if (tmax < tmin) return false;
      }
    }
  }
  return true;
}

// Parameters s (along a) and t (along b) of the crossing of the two lines;
// false when they are parallel. The caller checks the ranges.
bool dtIntersectSegSeg2D(const float* ap, const float* aq, const float* bp, const float* bq, float& s, float& t) {
  float u[3], v[3], w[3];
  dtVsub(u, aq, ap);
  dtVsub(v, bq, bp);
  dtVsub(w, ap, bp);
  const float d = dtVperp2D(u, v);
  if (dtMathFabsf(d) < kParallelEps) return false;
  s = dtVperp2D(v, w) / d;
  t = dtVperp2D(u, w) / d;
  return true;
}

// Crossing-number test in the xz plane.
bool dtPointInPolygon(const float* pt, const float* verts, const int nverts) {
  bool inside = false;
  for (int i = 0, j = nverts - 1; i < nverts; j = i++) {
    const float* vi = &verts[i * 3];
    const float* vj = &verts[j * 3];
    if (((vi[2] > pt[2]) != (vj[2] > pt[2])) &&
        (pt[0] < (vj[0] - vi[0]) * (pt[2] - vi[2]) / (vj[2] - vi[2]) + vi[0])) {
      inside = !inside;
    }
  }
  return inside;
}

// ed[k] and et[k] describe the edge from vertex k to vertex k + 1.
bool dtDistancePtPolyEdgesSqr(const float* pt, const float* verts, const int nverts, float* ed, float* et) {
  for (int i = 0, j = nverts - 1; i < nverts; j = i++) {
    ed[j] = dtDistancePtSegSqr2D(pt, &verts[j * 3], &verts[i * 3], et[j]);
  }
  return dtPointInPolygon(pt, verts, nverts);
}

float dtDistancePtSegSqr2D(const float* pt, const float* p, const float* q, float& t) {
  const float pqx = q[0] - p[0];
  const float pqz = q[2] - p[2];
  float dx = pt[0] - p[0];
  float dz = pt[2] - p[2];
  const float len2 = pqx * pqx + pqz * pqz;
  t = pqx * dx + pqz * dz;
  if (len2 > 0.0f) t /= len2;
  t = dtClamp(t, 0.0f, 1.0f);
  dx = p[0] + t * pqx - pt[0];
  dz = p[2] + t * pqz - pt[2];
  return dx * dx + dz * dz;
}

void dtCalcPolyCenter(float* tc, const unsigned short* idx, int nidx, const float* verts) {
  tc[0] = tc[1] = tc[2] = 0.0f;
  for (int j = 0; j < nidx; ++j) {
    dtVadd(tc, tc, &verts[idx[j] * 3]);
  }
  const float s = 1.0f / static_cast<float>(nidx);
  dtVscale(tc, tc, s);
}

// Separating-axis test over the edge normals of both convex polygons.
bool dtOverlapPolyPoly2D(const float* polya, const int npolya, const float* polyb, const int npolyb) {
  if (has_separating_edge(polya, npolya, polyb, npolyb)) return false;
  if (has_separating_edge(polyb, npolyb, polya, npolya)) return false;
  return true;
}

// Picks a triangle of the fan from vertex 0 with probability proportional to
// its area (s), then a uniform point in it (t and the remainder of s).
void dtRandomPointInConvexPoly(const float* pts, const int npts, float* areas, const float s, const float t,
                               float* out) {
  float total = 0.0f;
  for (int i = 2; i < npts; ++i) {
    areas[i] = dtTriArea2D(&pts[0], &pts[(i - 1) * 3], &pts[i * 3]);
    total += dtMax(0.001f, areas[i]);
  }

  const float thr = s * total;
  float acc = 0.0f;
  float u = 1.0f;
  int tri = npts - 1;
  for (int i = 2; i < npts; ++i) {
    const float dacc = areas[i];
    if (thr >= acc && thr < (acc + dacc)) {
      u = (thr - acc) / dacc;
      tri = i;
      break;
    }
    acc += dacc;
  }

  const float v = dtMathSqrtf(t);
  const float a = 1.0f - v;
  const float b = (1.0f - u) * v;
  const float c = u * v;
  const float* pa = &pts[0];
  const float* pb = &pts[(tri - 1) * 3];
  const float* pc = &pts[tri * 3];
  out[0] = a * pa[0] + b * pb[0] + c * pc[0];
  out[1] = a * pa[1] + b * pb[1] + c * pc[1];
  out[2] = a * pa[2] + b * pb[2] + c * pc[2];
}
