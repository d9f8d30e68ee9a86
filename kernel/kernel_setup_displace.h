#ifndef KERNEL_KERNEL_SETUP_DISPLACE_H
#define KERNEL_KERNEL_SETUP_DISPLACE_H

/* A shading point on a mesh vertex to be displaced: the point of a real
 * triangle of a real object at barycentric (u, v), with no ray behind it. */

#include "kernel_setup_sample.h"

KDEVICE void setup_shading_point_for_displacement(const KernelContext *kg, ShadingPoint *sd,
                                                  int object, int prim, float u, float v)
{
  float3 P, Ng;
  int shader;
  bool object_space =
      (object_flags_or_none(kg, object) & OBJECT_FLAG_TRANSFORM_APPLIED) == 0u;
  triangle_point_and_normal(kg, object, prim, u, v, &P, &Ng, &shader);
  /* Always smooth; with no incoming direction the point is never back
   * facing. */
  shader = (int)((uint)shader | SHADER_SMOOTH_NORMAL);
  setup_shading_point_from_sample(kg, sd, P, Ng, Ng, make_float3(0.0f, 0.0f, 0.0f), shader, object,
                                  prim, u, v, 0.0f, 0.5f, object_space);
}

#endif /* KERNEL_KERNEL_SETUP_DISPLACE_H */
