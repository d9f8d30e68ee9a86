#ifndef KERNEL_KERNEL_SURFACE_BOUNCE_H
#define KERNEL_KERNEL_SURFACE_BOUNCE_H

/* Where a path goes after a surface: a direction sampled from the shading
 * point's closures, the throughput and state that follow, and the ray of
 * the next segment. False ends the path and leaves every record as it
 * was. */

#include "bvh/bvh.h"
#include "closure/closure_point.h"
#include "geom/geom_object.h"
#include "kernel_accumulate.h"
#include "kernel_random.h"
#include "kernel_volume_stack.h"

/* The ray leaving sd along omega; transmissions start below the surface. */
KDEVICE void surface_bounce_ray(const ShadingPoint *sd, int label, float3 omega,
                                const Differential3 *domega, KernelRay *ray)
{
  ray->P = offset_ray_origin(sd->P, (label & LABEL_TRANSMIT) ? neg_float3(sd->Ng) : sd->Ng);
  ray->D = scale_float3(omega, 1.0f / sqrtf(dot_float3(omega, omega)));
  ray->dP = sd->dP;
  ray->dD = *domega;
}

/* A pass before the first real bounce keeps what is left of the ray. */
KDEVICE float surface_bounce_length(const BounceState *state, const ShadingPoint *sd,
                                    float old_length)
{
  return state->bounces != 0 ? KERNEL_FLT_MAX : old_length - sd->ray_length;
}

KDEVICE_OUTLINE bool surface_bounce(const KernelContext *kg, const SampleHash *hash,
                                    ShadingPoint *sd, float3 *throughput, BounceState *state,
                                    RadianceAccumulator *L, KernelRay *ray)
{
  if (sd->flags & SHADING_FLAG_BSDF) {
    /* The store can lose its last closure and keep the flag; the pick
     * would then read a stale slot. */
    if (sd->closure_count <= 0)
      return false;
    float u, v;
    path_sample_2d(kg, hash, state, SAMPLE_BSDF_U, &u, &v);
    ClosureEvalSums eval;
    float3 omega;
    Differential3 domega;
    float pdf = 0.0f;
    int label = bsdf_sample_shading_point(kg, sd, u, v, &eval, &omega, &domega, &pdf);
    if (label == LABEL_NONE || !(pdf > 0.0f) || bsdf_eval_is_empty(&eval))
      return false;

    radiance_apply_bounce(L, throughput, &eval, pdf, state->bounces, label);
    if (!(label & LABEL_TRANSPARENT)) {
      state->last_bsdf_pdf = pdf;
      state->smallest_bsdf_pdf = min_float(state->smallest_bsdf_pdf, pdf);
      state->distance_since_bounce = 0.0f;
    }
    bounce_state_advance(kg, state, label);

    float length = surface_bounce_length(state, sd, ray->t);
    surface_bounce_ray(sd, label, omega, &domega, ray);
    ray->t = length;
    if (label & LABEL_TRANSMIT)
      volume_stack_update(kg, sd, state->volume_entries);
    return true;
  }
  if (sd->flags & SHADER_FLAG_VOLUME_ONLY) {
    /* A boundary of a volume without a surface: straight through. */
    bounce_state_advance(kg, state, LABEL_TRANSMIT | LABEL_TRANSPARENT);
    ray->t = surface_bounce_length(state, sd, ray->t);
    ray->P = offset_ray_origin(sd->P, neg_float3(sd->Ng));
    ray->dP = sd->dP;
    volume_stack_update(kg, sd, state->volume_entries);
    return true;
  }
  return false;
}

/* Branch sample i of n of one given closure, in the branch's own sample
 * sequence. The caller hands in copies of the path's throughput and
 * state. */
KDEVICE bool branched_closure_bounce(const KernelContext *kg, const SampleHash *hash,
                                     ShadingPoint *sd, int closure, int i, int n,
                                     float3 *throughput, BounceState *state,
                                     RadianceAccumulator *L, KernelRay *ray)
{
  float u, v;
  branch_sample_2d(kg, hash, state, i, n, SAMPLE_BSDF_U, &u, &v);
  ClosureEvalSums eval;
  float3 omega;
  Differential3 domega;
  float pdf = 0.0f;
  int label = bsdf_sample_closure(kg, sd, closure, u, v, &eval, &omega, &domega, &pdf);
  if (label == LABEL_NONE || !(pdf > 0.0f) || bsdf_eval_is_empty(&eval))
    return false;

  radiance_apply_bounce(L, throughput, &eval, pdf, state->bounces, label);
  bounce_state_advance(kg, state, label);
  surface_bounce_ray(sd, label, omega, &domega, ray);
  ray->t = KERNEL_FLT_MAX;
  ray->time = sd->time;
  if (label & LABEL_TRANSMIT)
    volume_stack_update(kg, sd, state->volume_entries);

  bounce_state_branch(state, i, n);
  state->smallest_bsdf_pdf = min_float(pdf, KERNEL_FLT_MAX);
  state->last_bsdf_pdf = pdf;
  state->distance_since_bounce = 0.0f;
  return true;
}

#endif /* KERNEL_KERNEL_SURFACE_BOUNCE_H */
