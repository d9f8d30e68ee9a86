#ifndef KERNEL_KERNEL_SETUP_H
#define KERNEL_KERNEL_SETUP_H

/* Filling a shading point before a shader runs: from a ray's closest hit, a
 * subsurface probe's hit, a displaced vertex, a ray that left the scene or
 * a ray segment inside a volume. Each writes every geometric field it owns
 * and leaves the closure store to the evaluation entry. */

#include "geom/geom_curve.h"
#include "geom/geom_object.h"
#include "geom/geom_triangle.h"
#include "kernel_differential.h"
#include "kernel_shading_point.h"
#include "svm/svm_types.h"

/* The flag word of a shader's "__shader_flag" pair. */
KDEVICE int shader_flag_word(const KernelContext *kg, int shader)
{
  return (int)kernel_fetch(kg, __shader_flag, (shader & SHADER_INDEX_MASK) * 2);
}

/* Object-to-world and its inverse at a time; a moving object's inverse is
 * computed from the interpolated transform. */
KDEVICE void shading_point_object_transform(const KernelContext *kg, ShadingPoint *sd, float time)
{
  sd->object_to_world = object_transform_at_time(kg, sd->object, time, &sd->world_to_object);
}

/* Stored geometry of a static triangle from its corners, as the hit's
 * corner rows hold them (the rows the traversal has just read): face
 * normal, shader, smooth normal and edge derivatives; the position is the
 * caller's. */
KDEVICE void setup_triangle_surface(const KernelContext *kg, ShadingPoint *sd, const float3 C[3])
{
  sd->Ng = triangle_normal_of_corners(
      C, ((uint)sd->flags & OBJECT_FLAG_NEGATIVE_SCALE_APPLIED) != 0u);
  sd->shader = (int)kernel_fetch(kg, __tri_shader, sd->primitive);
  sd->N = sd->Ng;
  if ((uint)sd->shader & SHADER_SMOOTH_NORMAL) {
    sd->N = triangle_smooth_normal(kg, sd->primitive, sd->u, sd->v);
  }
  sd->dPdu = sub_float3(C[0], C[2]);
  sd->dPdv = sub_float3(C[1], C[2]);
}

/* Instanced geometry is stored in object space. */
KDEVICE void shading_point_surface_to_world(ShadingPoint *sd)
{
  normal_to_world(sd, &sd->N);
  normal_to_world(sd, &sd->Ng);
  direction_to_world(sd, &sd->dPdu);
  direction_to_world(sd, &sd->dPdv);
}

KDEVICE void shading_point_flip(ShadingPoint *sd)
{
  sd->flags |= SHADING_FLAG_BACKFACING;
  sd->Ng = neg_float3(sd->Ng);
  sd->N = neg_float3(sd->N);
  sd->dPdu = neg_float3(sd->dPdu);
  sd->dPdv = neg_float3(sd->dPdv);
}

KDEVICE_OUTLINE void setup_shading_point_from_hit(const KernelContext *kg, ShadingPoint *sd,
                                                  const HitRecord *hit, const KernelRay *ray)
{
  int object = hit->object != -1 ? hit->object : (int)kernel_fetch(kg, __prim_object, hit->prim);
  /* Shaders without a hash keep the LCG state: start it from a known value. */
  sd->lcg_state = 0u;
  sd->object = object;
  sd->primitive_type = hit->type;
  sd->flags = (int)kernel_fetch(kg, __object_flag, object);
  shading_point_object_transform(kg, sd, ray->time);
  sd->time = ray->time;
  sd->primitive = (int)kernel_fetch(kg, __prim_index, hit->prim);
  sd->ray_length = hit->t;
  sd->u = hit->u;
  sd->v = hit->v;

#ifndef __NO_HAIR__
  if (hit->type & PRIM_ALL_CURVE) {
    sd->P = setup_curve_surface(kg, sd, hit, ray);
  }
  else
#endif
#ifndef __NO_OBJECT_MOTION__
  if (hit->type == PRIM_MOTION_TRIANGLE) {
    setup_motion_triangle_surface(kg, sd, hit, ray, false);
  }
  else
#endif
  {
    float3 C[3];
    triangle_vertices_from_row(kg, kernel_fetch(kg, __prim_tri_index, hit->prim), C);
    setup_triangle_surface(kg, sd, C);
    sd->P = refine_hit_on_corners(sd, hit, ray, C);
  }

  sd->I = neg_float3(ray->D);
  sd->flags |= shader_flag_word(kg, sd->shader);
  if (hit->object != -1) {
    shading_point_surface_to_world(sd);
  }
  if (dot_float3(sd->Ng, sd->I) < 0.0f) {
    shading_point_flip(sd);
  }

  transfer_ray_differential(&sd->dP, &ray->dP, &ray->D, &ray->dD, &sd->Ng, hit->t);
  negate_differential(&sd->dI, &ray->dD);
  compute_barycentric_differentials(&sd->du, &sd->dv, sd->dPdu, sd->dPdv, sd->dP, &sd->Ng);
}

/* A probe hit on the object being shaded: the side the path arrived on
 * carries over, whatever the probe's direction; object, time, transforms
 * and position differentials stay. */
KDEVICE void setup_shading_point_from_subsurface_hit(const KernelContext *kg, ShadingPoint *sd,
                                                     const HitRecord *hit, const KernelRay *ray)
{
  bool backfacing = (sd->flags & SHADING_FLAG_BACKFACING) != 0;
  sd->flags = (int)kernel_fetch(kg, __object_flag, sd->object);
  sd->primitive = (int)kernel_fetch(kg, __prim_index, hit->prim);
  sd->primitive_type = hit->type;
  sd->u = hit->u;
  sd->v = hit->v;

#ifndef __NO_OBJECT_MOTION__
  if (hit->type == PRIM_MOTION_TRIANGLE) {
    setup_motion_triangle_surface(kg, sd, hit, ray, true);
  }
  else
#endif
  {
    float3 C[3];
    triangle_vertices_from_row(kg, kernel_fetch(kg, __prim_tri_index, hit->prim), C);
    setup_triangle_surface(kg, sd, C);
    sd->P = refine_hit_on_corners_subsurface(sd, hit, ray, C);
  }

  sd->flags |= shader_flag_word(kg, sd->shader);
  if (hit->object != -1) {
    shading_point_surface_to_world(sd);
  }
  if (backfacing) {
    shading_point_flip(sd);
  }
  sd->I = sd->N;
  compute_barycentric_differentials(&sd->du, &sd->dv, sd->dPdu, sd->dPdv, sd->dP, &sd->Ng);
}

/* The direction is the lookup position; the point has no surface. */
KDEVICE void setup_shading_point_for_background(const KernelContext *kg, ShadingPoint *sd,
                                                const KernelRay *ray)
{
  sd->lcg_state = 0u;
  sd->P = ray->D;
  sd->N = neg_float3(ray->D);
  sd->Ng = sd->N;
  sd->I = sd->N;
  sd->shader = kernel_data(kg).background.surface_shader;
  sd->flags = shader_flag_word(kg, sd->shader);
  sd->object = -1;
  sd->primitive = -1;
  /* Not kept from an earlier hit: a curve's type would make the background
   * read as a strand. */
  sd->primitive_type = PRIM_NONE;
  sd->time = ray->time;
  sd->ray_length = 0.0f;
  sd->u = 0.0f;
  sd->v = 0.0f;
  sd->dPdu = make_float3(0.0f, 0.0f, 0.0f);
  sd->dPdv = make_float3(0.0f, 0.0f, 0.0f);
  sd->dP = ray->dD;
  negate_differential(&sd->dI, &ray->dD);
  sd->du = zero_differential();
  sd->dv = zero_differential();
}

/* The volume entry sets shader, object and flags per volume of the stack
 * and moves P as it marches. */
KDEVICE void setup_shading_point_for_volume(const KernelContext *kg, ShadingPoint *sd,
                                            const KernelRay *ray)
{
  (void)kg;
  sd->lcg_state = 0u;
  sd->P = ray->P;
  sd->N = neg_float3(ray->D);
  sd->Ng = sd->N;
  sd->I = sd->N;
  sd->shader = -1;
  sd->flags = 0;
  sd->object = -1;
  sd->primitive = -1;
  sd->primitive_type = PRIM_NONE;
  sd->u = 0.0f;
  sd->v = 0.0f;
  sd->time = ray->time;
  sd->ray_length = 0.0f;
  sd->dPdu = make_float3(0.0f, 0.0f, 0.0f);
  sd->dPdv = make_float3(0.0f, 0.0f, 0.0f);
  sd->dP = ray->dD;
  negate_differential(&sd->dI, &ray->dD);
  sd->du = zero_differential();
  sd->dv = zero_differential();
  sd->ray_origin = ray->P;
  sd->ray_origin_dx = ray->dP.dx;
  sd->ray_origin_dy = ray->dP.dy;
}

#endif /* KERNEL_KERNEL_SETUP_H */
