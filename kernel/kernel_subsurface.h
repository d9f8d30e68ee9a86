#ifndef KERNEL_KERNEL_SUBSURFACE_H
#define KERNEL_KERNEL_SUBSURFACE_H

/* Subsurface scattering of a path: the rays saved at the exit points of a
 * probe, continued after the path that made them. The probe itself is not
 * built yet: every step chooses the BSDF closures, so nothing scatters and
 * no ray is saved. */

#include "kernel_accumulate.h"
#include "kernel_path_state.h"
#include "kernel_random.h"

typedef struct SubsurfaceRaySet {
  int update_volume_stack;
  int radiance_saved;
  BounceState states[SUBSURFACE_MAX_HITS];
  RadianceAccumulator saved_radiance;
  int count;
  KernelRay rays[SUBSURFACE_MAX_HITS];
  float3 throughputs[SUBSURFACE_MAX_HITS];
  RadianceAccumulator radiance[SUBSURFACE_MAX_HITS];
} SubsurfaceRaySet;

KDEVICE void subsurface_ray_set_clear(SubsurfaceRaySet *set)
{
  set->update_volume_stack = 0;
  set->radiance_saved = 0;
  set->count = 0;
}

/* The subsurface closure to probe with and the throughput factor of the
 * choice; -1 chooses the BSDF closures. */
KDEVICE int select_subsurface_closure(ShadingPoint *sd, float *factor)
{
  (void)sd;
  *factor = 1.0f;
  return -1;
}

/* Moves sd to one exit point of a probe; without a probe it finds none and
 * leaves the point without closures. */
KDEVICE void subsurface_probe_one(const KernelContext *kg, ShadingPoint *sd,
                                  const BounceState *state, uint path_flags, int closure,
                                  uint *lcg_state, float u0, float u1)
{
  (void)kg;
  (void)state;
  (void)path_flags;
  (void)closure;
  (void)lcg_state;
  (void)u0;
  (void)u1;
  sd->closure_count = 0;
  sd->extra_slots = 0;
  sd->flags &= ~(SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL | SHADING_FLAG_SUBSURFACE);
}

/* False: the caller lights and bounces the point itself, with the
 * throughput scaled by the choice. True: the path ended in saved rays. */
KDEVICE bool path_subsurface_scatter(KernelContext *kg, ShadingPoint *sd, ShadingPoint *scratch,
                                     RadianceAccumulator *L, BounceState *state,
                                     const SampleHash *hash, const KernelRay *ray,
                                     float3 *throughput, SubsurfaceRaySet *set)
{
  (void)kg;
  (void)scratch;
  (void)L;
  (void)state;
  (void)hash;
  (void)ray;
  (void)set;
  float factor;
  int closure = select_subsurface_closure(sd, &factor);
  *throughput = scale_float3(*throughput, factor);
  return closure >= 0;
}

/* Restores the last saved ray with its state, throughput and
 * accumulator. */
KDEVICE void subsurface_next_saved_ray(const KernelContext *kg, SubsurfaceRaySet *set,
                                       BounceState *state, KernelRay *ray,
                                       RadianceAccumulator *L, float3 *throughput)
{
  (void)kg;
  if (!set->radiance_saved)
    set->saved_radiance = *L;
  set->count--;
  set->radiance_saved = 1;
  *state = set->states[set->count];
  *ray = set->rays[set->count];
  *L = set->radiance[set->count];
  *throughput = set->throughputs[set->count];
  state->dimension_base += SAMPLE_BOUNCE_DIMENSIONS * set->count;
}

/* Merges a finished saved ray; the total comes back when none is left. */
KDEVICE void subsurface_merge_radiance(SubsurfaceRaySet *set, RadianceAccumulator *L)
{
  if (!set->radiance_saved)
    return;
  radiance_split_late_light(L);
  radiance_add_scaled_sample(&set->saved_radiance, L, 1);
  if (set->count == 0)
    *L = set->saved_radiance;
}

#ifndef __NO_BRANCHED_PATH__
/* The branched method's subsurface step: every subsurface closure probed
 * on its own. Without a probe no closure scatters, and the BSDF closures
 * are lit and bounced by the caller, so nothing is added here. */
KDEVICE void branched_subsurface_scatter(KernelContext *kg, ShadingPoint *sd,
                                         ShadingPoint *indirect_sd, ShadingPoint *light_sd,
                                         RadianceAccumulator *L, BounceState *state,
                                         const SampleHash *hash, const KernelRay *ray,
                                         float3 throughput)
{
  (void)kg;
  (void)sd;
  (void)indirect_sd;
  (void)light_sd;
  (void)L;
  (void)state;
  (void)hash;
  (void)ray;
  (void)throughput;
}
#endif

#endif /* KERNEL_KERNEL_SUBSURFACE_H */
