#ifndef KERNEL_KERNEL_PATH_H
#define KERNEL_KERNEL_PATH_H

/* One sample of one pixel with the path method: the camera ray, the path
 * loop over its segments and the saved subsurface rays, and the writes of
 * the sample into the render buffer. */

#include "bvh/bvh.h"
#include "closure/closure_point.h"
#include "kernel_accumulate.h"
#include "kernel_ao.h"
#include "kernel_camera.h"
#include "kernel_emission.h"
#include "kernel_light_connect.h"
#include "kernel_passes.h"
#include "kernel_path_state.h"
#include "kernel_random.h"
#include "kernel_setup.h"
#include "kernel_shader.h"
#include "kernel_subsurface.h"
#include "kernel_surface_bounce.h"
#include "kernel_volume_scatter.h"
#include "kernel_volume_stack.h"

/* The sample's hash and camera ray. Sample 0 takes the pixel centre, and
 * lens and time numbers are drawn only when the camera has an aperture or
 * an open shutter. */
KDEVICE_OUTLINE void setup_pixel_sample(const KernelContext *kg, uint rng_state, int sample, int x,
                                        int y, SampleHash *hash, KernelRay *ray)
{
  *hash = rng_state ^ (uint)kernel_data(kg).integrator.seed;
  int count = kernel_data(kg).integrator.aa_samples;
  float filter_u = 0.5f;
  float filter_v = 0.5f;
  if (sample != 0)
    sample_2d(kg, hash, sample, count, SAMPLE_FILTER_U, &filter_u, &filter_v);
  float lens_u = 0.0f;
  float lens_v = 0.0f;
  if (kernel_data(kg).cam.aperturesize > 0.0f)
    sample_2d(kg, hash, sample, count, SAMPLE_LENS_U, &lens_u, &lens_v);
  float time = 0.0f;
  if (kernel_data(kg).cam.shuttertime != -1.0f)
    time = sample_1d(kg, hash, sample, count, SAMPLE_TIME);
  generate_camera_ray(kg, x, y, filter_u, filter_v, lens_u, lens_v, time, ray);
}

/* Lamps crossed since the last real bounce, tested along one segment from
 * there; the camera sees no lamps this way. */
KDEVICE_OUTLINE void path_lamps_along_segment(KernelContext *kg, ShadingPoint *scratch,
                                              BounceState *state, const KernelRay *ray, float hit_t,
                                              float3 throughput, RadianceAccumulator *L)
{
  if (!kernel_data(kg).integrator.lamp_mis_enabled || (state->flags & RKF_CAMERA))
    return;
  float d = state->distance_since_bounce;
  KernelRay lamp_ray = *ray;
  lamp_ray.P = sub_float3(ray->P, scale_float3(ray->D, d));
  lamp_ray.t = d + hit_t;
  state->distance_since_bounce = d + hit_t;
  float3 emission;
  if (emission_of_hit_lamps(kg, scratch, state, &lamp_ray, &emission))
    radiance_add_emission(L, throughput, emission, state->bounces);
}

/* The segment's media. SEGMENT_SCATTERED with a true bounce means the path
 * goes on from a scatter point along ray; *ended tells a failed one. */
KDEVICE_OUTLINE int path_volume_segment(KernelContext *kg, const SampleHash *hash, ShadingPoint *sd,
                                        ShadingPoint *scratch, BounceState *state,
                                        RadianceAccumulator *L, float3 *throughput, KernelRay *ray,
                                        bool hit, float hit_t, bool all_lights, bool *ended)
{
  KernelRay segment = *ray;
  segment.t = hit ? hit_t : KERNEL_FLT_MAX;
  bool heterogeneous = any_heterogeneous_volume(kg, state->volume_entries);
  int mode = kernel_data(kg).integrator.lamp_count != 0 ?
                 pick_segment_sampling_mode(kg, state->volume_entries) :
                 SEGMENT_SAMPLING_DISTANCE;
  int outcome;
  *ended = false;
  if (segment_is_decoupled(all_lights, mode)) {
    RecordedSegment record;
    setup_shading_point_for_volume(kg, sd, &segment);
    volume_record_segment(kg, state, &segment, sd, &record, heterogeneous);
    record.sampling_mode = mode;
    if (record.medium_flags & SEGMENT_MEDIUM_EMISSION)
      radiance_add_emission(L, *throughput, record.emission, state->bounces);
    outcome = SEGMENT_PASSED;
    if (record.medium_flags & SEGMENT_MEDIUM_SCATTER) {
      float3 weight = *throughput;
      connect_lights_along_segment(
          kg, hash, sd, scratch, &weight, state, L, all_lights ? 1 : 0, &segment, &record);
      float phase_u = path_sample_1d_decision(kg, hash, state, SAMPLE_SCATTER_CHANNEL);
      float scatter_u = path_sample_1d_decision(kg, hash, state, SAMPLE_SCATTER_DISTANCE);
      outcome = volume_pick_recorded_scatter(
          kg, state, &segment, sd, throughput, phase_u, scatter_u, &record, 0, true);
    }
    release_step_buffer(kg, &record);
    if (outcome != SEGMENT_SCATTERED)
      *throughput = mul_float3(*throughput, record.transmittance);
  }
  else {
    outcome = volume_free_flight(kg, state, sd, &segment, L, throughput, hash, heterogeneous);
    if (outcome == SEGMENT_SCATTERED && kernel_data(kg).integrator.direct_light_enabled) {
      float3 weight = *throughput;
      connect_one_light_at_scatter(kg, hash, sd, scratch, &weight, state, L);
    }
  }
  if (outcome == SEGMENT_SCATTERED)
    *ended = !phase_bounce(kg, hash, sd, throughput, state, L, ray);
  return outcome;
}

/* Raises the roughness of glossy closures after blurry bounces. */
KDEVICE void path_filter_glossy(const KernelContext *kg, ShadingPoint *sd,
                                const BounceState *state)
{
  float f = kernel_data(kg).integrator.filter_glossy;
  if (f == KERNEL_FLT_MAX)
    return;
  float blur = f * state->smallest_bsdf_pdf;
  if (blur < 1.0f)
    shading_point_roughness_floor(kg, sd, 0.5f * sqrtf(1.0f - blur));
}

/* The segment's closest hit. */
KDEVICE bool path_intersect_segment(const KernelContext *kg, const SampleHash *hash,
                                    const BounceState *state, const KernelRay *ray,
                                    HitRecord *isect)
{
  uint visibility = bounce_state_visibility(state);
#ifndef __NO_HAIR__
  if (kernel_data(kg).bvh.have_curves) {
    /* Strands thinner than a pixel are widened for camera rays and thinned
     * at random by their true coverage. */
    uint lcg = (uint)state->sample_index * 1744908073u +
               (*hash + (uint)state->dimension_base) * 1103515245u + 12345u;
    float width_factor = 0.0f;
    if (kernel_data(kg).cam.resolution == 1 && (state->flags & RKF_CAMERA)) {
      width_factor = 0.5f * kernel_data(kg).curve.minimum_width *
                     length_float3(add_float3(ray->dD.dx, ray->dD.dy));
    }
    return intersect_closest_hit(kg, ray, visibility, isect, &lcg, width_factor,
                                 kernel_data(kg).curve.maximum_width);
  }
#endif
  return intersect_closest_hit(kg, ray, visibility, isect, 0, 0.0f, 0.0f);
}

/* A ray that left the scene: a camera ray makes a transparent film clear,
 * and the background counts unless such a film has no background pass. */
KDEVICE void path_background_miss(const KernelContext *kg, ShadingPoint *scratch,
                                  BounceState *state, const KernelRay *ray, float3 throughput,
                                  RadianceAccumulator *L, float *transparency)
{
  if (kernel_data(kg).background.transparent != 0 && (state->flags & RKF_CAMERA)) {
    *transparency += (throughput.y + throughput.x + throughput.z) * 0.33333334f;
    if (!((uint)kernel_data(kg).film.pass_flag & FILM_PASS_BACKGROUND))
      return;
  }
  float3 background = background_seen_by_ray(kg, scratch, state, ray);
  radiance_add_environment(L, throughput, background, state->bounces);
}

/* The hit's shading point and its surface closures. */
KDEVICE void path_shade_hit(const KernelContext *kg, ShadingPoint *sd, const SampleHash *hash,
                            const BounceState *state, const HitRecord *isect,
                            const KernelRay *ray)
{
  setup_shading_point_from_hit(kg, sd, isect, ray);
  float pick = path_sample_1d_decision(kg, hash, state, SAMPLE_CLOSURE_PICK);
  evaluate_surface_shader(kg, sd, hash, state, pick, (int)state->flags);
}

/* A camera ray on a holdout: a transparent film lets through what reaches
 * it. True when a holdout object ends the path. */
KDEVICE bool path_camera_holdout(const KernelContext *kg, ShadingPoint *sd,
                                 const BounceState *state, float3 throughput, float *transparency)
{
  if (!(state->flags & RKF_CAMERA) ||
      !(sd->flags & (SHADING_FLAG_HOLDOUT | (int)OBJECT_FLAG_HOLDOUT)))
    return false;
  bool whole = (sd->flags & (int)OBJECT_FLAG_HOLDOUT) != 0;
  if (kernel_data(kg).background.transparent != 0) {
    float3 w = whole ? make_float3(1.0f, 1.0f, 1.0f) : shading_point_holdout(kg, sd);
    *transparency +=
        (w.y * throughput.y + w.x * throughput.x + w.z * throughput.z) * 0.33333334f;
  }
  return whole;
}

/* What a surface hit adds before its lights: the camera's data passes, the
 * glossy filter and the surface's emission. False when the roulette ends
 * the path. */
KDEVICE bool path_surface_emission(const KernelContext *kg, ShadingPoint *sd,
                                   const SampleHash *hash, BounceState *state,
                                   RadianceAccumulator *L, float3 *throughput, float hit_t,
                                   KGLOBAL float *pixel, int sample)
{
  if ((state->flags & RKF_CAMERA) && (uint)kernel_data(kg).film.pass_flag != 0u)
    add_data_passes(kg, pixel, L, sd, sample, &state->flags, *throughput);

  path_filter_glossy(kg, sd, state);

  if (sd->flags & SHADING_FLAG_EMISSION) {
    float3 emission =
        indirect_surface_emission(kg, sd, hit_t, state->flags, state->last_bsdf_pdf);
    radiance_add_emission(L, *throughput, emission, state->bounces);
  }
  return russian_roulette_survives(kg, hash, state, throughput, 1);
}

/* The sample's clamped radiance and alpha; its light passes go to pixel. */
KDEVICE float4 path_sample_result(const KernelContext *kg, RadianceAccumulator *L,
                                  float transparency, KGLOBAL float *pixel, int sample)
{
  float3 S = radiance_clamp_total(kg, L);
  if (kernel_data(kg).film.use_light_pass)
    add_light_passes(kg, pixel, L, sample);
  return make_float4(S.x, S.y, S.z, 1.0f - transparency);
}

/* The path loop of a camera ray: clamped radiance and alpha. Data passes
 * are written along the way and light passes at the end. */
KDEVICE float4 run_path_loop(KernelContext *kg, const SampleHash *hash, int sample,
                             const KernelRay *camera_ray, KGLOBAL float *pixel)
{
  ShadingPoint sd;
  ShadingPoint scratch;
  BounceState state;
  RadianceAccumulator L;
  SubsurfaceRaySet saved;
  KernelRay ray = *camera_ray;
  float3 throughput = make_float3(1.0f, 1.0f, 1.0f);
  float transparency = 0.0f;

  radiance_reset(&L, kernel_data(kg).film.use_light_pass);
  bounce_state_init(kg, &scratch, &state, hash, sample, &ray);
  subsurface_ray_set_clear(&saved);

  for (;;) {
    for (;;) {
      HitRecord isect;
      bool hit = path_intersect_segment(kg, hash, &state, &ray, &isect);

      path_lamps_along_segment(kg, &scratch, &state, &ray, isect.t, throughput, &L);

      if (state.volume_entries[0].shader != -1) {
        bool ended;
        int outcome = path_volume_segment(kg, hash, &sd, &scratch, &state, &L, &throughput,
                                          &ray, hit, isect.t,
                                          kernel_data(kg).integrator.sample_all_lights_direct != 0,
                                          &ended);
        if (outcome == SEGMENT_SCATTERED) {
          if (ended)
            break;
          continue;
        }
      }

      if (!hit) {
        path_background_miss(kg, &scratch, &state, &ray, throughput, &L, &transparency);
        break;
      }

      path_shade_hit(kg, &sd, hash, &state, &isect, &ray);

      if (path_camera_holdout(kg, &sd, &state, throughput, &transparency))
        break;

      if (!path_surface_emission(kg, &sd, hash, &state, &L, &throughput, isect.t, pixel, sample))
        break;

      if (kernel_data(kg).integrator.use_ambient_occlusion || (sd.flags & SHADING_FLAG_AO))
        path_ambient_occlusion(kg, &sd, &scratch, &L, &state, hash, throughput);

      if ((sd.flags & SHADING_FLAG_SUBSURFACE) &&
          path_subsurface_scatter(kg, &sd, &scratch, &L, &state, hash, &ray, &throughput, &saved))
        break;

      if (kernel_data(kg).integrator.direct_light_enabled && (sd.flags & SHADING_FLAG_BSDF_EVAL)) {
        float3 weight = throughput;
        connect_one_light(kg, hash, &sd, &scratch, &weight, &state, &L);
      }

      if (!surface_bounce(kg, hash, &sd, &throughput, &state, &L, &ray))
        break;
    }

    subsurface_merge_radiance(&saved, &L);
    if (saved.count == 0)
      break;
    subsurface_next_saved_ray(kg, &saved, &state, &ray, &L, &throughput);
  }

  return path_sample_result(kg, &L, transparency, pixel, sample);
}

/* The pixel's sample: its hash and camera ray. False for a panorama pixel
 * outside the mapped image, which has no ray. */
KDEVICE bool path_pixel_sample(const KernelContext *kg, uint rng_state, int sample, int x, int y,
                               SampleHash *hash, KernelRay *ray)
{
  setup_pixel_sample(kg, rng_state, sample, x, y, hash, ray);
  return ray->t != 0.0f && ray->t == ray->t;
}

KDEVICE_OUTLINE void trace_sample(KernelContext *kg, KGLOBAL float *buffer, KGLOBAL uint *rng_state,
                                  int sample, int x, int y, int offset, int stride)
{
  int index = offset + x + y * stride;
  KGLOBAL float *pixel = buffer + (long)index * kernel_data(kg).film.pass_stride;
  SampleHash hash;
  KernelRay ray;
  float4 result = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  if (path_pixel_sample(kg, rng_state[index], sample, x, y, &hash, &ray))
    result = run_path_loop(kg, &hash, sample, &ray, pixel);
  add_pass_float4(pixel, sample, result);
}

#endif /* KERNEL_KERNEL_PATH_H */
