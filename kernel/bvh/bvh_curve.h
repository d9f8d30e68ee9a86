#ifndef KERNEL_BVH_BVH_CURVE_H
#define KERNEL_BVH_BVH_CURVE_H

/* Ray tests of hair segments: a straight cone between two keys, or a
 * piece of the cardinal spline through four keys walked in 2^n pieces.
 * Every test records into the caller's hit only when it accepts a nearer
 * hit, so degenerate input (coinciding keys, zero radii, a ray the frame
 * cannot be built for) simply misses and NaN never reaches the record.
 *
 * width_factor widens strands to a radius per unit of distance, by at most
 * max_extension; a widened hit then stands with the probability of the
 * true radius over the widened one, drawn from lcg_state. width_factor 0
 * or a null state draws nothing. */

#include "bvh_types.h"
#include "../geom/geom_curve.h"
#include "../kernel_random.h"

#ifndef __NO_HAIR__

/* Relative slack of the pieces' end planes: about 8 units in the last
 * place of the terms compared. */
#define CURVE_PLANE_TOLERANCE 1e-6f

KDEVICE float curve_min(float a, float b)
{
  return a < b ? a : b;
}

KDEVICE float curve_max(float a, float b)
{
  return a > b ? a : b;
}

KDEVICE int curve_subdivision_depth(const KernelContext *kg)
{
  int n = kernel_data(kg).curve.subdivisions;
  return n < 0 ? 0 : (n > CURVE_SUBDIVISIONS_MAX ? CURVE_SUBDIVISIONS_MAX : n);
}

/* The owner whose motion keys a moving segment reads. */
KDEVICE int curve_key_object(const KernelContext *kg, int object, int prim)
{
  return object != -1 ? object : (int)kernel_fetch(kg, __prim_object, prim);
}

/* Keeps a hit with probability cov; true when it is dropped. */
KDEVICE bool curve_thinning_drops(uint *lcg_state, float width_factor, float cov)
{
  if (width_factor == 0.0f || !lcg_state || cov == 1.0f) {
    return false;
  }
  return lcg_next_float(lcg_state) > cov;
}

KDEVICE void curve_record_hit(HitRecord *hit, float t, float u, float v, int prim, int object,
                              int type)
{
  hit->t = t;
  hit->u = u;
  hit->v = v;
  hit->prim = prim;
  hit->object = object;
  hit->type = type;
}

/* Straight cone from key k0 to key k1 with a linear radius. */
KDEVICE bool intersect_curve_line(const KernelContext *kg, HitRecord *hit, float3 P, float3 D,
                                  uint visibility, int object, int prim, float time, int type,
                                  uint *lcg_state, float width_factor, float max_extension)
{
  uint flags = kernel_data(kg).curve.curveflags;
  float tmax = hit->t;
  CurveSegment seg = curve_segment_of(kg, (int)kernel_fetch(kg, __prim_index, prim), type);
  float4 keys[2];
  float3 A, B, dA, dB, m, mp, T, N, f;
  float ra, rb, qa, qb, l, R, reach, n, g, dz, ez, a, hb, tc, zc, s, nn, fz, fm, b, cq, disc;
  float root = 0.0f, corr = 0.0f, t, z, cov;

  curve_keys_of_segment(kg, curve_key_object(kg, object, prim), type, &seg, time, 2, keys);
  A = float4_xyz(keys[0]);
  B = float4_xyz(keys[1]);
  ra = keys[0].w;
  rb = keys[1].w;
  dA = sub_float3(P, A);
  dB = sub_float3(P, B);
  if (width_factor != 0.0f) {
    qa = curve_max(ra, curve_min(length_float3(dA) * width_factor, max_extension));
    qb = curve_max(rb, curve_min(length_float3(dB) * width_factor, max_extension));
  }
  else {
    qa = ra;
    qb = rb;
  }

  m = scale_float3(add_float3(dA, dB), 0.5f);
  mp = sub_float3(m, scale_float3(D, dot_float3(D, m)));
  l = length_float3(sub_float3(B, A));
  R = curve_max(qa, qb);
  /* A segment without length or thickness has no surface to hit. */
  if (!(l > 0.0f) || !(R > 0.0f)) {
    return false;
  }
  reach = R + 0.5f * l;
  if (dot_float3(D, mp) * dot_float3(D, mp) - len_squared_float3(mp) + reach * reach < 0.0f) {
    return false;
  }

  n = 1.0f / l;
  T = scale_float3(sub_float3(B, A), n);
  g = (qb - qa) * n;
  dz = dot_float3(D, T);
  ez = dot_float3(dA, T);
  a = 1.0f - dz * dz * (1.0f + g * g);
  /* A ray along the cone's surface line: no quadratic to solve. */
  if (!(a != 0.0f)) {
    return false;
  }
  hb = dot_float3(D, dA) - dz * (ez + g * (ez * g + qa));
  tc = hb * (-1.0f / a);
  zc = ez + dz * tc;

  if (tc > tmax && !(flags & CURVE_FLAG_EXACT_ROOT)) {
    return false;
  }
  if (!(zc >= 0.0f && zc <= l) && !(flags & (CURVE_FLAG_EXACT_ROOT | CURVE_FLAG_REFINED_ROOT))) {
    return false;
  }

  N = cross_float3(T, D);
  nn = len_squared_float3(N);
  if (nn != 0.0f) {
    s = dot_float3(N, dA) * dot_float3(N, dA) / nn;
  }
  else {
    s = len_squared_float3(cross_float3(T, dA));
  }
  if (s > R * R) {
    return false;
  }

  f = add_float3(dA, scale_float3(D, tc));
  fz = dot_float3(f, T);
  fm = fz * g + qa;
  b = 2.0f * (dot_float3(D, f) - dz * (fz + g * fm));
  cq = len_squared_float3(f) - fz * fz - fm * fm;
  disc = b * b - 4.0f * a * cq;
  if (disc < 0.0f) {
    return false;
  }

  if (flags & CURVE_FLAG_EXACT_ROOT) {
    root = sqrtf(disc);
    corr = (-b - root) / (2.0f * a);
  }
  t = tc + corr;
  if (t >= tmax) {
    return false;
  }
  if (flags & CURVE_FLAG_REFINED_ROOT) {
    root = sqrtf(disc);
    corr = (-b - root) / (2.0f * a);
    t = tc + corr;
  }
  z = zc + dz * corr;

  if ((flags & CURVE_FLAG_FAR_ROOT) && (t < 0.0f || z < 0.0f || z > l)) {
    corr = (root - b) / (2.0f * a);
    t = tc + corr;
    z = zc + dz * corr;
  }

  /* Drawn before the range test, so a segment missed by range still
   * advanced the state when widening was on. */
  cov = ((rb - ra) * z * n + ra) / (z * g + qa);
  if (curve_thinning_drops(lcg_state, width_factor, cov)) {
    return false;
  }

  if (!(t > 0.0f && t < tmax && z >= 0.0f && z <= l)) {
    return false;
  }

  if (flags & CURVE_FLAG_SKIP_ENCLOSING) {
    if (ez > -1.01f * qa && dot_float3(dB, T) < 1.01f * qb) {
      float G = g * g * 1.01f * 1.01f + 1.0f;
      float inside = len_squared_float3(dA) - ez * ez * G - qa * qa * 1.01f * 1.01f -
                     2.0f * qa * ez * g * 1.01f;
      if (inside * (1.0f - G * dz * dz) < 0.0f) {
        return false;
      }
    }
  }

  if (!(kernel_fetch(kg, __prim_visibility, prim) & visibility)) {
    return false;
  }
  curve_record_hit(hit, t, z * n, g, prim, object, type);
  return true;
}

/* Range of a0 + a1 s + a2 s^2 + a3 s^3 over [0, 1], with the extrema
 * inside it (parameter -1 when there is none). */
typedef struct CubicBounds {
  float lower;
  float upper;
  float ta;
  float va;
  float tb;
  float vb;
} CubicBounds;

KDEVICE float cubic_value(float a0, float a1, float a2, float a3, float s)
{
  return ((a3 * s + a2) * s + a1) * s + a0;
}

KDEVICE CubicBounds cubic_axis_bounds(float a0, float a1, float a2, float a3)
{
  CubicBounds c;
  float disc, i3, r;
  c.ta = -1.0f;
  c.tb = -1.0f;
  c.upper = a0;
  c.lower = (a0 + a1) + (a2 + a3);
  c.va = a0;
  c.vb = c.lower;
  if (c.lower >= c.upper) {
    float tmp = c.upper;
    c.upper = c.lower;
    c.lower = tmp;
  }
  disc = a2 * a2 - 3.0f * a3 * a1;
  if (disc < 0.0f) {
    return c;
  }
  i3 = 0.33333334f / a3;
  r = sqrtf(disc);
  c.ta = (-a2 - r) * i3;
  c.tb = (r - a2) * i3;
  if (c.ta > 0.0f && c.ta < 1.0f) {
    c.va = cubic_value(a0, a1, a2, a3, c.ta);
    c.lower = curve_min(c.lower, c.va);
    c.upper = curve_max(c.upper, c.va);
  }
  else {
    c.ta = -1.0f;
  }
  if (c.tb > 0.0f && c.tb < 1.0f) {
    c.vb = cubic_value(a0, a1, a2, a3, c.tb);
    c.lower = curve_min(c.lower, c.vb);
    c.upper = curve_max(c.upper, c.vb);
  }
  else {
    c.tb = -1.0f;
  }
  return c;
}

/* Grows [lo, hi] by the extrema of one axis that lie in [s0, s1]. */
KDEVICE void cubic_span_grow(const CubicBounds *c, float s0, float s1, float *lo, float *hi)
{
  if (c->ta >= s0 && c->ta <= s1) {
    *lo = curve_min(*lo, c->va);
    *hi = curve_max(*hi, c->va);
  }
  if (c->tb >= s0 && c->tb <= s1) {
    *lo = curve_min(*lo, c->vb);
    *hi = curve_max(*hi, c->vb);
  }
}

/* The spline in the ray's frame: S(s) = ((c3 s + c2) s + c1) s + c0. */
typedef struct CurveCubic {
  float3 c0, c1, c2, c3;
} CurveCubic;

KDEVICE float3 curve_cubic_point(const CurveCubic *c, float s)
{
  return add_float3(
      scale_float3(add_float3(scale_float3(add_float3(scale_float3(c->c3, s), c->c2), s), c->c1), s),
      c->c0);
}

KDEVICE float3 curve_cubic_tangent(const CurveCubic *c, float s)
{
  return add_float3(
      scale_float3(add_float3(scale_float3(c->c3, 3.0f * s), scale_float3(c->c2, 2.0f)), s),
      c->c1);
}

/* The tangent at s oriented along the chord. */
KDEVICE float3 curve_cubic_tangent_along(const CurveCubic *c, float s, float3 chord)
{
  float3 G = curve_cubic_tangent(c, s);
  return dot_float3(G, chord) < 0.0f ? neg_float3(G) : G;
}

/* The ray's point at distance z lies on the side of the plane through X
 * that the normal G points away from: G . (X - (0, 0, z)) >= 0. Neighbouring
 * pieces share their end planes with opposite normals, and a hit on the
 * centre line of a joint lies on that plane itself, so the test allows the
 * rounding of its own terms; otherwise a ray through a joint can fail both
 * pieces. */
KDEVICE bool curve_plane_ahead(float3 G, float3 X, float z)
{
  float dz = X.z - z;
  float d = G.x * X.x + G.y * X.y + G.z * dz;
  float scale = (fabsf(G.x) + fabsf(G.y) + fabsf(G.z)) *
                (fabsf(X.x) + fabsf(X.y) + fabsf(dz) + fabsf(z));
  return d >= -CURVE_PLANE_TOLERANCE * scale;
}

/* Flat ribbon of one piece, facing the ray. */
KDEVICE bool curve_flat_piece(const CurveCubic *c, float3 A, float3 B, float s0, float s1,
                              float r0, float r1, float mw, float eps, float tmax, float *t,
                              float *u, float *cov)
{
  float3 T = sub_float3(B, A), Q, G0, G1;
  float q = T.x * T.x + T.y * T.y;
  float wt, ru, re, d2;
  if (!(q > 0.0f)) {
    return false;
  }
  wt = (A.x * T.x + A.y * T.y) * (-1.0f / q);
  wt = wt > 0.0f ? (wt < 1.0f ? wt : 1.0f) : 0.0f;
  *u = (1.0f - wt) * s0 + wt * s1;
  ru = r0 + (r1 - r0) * *u;
  Q = curve_cubic_point(c, *u);
  G0 = curve_cubic_tangent_along(c, s0, T);
  if (!curve_plane_ahead(neg_float3(G0), A, Q.z)) {
    return false;
  }
  G1 = curve_cubic_tangent_along(c, s1, T);
  if (!curve_plane_ahead(G1, B, Q.z)) {
    return false;
  }
  if (mw == 0.0f) {
    *cov = 1.0f;
    re = ru;
  }
  else {
    float dist = sqrtf(Q.x * Q.x + Q.y * Q.y);
    float d0 = dist - ru, d1 = dist + ru, im = 1.0f / mw;
    re = mw + ru;
    if (d0 >= 0.0f) {
      *cov = (curve_min(d1 * im, 1.0f) - curve_min(d0 * im, 1.0f)) * 0.5f;
    }
    else {
      *cov = (curve_min(d1 * im, 1.0f) + curve_min(-d0 * im, 1.0f)) * 0.5f;
    }
  }
  d2 = Q.x * Q.x + Q.y * Q.y;
  if (!(d2 < re * re && Q.z > eps && Q.z <= tmax)) {
    return false;
  }
  *t = Q.z;
  return true;
}

/* Thick piece: a cone frustum along the chord. */
KDEVICE bool curve_thick_piece(const CurveCubic *c, float3 A, float3 B, float s0, float s1,
                               float ra, float rb, float w, float e, bool far_root, float tmax,
                               float *t, float *u, float *v, float *cov)
{
  float3 T0 = sub_float3(B, A), T, F, G0, G1;
  float l = length_float3(T0);
  float qa, qb, nl, g, ez, a, ia, tc, zc, fz, b, cq, disc, root, corr, wz, tt;
  bool inside;
  if (!(l > 0.0f)) {
    return false;
  }
  if (w != 0.0f) {
    qa = curve_max(ra, curve_min(length_float3(A) * w, e));
    qb = curve_max(rb, curve_min(length_float3(B) * w, e));
  }
  else {
    qa = ra;
    qb = rb;
  }
  nl = 1.0f / l;
  T = scale_float3(T0, nl);
  g = (qb - qa) * nl;
  ez = -dot_float3(A, T);
  a = 1.0f - T.z * T.z * (g * g + 1.0f);
  if (!(a != 0.0f)) {
    return false;
  }
  ia = 1.0f / a;
  tc = (A.z + T.z * (ez + g * (ez * g + qa))) * ia;
  zc = ez + T.z * tc;
  F = make_float3(-A.x, -A.y, tc - A.z);
  fz = dot_float3(F, T);
  b = 2.0f * (F.z - T.z * (fz + g * (fz * g + qa)));
  cq = len_squared_float3(F) - fz * fz * (g * g + 1.0f) - qa * qa - 2.0f * qa * fz * g;
  disc = b * b - cq * (4.0f * a);
  if (disc < 0.0f) {
    return false;
  }
  root = sqrtf(disc);
  corr = (-b - root) * 0.5f * ia;
  tt = corr + tc;
  G0 = neg_float3(curve_cubic_tangent_along(c, s0, T));
  G1 = curve_cubic_tangent_along(c, s1, T);
  inside = curve_plane_ahead(G0, A, tt) && curve_plane_ahead(G1, B, tt);
  if (!inside && tt > 0.0f && tt <= tmax) {
    /* Neighbouring chords bend at a shared plane, and their cones meet it
     * in slightly different ellipses: a ray can pass between them into the
     * strand. Where the cone is entered outside its own planes, the piece
     * is closed by the plane it crosses next, inside the cone. */
    float far_t = (root - b) * 0.5f * ia + tc;
    float cap = curve_plane_ahead(G0, A, tt) ? dot_float3(G1, B) / G1.z :
                                               dot_float3(G0, A) / G0.z;
    if (cap > tt && cap < far_t && cap <= tmax && curve_plane_ahead(G0, A, cap) &&
        curve_plane_ahead(G1, B, cap)) {
      tt = cap;
      corr = cap - tc;
      inside = true;
    }
  }
  if (far_root && (!inside || !(tt <= tmax) || !(tt > 0.0f))) {
    corr = (root - b) * 0.5f * ia;
    tt = corr + tc;
    inside = curve_plane_ahead(G0, A, tt) && curve_plane_ahead(G1, B, tt);
  }
  if (!(inside && tt <= tmax && tt > 0.0f)) {
    return false;
  }
  wz = (corr * T.z + zc) * nl;
  wz = wz > 0.0f ? (wz < 1.0f ? wz : 1.0f) : 0.0f;
  *u = (1.0f - wz) * s0 + wz * s1;
  *cov = (ra + (rb - ra) * wz) / (qa + (qb - qa) * wz);
  *v = g;
  *t = tt;
  return true;
}

/* Cardinal spline piece between keys k0 and k1, with ka and kb as outer
 * neighbours and a radius linear from k0 to k1. */
KDEVICE bool intersect_curve_spline(const KernelContext *kg, HitRecord *hit, float3 P, float3 D,
                                    uint visibility, int object, int prim, float time, int type,
                                    uint *lcg_state, float width_factor, float max_extension)
{
  uint flags = kernel_data(kg).curve.curveflags;
  bool flat = (flags & CURVE_FLAG_FLAT) != 0;
  bool far_root = (flags & CURVE_FLAG_FAR_ROOT) != 0;
  float w = width_factor, e = max_extension;
  float tmax = hit->t;
  CurveSegment seg = curve_segment_of(kg, (int)kernel_fetch(kg, __prim_index, prim), type);
  float4 keys[4];
  float3 X, Y, p[4];
  CurveCubic c;
  CubicBounds bx, by, bz;
  float d, h, r0, r1, rmax, eps, mw, rext;
  int depth, L, span, i;
  uint nseg;
  float inv_l;
  bool found = false;
  bool visible = (kernel_fetch(kg, __prim_visibility, prim) & visibility) != 0;

  d = sqrtf(D.x * D.x + D.z * D.z);
  /* A ray along y has no frame; neither has a NaN direction. */
  if (!(d > 0.0f)) {
    return false;
  }
  curve_keys_of_segment(kg, curve_key_object(kg, object, prim), type, &seg, time, 4, keys);
  h = 1.0f / d;
  X = make_float3(D.z * h, 0.0f, -D.x * h);
  Y = make_float3(-D.x * D.y * h, d, -D.y * D.z * h);
  for (i = 0; i < 4; i++) {
    float3 k = sub_float3(float4_xyz(keys[i]), P);
    p[i] = make_float3(dot_float3(X, k), dot_float3(Y, k), dot_float3(D, k));
  }
  r0 = keys[1].w;
  r1 = keys[2].w;
  c.c0 = p[1];
  c.c1 = scale_float3(sub_float3(p[2], p[0]), 0.71f);
  c.c2 = add_float3(add_float3(sub_float3(scale_float3(p[2], 1.58f), scale_float3(p[3], 0.71f)),
                               scale_float3(p[1], -2.29f)),
                    scale_float3(p[0], 1.42f));
  c.c3 = sub_float3(scale_float3(sub_float3(p[2], p[1]), -1.29f),
                    sub_float3(scale_float3(p[0], 0.71f), scale_float3(p[3], 0.71f)));
  rmax = curve_max(r0, r1);
  if (!(rmax > 0.0f)) {
    return false;
  }
  eps = (flat || !far_root) ? 2.0f * rmax : 0.0f;

  bz = cubic_axis_bounds(c.c0.z, c.c1.z, c.c2.z, c.c3.z);
  if (bz.lower - rmax > tmax || bz.upper + rmax < eps) {
    return false;
  }
  mw = curve_min(fabsf(bz.upper) * w, e);
  rext = mw + rmax;
  bx = cubic_axis_bounds(c.c0.x, c.c1.x, c.c2.x, c.c3.x);
  if (bx.lower > rext || bx.upper < -rext) {
    return false;
  }
  by = cubic_axis_bounds(c.c0.y, c.c1.y, c.c2.y, c.c3.y);
  if (by.lower > rext || by.upper < -rext) {
    return false;
  }

  depth = curve_subdivision_depth(kg);
  L = 1 << depth;
  inv_l = 1.0f / (float)L;
  span = L;
  nseg = 0u;
  while ((int)nseg < L) {
    float s0 = (float)nseg * inv_l;
    float s1 = (float)span * inv_l + s0;
    float3 A = curve_cubic_point(&c, s0), B = curve_cubic_point(&c, s1);
    float lo[3], hi[3];
    float ra = r0 + (r1 - r0) * s0, rb = r0 + (r1 - r0) * s1, rc = curve_max(ra, rb);
    float pmw, prext;
    lo[0] = curve_min(A.x, B.x);
    hi[0] = curve_max(A.x, B.x);
    lo[1] = curve_min(A.y, B.y);
    hi[1] = curve_max(A.y, B.y);
    lo[2] = curve_min(A.z, B.z);
    hi[2] = curve_max(A.z, B.z);
    cubic_span_grow(&bx, s0, s1, &lo[0], &hi[0]);
    cubic_span_grow(&by, s0, s1, &lo[1], &hi[1]);
    cubic_span_grow(&bz, s0, s1, &lo[2], &hi[2]);
    pmw = curve_min(fabsf(hi[2]) * w, e);
    prext = pmw + rc;
    if (tmax < lo[2] - rc || hi[2] + rc < eps || lo[0] > prext || hi[0] < -prext ||
        lo[1] > prext || hi[1] < -prext) {
      nseg += (uint)span;
    }
    else if (span != 1) {
      span /= 2;
      continue;
    }
    else {
      float t, u, v = 0.0f, cov;
      bool piece;
      nseg++;
      if (flat) {
        piece = curve_flat_piece(&c, A, B, s0, s1, r0, r1, w != 0.0f ? pmw : 0.0f, eps, tmax, &t,
                                 &u, &cov);
      }
      else {
        piece = curve_thick_piece(&c, A, B, s0, s1, ra, rb, w, e, far_root, tmax, &t, &u, &v,
                                  &cov);
      }
      if (piece) {
        if (curve_thinning_drops(lcg_state, w, cov)) {
          break;
        }
        if (visible) {
          curve_record_hit(hit, t, u, v, prim, object, type);
          tmax = t;
          found = true;
        }
      }
    }
    /* The largest aligned span that starts at the next piece. */
    span = (int)(nseg & (0u - nseg));
  }
  return found;
}

/* One primitive of a curve leaf, by the settings' segment form; its own
 * type word carries its segment number. */
KDEVICE_OUTLINE bool curve_leaf_step(const KernelContext *kg, HitRecord *hit, float3 P, float3 D,
                                     uint visibility, int object, int prim, float time,
                                     uint *lcg_state, float width_factor, float max_extension)
{
  int type = (int)kernel_fetch(kg, __prim_type, prim);
  if (kernel_data(kg).curve.curveflags & CURVE_FLAG_SPLINE) {
    return intersect_curve_spline(kg, hit, P, D, visibility, object, prim, time, type, lcg_state,
                                  width_factor, max_extension);
  }
  return intersect_curve_line(kg, hit, P, D, visibility, object, prim, time, type, lcg_state,
                              width_factor, max_extension);
}

#endif /* __NO_HAIR__ */

#endif /* KERNEL_BVH_BVH_CURVE_H */
