#ifndef KERNEL_KERNEL_SHADER_H
#define KERNEL_KERNEL_SHADER_H

/* The only ways into the node evaluator: each entry empties the closure
 * store, runs one program of the shading point's shader and leaves the
 * closures for evaluation and sampling. The shading point must have been
 * set up first. */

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

/* The displaced position is the shading point's P afterwards. */
KDEVICE void evaluate_displacement_shader(const KernelContext *kg, ShadingPoint *sd,
                                          const BounceState *state)
{
  shader_clear_closures(sd);
  sd->closure_pick = 0.0f;
  run_shader_nodes(kg, sd, state, PROGRAM_DISPLACEMENT, 0);
}

#endif /* KERNEL_KERNEL_SHADER_H */
