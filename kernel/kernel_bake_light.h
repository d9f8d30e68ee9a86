#ifndef KERNEL_KERNEL_BAKE_LIGHT_H
#define KERNEL_KERNEL_BAKE_LIGHT_H

/* The light arriving at a bake point, as the first hit of a path whose eye
 * sits one unit above the surface and looks down the geometric normal. The
 * filter's bits switch the steps; the sums land in L for the bake kinds to
 * read. */

#include "kernel_branched_indirect.h"
#include "kernel_subsurface_branched.h"

/* Filter bits the integration reads. */
#define BAKE_FILTER_DIRECT 0x1
#define BAKE_FILTER_INDIRECT 0x2
#define BAKE_FILTER_COLOR 0x4
#define BAKE_FILTER_SUBSURFACE 0x40
#define BAKE_FILTER_EMISSION 0x80
#define BAKE_FILTER_AO 0x100
/* Not a pass: set by the bake when nothing but the AO colour would come of
 * the AO ray, which then runs only at points whose shader has AO. */
#define BAKE_FILTER_AO_ONLY_IF_LIT 0x40000000

/* The path state at a bake point: a camera start with the world volume
 * alone around it. */
KDEVICE void bake_bounce_state_init(const KernelContext *kg, BounceState *state,
                                    const SampleHash *hash, int sample)
{
  bounce_state_fill_start(kg, state, sample);
  if (kernel_data(kg).integrator.scene_has_volumes) {
    volume_stack_set_world(kg, state->volume_entries);
    state->volume_lcg = *hash * 1103515245u + (uint)sample * 1744908073u + 12345u;
  }
  else {
    state->volume_entries[0].shader = -1;
  }
}

KDEVICE void integrate_bake_point(KernelContext *kg, ShadingPoint *sd, RadianceAccumulator *L,
                                  const SampleHash *hash, int filter, int sample)
{
  ShadingPoint indirect_sd;
  ShadingPoint light_sd;
  RadianceAccumulator Ls;
  BounceState state;
  SubsurfaceRaySet saved;
  KernelRay ray;
  float3 throughput = make_float3(1.0f, 1.0f, 1.0f);
  int split = kernel_data(kg).film.use_light_pass;

  radiance_reset(L, split);
  radiance_reset(&Ls, split);

  ray.P = add_float3(sd->P, sd->Ng);
  ray.D = neg_float3(sd->Ng);
  ray.t = KERNEL_FLT_MAX;
  ray.time = 0.5f;
  ray.dP.dx = ray.dP.dy = make_float3(0.0f, 0.0f, 0.0f);
  ray.dD.dx = ray.dD.dy = make_float3(0.0f, 0.0f, 0.0f);

  bake_bounce_state_init(kg, &state, hash, sample);
  float pick = path_sample_1d(kg, hash, &state, SAMPLE_CLOSURE_PICK);
  evaluate_surface_shader(kg, sd, hash, &state, pick, (int)state.flags);

  bool trace_ao = (filter & BAKE_FILTER_AO) &&
                  (!(filter & BAKE_FILTER_AO_ONLY_IF_LIT) || (sd->flags & SHADING_FLAG_AO));
#ifndef __NO_BRANCHED_PATH__
  if (kernel_data(kg).integrator.branched) {
    if (trace_ao)
      branched_ambient_occlusion(kg, sd, &light_sd, &Ls, &state, hash, throughput);
    if ((filter & BAKE_FILTER_EMISSION) && (sd->flags & SHADING_FLAG_EMISSION)) {
      float3 emission =
          indirect_surface_emission(kg, sd, 0.0f, state.flags, state.last_bsdf_pdf);
      radiance_add_emission(&Ls, throughput, emission, 0);
    }
    if ((filter & BAKE_FILTER_SUBSURFACE) && (sd->flags & SHADING_FLAG_SUBSURFACE))
      branched_subsurface_scatter(
          kg, sd, &indirect_sd, &light_sd, &Ls, &state, hash, &ray, throughput);
    if (filter & (BAKE_FILTER_DIRECT | BAKE_FILTER_INDIRECT)) {
      if (kernel_data(kg).integrator.direct_light_enabled)
        connect_lights_all(kg, hash, sd, &light_sd, &state, &throughput, 1.0f, &Ls,
                           kernel_data(kg).integrator.sample_all_lights_direct, true);
      branched_surface_indirect(
          kg, hash, sd, &indirect_sd, &light_sd, throughput, 1.0f, &state, &Ls);
    }
    radiance_add_scaled_sample(L, &Ls, 1);
    return;
  }
#endif

  if (trace_ao)
    path_ambient_occlusion(kg, sd, &light_sd, &Ls, &state, hash, throughput);

  if ((filter & BAKE_FILTER_EMISSION) && (sd->flags & SHADING_FLAG_EMISSION)) {
    float3 emission = indirect_surface_emission(kg, sd, 0.0f, state.flags, state.last_bsdf_pdf);
    radiance_add_emission(&Ls, throughput, emission, 0);
  }

  bool scattered = false;
  if ((filter & BAKE_FILTER_SUBSURFACE) && (sd->flags & SHADING_FLAG_SUBSURFACE)) {
    subsurface_ray_set_clear(&saved);
    if (path_subsurface_scatter(kg, sd, &light_sd, &Ls, &state, hash, &ray, &throughput,
                                &saved)) {
      scattered = true;
      while (saved.count > 0) {
        subsurface_next_saved_ray(kg, &saved, &state, &ray, &Ls, &throughput);
        /* One sample: the path's count would all but turn roulette off. */
        float3 t = throughput;
        trace_indirect_path(kg, &indirect_sd, &light_sd, hash, &ray, &t, 1, &state, &Ls);
        subsurface_merge_radiance(&saved, &Ls);
      }
    }
  }

  if (!scattered && (filter & (BAKE_FILTER_DIRECT | BAKE_FILTER_INDIRECT))) {
    if (kernel_data(kg).integrator.direct_light_enabled && (sd->flags & SHADING_FLAG_BSDF_EVAL)) {
      float3 weight = throughput;
      connect_one_light(kg, hash, sd, &light_sd, &weight, &state, &Ls);
    }
    if (surface_bounce(kg, hash, sd, &throughput, &state, &Ls, &ray)) {
      state.distance_since_bounce = 0.0f;
      float3 t = throughput;
      trace_indirect_path(kg, &indirect_sd, &light_sd, hash, &ray, &t, 1, &state, &Ls);
      radiance_split_late_light(&Ls);
    }
  }

  radiance_add_scaled_sample(L, &Ls, 1);
}

#endif /* KERNEL_KERNEL_BAKE_LIGHT_H */
