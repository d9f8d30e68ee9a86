#ifndef KERNEL_KERNEL_SETUP_SAMPLE_H
#define KERNEL_KERNEL_SETUP_SAMPLE_H

/* A shading point at an explicit position with no hit behind it: a lamp or
 * emissive-triangle sample, a bake texel. */

#include "kernel_differential.h"
#include "kernel_setup.h"
#include "kernel_shading_point.h"
#include "geom/geom_object.h"
#include "geom/geom_triangle.h"

/* N and Ng are given apart: a caller may bring a shading normal of its own.
 * With object_space set, P, N, Ng and I are in the object's space and are
 * taken to world space by its transform at time. */
KDEVICE void setup_shading_point_from_sample(const KernelContext *kg, ShadingPoint *sd, float3 P,
                                             float3 N, float3 Ng, float3 I, int shader,
                                             int object, int prim, float u, float v, float t,
                                             float time, bool object_space)
{
  /* Shaders without a hash keep the LCG state: start it from a known value. */
  sd->lcg_state = 0u;
  sd->P = P;
  sd->N = N;
  sd->Ng = Ng;
  sd->I = I;
  sd->shader = shader;
  sd->object = object;
  sd->primitive = prim;
  sd->u = u;
  sd->v = v;
  sd->ray_length = t;
  sd->primitive_type = prim != -1 ? PRIM_TRIANGLE : PRIM_NONE;

  /* The word's flag bits; the object's flags join them. */
  sd->flags = shader_flag_word(kg, shader) & 0x7fffff;
  if (object != -1) {
    sd->flags |= (int)kernel_fetch(kg, __object_flag, object);
    sd->object_to_world = object_transform_at_time(kg, object, time, &sd->world_to_object);
  }
  else {
    /* No object, no record: the point is already in world space. */
    sd->object_to_world = make_transform_identity();
    sd->world_to_object = sd->object_to_world;
  }
  sd->time = time;

  if (object_space) {
    sd->P = transform_point(&sd->object_to_world, sd->P);
    sd->N = normalized(transform_direction_by_transpose(&sd->world_to_object, sd->N));
    sd->Ng = normalized(transform_direction_by_transpose(&sd->world_to_object, sd->Ng));
    sd->I = transform_direction(&sd->object_to_world, sd->I);
  }

  if (sd->primitive_type & PRIM_TRIANGLE) {
    float3 C[3];
    bool applied = (sd->flags & OBJECT_FLAG_TRANSFORM_APPLIED) != 0;
    if ((uint)shader & SHADER_SMOOTH_NORMAL) {
      sd->N = triangle_smooth_normal(kg, prim, u, v);
      if (!applied) {
        sd->N = normalized(transform_direction_by_transpose(&sd->world_to_object, sd->N));
      }
    }
    triangle_vertices(kg, prim, C);
    sd->dPdu = sub_float3(C[0], C[2]);
    sd->dPdv = sub_float3(C[1], C[2]);
    if (!applied) {
      sd->dPdu = transform_direction(&sd->object_to_world, sd->dPdu);
      sd->dPdv = transform_direction(&sd->object_to_world, sd->dPdv);
    }
  }
  else {
    sd->dPdu = make_float3(0.0f, 0.0f, 0.0f);
    sd->dPdv = make_float3(0.0f, 0.0f, 0.0f);
  }

  if (prim != -1 && dot_float3(sd->Ng, sd->I) < 0.0f) {
    sd->flags |= SHADING_FLAG_BACKFACING;
    sd->Ng = neg_float3(sd->Ng);
    sd->N = neg_float3(sd->N);
    sd->dPdu = neg_float3(sd->dPdu);
    sd->dPdv = neg_float3(sd->dPdv);
  }

  zero_differential3(&sd->dP);
  zero_differential3(&sd->dI);
  sd->du = zero_differential();
  sd->dv = zero_differential();
}

#endif /* KERNEL_KERNEL_SETUP_SAMPLE_H */
