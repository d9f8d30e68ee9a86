#ifndef KERNEL_KERNEL_SETUP_H
#define KERNEL_KERNEL_SETUP_H

/* Filling a shading point before a shader runs: from a ray's closest hit, a
 * subsurface probe's hit, a displaced vertex, a ray that left the scene or
 * a ray segment inside a volume. Each writes every geometric field it owns
 * and leaves the closure store to the evaluation entry. */

#include "kernel_differential.h"
#include "kernel_shading_point.h"
#include "svm/svm_types.h"

/* The flag word of a shader's "__shader_flag" pair. */
KDEVICE int shader_flag_word(const KernelContext *kg, int shader)
{
  return (int)kernel_fetch(kg, __shader_flag, (shader & SHADER_INDEX_MASK) * 2);
}

/* The direction is the lookup position; the point has no surface. */
KDEVICE void setup_shading_point_for_background(const KernelContext *kg, ShadingPoint *sd,
                                                const KernelRay *ray)
{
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
