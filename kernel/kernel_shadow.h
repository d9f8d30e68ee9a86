#ifndef KERNEL_KERNEL_SHADOW_H
#define KERNEL_KERNEL_SHADOW_H

/* Whether a shadow ray reaches its end and how much light passes: one
 * opaque query, or, with transparent shadows, every surface along the ray
 * shaded for its transparency in distance order. */

#include "bvh/bvh.h"
#include "closure/closure_point.h"
#include "kernel_setup.h"
#include "kernel_shader.h"
#include "kernel_volume.h"
#include "kernel_volume_stack.h"
#include "svm/svm.h"

/* Hits that fit the stack list; one slot more takes the hit that blocks. */
#define SHADOW_STACK_HITS 64

KDEVICE bool volume_stack_empty(const BounceState *state)
{
  return volume_stack_size(state->volume_entries) == 0;
}

/* The list for max_hits recorded hits plus the one that blocks: the stack
 * array, or on the CPU the task's heap buffer of (limit + 1) records, made
 * once; null when that cannot be had. */
KDEVICE HitRecord *shadow_hit_list(KernelContext *kg, HitRecord *stack_hits, uint max_hits,
                                   int limit)
{
  if (max_hits + 1u <= (uint)SHADOW_STACK_HITS) {
    return stack_hits;
  }
#ifdef __KERNEL_CPU__
  if (!kg->scratch.shadow_hits) {
    kg->scratch.shadow_hits =
        (HitRecord *)kernel_scratch_malloc(sizeof(HitRecord) * ((size_t)limit + 1u));
  }
  return kg->scratch.shadow_hits;
#else
  (void)kg;
  (void)limit;
  return stack_hits;
#endif
}

KDEVICE bool transmittance_is_zero(float3 T)
{
  return T.x == 0.0f && T.y == 0.0f && T.z == 0.0f;
}

/* Shades the recorded hits in distance order. The path's bounces rise by
 * one while an occluder is shaded; the walk's own copy of the state tracks
 * the volumes the ray enters and leaves. */
KDEVICE bool shadow_walk_hits(KernelContext *kg, ShadingPoint *sd, BounceState *state,
                              KernelRay *ray, HitRecord *hits, int count, float3 *shadow)
{
  float3 T = make_float3(1.0f, 1.0f, 1.0f);
  float3 end = add_float3(ray->P, scale_float3(ray->D, ray->t));
  BounceState walk = *state;
  float last = 0.0f;
  hits_sort_by_distance(hits, count);
  for (int i = 0; i < count; i++) {
    float ti = hits[i].t;
    /* A second surface at the same distance is neither shaded nor counted. */
    if (ti == last) {
      continue;
    }
    if (!volume_stack_empty(&walk)) {
      KernelRay segment = *ray;
      segment.t = ti - last;
      volume_shadow_transmittance(kg, sd, &walk, &segment, &T);
    }
    setup_shading_point_from_hit(kg, sd, &hits[i], ray);
    /* A surface with only a volume lets all light through. */
    if (!(sd->flags & SHADER_FLAG_VOLUME_ONLY)) {
      bounce_state_shift_bounces(state, true);
      shader_clear_closures(sd);
      sd->closure_pick = 0.0f;
      run_shader_nodes(kg, sd, state, PROGRAM_SURFACE, RKF_SHADOW_OPAQUE | RKF_SHADOW_TRANSPARENT);
      bounce_state_shift_bounces(state, false);
      T = mul_float3(T, shading_point_transparency(kg, sd));
    }
    if (transmittance_is_zero(T)) {
      return true;
    }
    ray->P = sd->P;
    /* Rays to infinity keep their direction; finite ones aim at their end
     * again. */
    if (ray->t != KERNEL_FLT_MAX) {
      ray->D = normalized_with_length(sub_float3(end, ray->P), &ray->t);
    }
    volume_stack_update(kg, sd, walk.volume_entries);
    last = ti;
  }
  if (!volume_stack_empty(&walk)) {
    volume_shadow_transmittance(kg, sd, &walk, ray, &T);
  }
  *shadow = T;
  return transmittance_is_zero(T);
}

/* true: the light is blocked and *shadow stays (1, 1, 1). Otherwise
 * *shadow is what passes. The ray is consumed: transparent surfaces move
 * its origin along. A ray of length 0 is never blocked. */
KDEVICE_OUTLINE bool shadow_blocked(KernelContext *kg, ShadingPoint *sd, BounceState *state,
                                    KernelRay *ray, float3 *shadow)
{
  *shadow = make_float3(1.0f, 1.0f, 1.0f);
  if (ray->t == 0.0f) {
    return false;
  }
  if (!kernel_data(kg).integrator.transparent_shadows) {
    if (intersect_shadow_opaque(kg, ray)) {
      return true;
    }
  }
  else {
    HitRecord stack_hits[SHADOW_STACK_HITS];
    HitRecord *hits;
    int limit = kernel_data(kg).integrator.transparent_max_bounce;
    int tb = state->transparent_bounces;
    uint max_hits;
    uint count = 0u;
    if (tb >= limit) {
      return true;
    }
    max_hits = (uint)(limit - tb - 1);
#ifndef __KERNEL_CPU__
    /* No heap on the GPUs: more surfaces than the stack list holds block. */
    if (max_hits + 1u > (uint)SHADOW_STACK_HITS) {
      max_hits = (uint)SHADOW_STACK_HITS - 1u;
    }
#endif
    hits = shadow_hit_list(kg, stack_hits, max_hits, limit);
    /* Without a list the surfaces cannot be walked: blocked rather than
     * unshadowed. */
    if (!hits) {
      return true;
    }
    if (intersect_shadow_all_hits(kg, ray, hits, max_hits, &count)) {
      return true;
    }
    if (count > 0u) {
      return shadow_walk_hits(kg, sd, state, ray, hits, (int)count, shadow);
    }
  }
  /* No occluder: the volumes around the path still attenuate, and never
   * block. */
  if (!volume_stack_empty(state)) {
    volume_shadow_transmittance(kg, sd, state, ray, shadow);
  }
  return false;
}

#endif /* KERNEL_KERNEL_SHADOW_H */
