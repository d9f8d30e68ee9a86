#ifndef KERNEL_KERNEL_DISPLACE_BACKGROUND_H
#define KERNEL_KERNEL_DISPLACE_BACKGROUND_H

/* The shader evaluations that trace no rays: how far a mesh shader's
 * displacement program moves a triangle point, and the background's colour
 * in a direction given as a latitude-longitude position. Results are plain
 * sums over samples. */

#include "kernel_bake.h"
#include "kernel_path_state.h"
#include "kernel_setup_displace.h"
#include "kernel_shader.h"
#include "kernel_shading_point.h"

/* The evaluation kinds below 2, which come here; the bake has the rest. */
#define BAKE_KIND_DISPLACE 0
#define BAKE_KIND_BACKGROUND 1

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

/* Sample 0 overwrites the outputs (fourth lane 0), later samples add to
 * them; either output may be absent. */
KDEVICE_OUTLINE void evaluate_displace_background(const KernelContext *kg,
                                                  KGLOBAL const uint4 *input,
                                                  KGLOBAL float4 *output,
                                                  KGLOBAL float *output_luma, int kind, int i,
                                                  int sample)
{
  uint4 in = input[i];
  BounceState state;
  ShadingPoint sd;
  float3 value = make_float3(0.0f, 0.0f, 0.0f);
  float luma;

  bake_zero_state(&state);
  if (kind == BAKE_KIND_DISPLACE) {
    float3 P0;
    setup_shading_point_for_displacement(
        kg, &sd, (int)in.x, (int)in.y, uint_as_float(in.z), uint_as_float(in.w));
    P0 = sd.P;
    evaluate_displacement_shader(kg, &sd, &state);
    /* How far the program moved the point, in the object's own space. */
    value = transform_direction(&sd.world_to_object, sub_float3(sd.P, P0));
  }
  else {
    /* The bake's background fill leaves the primitive type alone; this
     * point never had one. */
    sd.primitive_type = PRIM_NONE;
    value = bake_background(
        kg, &sd, &state, background_grid_direction(uint_as_float(in.x), uint_as_float(in.y)));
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
