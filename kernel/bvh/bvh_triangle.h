#ifndef KERNEL_BVH_BVH_TRIANGLE_H
#define KERNEL_BVH_BVH_TRIANGLE_H

/* The watertight ray-triangle test: the ray is sheared onto +z and the
 * edge functions of a shared edge are formed from the same two vertices in
 * every triangle holding it, so no ray slips between neighbours. Both
 * windings are hit. */

#include "bvh_types.h"
#include "../geom/geom_triangle.h"

/* Sheared edge functions and the det-scaled distance of a triangle; false
 * when the ray misses it within the limit. */
KDEVICE_INLINE bool triangle_edge_test(const KernelContext *kg, const TrianglePrecalc *pre, float3 P,
                                float limit, int prim, float *U_out, float *V_out, float *T_out,
                                float *det_out)
{
  int k = (int)kernel_fetch(kg, __prim_tri_index, prim);
  /* Corners relative to P in four lanes; the lanes are then picked by the
   * ray's axis order, without a branch per component. */
  lanes4 o = lanes4_set(P.x, P.y, P.z, 0.0f);
  lanes4 a = lanes4_sub(lanes4_from_float4(kernel_fetch(kg, __prim_tri_verts, k)), o);
  lanes4 b = lanes4_sub(lanes4_from_float4(kernel_fetch(kg, __prim_tri_verts, k + 1)), o);
  lanes4 c = lanes4_sub(lanes4_from_float4(kernel_fetch(kg, __prim_tri_verts, k + 2)), o);
  float az = lanes4_lane(a, pre->kz);
  float bz = lanes4_lane(b, pre->kz);
  float cz = lanes4_lane(c, pre->kz);
  float ax = lanes4_lane(a, pre->kx) - pre->Sx * az;
  float ay = lanes4_lane(a, pre->ky) - pre->Sy * az;
  float bx = lanes4_lane(b, pre->kx) - pre->Sx * bz;
  float by = lanes4_lane(b, pre->ky) - pre->Sy * bz;
  float cx = lanes4_lane(c, pre->kx) - pre->Sx * cz;
  float cy = lanes4_lane(c, pre->ky) - pre->Sy * cz;
  float U = cx * by - cy * bx;
  float V = ax * cy - ay * cx;
  float W = bx * ay - by * ax;
  float det, T, sT, abs_det;
  uint sign;
  /* A zero edge function passes with either sign. */
  if (!(U >= 0.0f && V >= 0.0f && W >= 0.0f)) {
    if (U > 0.0f || V > 0.0f || W > 0.0f) {
      return false;
    }
  }
  det = (V + U) + W;
  if (det == 0.0f || det != det) {
    return false;
  }
  T = ((V * bz + U * az) + W * cz) * pre->Sz;
  sign = float_as_uint(det) & 0x80000000u;
  sT = uint_as_float(float_as_uint(T) ^ sign);
  abs_det = uint_as_float(float_as_uint(det) & 0x7fffffffu);
  /* Both ends inclusive: a hit at distance 0 or exactly at the limit. */
  if (!(sT >= 0.0f) || sT > abs_det * limit) {
    return false;
  }
  *U_out = U;
  *V_out = V;
  *T_out = T;
  *det_out = det;
  return true;
}

/* Records a hit whose geometry passed: the distance is checked again
 * against the current limit, which a hit recorded since may have moved
 * nearer, then the primitive's visibility. */
KDEVICE_INLINE bool triangle_record_hit(const KernelContext *kg, HitRecord *hit, float U, float V,
                                        float T, float det, uint visibility, int prim, int object)
{
  uint sign = float_as_uint(det) & 0x80000000u;
  float sT = uint_as_float(float_as_uint(T) ^ sign);
  float abs_det = uint_as_float(float_as_uint(det) & 0x7fffffffu);
  float r;
  if (sT > abs_det * hit->t) {
    return false;
  }
  if (!(kernel_fetch(kg, __prim_visibility, prim) & visibility)) {
    return false;
  }
  r = 1.0f / det;
  hit->t = r * T;
  hit->u = r * U;
  hit->v = r * V;
  hit->prim = prim;
  hit->object = object;
  hit->type = PRIM_TRIANGLE;
  return true;
}

/* The limit is hit->t; a recorded hit overwrites the whole record and so
 * becomes the new limit. object is -1 outside instances. */
KDEVICE_INLINE bool triangle_intersect(const KernelContext *kg, HitRecord *hit, const TrianglePrecalc *pre,
                                float3 P, uint visibility, int prim, int object)
{
  float U, V, T, det;
  if (!triangle_edge_test(kg, pre, P, hit->t, prim, &U, &V, &T, &det)) {
    return false;
  }
  /* The visibility is read only for the rare geometric hits. */
  return triangle_record_hit(kg, hit, U, V, T, det, visibility, prim, object);
}

/* Corner 0, 1 or 2 of the triangle whose first row is k. */
KDEVICE_INLINE lanes4 triangle_corner_row(const KernelContext *kg, int k, int corner)
{
  return lanes4_from_float4(kernel_fetch(kg, __prim_tri_verts, k + corner));
}

/* One corner of four triangles (rows k[0..3]) minus the ray origin, into
 * rel[axis][corner]; written out three times rather than looped, so the
 * corners' loads and shuffles interleave. */
KDEVICE_INLINE void triangle_corner_lanes(const KernelContext *kg, const TraversalRay *st,
                                          const int *k, int corner, lanes4 rel[3][3])
{
  lanes4 x, y, z;
  lanes4_transpose3(triangle_corner_row(kg, k[0], corner), triangle_corner_row(kg, k[1], corner),
                    triangle_corner_row(kg, k[2], corner), triangle_corner_row(kg, k[3], corner),
                    &x, &y, &z);
  rel[0][corner] = lanes4_sub(x, st->org_x);
  rel[1][corner] = lanes4_sub(y, st->org_y);
  rel[2][corner] = lanes4_sub(z, st->org_z);
}

/* The single test's steps 1 to 7 for the triangles prim .. prim + count - 1
 * (count 1 to 4) side by side, one per lane, against one limit: each lane's
 * arithmetic is exactly the single test's. Returns the mask of lanes that
 * pass, with their edge functions, det-scaled distances and dets. Lanes
 * from count on repeat the first triangle and are masked off. */
KDEVICE_INLINE int triangle_edge_test4(const KernelContext *kg, const TraversalRay *st,
                                       float limit, int prim, int count, lanes4 *U_out,
                                       lanes4 *V_out, lanes4 *T_out, lanes4 *det_out)
{
  const TrianglePrecalc *pre = &st->isect;
  lanes4 zero = lanes4_splat(0.0f);
  int k[4];
  /* rel[axis][corner]: corner minus P, four triangles per value. Axis
   * first, so the ray's three axis picks are three row addresses. */
  lanes4 rel[3][3];
  lanes4 ax, ay, az, bx, by, bz, cx, cy, cz, U, V, W, det, T, sT;
  const lanes4 *rx, *ry, *rz;
  int ge, gt, pass;
  k[0] = (int)kernel_fetch(kg, __prim_tri_index, prim);
  k[1] = count > 1 ? (int)kernel_fetch(kg, __prim_tri_index, prim + 1) : k[0];
  k[2] = count > 2 ? (int)kernel_fetch(kg, __prim_tri_index, prim + 2) : k[0];
  k[3] = count > 3 ? (int)kernel_fetch(kg, __prim_tri_index, prim + 3) : k[0];
  triangle_corner_lanes(kg, st, k, 0, rel);
  triangle_corner_lanes(kg, st, k, 1, rel);
  triangle_corner_lanes(kg, st, k, 2, rel);
  rx = rel[pre->kx];
  ry = rel[pre->ky];
  rz = rel[pre->kz];
  az = rz[0];
  bz = rz[1];
  cz = rz[2];
  ax = lanes4_sub(rx[0], lanes4_mul(st->shear_x, az));
  ay = lanes4_sub(ry[0], lanes4_mul(st->shear_y, az));
  bx = lanes4_sub(rx[1], lanes4_mul(st->shear_x, bz));
  by = lanes4_sub(ry[1], lanes4_mul(st->shear_y, bz));
  cx = lanes4_sub(rx[2], lanes4_mul(st->shear_x, cz));
  cy = lanes4_sub(ry[2], lanes4_mul(st->shear_y, cz));
  U = lanes4_sub(lanes4_mul(cx, by), lanes4_mul(cy, bx));
  V = lanes4_sub(lanes4_mul(ax, cy), lanes4_mul(ay, cx));
  W = lanes4_sub(lanes4_mul(bx, ay), lanes4_mul(by, ax));
  /* All >= 0, or none > 0 (a zero edge function passes with either sign). */
  ge = lanes4_le_mask(zero, U) & lanes4_le_mask(zero, V) & lanes4_le_mask(zero, W);
  gt = lanes4_lt_mask(zero, U) | lanes4_lt_mask(zero, V) | lanes4_lt_mask(zero, W);
  pass = (ge | ~gt) & ((1 << count) - 1);
  if (pass == 0) {
    return 0;
  }
  det = lanes4_add(lanes4_add(V, U), W);
  T = lanes4_mul(
      lanes4_add(lanes4_add(lanes4_mul(V, bz), lanes4_mul(U, az)), lanes4_mul(W, cz)),
      st->shear_z);
  sT = lanes4_xor_sign(T, det);
  /* det neither 0 nor NaN; 0 <= sT <= |det| * limit, both ends inclusive. */
  pass &= lanes4_nonzero_mask(det) & lanes4_le_mask(zero, sT) &
          ~lanes4_lt_mask(lanes4_mul(lanes4_abs(det), lanes4_splat(limit)), sT);
  *U_out = U;
  *V_out = V;
  *T_out = T;
  *det_out = det;
  return pass;
}

/* The triangles first .. end - 1 of a leaf in increasing order, four at a
 * time: the same hits as one test after another, since a lane that passes
 * is checked again against the limit of the hits recorded before it.
 * Returns true when an opaque shadow ray found its hit and the walk ends. */
KDEVICE_INLINE bool triangle_intersect_leaf(const KernelContext *kg, HitRecord *hit,
                                            const TraversalRay *st, uint visibility, int first,
                                            int end, int object)
{
  int prim;
  for (prim = first; prim < end; prim += 4) {
    int count = end - prim < 4 ? end - prim : 4;
    lanes4 U, V, T, det;
    int mask = triangle_edge_test4(kg, st, hit->t, prim, count, &U, &V, &T, &det);
    if (mask != 0) {
      float u[4], v[4], t[4], d[4];
      lanes4_store(U, u);
      lanes4_store(V, v);
      lanes4_store(T, t);
      lanes4_store(det, d);
      /* Passing lanes lowest first. */
      while (mask != 0) {
        int i = bvh4_lowest_lane(mask);
        mask &= mask - 1;
        if (triangle_record_hit(kg, hit, u[i], v[i], t[i], d[i], visibility, prim + i, object) &&
            visibility == RAY_VIS_OPAQUE_SHADOW) {
          return true;
        }
      }
    }
  }
  return false;
}

/* Whether a triangle of first .. end - 1 blocks the ray within the limit:
 * one that passes the geometry and whose visibility shares a bit with the
 * mask. Nothing is recorded, so the passing lanes need no division. */
KDEVICE_INLINE bool triangle_leaf_blocks(const KernelContext *kg, const TraversalRay *st,
                                         float limit, uint visibility, int first, int end)
{
  int prim;
  for (prim = first; prim < end; prim += 4) {
    int count = end - prim < 4 ? end - prim : 4;
    lanes4 U, V, T, det;
    int mask = triangle_edge_test4(kg, st, limit, prim, count, &U, &V, &T, &det);
    while (mask != 0) {
      int i = bvh4_lowest_lane(mask);
      mask &= mask - 1;
      if (kernel_fetch(kg, __prim_visibility, prim + i) & visibility) {
        return true;
      }
    }
  }
  return false;
}

/* Unit geometric normal from the stored corners (cross of the two edges
 * from corner 0, length summed y, x, z). */
KDEVICE float3 triangle_stored_normal(const KernelContext *kg, int prim)
{
  int k = (int)kernel_fetch(kg, __prim_tri_index, prim);
  float4 p0 = kernel_fetch(kg, __prim_tri_verts, k);
  float4 p1 = kernel_fetch(kg, __prim_tri_verts, k + 1);
  float4 p2 = kernel_fetch(kg, __prim_tri_verts, k + 2);
  float3 e1 = make_float3(p1.x - p0.x, p1.y - p0.y, p1.z - p0.z);
  float3 e2 = make_float3(p2.x - p0.x, p2.y - p0.y, p2.z - p0.z);
  float3 n = cross_float3(e1, e2);
  return scale_float3(n, 1.0f / length_float3(n));
}

/* Adds one probe hit to the set by reservoir sampling: of N distinct hits
 * each is kept with probability max_hits / N. A hit at a distance already
 * kept (the shared edge of two triangles) is counted once. */
KDEVICE void subsurface_record_hit(SubsurfaceHitSet *ss, float t, float u, float v, int prim,
                                   int object, int type, float3 Ng, int max_hits, uint *lcg_state)
{
  int kept = ss->hit_count < max_hits ? ss->hit_count : max_hits;
  int j, slot;
  for (j = kept - 1; j >= 0; j--) {
    float tj = ss->hits[j].t;
    if (!(tj < t || tj > t)) {
      return;
    }
  }
  ss->hit_count++;
  if (ss->hit_count > max_hits) {
    *lcg_state = *lcg_state * 1103515245u + 12345u;
    slot = (int)(*lcg_state % (uint)ss->hit_count);
    if (slot >= max_hits) {
      return;
    }
  }
  else {
    slot = ss->hit_count - 1;
  }
  ss->hits[slot].t = t;
  ss->hits[slot].u = u;
  ss->hits[slot].v = v;
  ss->hits[slot].prim = prim;
  ss->hits[slot].object = object;
  ss->hits[slot].type = type;
  ss->normals[slot] = Ng;
}

/* Every hit up to the fixed limit, without a visibility test. */
KDEVICE void triangle_intersect_subsurface(const KernelContext *kg, SubsurfaceHitSet *ss,
                                           const TrianglePrecalc *pre, float3 P, float limit,
                                           int prim, int object, int max_hits, uint *lcg_state)
{
  float U, V, T, det, r;
  if (!triangle_edge_test(kg, pre, P, limit, prim, &U, &V, &T, &det)) {
    return;
  }
  r = 1.0f / det;
  subsurface_record_hit(ss, r * T, r * U, r * V, prim, object, PRIM_TRIANGLE,
                        triangle_stored_normal(kg, prim), max_hits, lcg_state);
}

#ifndef __NO_OBJECT_MOTION__
/* A moving triangle's geometry at the time, tested on its blended corners
 * (no per-ray precalculation can serve corners that change per ray);
 * false when missed, the distance in multiples of dir. */
KDEVICE bool motion_triangle_geometry_test(const KernelContext *kg, float3 P, float3 dir,
                                           float time, float limit, int object, int prim,
                                           float3 V[3], float *t_out, float *u_out,
                                           float *v_out)
{
  int o = object != -1 ? object : (int)kernel_fetch(kg, __prim_object, prim);
  int tri = (int)kernel_fetch(kg, __prim_index, prim);
  float3 e0, e1, pvec, tvec, qvec;
  float det, r, u, v, t;
  motion_triangle_vertices_at(kg, o, tri, time, V);
  e0 = sub_float3(V[0], V[2]);
  e1 = sub_float3(V[1], V[2]);
  pvec = cross_float3(dir, e1);
  det = dot_float3(pvec, e0);
  if (!(det < 0.0f || det > 0.0f)) {
    return false;
  }
  r = 1.0f / det;
  tvec = sub_float3(P, V[2]);
  u = dot_float3(tvec, pvec) * r;
  if (!(u >= 0.0f)) {
    return false;
  }
  qvec = cross_float3(tvec, e0);
  v = dot_float3(dir, qvec) * r;
  if (!(v >= 0.0f) || !((1.0f - u) - v >= 0.0f)) {
    return false;
  }
  t = dot_float3(e1, qvec) * r;
  /* A hit at exactly the limit replaces the recorded one. */
  if (!(t >= 0.0f) || !(t <= limit)) {
    return false;
  }
  *t_out = t;
  *u_out = u;
  *v_out = v;
  return true;
}

/* The limit is hit->t; object is -1 outside instances and is recorded as
 * passed, although the corners come from the primitive's owner. */
KDEVICE bool motion_triangle_hit_test(const KernelContext *kg, HitRecord *hit, float3 P,
                                      float3 dir, float time, uint visibility, int object,
                                      int prim)
{
  float3 V[3];
  float t, u, v;
  if (!motion_triangle_geometry_test(kg, P, dir, time, hit->t, object, prim, V, &t, &u, &v)) {
    return false;
  }
  if (!(kernel_fetch(kg, __prim_visibility, prim) & visibility)) {
    return false;
  }
  hit->t = t;
  hit->u = u;
  hit->v = v;
  hit->prim = prim;
  hit->object = object;
  hit->type = PRIM_MOTION_TRIANGLE;
  return true;
}

KDEVICE void motion_triangle_hit_test_subsurface(const KernelContext *kg, SubsurfaceHitSet *ss,
                                                 float3 P, float3 dir, float time, float limit,
                                                 int object, int prim, int max_hits,
                                                 uint *lcg_state)
{
  float3 V[3];
  float t, u, v;
  float3 n;
  if (!motion_triangle_geometry_test(kg, P, dir, time, limit, object, prim, V, &t, &u, &v)) {
    return;
  }
  n = cross_float3(sub_float3(V[1], V[0]), sub_float3(V[2], V[0]));
  n = scale_float3(n, 1.0f / length_float3(n));
  subsurface_record_hit(ss, t, u, v, prim, object, PRIM_MOTION_TRIANGLE, n, max_hits, lcg_state);
}
#endif

#endif /* KERNEL_BVH_BVH_TRIANGLE_H */
