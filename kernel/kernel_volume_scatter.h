#ifndef KERNEL_KERNEL_VOLUME_SCATTER_H
#define KERNEL_KERNEL_VOLUME_SCATTER_H

/* What happens at scatter points inside media: direct light connected
 * along a recorded segment, each light sample from a scatter point of its
 * own chosen with the light in view, and the phase bounce that continues a
 * path. */

#include "kernel_light_connect.h"
#include "kernel_volume_record.h"

#ifdef __NO_VOLUME__

KDEVICE void connect_lights_along_segment(KernelContext *kg, const SampleHash *hash,
                                          ShadingPoint *sd, ShadingPoint *scratch,
                                          const float3 *throughput, BounceState *state,
                                          RadianceAccumulator *L, int all_lights,
                                          const KernelRay *segment, RecordedSegment *record)
{
  (void)kg;
  (void)hash;
  (void)sd;
  (void)scratch;
  (void)throughput;
  (void)state;
  (void)L;
  (void)all_lights;
  (void)segment;
  (void)record;
}

KDEVICE bool phase_bounce(KernelContext *kg, const SampleHash *hash, ShadingPoint *sd,
                          float3 *throughput, BounceState *state, RadianceAccumulator *L,
                          KernelRay *ray)
{
  (void)kg;
  (void)hash;
  (void)sd;
  (void)throughput;
  (void)state;
  (void)L;
  (void)ray;
  return false;
}

#else /* __NO_VOLUME__ */

/* One light sample of the segment: sampled first from the segment's origin
 * for a position to aim the scatter pick at, then again, with the same
 * numbers, from the picked point, whose connection it is. lamp -1 samples
 * the whole distribution with pick. */
KDEVICE_OUTLINE void connect_light_along_segment(KernelContext *kg, const SampleHash *hash,
                                                 ShadingPoint *sd, ShadingPoint *scratch,
                                                 const float3 *throughput, BounceState *state,
                                                 RadianceAccumulator *L, const KernelRay *segment,
                                                 RecordedSegment *record, int lamp, float pick,
                                                 float u, float v, float weight, int index,
                                                 int count)
{
  LightSampleRecord ls;
  int d = state->dimension_base + SAMPLE_SCATTER_CHANNEL +
          SAMPLE_DIMENSIONS_PER_BOUNCE * state->transparent_bounces;
  if (lamp < 0) {
    sample_light(kg, pick, u, v, sd->time, segment->P, state->bounces, &ls);
  }
  else {
    sample_one_lamp(kg, lamp, u, v, segment->P, &ls);
  }
  float phase_u = sample_1d(kg, hash, index, count, d);
  float scatter_u = sample_1d(kg, hash, index, count, d + 1);
  float3 weighted = *throughput;
  float3 light_P = ls.P;
  volume_pick_recorded_scatter(kg, state, segment, sd, &weighted, phase_u, scatter_u, record,
                               (ls.t < KERNEL_FLT_MAX) ? &light_P : 0, false);
  if (lamp < 0) {
    sample_light(kg, pick, u, v, sd->time, sd->P, state->bounces, &ls);
  }
  else {
    sample_one_lamp(kg, lamp, u, v, sd->P, &ls);
  }
  if (!(ls.pdf != 0.0f && ls.pdf == ls.pdf)) {
    return;
  }
  connect_light_sample(kg, sd, scratch, &ls, state, &weighted, weight, L, false);
}

/* One light, or every lamp with its samples and the emissive triangles
 * with theirs. Callers call only for segments that scatter. The throughput
 * is left as it was. */
KDEVICE_OUTLINE void connect_lights_along_segment(KernelContext *kg, const SampleHash *hash,
                                                  ShadingPoint *sd, ShadingPoint *scratch,
                                                  const float3 *throughput, BounceState *state,
                                                  RadianceAccumulator *L, int all_lights,
                                                  const KernelRay *segment, RecordedSegment *record)
{
  int lamps = kernel_data(kg).integrator.lamp_count;
  bool triangles = kernel_data(kg).integrator.pdf_triangles != 0.0f;
  if (!kernel_data(kg).integrator.direct_light_enabled) {
    return;
  }
  if (!all_lights) {
    float pick = path_sample_1d(kg, hash, state, SAMPLE_LIGHT_PICK);
    float u, v;
    path_sample_2d(kg, hash, state, SAMPLE_LIGHT_U, &u, &v);
    connect_light_along_segment(kg, hash, sd, scratch, throughput, state, L, segment, record, -1,
                                pick, u, v, 1.0f, state->sample_index, state->sample_count);
    return;
  }
  for (int i = 0; i < lamps; i++) {
    if (lamp_bounce_limit_exceeded(kg, i, state->bounces)) {
      continue;
    }
    int n = lamp_sample_count(kg, i);
    if (n < 1) {
      continue;
    }
    float w = 1.0f / (float)(lamps * n);
    if (triangles) {
      w *= 0.5f;
    }
    SampleHash lamp_hash = multi_jitter_hash(*hash, (uint)i);
    for (int j = 0; j < n; j++) {
      float u, v;
      branch_sample_2d(kg, &lamp_hash, state, j, n, SAMPLE_LIGHT_U, &u, &v);
      connect_light_along_segment(kg, hash, sd, scratch, throughput, state, L, segment, record,
                                  i, 0.0f, u, v, w, j + n * state->sample_index,
                                  n * state->sample_count);
    }
  }
  if (triangles) {
    int n = kernel_data(kg).integrator.mesh_light_samples;
    if (n < 1) {
      return;
    }
    float w = 1.0f / (float)n;
    if (lamps != 0) {
      w *= 0.5f;
    }
    for (int j = 0; j < n; j++) {
      float pick = branch_sample_1d_decision(kg, hash, state, j, n, SAMPLE_LIGHT_PICK);
      float u, v;
      branch_sample_2d(kg, hash, state, j, n, SAMPLE_LIGHT_U, &u, &v);
      /* The triangles hold the first half of the distribution when lamps
       * exist. */
      if (lamps != 0) {
        pick *= 0.5f;
      }
      connect_light_along_segment(kg, hash, sd, scratch, throughput, state, L, segment, record,
                                  -1, pick, u, v, w, j + n * state->sample_index,
                                  n * state->sample_count);
    }
  }
}

/* A direction from the phase functions at a scatter point, the throughput
 * and state that follow, and the ray from there; false ends the path. The
 * path stays inside the same media. */
KDEVICE bool phase_bounce(KernelContext *kg, const SampleHash *hash, ShadingPoint *sd,
                          float3 *throughput, BounceState *state, RadianceAccumulator *L,
                          KernelRay *ray)
{
  float u, v;
  ClosureEvalSums eval;
  float3 omega;
  Differential3 domega;
  float pdf = 0.0f;
  path_sample_2d(kg, hash, state, SAMPLE_PHASE_U, &u, &v);
  int label = volume_phase_sample(kg, sd, u, v, &eval, &omega, &domega, &pdf);
  if (!(pdf > 0.0f) || bsdf_eval_is_empty(&eval)) {
    return false;
  }
  radiance_apply_bounce(L, throughput, &eval, pdf, state->bounces, label);
  state->smallest_bsdf_pdf = min_float(state->smallest_bsdf_pdf, pdf);
  state->last_bsdf_pdf = pdf;
  state->distance_since_bounce = 0.0f;
  bounce_state_advance(kg, state, label);
  ray->P = sd->P;
  ray->D = omega;
  ray->t = KERNEL_FLT_MAX;
  ray->dP = sd->dP;
  ray->dD = domega;
  return true;
}

#endif /* __NO_VOLUME__ */

#endif /* KERNEL_KERNEL_VOLUME_SCATTER_H */
