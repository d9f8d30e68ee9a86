#ifndef KERNEL_KERNEL_BRANCHED_INDIRECT_H
#define KERNEL_KERNEL_BRANCHED_INDIRECT_H

/* Indirect light of the branched method at one shading point: every BSDF
 * closure bounces on its own, a number of times set by its class, and each
 * bounce goes on as an ordinary path. */

#include "kernel_path_indirect.h"

#ifndef __NO_BRANCHED_PATH__

/* Branches before scaling, by closure class; -1 for kinds that never
 * branch here (transparent, subsurface, emission and the rest above 30:
 * the caller handles them). */
KDEVICE int branched_class_samples(const KernelContext *kg, int kind)
{
  if (kind > CLOSURE_SUBSURFACE_DIFFUSE)
    return -1;
  if (kind == CLOSURE_SUBSURFACE_DIFFUSE)
    return 1;
  if (kind >= CLOSURE_DIFFUSE && kind <= CLOSURE_TOON_DIFFUSE)
    return kernel_data(kg).integrator.diffuse_samples;
  if (kind > CLOSURE_TOON_DIFFUSE && kind <= CLOSURE_HAIR_REFLECTION)
    return kernel_data(kg).integrator.glossy_samples;
  return kernel_data(kg).integrator.transmission_samples;
}

/* The closure's branch count n = ceil(count x scale) and branch weight
 * scale / n; 0 branches for kinds that do not branch, for a product out of
 * the int range and for NaN. */
KDEVICE int branched_closure_branches(const KernelContext *kg, int kind, float sample_scale,
                                      float *weight)
{
  int count = branched_class_samples(kg, kind);
  float product = (float)count * sample_scale;
  *weight = 0.0f;
  if (count < 0 || !(product < 2147483648.0f))
    return 0;
  int n = ceil_as_int(product);
  if (n <= 0)
    return 0;
  *weight = sample_scale / (float)n;
  return n;
}

KDEVICE void branched_surface_indirect(KernelContext *kg, const SampleHash *hash,
                                       ShadingPoint *sd, ShadingPoint *indirect_sd,
                                       ShadingPoint *light_sd, float3 throughput,
                                       float sample_scale, const BounceState *state,
                                       RadianceAccumulator *L)
{
  for (int i = 0; i < sd->closure_count; i++) {
    float w;
    int n = branched_closure_branches(kg, sd->closures[i].type, sample_scale, &w);
    /* Each closure scrambles its branches by its own hash. */
    SampleHash closure_hash = multi_jitter_hash(*hash, (uint)i);
    for (int j = 0; j < n; j++) {
      BounceState branch_state = *state;
      float3 branch_throughput = throughput;
      KernelRay ray;
      if (!branched_closure_bounce(kg, &closure_hash, sd, i, j, n, &branch_throughput,
                                   &branch_state, L, &ray))
        continue;
      branch_throughput = scale_float3(branch_throughput, w);
      /* The continuation draws from the path's hash in the branch's own
       * sequence. */
      trace_indirect_path(
          kg, indirect_sd, light_sd, hash, &ray, &branch_throughput, n, &branch_state, L);
      radiance_split_late_light(L);
      radiance_clear_late_light(L);
    }
  }
}

#endif /* __NO_BRANCHED_PATH__ */

#endif /* KERNEL_KERNEL_BRANCHED_INDIRECT_H */
