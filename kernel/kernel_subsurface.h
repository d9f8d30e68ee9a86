#ifndef KERNEL_KERNEL_SUBSURFACE_H
#define KERNEL_KERNEL_SUBSURFACE_H

/* Subsurface scattering of a path: the exits of one probe are lit and
 * bounced at once, and their bounce rays saved, to be traced after the path
 * that made them as continuations of the same sample. */

#include "kernel_accumulate.h"
#include "kernel_light_connect.h"
#include "kernel_path_state.h"
#include "kernel_random.h"
#include "kernel_subsurface_probe.h"
#include "kernel_surface_bounce.h"
#include "kernel_volume_stack.h"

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

/* A saved ray takes the path's first-bounce class and bounce weights but
 * none of its gathered light: that stays with the path, which splits it
 * once. Later light of the saved ray is then split by the same weights. */
KDEVICE void subsurface_slot_radiance(RadianceAccumulator *slot, const RadianceAccumulator *L)
{
  float3 z = make_float3(0.0f, 0.0f, 0.0f);
  radiance_reset(slot, L->split_by_class);
  slot->bounce_weight = L->bounce_weight;
  radiance_copy_late_light(slot, L);
  slot->first_bounce_light = z;
  slot->late_light = z;
}

/* The light of an exit whose bounce failed, unsplit fields included, so
 * that it is split with the path's own. */
KDEVICE void subsurface_keep_exit_light(RadianceAccumulator *L, const RadianceAccumulator *exit)
{
  radiance_add_scaled_sample(L, exit, 1);
  L->first_bounce_light = add_float3(L->first_bounce_light, exit->first_bounce_light);
  L->late_light = add_float3(L->late_light, exit->late_light);
}

/* False: the caller lights and bounces the point itself, with the
 * throughput scaled by the choice. True: the path ended in saved rays. */
KDEVICE_OUTLINE bool path_subsurface_scatter(KernelContext *kg, ShadingPoint *sd,
                                             ShadingPoint *scratch, RadianceAccumulator *L,
                                             BounceState *state, const SampleHash *hash,
                                             const KernelRay *ray, float3 *throughput,
                                             SubsurfaceRaySet *set)
{
#ifdef __NO_SUBSURFACE__
  /* No closure scatters below the surface in this build. */
  (void)kg;
  (void)sd;
  (void)scratch;
  (void)L;
  (void)state;
  (void)hash;
  (void)ray;
  (void)throughput;
  (void)set;
  return false;
#else
  float factor;
  int c = select_subsurface_closure(sd, &factor);
  *throughput = scale_float3(*throughput, factor);
  if (c < 0)
    return false;

  uint lcg = subsurface_lcg_seed(hash, state);
  float u0, u1;
  path_sample_2d(kg, hash, state, SAMPLE_BSDF_U, &u0, &u1);
  SubsurfaceProbe probe;
  int m = subsurface_probe_hits(kg, &probe, sd, c, &lcg, u0, u1, false);
  set->update_volume_stack = kernel_data(kg).integrator.scene_has_volumes &&
                             ((uint)sd->flags & OBJECT_FLAG_INTERSECTS_VOLUME);

  /* Every exit starts from the entry as it was, whose colour and blur
   * each re-shade reads. */
  ShadingPoint entry;
  if (m > 1)
    shading_point_copy_live(&entry, sd);
  for (int i = 0; i < m; i++) {
    if (i > 0)
      shading_point_copy_live(sd, &entry);
    subsurface_setup_exit(kg, &probe, i, sd, state, state->flags);

    int k = set->count;
    set->states[k] = *state;
    set->rays[k] = *ray;
    set->throughputs[k] = *throughput;
    set->states[k].dimension_base += SAMPLE_BOUNCE_DIMENSIONS;
    subsurface_slot_radiance(&set->radiance[k], L);

    if (kernel_data(kg).integrator.direct_light_enabled && (sd->flags & SHADING_FLAG_BSDF_EVAL)) {
      float3 weight = set->throughputs[k];
      connect_one_light(kg, hash, sd, scratch, &weight, state, &set->radiance[k]);
    }
    if (!surface_bounce(kg, hash, sd, &set->throughputs[k], &set->states[k], &set->radiance[k],
                        &set->rays[k])) {
      subsurface_keep_exit_light(L, &set->radiance[k]);
      continue;
    }
    set->states[k].distance_since_bounce = 0.0f;
    if (set->update_volume_stack) {
      KernelRay segment = *ray;
      float length;
      segment.D = normalized_with_length(sub_float3(set->rays[k].P, ray->P), &length);
      segment.t = length;
      volume_stack_update_segment(kg, scratch, &segment, set->states[k].volume_entries);
    }
    set->count++;
  }
  return true;
#endif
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

#endif /* KERNEL_KERNEL_SUBSURFACE_H */
