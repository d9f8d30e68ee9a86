/*
 * Adds to L the light that leaves a surface after scattering beneath it. Each probe yields up to
 * four exits, and each exit becomes a shading point of its own, built on a copy of the entry, with
 * its own branched copy of the path state. Direct light is gathered there first, then the indirect
 * step carries the path on. The entry and the incoming state are only read, so every probe starts
 * from the same point.
 */
#ifndef KERNEL_KERNEL_SUBSURFACE_BRANCHED_H
#define KERNEL_KERNEL_SUBSURFACE_BRANCHED_H

/* The branched method's subsurface step: every subsurface closure is probed
 * on its own, a set number of times, and every exit is lit and continued at
 * once; nothing is chosen and nothing is saved. */

#include "kernel_branched_indirect.h"
#include "kernel_subsurface_probe.h"

#ifndef __NO_BRANCHED_PATH__

KDEVICE_OUTLINE void branched_subsurface_scatter(KernelContext *kg, ShadingPoint *sd,
                                                 ShadingPoint *indirect_sd, ShadingPoint *light_sd,
                                                 RadianceAccumulator *L, BounceState *state,
                                                 const SampleHash *hash, const KernelRay *ray,
                                                 float3 throughput)
{
#ifdef __NO_SUBSURFACE__
  (void)kg;
  (void)sd;
  (void)indirect_sd;
  (void)light_sd;
  (void)L;
  (void)state;
  (void)hash;
  (void)ray;
  (void)throughput;
#else
  int n = kernel_data(kg).integrator.subsurface_samples;
  if (n <= 0)
    return;
  /* Only the sample count divides: with n = 4 each exit counts 0.25 however many closures there
     are, since the probe weights already divide by the summed densities of the closures that reach
     the exit. */
  float scale = 1.0f / (float)n;
  bool update_volume_stack = kernel_data(kg).integrator.scene_has_volumes &&
                             ((uint)sd->flags & OBJECT_FLAG_INTERSECTS_VOLUME);
  /* Each exit gets its own copy of the entry. */
  ShadingPoint exit;
  for (int i = 0; i < sd->closure_count; i++) {
    if (!closure_kind_is_subsurface(sd->closures[i].type))
      continue;
    uint lcg = subsurface_lcg_seed(hash, state);
    /* Mixing in the slot index gives each closure its own sample pattern; the lcg seed above is
       the same for all. */
    SampleHash closure_hash = multi_jitter_hash(*hash, (uint)i);
    for (int j = 0; j < n; j++) {
      float u0, u1;
      branch_sample_2d(kg, &closure_hash, state, j, n, SAMPLE_BSDF_U, &u0, &u1);
      SubsurfaceProbe probe;
      /* With true, u0 gives both axis and disk angle: 0.6 falls in the second band and leaves 4 *
         (0.6 - 0.5) = 0.4 for the angle. */
      int m = subsurface_probe_hits(kg, &probe, sd, i, &lcg, u0, u1, true);
      for (int k = 0; k < m; k++) {
        /* The set-up replaces the closures, which later probes still need in sd. */
        shading_point_copy_live(&exit, sd);
        subsurface_setup_exit(kg, &probe, k, &exit, state, state->flags);
        BounceState branch_state = *state;
        bounce_state_branch(&branch_state, j, n);
        if (update_volume_stack) {
          KernelRay segment = *ray;
          float length;
          /* The segment ends on the side opposite Ng, and the stack must be updated before the
             lighting and indirect steps use branch_state. */
          float3 P = offset_ray_origin(exit.P, neg_float3(exit.Ng));
          segment.D = normalized_with_length(sub_float3(P, ray->P), &length);
          segment.t = length;
          volume_stack_update_segment(kg, light_sd, &segment, branch_state.volume_entries);
        }
        if (kernel_data(kg).integrator.direct_light_enabled) {
          float3 t = throughput;
          connect_lights_all(kg, hash, &exit, light_sd, &branch_state, &t, scale, L,
                             kernel_data(kg).integrator.sample_all_lights_direct, true);
        }
        branched_surface_indirect(kg, hash, &exit, indirect_sd, light_sd, throughput, scale,
                                  &branch_state, L);
      }
    }
  }
#endif
}

#endif /* __NO_BRANCHED_PATH__ */

#endif /* KERNEL_KERNEL_SUBSURFACE_BRANCHED_H */
