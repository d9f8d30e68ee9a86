#ifndef KERNEL_GEOM_GEOM_CURVE_H
#define KERNEL_GEOM_GEOM_CURVE_H

/* Hair strands as the kernel reads them: a curve record (first key, key
 * count, shader) over keys of position and radius. Segments are straight
 * cones between neighbouring keys or pieces of a cardinal spline through
 * them; moving curves keep further key steps in their "motion_P"
 * attribute. */

#include "../kernel_shading_point.h"
#include "geom_attribute.h"
#include "geom_object.h"

#ifndef __NO_HAIR__

/* Keys of one segment: k0 and k1, and the spline's outer neighbours,
 * which repeat the end keys at a curve's ends. */
typedef struct CurveSegment {
  int ka;
  int k0;
  int k1;
  int kb;
} CurveSegment;

KDEVICE CurveSegment curve_segment_of(const KernelContext *kg, int curve, int type)
{
  float4 rec = kernel_fetch(kg, __curves, curve);
  int first = float_as_bits(rec.x);
  int count = float_as_bits(rec.y);
  CurveSegment s;
  s.k0 = first + (int)((uint)type >> PRIM_SEGMENT_SHIFT);
  s.k1 = s.k0 + 1;
  s.ka = max_int(s.k0 - 1, first);
  s.kb = min_int(s.k1 + 1, first + count - 1);
  return s;
}

/* Weights of P0..P3 with tension 0.71, in the order they multiply. */
KDEVICE float3 cardinal_point(float t, float3 P0, float3 P1, float3 P2, float3 P3)
{
  float t2 = t * t, t3 = t2 * t;
  float w0 = -0.71f * t3 + 1.42f * t2 - 0.71f * t;
  float w1 = 1.29f * t3 - 2.29f * t2 + 1.0f;
  float w2 = -1.29f * t3 + 1.58f * t2 + 0.71f * t;
  float w3 = 0.71f * t3 - 0.71f * t2;
  return add_float3(add_float3(add_float3(scale_float3(P0, w0), scale_float3(P1, w1)),
                               scale_float3(P2, w2)),
                    scale_float3(P3, w3));
}

KDEVICE float3 cardinal_tangent(float t, float3 P0, float3 P1, float3 P2, float3 P3)
{
  float t2 = t * t;
  float w0 = -2.13f * t2 + 2.84f * t - 0.71f;
  float w1 = 3.87f * t2 - 4.58f * t;
  float w2 = -3.87f * t2 + 3.16f * t + 0.71f;
  float w3 = 2.13f * t2 - 1.42f * t;
  return add_float3(add_float3(add_float3(scale_float3(P0, w0), scale_float3(P1, w1)),
                               scale_float3(P2, w2)),
                    scale_float3(P3, w3));
}

KDEVICE float4 curve_key_lerp(float4 a, float4 b, float f)
{
  return make_float4((1.0f - f) * a.x + f * b.x, (1.0f - f) * a.y + f * b.y,
                     (1.0f - f) * a.z + f * b.z, (1.0f - f) * a.w + f * b.w);
}

/* Key i at motion step k of 0 .. 2s; step s is the current keys. */
KDEVICE float4 motion_curve_step_key(const KernelContext *kg, int offset, int m, int s, int k,
                                     int i)
{
  if (k == s) {
    return kernel_fetch(kg, __curve_keys, i);
  }
  return kernel_fetch(kg, __attributes_float3, offset + (k < s ? k : k - 1) * m + i);
}

/* The step below time and the blend towards the next one. Without motion
 * steps or a "motion_P" attribute the static keys stand (offset -1). */
KDEVICE int motion_curve_time_step(const KernelContext *kg, int object, float time, int *offset,
                                   int *m, int *s, float *f)
{
  int element;
  float x;
  int k;
  read_object_motion_counts(kg, object, s, 0, m);
  *offset = *s >= 1 ? motion_attribute_offset_curves(kg, object, ATTR_STD_MOTION_VERTEX_POSITION,
                                                      &element) :
                      -1;
  if (*offset == -1) {
    *f = 0.0f;
    return 0;
  }
  x = time * (float)(2 * *s);
  /* A time outside the shutter (or NaN) takes the nearest end step. */
  k = x >= 0.0f ? (x < (float)(2 * *s - 1) ? (int)x : 2 * *s - 1) : 0;
  *f = x - (float)k;
  *f = *f > 0.0f ? (*f < 1.0f ? *f : 1.0f) : 0.0f;
  return k;
}

/* The n keys of the list at a time: n = 2 for k0, k1 or 4 for ka, k0, k1,
 * kb, every lane (radius included) blended. */
KDEVICE void motion_curve_keys_n_at(const KernelContext *kg, int object, float time,
                                    const int *index, int n, float4 *keys)
{
  int offset, m, s, k, i;
  float f;
  k = motion_curve_time_step(kg, object, time, &offset, &m, &s, &f);
  for (i = 0; i < n; i++) {
    if (offset == -1) {
      keys[i] = kernel_fetch(kg, __curve_keys, index[i]);
    }
    else {
      keys[i] = curve_key_lerp(motion_curve_step_key(kg, offset, m, s, k, index[i]),
                            motion_curve_step_key(kg, offset, m, s, k + 1, index[i]), f);
    }
  }
}

KDEVICE void motion_curve_keys_at(const KernelContext *kg, int object, float time, int k0, int k1,
                                  float4 *keys)
{
  int index[2];
  index[0] = k0;
  index[1] = k1;
  motion_curve_keys_n_at(kg, object, time, index, 2, keys);
}

KDEVICE void motion_curve_keys4_at(const KernelContext *kg, int object, float time,
                                   const CurveSegment *seg, float4 *keys)
{
  int index[4];
  index[0] = seg->ka;
  index[1] = seg->k0;
  index[2] = seg->k1;
  index[3] = seg->kb;
  motion_curve_keys_n_at(kg, object, time, index, 4, keys);
}

/* Two (k0, k1) or four (ka, k0, k1, kb) keys of a segment in the space of
 * its mesh, at the time for a moving curve. */
KDEVICE void curve_keys_of_segment(const KernelContext *kg, int object, int type,
                                   const CurveSegment *seg, float time, int n, float4 *keys)
{
  if (type & PRIM_MOTION_CURVE) {
    if (n == 4) {
      motion_curve_keys4_at(kg, object, time, seg, keys);
    }
    else {
      motion_curve_keys_at(kg, object, time, seg->k0, seg->k1, keys);
    }
    return;
  }
  if (n == 4) {
    keys[0] = kernel_fetch(kg, __curve_keys, seg->ka);
    keys[1] = kernel_fetch(kg, __curve_keys, seg->k0);
    keys[2] = kernel_fetch(kg, __curve_keys, seg->k1);
    keys[3] = kernel_fetch(kg, __curve_keys, seg->kb);
  }
  else {
    keys[0] = kernel_fetch(kg, __curve_keys, seg->k0);
    keys[1] = kernel_fetch(kg, __curve_keys, seg->k1);
  }
}

/* The reversed ray direction with its part along the strand removed. */
KDEVICE float3 curve_normal_facing_ray(float3 D, float3 tg)
{
  return normalized(neg_float3(sub_float3(D, scale_float3(tg, dot_float3(tg, D)))));
}

/* u, v, Ng, N, dPdu, dPdv and the shader of a curve hit; returns the hit
 * position in world space. */
KDEVICE float3 setup_curve_surface(const KernelContext *kg, ShadingPoint *sd, const HitRecord *hit,
                                   const KernelRay *ray)
{
  uint flags = kernel_data(kg).curve.curveflags;
  float t = hit->t;
  float3 P = ray->P, D = ray->D, Ph, tg, Ng;
  float gd = hit->v;
  CurveSegment seg = curve_segment_of(kg, sd->primitive, sd->primitive_type);
  float4 keys[4];

  sd->shader = float_as_bits(kernel_fetch(kg, __curves, sd->primitive).z);
  if (hit->object != -1) {
    float3 d = transform_direction(&sd->world_to_object, scale_float3(D, t));
    t = length_float3(d);
    D = scale_float3(d, 1.0f / t);
    P = transform_point(&sd->world_to_object, P);
  }
  Ph = add_float3(P, scale_float3(D, t));

  if (flags & CURVE_FLAG_SPLINE) {
    float3 P0, P1, P2, P3;
    curve_keys_of_segment(kg, sd->object, sd->primitive_type, &seg, sd->time, 4, keys);
    P0 = float4_xyz(keys[0]);
    P1 = float4_xyz(keys[1]);
    P2 = float4_xyz(keys[2]);
    P3 = float4_xyz(keys[3]);
    sd->u = hit->u;
    sd->v = 0.0f;
    tg = normalized(cardinal_tangent(sd->u, P0, P1, P2, P3));
    if (flags & CURVE_FLAG_FLAT) {
      Ng = curve_normal_facing_ray(D, tg);
    }
    else {
      Ng = normalized(sub_float3(Ph, cardinal_point(sd->u, P0, P1, P2, P3)));
      if (gd != 0.0f) {
        Ng = normalized(sub_float3(Ng, scale_float3(tg, gd)));
      }
    }
  }
  else {
    float3 P0, e;
    float l, r0, ul;
    curve_keys_of_segment(kg, sd->object, sd->primitive_type, &seg, sd->time, 2, keys);
    P0 = float4_xyz(keys[0]);
    r0 = keys[0].w;
    e = sub_float3(float4_xyz(keys[1]), P0);
    l = length_float3(e);
    tg = scale_float3(e, 1.0f / l);
    sd->u = dot_float3(sub_float3(Ph, P0), tg) / l;
    sd->v = 0.0f;
    if (flags & CURVE_FLAG_TANGENT_NORMAL) {
      Ng = curve_normal_facing_ray(D, tg);
    }
    else {
      ul = sd->u * l;
      Ng = scale_float3(sub_float3(sub_float3(Ph, P0), scale_float3(tg, ul)),
                        1.0f / (ul * gd + r0));
      if (gd != 0.0f) {
        Ng = normalized(sub_float3(Ng, scale_float3(tg, gd)));
      }
    }
  }
  sd->Ng = Ng;
  sd->N = Ng;
  sd->dPdu = tg;
  sd->dPdv = cross_float3(tg, Ng);
  if (hit->object != -1) {
    Ph = transform_point(&sd->object_to_world, Ph);
  }
  return Ph;
}

/* The diameter of the strand at the point; 0 off curves. */
KDEVICE float curve_width_at_hit(const KernelContext *kg, const ShadingPoint *sd)
{
  CurveSegment seg;
  float4 keys[2];
  if (!(sd->primitive_type & PRIM_ALL_CURVE)) {
    return 0.0f;
  }
  seg = curve_segment_of(kg, sd->primitive, sd->primitive_type);
  curve_keys_of_segment(kg, sd->object, sd->primitive_type, &seg, sd->time, 2, keys);
  return 2.0f * ((keys[1].w - keys[0].w) * sd->u + keys[0].w);
}

/* The point of the current (unmoved) centre line at u, in object space. */
KDEVICE float3 curve_axis_point(const KernelContext *kg, const ShadingPoint *sd)
{
  CurveSegment seg = curve_segment_of(kg, sd->primitive, sd->primitive_type);
  float3 a = float4_xyz(kernel_fetch(kg, __curve_keys, seg.k0));
  float3 b = float4_xyz(kernel_fetch(kg, __curve_keys, seg.k1));
  return add_float3(scale_float3(a, 1.0f - sd->u), scale_float3(b, sd->u));
}

/* The incoming direction without its part along the strand; zero off
 * curves. */
KDEVICE float3 curve_facing_normal(const KernelContext *kg, const ShadingPoint *sd)
{
  (void)kg;
  if (!(sd->primitive_type & PRIM_ALL_CURVE)) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  return normalized(sub_float3(
      sd->I, scale_float3(sd->dPdu, dot_float3(sd->dPdu, sd->I) / len_squared_float3(sd->dPdu))));
}

#endif /* __NO_HAIR__ */

#endif /* KERNEL_GEOM_GEOM_CURVE_H */
