#ifndef KERNEL_KERNEL_VOLUME_RECORD_H
#define KERNEL_KERNEL_VOLUME_RECORD_H

/* Decoupled volume segments: a segment is marched once into step records
 * of its media, running transmittance and scattering distribution, and any
 * number of scatter points are then picked from the record, by distance,
 * near a light (equiangular) or by both under multiple importance
 * sampling. */

#include "kernel_volume.h"
#include "kernel_volume_step.h"

typedef struct RecordedSegment {
  /* The single step of a homogeneous segment. */
  VolumeStepRecord own_step;
  /* own_step, or a step buffer for a heterogeneous segment. */
  VolumeStepRecord *steps;
  int step_count;
  /* OR of the records' flags. */
  int medium_flags;
  /* Each step's emission weighted by the transmittance before it. */
  float3 emission;
  /* Through the recorded part. */
  float3 transmittance;
  /* SegmentSamplingMode, set by the caller after recording. */
  int sampling_mode;
#if !defined(__KERNEL_CPU__) && !defined(__NO_VOLUME__)
  /* No heap on the GPUs: each live segment keeps its steps here. */
  VolumeStepRecord private_steps[VOLUME_GPU_MAX_STEPS];
#endif
} RecordedSegment;

#ifdef __NO_VOLUME__

KDEVICE void volume_record_segment(KernelContext *kg, BounceState *state,
                                   const KernelRay *segment, ShadingPoint *sd,
                                   RecordedSegment *record, bool heterogeneous)
{
  (void)kg;
  (void)state;
  (void)segment;
  (void)sd;
  (void)heterogeneous;
  record->steps = &record->own_step;
  record->step_count = 0;
  record->medium_flags = 0;
  record->sampling_mode = SEGMENT_SAMPLING_NONE;
  record->transmittance = make_float3(1.0f, 1.0f, 1.0f);
  record->emission = make_float3(0.0f, 0.0f, 0.0f);
}

KDEVICE void release_step_buffer(KernelContext *kg, RecordedSegment *record)
{
  (void)kg;
  (void)record;
}

KDEVICE int volume_pick_recorded_scatter(KernelContext *kg, BounceState *state,
                                         const KernelRay *segment, ShadingPoint *sd,
                                         float3 *throughput, float phase_u, float scatter_u,
                                         RecordedSegment *record, const float3 *light_P,
                                         bool probabilistic)
{
  (void)kg;
  (void)state;
  (void)segment;
  (void)sd;
  (void)throughput;
  (void)phase_u;
  (void)scatter_u;
  (void)record;
  (void)light_P;
  (void)probabilistic;
  return SEGMENT_PASSED;
}

#else /* __NO_VOLUME__ */

/* The room of one step buffer. */
KDEVICE int volume_step_capacity(const KernelContext *kg)
{
  int n = kernel_data(kg).integrator.volume_max_steps;
#ifndef __KERNEL_CPU__
  n = min_int(n, VOLUME_GPU_MAX_STEPS);
#endif
  return n;
}

/* The steps for a heterogeneous segment, or null: on the CPU the task's
 * buffer at the current depth, made on first use; a failed allocation or a
 * third live segment gets none, and the caller records homogeneously. */
KDEVICE VolumeStepRecord *volume_take_step_buffer(KernelContext *kg, RecordedSegment *record)
{
#ifdef __KERNEL_CPU__
  (void)record;
  int depth = kg->scratch.volume_steps_in_use;
  if (depth < 0 || depth >= 2) {
    return 0;
  }
  if (!kg->scratch.volume_steps[depth]) {
    kg->scratch.volume_steps[depth] = (VolumeStepRecord *)kernel_scratch_malloc(
        sizeof(VolumeStepRecord) * (size_t)volume_step_capacity(kg));
    if (!kg->scratch.volume_steps[depth]) {
      return 0;
    }
  }
  kg->scratch.volume_steps_in_use = depth + 1;
  return kg->scratch.volume_steps[depth];
#else
  (void)kg;
  return record->private_steps;
#endif
}

KDEVICE void release_step_buffer(KernelContext *kg, RecordedSegment *record)
{
#ifdef __KERNEL_CPU__
  if (record->steps != &record->own_step && kg->scratch.volume_steps_in_use > 0) {
    kg->scratch.volume_steps_in_use--;
  }
#else
  (void)kg;
  (void)record;
#endif
}

KDEVICE void volume_step_clear_media(VolumeStepRecord *step)
{
  step->scattering = make_float3(0.0f, 0.0f, 0.0f);
  step->extinction = step->scattering;
  step->flags = 0;
}

/* Marches the segment into records. Heterogeneous media take jittered
 * steps of volume_step_size, stretched to cover the segment when it needs
 * more than volume_max_steps; homogeneous media one record evaluated at the
 * start. Consecutive steps without media share one record, and recording
 * stops once the segment is opaque. The shading point keeps the closures
 * and position of the last evaluated step. */
KDEVICE_OUTLINE void volume_record_segment(KernelContext *kg, BounceState *state,
                                           const KernelRay *segment, ShadingPoint *sd,
                                           RecordedSegment *record, bool heterogeneous)
{
  float length = segment->t;
  float delta = length;
  float offset = 0.0f;
  int count = 1;
  int capacity = volume_step_capacity(kg);
  VolumeStepRecord *steps = &record->own_step;
  if (heterogeneous && capacity >= 1) {
    VolumeStepRecord *buffer = volume_take_step_buffer(kg, record);
    if (buffer) {
      steps = buffer;
      delta = kernel_data(kg).integrator.volume_step_size;
      if (length > (float)capacity * delta) {
        count = capacity;
        delta = length / (float)capacity;
      }
      else {
        /* In float the quotient can round up past the room. */
        count = clamp_int(ceil_as_int(length / delta), 1, capacity);
      }
      offset = lcg_next_float(&state->volume_lcg) * delta;
    }
  }
  heterogeneous = steps != &record->own_step;

  float3 T = make_float3(1.0f, 1.0f, 1.0f);
  float3 W = make_float3(0.0f, 0.0f, 0.0f);
  float3 E = make_float3(0.0f, 0.0f, 0.0f);
  float s = 0.0f;
  bool previous_empty = false;
  VolumeStepRecord *current = steps;
  record->steps = steps;
  record->step_count = 0;
  record->medium_flags = 0;
  for (int i = 1; i <= count; i++) {
    /* The last step ends at the segment's end whatever the rounding. */
    float e = (i == count) ? length : min_float((float)i * delta, length);
    float dt = e - s;
    float shade;
    MediumCoefficients coeff;
    if (heterogeneous && e == length) {
      offset = lcg_next_float(&state->volume_lcg) * dt;
    }
    shade = s + offset;
    sd->P = add_float3(segment->P, scale_float3(segment->D, shade));
    if (!volume_coefficients_at(kg, sd, state, &coeff)) {
      if (!previous_empty) {
        current = &steps[record->step_count++];
        volume_step_clear_media(current);
        previous_empty = true;
      }
    }
    else {
      int flags = sd->flags;
      float3 sigma = medium_extinction(&coeff);
      float3 T_step = volume_transmittance(sigma, dt);
      if (flags & SHADING_FLAG_EMISSION) {
        E = add_float3(E, mul_float3(T, segment_emission(&coeff, flags, T_step, dt)));
      }
      current = &steps[record->step_count++];
      current->scattering = coeff.scattering;
      current->extinction = sigma;
      current->flags = flags;
      record->medium_flags |= flags;
      T = mul_float3(T, T_step);
      W = add_float3(W, scale_float3(mul_float3(T, coeff.scattering), dt));
      previous_empty = false;
    }
    current->end_distance = e;
    current->shade_distance = shade;
    current->transmittance_to_end = T;
    current->scatter_cdf = W;
    if (e == length || volume_all_below(T, VOLUME_OPACITY_THRESHOLD)) {
      break;
    }
    s = e;
  }
  record->transmittance = T;
  record->emission = E;

  /* Divided rather than scaled by the reciprocal, so that the last record
   * holds exactly 1. */
  float3 G = steps[record->step_count - 1].scatter_cdf;
  if (!is_zero_float3(G)) {
    for (int i = 0; i < record->step_count; i++) {
      float3 W_i = steps[i].scatter_cdf;
      steps[i].scatter_cdf = make_float3((G.x != 0.0f) ? W_i.x / G.x : 0.0f,
                                         (G.y != 0.0f) ? W_i.y / G.y : 0.0f,
                                         (G.z != 0.0f) ? W_i.z / G.z : 0.0f);
    }
  }
}

/* delta: the light's distance along the ray from its origin; h: its
 * distance from the ray's line. */
KDEVICE void equiangular_geometry(const KernelRay *segment, float3 light_P, float *delta,
                                  float *h)
{
  float3 to_light = sub_float3(light_P, segment->P);
  *delta = dot_float3(segment->D, to_light);
  *h = sqrtf(max_float(dot_float3(to_light, to_light) - *delta * *delta, 0.0f));
}

/* A distance on the segment with density proportional to the inverse
 * squared distance to the light (equiangular sampling). */
KDEVICE float sample_equiangular_distance(const KernelRay *segment, float3 light_P, float xi,
                                          float *density)
{
  float delta, h;
  equiangular_geometry(segment, light_P, &delta, &h);
  float theta_a = -atan2f(delta, h);
  float theta_b = atan2f(segment->t - delta, h);
  float tau = h * tanf((1.0f - xi) * theta_a + xi * theta_b);
  *density = h / ((theta_b - theta_a) * (h * h + tau * tau));
  return min_float(segment->t, delta + tau);
}

KDEVICE float equiangular_distance_density(const KernelRay *segment, float3 light_P, float t)
{
  float delta, h;
  equiangular_geometry(segment, light_P, &delta, &h);
  return h / ((atan2f(segment->t - delta, h) + atan2f(delta, h)) *
              ((t - delta) * (t - delta) + h * h));
}

/* The record holding distance t: its index, start and the cumulative
 * scattering before it. At or beyond the last record's end, the last
 * record with both taken from itself, which gives it no selection
 * probability. */
KDEVICE int volume_find_record(const RecordedSegment *record, float t, float *start,
                               float3 *previous_cdf, float3 *start_transmittance)
{
  const VolumeStepRecord *steps = record->steps;
  int n = record->step_count;
  int k;
  if (n == 1 || t < steps[0].end_distance) {
    *start = 0.0f;
    *previous_cdf = make_float3(0.0f, 0.0f, 0.0f);
    *start_transmittance = make_float3(1.0f, 1.0f, 1.0f);
    return 0;
  }
  if (t >= steps[n - 1].end_distance) {
    k = n - 1;
    *start = steps[k].end_distance;
    *previous_cdf = steps[k].scatter_cdf;
    *start_transmittance = steps[k].transmittance_to_end;
    return k;
  }
  int low = 0;
  int high = n - 2;
  for (;;) {
    int m = (low + high) / 2;
    if (steps[m].end_distance > t) {
      high = m;
    }
    else if (t >= steps[m + 1].end_distance) {
      low = m + 1;
    }
    else {
      *start = steps[m].end_distance;
      *previous_cdf = steps[m].scatter_cdf;
      *start_transmittance = steps[m].transmittance_to_end;
      return m + 1;
    }
  }
}

/* Picks a scatter point in the recorded segment, weights the throughput,
 * and moves the shading point there with the closures of the media at the
 * picked step. The probabilistic form may decline to scatter
 * (SEGMENT_EMPTY); the caller then applies the segment's transmittance. */
KDEVICE int volume_pick_recorded_scatter(KernelContext *kg, BounceState *state,
                                         const KernelRay *segment, ShadingPoint *sd,
                                         float3 *throughput, float phase_u, float xi,
                                         RecordedSegment *record, const float3 *light_P,
                                         bool probabilistic)
{
  const VolumeStepRecord *steps = record->steps;
  int n = record->step_count;
  int c = volume_pick_channel(phase_u, sd);
  float3 one = make_float3(1.0f, 1.0f, 1.0f);
  /* The probability of scattering at all, per channel (1 when forced). */
  float3 scatter_probability = one;
  if (probabilistic) {
    float Tc = volume_channel(record->transmittance, c);
    if (volume_passes_channel(Tc, xi)) {
      *throughput = scale_float3(*throughput, 1.0f / Tc);
      return SEGMENT_EMPTY;
    }
    xi = 1.0f - ((1.0f - xi) - Tc) / (1.0f - Tc);
    scatter_probability = sub_float3(one, record->transmittance);
  }

  bool equiangular = false;
  bool mis = false;
  float3 light = make_float3(0.0f, 0.0f, 0.0f);
  if (light_P && record->sampling_mode != SEGMENT_SAMPLING_DISTANCE) {
    float delta, h;
    light = *light_P;
    equiangular_geometry(segment, light, &delta, &h);
    /* A light on the ray's line has no finite equiangular density. */
    if (h > 0.0f) {
      if (record->sampling_mode == SEGMENT_SAMPLING_MULTIPLE_IMPORTANCE) {
        mis = true;
        if (xi >= 0.5f) {
          equiangular = true;
          xi = (xi - 0.5f) * 2.0f;
        }
        else {
          xi = xi * 2.0f;
        }
      }
      else {
        equiangular = true;
      }
    }
  }

  int k;
  float t, start, density, w = 1.0f;
  float3 T_in, T_start, previous_cdf, P;
  if (!equiangular) {
    float3 p;
    if (n == 1) {
      k = 0;
      start = 0.0f;
      P = one;
      T_start = one;
    }
    else {
      k = n - 1;
      for (int i = 0; i < n; i++) {
        if (volume_channel(steps[i].scatter_cdf, c) > xi) {
          k = i;
          break;
        }
      }
      start = (k > 0) ? steps[k - 1].end_distance : 0.0f;
      previous_cdf = (k > 0) ? steps[k - 1].scatter_cdf : make_float3(0.0f, 0.0f, 0.0f);
      T_start = (k > 0) ? steps[k - 1].transmittance_to_end : one;
      P = sub_float3(steps[k].scatter_cdf, previous_cdf);
      float span = volume_channel(P, c);
      xi = (span > 0.0f) ? (xi - volume_channel(previous_cdf, c)) / span : 0.0f;
    }
    t = start + sample_free_flight_distance(steps[k].end_distance - start, steps[k].extinction, c,
                                            xi, &T_in, &p);
    density = average_float3(mul_float3(mul_float3(P, p), scatter_probability));
    if (mis) {
      float e = equiangular_distance_density(segment, light, t) *
                average_float3(scatter_probability);
      w = 2.0f * density * density / (e * e + density * density);
    }
  }
  else {
    float e;
    t = sample_equiangular_distance(segment, light, xi, &e);
    k = volume_find_record(record, t, &start, &previous_cdf, &T_start);
    P = (n == 1) ? one : sub_float3(steps[k].scatter_cdf, previous_cdf);
    T_in = volume_transmittance(steps[k].extinction, t - start);
    density = e * average_float3(scatter_probability);
    if (mis) {
      float3 q = free_flight_distance_density(steps[k].end_distance - start, steps[k].extinction,
                                              t - start);
      float d = average_float3(mul_float3(mul_float3(q, P), scatter_probability));
      w = 2.0f * density * density / (d * d + density * density);
    }
  }

  float3 T_t = mul_float3(T_in, T_start);
  if (density > 0.0f) {
    *throughput = mul_float3(*throughput,
                             scale_float3(mul_float3(T_t, steps[k].scattering), w / density));
  }
  else {
    *throughput = make_float3(0.0f, 0.0f, 0.0f);
  }
  if (n > 1) {
    MediumCoefficients coeff;
    sd->P = add_float3(segment->P, scale_float3(segment->D, steps[k].shade_distance));
    volume_coefficients_at(kg, sd, state, &coeff);
  }
  sd->P = add_float3(segment->P, scale_float3(segment->D, t));
  return SEGMENT_SCATTERED;
}

#endif /* __NO_VOLUME__ */

#endif /* KERNEL_KERNEL_VOLUME_RECORD_H */
