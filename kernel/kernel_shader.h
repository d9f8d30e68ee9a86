#ifndef KERNEL_KERNEL_SHADER_H
#define KERNEL_KERNEL_SHADER_H

/* The only ways into the node evaluator: each entry empties the closure
 * store, runs one program of the shading point's shader and leaves the
 * closures for evaluation and sampling. The shading point must have been
 * set up first. */

#include "closure/bsdf.h"
#include "geom/geom_object.h"
#include "kernel_path_state.h"
#include "kernel_random.h"
#include "kernel_shading_point.h"
#include "svm/svm.h"

KDEVICE void shader_clear_closures(ShadingPoint *sd)
{
  sd->closure_count = 0;
  sd->extra_slots = 0;
}

/* hash is the path's random hash, or null for evaluations that draw no
 * random walk (shadow and light evaluations); state may be null outside a
 * path. The generator is seeded after the program has run, since only the
 * closures' evaluation and sampling draw from it. */
KDEVICE void evaluate_surface_shader(const KernelContext *kg, ShadingPoint *sd,
                                     const SampleHash *hash, const BounceState *state,
                                     float closure_pick, int path_flag)
{
  shader_clear_closures(sd);
  sd->closure_pick = closure_pick;
  run_shader_nodes(kg, sd, state, PROGRAM_SURFACE, path_flag);

  if (hash && (sd->flags & SHADING_FLAG_NEEDS_LCG)) {
    uint d = state ? (uint)state->dimension_base : 0u;
    uint s = state ? (uint)state->sample_index : 0u;
    sd->lcg_state = (d + *hash) * 1103515245u - s * 1228033449u + 12345u;
  }
}

/* The summed weight of the background closures, in slot order. */
KDEVICE float3 evaluate_background_shader(const KernelContext *kg, ShadingPoint *sd,
                                          const BounceState *state, int path_flag)
{
  shader_clear_closures(sd);
  sd->closure_pick = 0.0f;
  run_shader_nodes(kg, sd, state, PROGRAM_SURFACE, path_flag);

  float3 sum = make_float3(0.0f, 0.0f, 0.0f);
  for (int i = 0; i < sd->closure_count; i++) {
    if (sd->closures[i].type == CLOSURE_BACKGROUND) {
      sum = add_float3(sum, sd->closures[i].weight);
    }
  }
  return sum;
}

/* Folds every closure into an earlier one of the same kind with equal
 * parameters, keeping the order of the rest. Extra data of a folded closure
 * stays reserved. */
KDEVICE void merge_closures(ShadingPoint *sd)
{
  for (int i = 0; i < sd->closure_count; i++) {
    ClosureRecord *sci = &sd->closures[i];
    for (int j = i + 1; j < sd->closure_count; j++) {
      ClosureRecord *scj = &sd->closures[j];
      if (sci->type != scj->type || !closures_mergeable(sd, i, j)) {
        continue;
      }
      sci->weight = add_float3(sci->weight, scj->weight);
      sci->sample_weight += scj->sample_weight;
      for (int k = j; k + 1 < sd->closure_count; k++) {
        sd->closures[k] = sd->closures[k + 1];
      }
      sd->closure_count--;
      /* The closure moved into j is compared with i as well. */
      j--;
    }
  }
}

/* The volumes of the path's stack, in order, append their closures to one
 * list; the caller has placed the point on the segment and stores the pick
 * number itself before it samples. A single volume keeps its closures as
 * its program made them. */
KDEVICE_OUTLINE void evaluate_volume_shader(const KernelContext *kg, ShadingPoint *sd,
                                            const BounceState *state, int path_flag)
{
  shader_clear_closures(sd);
  sd->flags = 0;
  for (int i = 0; i < VOLUME_STACK_SLOTS && state->volume_entries[i].shader != -1; i++) {
    const VolumeStackEntry *entry = &state->volume_entries[i];
    sd->object = entry->object;
    sd->shader = entry->shader;
    /* The closure bits gathered so far and bits 29-31 stay; the previous
     * volume's shader and object bits go. */
    sd->flags = (sd->flags & (int)0xe0000fffu) |
                (int)kernel_fetch(kg, __shader_flag, 2 * (sd->shader & SHADER_INDEX_MASK));
    if (sd->object != -1) {
      sd->flags |= (int)kernel_fetch(kg, __object_flag, sd->object);
      sd->object_to_world = object_transform_at_time(kg, sd->object, sd->time,
                                                     &sd->world_to_object);
    }
    run_shader_nodes(kg, sd, state, PROGRAM_VOLUME, path_flag);
    if (i > 0) {
      merge_closures(sd);
    }
  }
}

/* The displaced position is the shading point's P afterwards. */
KDEVICE void evaluate_displacement_shader(const KernelContext *kg, ShadingPoint *sd,
                                          const BounceState *state)
{
  shader_clear_closures(sd);
  sd->closure_pick = 0.0f;
  run_shader_nodes(kg, sd, state, PROGRAM_DISPLACEMENT, 0);
}

#endif /* KERNEL_KERNEL_SHADER_H */
