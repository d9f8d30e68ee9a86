/*
 * Traces one camera sample through a pixel and adds its colour and alpha to the pixel's buffer.
 * trace_sample_branched sets up the hash and the ray, run_branched_loop follows the ray from hit
 * to hit, and branched_volume_segment handles the medium in front of a hit or of the background.
 * One accumulator and one throughput run through the whole walk: light is added with the
 * throughput reached so far, and media and transparent surfaces then lower it. So the order inside
 * an iteration matters: medium first, then the surface's light, then its transparency.
 */
#ifndef KERNEL_KERNEL_BRANCHED_H
#define KERNEL_KERNEL_BRANCHED_H

/* One pixel sample with the branched method. The camera ray never bounces:
 * at each of its hits every light is connected and every closure gets its
 * own indirect paths, and the ray goes on only through transparency. */

#include "kernel_branched_indirect.h"
#include "kernel_subsurface_branched.h"

#ifndef __NO_BRANCHED_PATH__

/* The lights of a recorded segment, then volume_samples forced scatters,
 * each continued as an ordinary path; the camera ray goes on through the
 * segment's transmittance. */
KDEVICE void branched_volume_segment(KernelContext *kg, const SampleHash *hash,
                                     ShadingPoint *sd, ShadingPoint *indirect_sd,
                                     ShadingPoint *light_sd, BounceState *state,
                                     RadianceAccumulator *L, float3 *throughput,
                                     const KernelRay *ray, bool hit, float hit_t)
{
  /* A copy, since each branch below starts again from the unshortened ray. On a miss the medium
     reaches to KERNEL_FLT_MAX. */
  KernelRay segment = *ray;
  RecordedSegment record;
  segment.t = hit ? hit_t : KERNEL_FLT_MAX;
  bool heterogeneous = any_heterogeneous_volume(kg, state->volume_entries);
  setup_shading_point_for_volume(kg, sd, &segment);
  volume_record_segment(kg, state, &segment, sd, &record, heterogeneous);

  if (record.medium_flags & SEGMENT_MEDIUM_SCATTER) {
    record.sampling_mode = pick_segment_sampling_mode(kg, state->volume_entries);
    connect_lights_along_segment(kg, hash, sd, light_sd, throughput, state, L,
                                 kernel_data(kg).integrator.sample_all_lights_direct != 0 ? 1 : 0,
                                 &segment, &record);
    int n = kernel_data(kg).integrator.volume_samples;
    /* Each path carries 1/n, so n paths add up to one estimate. With n = 0 the loop does not run
       and w goes unused. */
    float w = 1.0f / (float)n;
    SampleHash branch_hash = multi_jitter_hash(*hash, (uint)state->dimension_base);
    for (int i = 0; i < n; i++) {
      BounceState branch_state = *state;
      KernelRay branch_ray = *ray;
      branch_state.dimension_base += SAMPLE_BOUNCE_DIMENSIONS;
      /* Gives each branch its own index in a sequence n times as long: with n = 4, camera sample 2
         takes indices 8 to 11 and sample 3 starts at 12. */
      branch_state.sample_index = state->sample_index * n + i;
      branch_state.sample_count = state->sample_count * n;
      /* The camera ray may cross several segments with the same dimension_base; the count of
         transparent bounces moves each one to its own block of dimensions. */
      int d = branch_state.dimension_base + SAMPLE_SCATTER_CHANNEL +
              SAMPLE_BOUNCE_DIMENSIONS * branch_state.transparent_bounces;
      float phase_u = sample_1d(
          kg, &branch_hash, branch_state.sample_index, branch_state.sample_count, d);
      float scatter_u = sample_1d(
          kg, &branch_hash, branch_state.sample_index, branch_state.sample_count, d + 1);
      float3 branch_throughput = *throughput;
      volume_pick_recorded_scatter(kg, &branch_state, &branch_ray, sd, &branch_throughput,
                                   phase_u, scatter_u, &record, 0, false);
      if (!phase_bounce(kg, hash, sd, &branch_throughput, &branch_state, L, &branch_ray))
        continue;
      branch_throughput = scale_float3(branch_throughput, w);
      trace_indirect_path(
          kg, indirect_sd, light_sd, hash, &branch_ray, &branch_throughput, n, &branch_state, L);
      /* Done per path: the late light is split and cleared before the next branch adds its own, so
         no path's share is split twice. */
      radiance_split_late_light(L);
      radiance_clear_late_light(L);
    }
  }

  /* Emission takes the throughput at the segment's start, so it must be added before the
     transmittance of the whole segment is multiplied in. */
  if (record.medium_flags & SEGMENT_MEDIUM_EMISSION)
    radiance_add_emission(L, *throughput, record.emission, state->bounces);
  *throughput = mul_float3(*throughput, record.transmittance);
  /* Last, because the lights and the scatters above still read the record. */
  release_step_buffer(kg, &record);
}

/* The loop over the camera ray's hits: clamped radiance and alpha. Data
 * passes are written at the hits and light passes at the end. */
KDEVICE float4 run_branched_loop(KernelContext *kg, const SampleHash *hash, int sample,
                                 KernelRay *ray, KGLOBAL float *pixel)
{
  ShadingPoint sd;
  ShadingPoint indirect_sd;
  ShadingPoint light_sd;
  BounceState state;
  RadianceAccumulator L;
  float3 throughput = make_float3(1.0f, 1.0f, 1.0f);
  /* Sum of the mean throughput that ends in a transparent background or a holdout; alpha is 1
     minus this. A ray that misses with throughput (0.25, 0.25, 0.25) adds 0.25, and with nothing
     else added alpha is 0.75. */
  float transparency = 0.0f;
  uint passes = (uint)kernel_data(kg).film.pass_flag;
  bool background_transparent = kernel_data(kg).background.transparent != 0;

  radiance_reset(&L, kernel_data(kg).film.use_light_pass);
  bounce_state_init(kg, &light_sd, &state, hash, sample, ray);

  for (;;) {
    HitRecord isect;
    bool hit = intersect_closest_hit(
        kg, ray, bounce_state_visibility(&state), &isect, 0, 0.0f, 0.0f);

    /* A first entry of -1 means no medium. This runs before the miss test so that the medium also
       dims the background and the transparency counted there. */
    if (state.volume_entries[0].shader != -1)
      branched_volume_segment(
          kg, hash, &sd, &indirect_sd, &light_sd, &state, &L, &throughput, ray, hit, isect.t);

    if (!hit) {
      /* With a transparent background the environment is evaluated only if its pass is wanted. */
      if (background_transparent) {
        transparency += (throughput.x + throughput.y + throughput.z) * 0.33333334f;
        if (!(passes & FILM_PASS_BACKGROUND))
          break;
      }
      float3 background = background_seen_by_ray(kg, &light_sd, &state, ray);
      radiance_add_environment(&L, throughput, background, state.bounces);
      break;
    }

    setup_shading_point_from_hit(kg, &sd, &isect, ray);
    /* No closure is picked: every one of them branches. */
    evaluate_surface_shader(kg, &sd, hash, &state, 0.0f, (int)state.flags);
    /* Each closure left here gets its own indirect paths, so merging has to follow the shader run
       and precede the branching. */
    merge_closures(&sd);

    /* An object holdout counts in full and ends the ray; a closure holdout counts by its weight,
       and the ray goes on to the rest of the surface. */
    if (sd.flags & (SHADING_FLAG_HOLDOUT | (int)OBJECT_FLAG_HOLDOUT)) {
      bool whole = (sd.flags & (int)OBJECT_FLAG_HOLDOUT) != 0;
      if (background_transparent) {
        float3 w = whole ? make_float3(1.0f, 1.0f, 1.0f) : shading_point_holdout(kg, &sd);
        transparency +=
            (w.x * throughput.x + w.y * throughput.y + w.z * throughput.z) * 0.33333334f;
      }
      if (whole)
        break;
    }

    /* Ahead of the roulette and the opaque exit, so a ray that ends at this hit has still written
       its data. */
    if (passes != 0u)
      add_data_passes(kg, pixel, &L, &sd, sample, &state.flags, throughput);

    if (sd.flags & SHADING_FLAG_EMISSION) {
      float3 emission =
          indirect_surface_emission(kg, &sd, isect.t, state.flags, state.last_bsdf_pdf);
      radiance_add_emission(&L, throughput, emission, state.bounces);
    }

    /* Hits before the first transparent passage are never tested. */
    if ((state.flags & RKF_TRANSPARENT) &&
        !russian_roulette_survives(kg, hash, &state, &throughput, 1))
      break;

    if (kernel_data(kg).integrator.use_ambient_occlusion || (sd.flags & SHADING_FLAG_AO))
      branched_ambient_occlusion(kg, &sd, &light_sd, &L, &state, hash, throughput);

    if (sd.flags & SHADING_FLAG_SUBSURFACE)
      branched_subsurface_scatter(
          kg, &sd, &indirect_sd, &light_sd, &L, &state, hash, ray, throughput);

    if (!(sd.flags & SHADER_FLAG_VOLUME_ONLY)) {
      /* Lights and indirect paths work on a copy, which leaves the camera ray's own state
         unchanged for the next hit. */
      BounceState hit_state = state;
      if (kernel_data(kg).integrator.direct_light_enabled)
        connect_lights_all(kg, hash, &sd, &light_sd, &hit_state, &throughput, 1.0f, &L,
                           kernel_data(kg).integrator.sample_all_lights_direct, true);
      branched_surface_indirect(
          kg, hash, &sd, &indirect_sd, &light_sd, throughput, 1.0f, &hit_state, &L);
      /* Only now, since the light above needs the throughput that arrives at the surface. An
         opaque surface leaves zero and ends the loop; a volume-only one skips this block and
         passes the ray on undimmed. */
      throughput = mul_float3(throughput, shading_point_transparency(kg, &sd));
      if (is_zero_float3(throughput))
        break;
    }

    /* From the next hit on, this flag turns on the roulette above. */
    state.flags |= RKF_TRANSPARENT;
    state.transparent_bounces++;
    /* Restart just behind the surface, on the side away from Ng, so that the ray does not meet it
       again. */
    ray->P = offset_ray_origin(sd.P, neg_float3(sd.Ng));
    /* The origin has moved to the hit, so the remaining length shrinks to keep the same far end:
       100 with a hit at 30 leaves 70. */
    ray->t -= isect.t;
    ray->dP = sd.dP;
    /* The sign flips because sd.I points back along the ray. */
    ray->dD.dx = neg_float3(sd.dI.dx);
    ray->dD.dy = neg_float3(sd.dI.dy);
    /* Enters or leaves the medium bounded by this surface; the next iteration reads the stack for
       its segment. */
    volume_stack_update(kg, &sd, state.volume_entries);
  }

  float3 S = radiance_clamp_total(kg, &L);
  if (kernel_data(kg).film.use_light_pass)
    add_light_passes(kg, pixel, &L, sample);
  return make_float4(S.x, S.y, S.z, 1.0f - transparency);
}

KDEVICE_OUTLINE void trace_sample_branched(KernelContext *kg, KGLOBAL float *buffer,
                                           KGLOBAL uint *rng_state, int sample, int x, int y,
                                           int offset, int stride)
{
  int index = offset + x + y * stride;
  /* The cast comes before the multiplication: pixel 67108863 with a stride of 40 gives 2684354520,
     too large for a 32-bit int. */
  KGLOBAL float *pixel = buffer + (long)index * kernel_data(kg).film.pass_stride;
  SampleHash hash;
  KernelRay ray;
  setup_pixel_sample(kg, rng_state[index], sample, x, y, &hash, &ray);
  /* Stays zero, alpha included, when ray.t is 0 or NaN (the self-comparison below fails for NaN).
     It is still added, so the pixel receives a value for this sample too. */
  float4 result = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  /* No ray, or a clip length of 0. */
  if (ray.t != 0.0f && ray.t == ray.t)
    result = run_branched_loop(kg, &hash, sample, &ray, pixel);
  add_pass_float4(pixel, sample, result);
}

#endif /* __NO_BRANCHED_PATH__ */

#endif /* KERNEL_KERNEL_BRANCHED_H */
