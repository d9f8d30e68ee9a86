/*
 * Follows one path from its ray until it ends, adding light to the accumulator L as it goes. Each
 * pass of the loop finds the closest hit, adds lamps, lets a volume scatter the path, and then
 * either takes the background and stops or shades the surface. The ray, throughput and bounce
 * state are shared by all steps and changed in place, so the next pass starts from what the last
 * bounce or scatter left.
 */
#ifndef KERNEL_KERNEL_PATH_INDIRECT_H
#define KERNEL_KERNEL_PATH_INDIRECT_H

/* A path continued from a ray that a bounce made, to its end: the path
 * loop without the camera's concerns (holdouts, film transparency, data
 * passes). Everything it finds is added to the caller's accumulator. */

#include "kernel_path.h"

/* One AO ray at an indirect hit; its colour joins the light of the bounce
 * and nothing reaches the AO pass. */
KDEVICE void indirect_ambient_occlusion(KernelContext *kg, ShadingPoint *sd, ShadingPoint *esd,
                                        RadianceAccumulator *L, BounceState *state,
                                        const SampleHash *hash, float3 throughput)
{
  float u, v;
  float3 N;
  path_sample_2d(kg, hash, state, SAMPLE_BSDF_U, &u, &v);
  float3 ao_color = shading_point_ao_color(kg, sd, kernel_data(kg).background.ao_factor, &N);
  ambient_occlusion_sample(
      kg, sd, esd, L, state, throughput, ao_color, make_float3(0.0f, 0.0f, 0.0f), N, u, v);
}

KDEVICE_OUTLINE void trace_indirect_path(KernelContext *kg, ShadingPoint *sd,
                                         ShadingPoint *light_sd, const SampleHash *hash,
                                         KernelRay *ray, float3 *throughput, int num_samples,
                                         BounceState *state, RadianceAccumulator *L)
{
  bool all_lights = kernel_data(kg).integrator.sample_all_lights_indirect != 0;
  for (;;) {
    uint visibility = bounce_state_visibility(state);
    HitRecord isect;
    /* The query gets a copy, so ray stays intact for the lamp, volume, background and setup steps
       below. */
    KernelRay query = *ray;
    bool hit = intersect_closest_hit(kg, &query, visibility, &isect, 0, 0.0f, 0.0f);

    /* Done before the miss test, so a ray that hits nothing goes through it too. */
    path_lamps_along_segment(kg, light_sd, state, ray, isect.t, *throughput, L);

    if (state->volume_entries[0].shader != -1) {
      bool ended;
      int outcome = path_volume_segment(
          kg, hash, sd, light_sd, state, L, throughput, ray, hit, isect.t, all_lights, &ended);
      /* After a scatter the surface hit no longer counts, and ended is read only in this case. */
      if (outcome == SEGMENT_SCATTERED) {
        if (ended)
          return;
        continue;
      }
    }

    if (!hit) {
      float3 background = background_seen_by_ray(kg, light_sd, state, ray);
      radiance_add_environment(L, *throughput, background, state->bounces);
      return;
    }

    setup_shading_point_from_hit(kg, sd, &isect, ray);
    /* Transparent passes leave dimension_base alone, so the decision draw moves on by 12 for each:
       base 20 after two passes gives 2 + 20 + 24 = 46. */
    float pick = path_sample_1d_decision(kg, hash, state, SAMPLE_CLOSURE_PICK);
    evaluate_surface_shader(kg, sd, hash, state, pick, (int)state->flags);
    merge_closures(sd);

    path_filter_glossy(kg, sd, state);

    /* Emission comes before the roulette, so a path at its bounce limit still collects it. */
    if (sd->flags & SHADING_FLAG_EMISSION) {
      float3 emission =
          indirect_surface_emission(kg, sd, isect.t, state->flags, state->last_bsdf_pdf);
      radiance_add_emission(L, *throughput, emission, state->bounces);
    }

    /* A branch divided among its samples survives as the undivided path
     * would. */
    if (!russian_roulette_survives(kg, hash, state, throughput, num_samples))
      return;

    /* Throughput now carries the roulette's 1/p: a mean of 0.1 with num_samples 4 can give p =
       0.4, a gain of 2.5. */
    if (kernel_data(kg).integrator.use_ambient_occlusion || (sd->flags & SHADING_FLAG_AO))
      indirect_ambient_occlusion(kg, sd, light_sd, L, state, hash, *throughput);

    if (sd->flags & SHADING_FLAG_SUBSURFACE) {
      float factor;
      int closure = select_subsurface_closure(sd, &factor);
      *throughput = scale_float3(*throughput, factor);
      /* The factor above applies even when no closure is chosen and no probe runs. */
      if (closure >= 0) {
        uint lcg = subsurface_lcg_seed(hash, state);
        float u0;
        float u1;
        path_sample_2d(kg, hash, state, SAMPLE_BSDF_U, &u0, &u1);
        subsurface_probe_one(kg, sd, state, state->flags, closure, &lcg, u0, u1);
      }
    }

    if (kernel_data(kg).integrator.direct_light_enabled) {
      /* A copy, so the light connection cannot alter the throughput the bounce continues with. */
      float3 weight = *throughput;
      connect_lights_all(
          kg, hash, sd, light_sd, state, &weight, 1.0f, L, all_lights ? 1 : 0, false);
    }

    if (!surface_bounce(kg, hash, sd, throughput, state, L, ray))
      return;
  }
}

#endif /* KERNEL_KERNEL_PATH_INDIRECT_H */
