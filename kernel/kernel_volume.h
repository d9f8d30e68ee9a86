#ifndef KERNEL_KERNEL_VOLUME_H
#define KERNEL_KERNEL_VOLUME_H

/* Media along a ray inside the volumes of a path's stack: their
 * coefficients at a point, the transmittance of a shadow ray, and the
 * free-flight integration of a path segment. Each comes homogeneous (the
 * media taken once, at the start, as constant) and marched (fixed steps,
 * one jittered evaluation each), the latter when a volume of the stack is
 * heterogeneous. Without volumes built in, nothing attenuates and no
 * segment has media. */

#include "kernel_accumulate.h"
#include "kernel_path_state.h"
#include "kernel_random.h"
#include "kernel_setup.h"
#include "kernel_shader.h"
#include "kernel_volume_stack.h"

typedef enum SegmentOutcome {
  SEGMENT_SCATTERED = 0,
  SEGMENT_PASSED = 1,
  SEGMENT_EMPTY = 2
} SegmentOutcome;

/* Medium flags of a recorded segment. */
#define SEGMENT_MEDIUM_EMISSION 0x2
#define SEGMENT_MEDIUM_SCATTER 0x80

#define VOLUME_OPACITY_THRESHOLD 1e-6f
#define SHADOW_OPACITY_CHECK_INTERVAL 8

/* Free flight samples distances; the decoupled technique records the
 * segment first, for equiangular and mixed media and when every light is
 * connected along it. */
KDEVICE bool segment_is_decoupled(bool direct, int sampling_mode)
{
  return sampling_mode != SEGMENT_SAMPLING_DISTANCE || direct;
}

#ifdef __NO_VOLUME__

KDEVICE void volume_shadow_transmittance(const KernelContext *kg, ShadingPoint *sd,
                                         BounceState *state, const KernelRay *ray,
                                         float3 *throughput)
{
  (void)kg;
  (void)sd;
  (void)state;
  (void)ray;
  (void)throughput;
}

KDEVICE int volume_free_flight(KernelContext *kg, BounceState *state, ShadingPoint *sd,
                               const KernelRay *segment, RadianceAccumulator *L,
                               float3 *throughput, const SampleHash *hash, bool heterogeneous)
{
  (void)kg;
  (void)state;
  (void)sd;
  (void)segment;
  (void)L;
  (void)throughput;
  (void)hash;
  (void)heterogeneous;
  return SEGMENT_EMPTY;
}

#else /* __NO_VOLUME__ */

typedef struct MediumCoefficients {
  float3 absorption;
  float3 scattering;
  float3 emission;
} MediumCoefficients;

KDEVICE float volume_channel(float3 v, int c)
{
  return (c == 0) ? v.x : ((c == 1) ? v.y : v.z);
}

/* exp(-sigma d) per channel. */
KDEVICE float3 volume_transmittance(float3 sigma, float d)
{
  return make_float3(expf(-sigma.x * d), expf(-sigma.y * d), expf(-sigma.z * d));
}

KDEVICE bool volume_all_below(float3 v, float threshold)
{
  return v.x < threshold && v.y < threshold && v.z < threshold;
}

KDEVICE float3 medium_extinction(const MediumCoefficients *coeff)
{
  return add_float3(coeff->absorption, coeff->scattering);
}

/* Channel c from r in [0, 1); what is left of r becomes the closure pick
 * of the phase bounce that may follow. */
KDEVICE int volume_pick_channel(float r, ShadingPoint *sd)
{
  int c = clamp_int((int)(3.0f * r), 0, 2);
  sd->closure_pick = 3.0f * r - (float)c;
  return c;
}

/* Kinds 39 to 41 are the volume closures; 39 scatters like 41. */
#define CLOSURE_VOLUME_FIRST 39

KDEVICE bool volume_kind_scatters(int kind)
{
  return kind == CLOSURE_VOLUME_SCATTER || kind == CLOSURE_VOLUME_FIRST;
}

/* Extinction alone, as shadow rays see it. */
KDEVICE bool volume_extinction_at(const KernelContext *kg, ShadingPoint *sd,
                                  const BounceState *state, float3 *extinction)
{
  evaluate_volume_shader(kg, sd, state, RKF_SHADOW_OPAQUE | RKF_SHADOW_TRANSPARENT);
  if (!(sd->flags & (SHADING_FLAG_ABSORPTION | SHADING_FLAG_SCATTER))) {
    return false;
  }
  float3 sum = make_float3(0.0f, 0.0f, 0.0f);
  for (int i = 0; i < sd->closure_count; i++) {
    int kind = sd->closures[i].type;
    if (kind >= CLOSURE_VOLUME_FIRST && kind <= CLOSURE_VOLUME_SCATTER) {
      sum = add_float3(sum, sd->closures[i].weight);
    }
  }
  *extinction = sum;
  return true;
}

/* A path that has used up its volume bounces sees its media as purely
 * absorbing. */
KDEVICE_OUTLINE bool volume_coefficients_at(const KernelContext *kg, ShadingPoint *sd,
                                            const BounceState *state, MediumCoefficients *coeff)
{
  evaluate_volume_shader(kg, sd, state, (int)state->flags);
  if (!(sd->flags & (SHADING_FLAG_EMISSION | SHADING_FLAG_ABSORPTION | SHADING_FLAG_SCATTER))) {
    return false;
  }
  float3 zero = make_float3(0.0f, 0.0f, 0.0f);
  coeff->absorption = zero;
  coeff->scattering = zero;
  coeff->emission = zero;
  for (int i = 0; i < sd->closure_count; i++) {
    const ClosureRecord *sc = &sd->closures[i];
    if (sc->type == CLOSURE_VOLUME_ABSORPTION) {
      coeff->absorption = add_float3(coeff->absorption, sc->weight);
    }
    else if (volume_kind_scatters(sc->type)) {
      coeff->scattering = add_float3(coeff->scattering, sc->weight);
    }
    else if (sc->type == CLOSURE_EMISSION) {
      coeff->emission = add_float3(coeff->emission, sc->weight);
    }
  }
  if ((sd->flags & SHADING_FLAG_SCATTER) &&
      state->volume_bounces >= kernel_data(kg).integrator.max_volume_bounce) {
    coeff->absorption = add_float3(coeff->absorption, coeff->scattering);
    coeff->scattering = zero;
    sd->flags = (sd->flags & ~SHADING_FLAG_SCATTER) | SHADING_FLAG_ABSORPTION;
  }
  return true;
}

KDEVICE void shadow_transmittance_uniform(const KernelContext *kg, ShadingPoint *sd,
                                          BounceState *state, const KernelRay *ray,
                                          float3 *throughput)
{
  float3 sigma;
  sd->P = ray->P;
  if (volume_extinction_at(kg, sd, state, &sigma)) {
    *throughput = mul_float3(*throughput, volume_transmittance(sigma, ray->t));
  }
}

/* Every full step samples the same place within it; only the clamped last
 * step draws its own offset. Beyond volume_max_steps steps nothing
 * attenuates. */
KDEVICE void shadow_transmittance_marched(const KernelContext *kg, ShadingPoint *sd,
                                          BounceState *state, const KernelRay *ray,
                                          float3 *throughput)
{
  float step = kernel_data(kg).integrator.volume_step_size;
  int max_steps = kernel_data(kg).integrator.volume_max_steps;
  float offset = lcg_next_float(&state->volume_lcg) * step;
  float3 depth = make_float3(0.0f, 0.0f, 0.0f);
  float s = 0.0f;
  if (max_steps < 1) {
    return;
  }
  for (int i = 0;; i++) {
    float e = min_float((float)(i + 1) * step, ray->t);
    bool last = (e == ray->t);
    float3 sigma;
    if (last) {
      offset = lcg_next_float(&state->volume_lcg) * (e - s);
    }
    sd->P = add_float3(ray->P, scale_float3(ray->D, s + offset));
    if (volume_extinction_at(kg, sd, state, &sigma)) {
      depth = add_float3(depth, scale_float3(sigma, e - s));
      if (i % SHADOW_OPACITY_CHECK_INTERVAL == 0) {
        float3 tp = mul_float3(*throughput, volume_transmittance(depth, 1.0f));
        if (volume_all_below(tp, VOLUME_OPACITY_THRESHOLD)) {
          *throughput = tp;
          return;
        }
      }
    }
    if (last || i + 1 >= max_steps) {
      *throughput = mul_float3(*throughput, volume_transmittance(depth, 1.0f));
      return;
    }
    s = e;
  }
}

/* Multiplies the throughput by what the media on the state's stack let
 * through along the ray. */
KDEVICE void volume_shadow_transmittance(const KernelContext *kg, ShadingPoint *sd,
                                         BounceState *state, const KernelRay *ray,
                                         float3 *throughput)
{
  setup_shading_point_for_volume(kg, sd, ray);
  if (any_heterogeneous_volume(kg, state->volume_entries)) {
    shadow_transmittance_marched(kg, sd, state, ray, throughput);
  }
  else {
    shadow_transmittance_uniform(kg, sd, state, ray, throughput);
  }
}

KDEVICE float3 free_flight_distance_density(float length, float3 sigma, float t)
{
  float3 TL = volume_transmittance(sigma, length);
  float3 Tt = volume_transmittance(sigma, t);
  return make_float3((1.0f - TL.x == 0.0f) ? 0.0f : sigma.x * Tt.x / (1.0f - TL.x),
                     (1.0f - TL.y == 0.0f) ? 0.0f : sigma.y * Tt.y / (1.0f - TL.y),
                     (1.0f - TL.z == 0.0f) ? 0.0f : sigma.z * Tt.z / (1.0f - TL.z));
}

/* A distance in [0, length] by the exponential on channel c cut at length;
 * a channel without extinction gives the length. */
KDEVICE float sample_free_flight_distance(float length, float3 sigma, int c, float xi,
                                          float3 *transmittance, float3 *density)
{
  float3 TL = volume_transmittance(sigma, length);
  float sc = volume_channel(sigma, c);
  float t = length;
  if (sc > 0.0f) {
    t = -logf(1.0f - (1.0f - volume_channel(TL, c)) * xi) / sc;
    if (!(t <= length)) {
      t = length;
    }
  }
  *transmittance = volume_transmittance(sigma, t);
  *density = free_flight_distance_density(length, sigma, t);
  return t;
}

/* Emission collected over a stretch of length dt with transmittance T;
 * only an absorbing medium attenuates its own light. */
KDEVICE float3 segment_emission(const MediumCoefficients *coeff, int flags, float3 T, float dt)
{
  float3 E = coeff->emission;
  if (!(flags & SHADING_FLAG_ABSORPTION)) {
    return scale_float3(E, dt);
  }
  float3 sigma = medium_extinction(coeff);
  return make_float3((sigma.x > 0.0f) ? E.x * (1.0f - T.x) / sigma.x : E.x * dt,
                     (sigma.y > 0.0f) ? E.y * (1.0f - T.y) / sigma.y : E.y * dt,
                     (sigma.z > 0.0f) ? E.z * (1.0f - T.z) / sigma.z : E.z * dt);
}

/* A channel that lets everything through (T_c = 1) never scatters: with
 * xi = 0 its distance would be 0 / 0. */
KDEVICE bool volume_passes_channel(float Tc, float xi)
{
  return Tc >= 1.0f || Tc > 1.0f - xi;
}

KDEVICE int integrate_uniform_segment(const KernelContext *kg, BounceState *state,
                                      ShadingPoint *sd, const KernelRay *segment,
                                      RadianceAccumulator *L, float3 *throughput,
                                      const SampleHash *hash)
{
  MediumCoefficients coeff;
  float length = segment->t;
  sd->P = segment->P;
  if (!volume_coefficients_at(kg, sd, state, &coeff)) {
    return SEGMENT_EMPTY;
  }
  int flags = sd->flags;
  float3 sigma = medium_extinction(&coeff);
  float3 T = volume_transmittance(sigma, length);
  float3 next = *throughput;
  float t = length;
  if (flags & SHADING_FLAG_SCATTER) {
    float rc = path_sample_1d_decision(kg, hash, state, SAMPLE_SCATTER_CHANNEL);
    float xi = path_sample_1d_decision(kg, hash, state, SAMPLE_SCATTER_DISTANCE);
    int c = volume_pick_channel(rc, sd);
    float Tc = volume_channel(T, c);
    if (volume_passes_channel(Tc, xi)) {
      next = mul_float3(*throughput, div_float3_scalar(T, average_float3(T)));
    }
    else {
      float3 Tt, p;
      xi = 1.0f - (1.0f - xi - Tc) / (1.0f - Tc);
      t = sample_free_flight_distance(length, sigma, c, xi, &Tt, &p);
      p = mul_float3(p, sub_float3(make_float3(1.0f, 1.0f, 1.0f), T));
      next = mul_float3(*throughput,
                        div_float3_scalar(mul_float3(coeff.scattering, Tt), average_float3(p)));
    }
  }
  else if (flags & SHADING_FLAG_ABSORPTION) {
    next = mul_float3(*throughput, T);
  }
  if (L && (flags & SHADING_FLAG_EMISSION)) {
    radiance_add_emission(L, *throughput, segment_emission(&coeff, flags, T, length),
                          state->bounces);
  }
  if (flags & (SHADING_FLAG_ABSORPTION | SHADING_FLAG_SCATTER)) {
    *throughput = next;
    if (t < length) {
      sd->P = add_float3(segment->P, scale_float3(segment->D, t));
      return SEGMENT_SCATTERED;
    }
  }
  return SEGMENT_PASSED;
}

/* Steps are not stretched: beyond volume_max_steps steps the segment has no
 * effect. */
KDEVICE int integrate_marched_segment(const KernelContext *kg, BounceState *state,
                                      ShadingPoint *sd, const KernelRay *segment,
                                      RadianceAccumulator *L, float3 *throughput,
                                      const SampleHash *hash)
{
  float length = segment->t;
  float step = kernel_data(kg).integrator.volume_step_size;
  int max_steps = kernel_data(kg).integrator.volume_max_steps;
  float offset = lcg_next_float(&state->volume_lcg) * step;
  float xi = path_sample_1d_decision(kg, hash, state, SAMPLE_SCATTER_DISTANCE);
  float rc = path_sample_1d_decision(kg, hash, state, SAMPLE_SCATTER_CHANNEL);
  int c = volume_pick_channel(rc, sd);
  bool scatter_seen = false;
  float s = 0.0f;
  if (max_steps < 1) {
    return SEGMENT_PASSED;
  }
  for (int i = 1;; i++) {
    float e = min_float((float)i * step, length);
    float dt = e - s;
    bool scattered = false;
    float t = 0.0f;
    MediumCoefficients coeff;
    if (e == length) {
      offset = lcg_next_float(&state->volume_lcg) * dt;
    }
    sd->P = add_float3(segment->P, scale_float3(segment->D, s + offset));
    if (volume_coefficients_at(kg, sd, state, &coeff)) {
      int flags = sd->flags;
      float3 sigma = medium_extinction(&coeff);
      float3 T = volume_transmittance(sigma, dt);
      float3 next = *throughput;
      if ((flags & SHADING_FLAG_SCATTER) || ((flags & SHADING_FLAG_ABSORPTION) && scatter_seen)) {
        float Tc = volume_channel(T, c);
        scatter_seen = true;
        if (Tc >= 1.0f || 1.0f - xi < Tc) {
          next = mul_float3(*throughput, div_float3_scalar(T, average_float3(T)));
          xi = 1.0f - (1.0f - xi) / Tc;
        }
        else {
          float d = -logf(1.0f - xi) / volume_channel(sigma, c);
          float3 Td = volume_transmittance(sigma, d);
          t = s + d;
          next = mul_float3(*throughput, div_float3_scalar(mul_float3(coeff.scattering, Td),
                                                           average_float3(mul_float3(sigma, Td))));
          scattered = true;
        }
      }
      else if (flags & SHADING_FLAG_ABSORPTION) {
        next = mul_float3(*throughput, T);
      }
      if (L && (flags & SHADING_FLAG_EMISSION)) {
        radiance_add_emission(L, *throughput, segment_emission(&coeff, flags, T, dt),
                              state->bounces);
      }
      if (flags & (SHADING_FLAG_ABSORPTION | SHADING_FLAG_SCATTER)) {
        *throughput = next;
        if (volume_all_below(next, VOLUME_OPACITY_THRESHOLD)) {
          *throughput = make_float3(0.0f, 0.0f, 0.0f);
          return SEGMENT_PASSED;
        }
      }
    }
    if (scattered) {
      sd->P = add_float3(segment->P, scale_float3(segment->D, t));
      return SEGMENT_SCATTERED;
    }
    if (e == length || i == max_steps) {
      return SEGMENT_PASSED;
    }
    s = e;
  }
}

/* Decides from one channel-picked distance whether the path scatters
 * inside the segment. On SEGMENT_SCATTERED the shading point stands at the
 * scatter point with the media's closures. The caller's hash is left as it
 * was. */
KDEVICE int volume_free_flight(KernelContext *kg, BounceState *state, ShadingPoint *sd,
                               const KernelRay *segment, RadianceAccumulator *L,
                               float3 *throughput, const SampleHash *hash, bool heterogeneous)
{
  SampleHash h = multi_jitter_hash(*hash, (uint)state->dimension_base);
  setup_shading_point_for_volume(kg, sd, segment);
  if (heterogeneous) {
    return integrate_marched_segment(kg, state, sd, segment, L, throughput, &h);
  }
  return integrate_uniform_segment(kg, state, sd, segment, L, throughput, &h);
}

#endif /* __NO_VOLUME__ */

#endif /* KERNEL_KERNEL_VOLUME_H */
