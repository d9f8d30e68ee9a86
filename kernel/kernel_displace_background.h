#ifndef KERNEL_KERNEL_DISPLACE_BACKGROUND_H
#define KERNEL_KERNEL_DISPLACE_BACKGROUND_H

/* The shader evaluations that trace no rays: how far a mesh shader's
 * displacement program moves a triangle point, and the background's colour
 * in a direction given as a latitude-longitude position. Results are plain
 * sums over samples. */

#include "kernel_path_state.h"
#include "kernel_setup.h"
#include "kernel_shader.h"
#include "kernel_shading_point.h"

/* Evaluation kinds below 2 that come here. */
#define SHADER_EVAL_DISPLACE 0
#define SHADER_EVAL_BACKGROUND 1

/* A path state with every field zero: no path leads to these points. */
KDEVICE void bounce_state_zero(BounceState *state)
{
  int i;
  state->flags = 0u;
  state->dimension_base = 0;
  state->sample_index = 0;
  state->sample_count = 0;
  state->bounces = 0;
  state->diffuse_bounces = 0;
  state->glossy_bounces = 0;
  state->transmission_bounces = 0;
  state->transparent_bounces = 0;
  state->smallest_bsdf_pdf = 0.0f;
  state->last_bsdf_pdf = 0.0f;
  state->distance_since_bounce = 0.0f;
  state->volume_bounces = 0;
  state->volume_lcg = 0u;
  for (i = 0; i < VOLUME_STACK_SLOTS; i++) {
    state->volume_entries[i].object = 0;
    state->volume_entries[i].shader = 0;
  }
}

/* Position (u, v) of the background's latitude-longitude grid as a unit
 * direction: v = 1 up (+z), v = 0.5 the horizon, where u = 0.5 looks along
 * +x and u = 0.25 along +y. */
KDEVICE float3 background_grid_direction(float u, float v)
{
  float theta = M_PI_FLOAT - M_PI_FLOAT * v;
  float phi = M_PI_FLOAT - M_2PI_FLOAT * u;
  float st = sinf(theta);
  return make_float3(st * cosf(phi), st * sinf(phi), cosf(theta));
}

/* A shading point for a background look-up in direction d outside any
 * path: no object, no primitive, shutter centre, no differentials. */
KDEVICE void setup_background_lookup_point(const KernelContext *kg, ShadingPoint *sd, float3 d)
{
  float3 zero = make_float3(0.0f, 0.0f, 0.0f);
  sd->P = d;
  sd->N = neg_float3(d);
  sd->Ng = sd->N;
  sd->I = sd->N;
  sd->shader = kernel_data(kg).background.surface_shader;
  sd->flags = shader_flag_word(kg, sd->shader);
  sd->primitive = -1;
  sd->primitive_type = PRIM_NONE;
  sd->u = 0.0f;
  sd->v = 0.0f;
  sd->object = -1;
  sd->time = 0.5f;
  sd->ray_length = 0.0f;
  sd->dP.dx = zero;
  sd->dP.dy = zero;
  sd->dI.dx = zero;
  sd->dI.dy = zero;
  sd->du = zero_differential();
  sd->dv = zero_differential();
  sd->dPdu = zero;
  sd->dPdv = zero;
  sd->closure_count = 0;
  sd->extra_slots = 0;
  sd->closure_pick = 0.0f;
  sd->closure_weight = zero;
  sd->lcg_state = 0u;
  sd->ray_origin = zero;
  sd->ray_origin_dx = zero;
  sd->ray_origin_dy = zero;
}

/* Sample 0 overwrites the outputs (fourth lane 0), later samples add to
 * them; either output may be absent. */
KDEVICE void evaluate_displace_background(const KernelContext *kg, KGLOBAL const uint4 *input,
                                          KGLOBAL float4 *output, KGLOBAL float *output_luma,
                                          int kind, int i, int sample)
{
  uint4 in = input[i];
  BounceState state;
  ShadingPoint sd;
  float3 value = make_float3(0.0f, 0.0f, 0.0f);
  float luma;

  bounce_state_zero(&state);
  if (kind == SHADER_EVAL_DISPLACE) {
    /* The displacement set-up is not there yet: the point does not move. */
    (void)in;
  }
  else {
    setup_background_lookup_point(
        kg, &sd, background_grid_direction(uint_as_float(in.x), uint_as_float(in.y)));
    value = evaluate_background_shader(kg, &sd, &state, 0);
  }

  luma = (value.x + value.y + value.z) * 0.33333334f;
  if (sample == 0) {
    if (output) {
      output[i] = make_float4(value.x, value.y, value.z, 0.0f);
    }
    if (output_luma) {
      output_luma[i] = luma;
    }
  }
  else {
    if (output) {
      float4 o = output[i];
      output[i] = make_float4(o.x + value.x, o.y + value.y, o.z + value.z, o.w);
    }
    if (output_luma) {
      output_luma[i] += luma;
    }
  }
}

#endif /* KERNEL_KERNEL_DISPLACE_BACKGROUND_H */
