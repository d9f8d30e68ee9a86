#ifndef KERNEL_KERNEL_DIFFERENTIAL_H
#define KERNEL_KERNEL_DIFFERENTIAL_H

/* How a ray's origin, direction and surface parameters change per pixel
 * step in x and y. */

#include "kernel_math.h"

KDEVICE float3 transfer_one(float3 dP, float3 dD, float3 D, float3 Ng, float k, float t)
{
  float3 m = add_float3(dP, scale_float3(dD, t));
  float s = k * dot_float3(m, Ng);
  return make_float3(m.x - D.x * s, m.y - D.y * s, m.z - D.z * s);
}

/* A direction parallel to the surface gives infinities: callers do not
 * pass one. */
KDEVICE void transfer_ray_differential(Differential3 *dP_hit, const Differential3 *dP,
                                       const float3 *D, const Differential3 *dD,
                                       const float3 *Ng, float t)
{
  float k = 1.0f / dot_float3(*D, *Ng);
  dP_hit->dx = transfer_one(dP->dx, dD->dx, *D, *Ng, k, t);
  dP_hit->dy = transfer_one(dP->dy, dD->dy, *D, *Ng, k, t);
}

KDEVICE void negate_differential(Differential3 *out, const Differential3 *in)
{
  out->dx = neg_float3(in->dx);
  out->dy = neg_float3(in->dy);
}

KDEVICE float float3_component(float3 v, int axis)
{
  return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}

/* Solves dP = du dPdu + dv dPdv on the two axes away from the dominant
 * normal component (ties prefer z, then y). Degenerate tangents give zero,
 * never NaN. */
KDEVICE void compute_barycentric_differentials(Differential *du, Differential *dv, float3 dPdu,
                                               float3 dPdv, Differential3 dP, const float3 *Ng)
{
  float ax = fabsf(Ng->x);
  float ay = fabsf(Ng->y);
  float az = fabsf(Ng->z);
  int first;
  int second;
  float a1, a2, b1, b2, det, f;
  if (az >= ax && az >= ay) {
    first = 0;
    second = 1;
  }
  else if (ay >= ax && ay >= az) {
    first = 0;
    second = 2;
  }
  else {
    first = 1;
    second = 2;
  }
  a1 = float3_component(dPdu, first);
  a2 = float3_component(dPdu, second);
  b1 = float3_component(dPdv, first);
  b2 = float3_component(dPdv, second);
  det = a1 * b2 - b1 * a2;
  f = det != 0.0f ? 1.0f / det : 0.0f;
  du->dx = (b2 * float3_component(dP.dx, first) - b1 * float3_component(dP.dx, second)) * f;
  dv->dx = (a1 * float3_component(dP.dx, second) - a2 * float3_component(dP.dx, first)) * f;
  du->dy = (b2 * float3_component(dP.dy, first) - b1 * float3_component(dP.dy, second)) * f;
  dv->dy = (a1 * float3_component(dP.dy, second) - a2 * float3_component(dP.dy, first)) * f;
}

KDEVICE Differential zero_differential(void)
{
  Differential d;
  d.dx = 0.0f;
  d.dy = 0.0f;
  return d;
}

KDEVICE void zero_differential3(Differential3 *d)
{
  d->dx = make_float3(0.0f, 0.0f, 0.0f);
  d->dy = make_float3(0.0f, 0.0f, 0.0f);
}

#endif /* KERNEL_KERNEL_DIFFERENTIAL_H */
