#ifndef KERNEL_KERNEL_LIGHT_CONNECT_H
#define KERNEL_KERNEL_LIGHT_CONNECT_H

/* Direct light at a shading point: a point on a light, the closures'
 * response toward it with its emission, the shadow ray, and the sum it adds
 * to the sample's light. Whether that counts as direct or indirect light is
 * the accumulator's matter, by the path's bounce count. */

#include "kernel_accumulate.h"
#include "kernel_emission.h"
#include "kernel_random.h"
#include "kernel_shadow.h"

/* The light sample's emission, the closures' response toward it and its
 * shadow ray; false when it adds nothing. */
KDEVICE bool connect_light_sample_ray(const KernelContext *kg, ShadingPoint *sd,
                                      ShadingPoint *esd, LightSampleRecord *ls,
                                      BounceState *state, KernelRay *ray, ClosureEvalSums *eval,
                                      bool *is_lamp, bool per_closure)
{
  *is_lamp = false;
  ray->time = sd->time;
  return direct_light_emission(kg, sd, esd, ls, state, ray, eval, is_lamp, per_closure);
}

/* One light sample: response, shadow, emission, and the addition with the
 * throughput times weight (the weight is also the shadow factor). The
 * shadow comes before the light's shader, which a blocked ray does not
 * need; the two read nothing of each other. */
KDEVICE_OUTLINE void connect_light_sample(KernelContext *kg, ShadingPoint *sd, ShadingPoint *esd,
                                          LightSampleRecord *ls, BounceState *state,
                                          const float3 *throughput, float weight,
                                          RadianceAccumulator *L, bool per_closure)
{
  KernelRay ray;
  ClosureEvalSums eval;
  bool is_lamp;
  float phase_pdf;
  float3 shadow = make_float3(1.0f, 1.0f, 1.0f);
  if (!direct_light_response(kg, sd, ls, &eval, &phase_pdf, per_closure)) {
    return;
  }
  ray.time = sd->time;
  direct_light_shadow_ray(sd, ls, &ray, &is_lamp);
  if (ray.t != 0.0f && shadow_blocked(kg, esd, state, &ray, &shadow)) {
    return;
  }
  if (!direct_light_weigh(kg, sd, esd, ls, state, &eval, phase_pdf)) {
    return;
  }
  radiance_add_light(L, scale_float3(*throughput, weight), &eval, shadow, weight, state->bounces,
                     is_lamp);
}

/* The light pick and the point on the light, from the path's numbers. */
KDEVICE void connect_sample_one_light(KernelContext *kg, const SampleHash *hash,
                                      ShadingPoint *sd, const BounceState *state,
                                      LightSampleRecord *ls)
{
  float pick = path_sample_1d(kg, hash, state, SAMPLE_LIGHT_PICK);
  float u, v;
  path_sample_2d(kg, hash, state, SAMPLE_LIGHT_U, &u, &v);
  sample_light(kg, pick, u, v, sd->time, sd->P, state->bounces, ls);
}

/* One light picked from the whole distribution for a surface point; false
 * when direct light is off or the point's closures take none. */
KDEVICE bool connect_pick_surface_light(KernelContext *kg, const SampleHash *hash,
                                        ShadingPoint *sd, const BounceState *state,
                                        LightSampleRecord *ls)
{
  if (!kernel_data(kg).integrator.direct_light_enabled || !(sd->flags & SHADING_FLAG_BSDF_EVAL)) {
    return false;
  }
  connect_sample_one_light(kg, hash, sd, state, ls);
  return true;
}

/* The light sample and shadow ray of one light picked from the whole
 * distribution, at a surface point; false when it adds nothing. */
KDEVICE bool connect_one_light_ray(KernelContext *kg, const SampleHash *hash,
                                   ShadingPoint *sd, ShadingPoint *esd, BounceState *state,
                                   KernelRay *ray, ClosureEvalSums *eval, bool *is_lamp)
{
  LightSampleRecord ls;
  return connect_pick_surface_light(kg, hash, sd, state, &ls) &&
         connect_light_sample_ray(kg, sd, esd, &ls, state, ray, eval, is_lamp, false);
}

/* One light picked from the whole distribution, at a surface point. */
KDEVICE void connect_one_light(KernelContext *kg, const SampleHash *hash, ShadingPoint *sd,
                               ShadingPoint *esd, const float3 *throughput, BounceState *state,
                               RadianceAccumulator *L)
{
  LightSampleRecord ls;
  if (connect_pick_surface_light(kg, hash, sd, state, &ls)) {
    connect_light_sample(kg, sd, esd, &ls, state, throughput, 1.0f, L, false);
  }
}

/* The same at a scatter point inside a volume, which has no closure
 * flags. */
KDEVICE void connect_one_light_at_scatter(KernelContext *kg, const SampleHash *hash,
                                          ShadingPoint *sd, ShadingPoint *esd,
                                          const float3 *throughput, BounceState *state,
                                          RadianceAccumulator *L)
{
  LightSampleRecord ls;
  if (!kernel_data(kg).integrator.direct_light_enabled) {
    return;
  }
  connect_sample_one_light(kg, hash, sd, state, &ls);
  if (!(ls.pdf != 0.0f && ls.pdf == ls.pdf)) {
    return;
  }
  connect_light_sample(kg, sd, esd, &ls, state, throughput, 1.0f, L, false);
}

/* n = samples x scale, rounded up in single precision (an integral product
 * stays). */
KDEVICE int light_sample_count_scaled(int samples, float scale)
{
  return ceil_as_int((float)samples * scale);
}

/* Every lamp with its own samples, then the emissive triangles; each light
 * adds the mean of its samples, scaled. With all_lights 0, one light as
 * connect_one_light, scaled. Callers test direct_light_enabled. per_closure
 * weighs each closure against the light by its own pdf, for points whose
 * closures all bounce on their own. */
KDEVICE_OUTLINE void connect_lights_all(KernelContext *kg, const SampleHash *hash, ShadingPoint *sd,
                                        ShadingPoint *esd, BounceState *state,
                                        const float3 *throughput, float sample_scale,
                                        RadianceAccumulator *L, int all_lights, bool per_closure)
{
  int lamps = kernel_data(kg).integrator.lamp_count;
  bool triangles = kernel_data(kg).integrator.pdf_triangles != 0.0f;
  LightSampleRecord ls;
  if (!(sd->flags & SHADING_FLAG_BSDF_EVAL)) {
    return;
  }
  if (!all_lights) {
    connect_sample_one_light(kg, hash, sd, state, &ls);
    connect_light_sample(kg, sd, esd, &ls, state, throughput, sample_scale, L, per_closure);
    return;
  }

  for (int i = 0; i < lamps; i++) {
    int n;
    float w;
    SampleHash lamp_hash;
    if (lamp_bounce_limit_exceeded(kg, i, state->bounces)) {
      continue;
    }
    n = light_sample_count_scaled(lamp_sample_count(kg, i), sample_scale);
    if (n < 1) {
      continue;
    }
    /* Skipped lamps still count: the weight undoes the lamp pick that the
     * sample divides out. */
    w = sample_scale / (float)(lamps * n);
    if (triangles) {
      w *= 0.5f;
    }
    lamp_hash = multi_jitter_hash(*hash, (uint)i);
    for (int j = 0; j < n; j++) {
      float u, v;
      branch_sample_2d(kg, &lamp_hash, state, j, n, SAMPLE_LIGHT_U, &u, &v);
      sample_one_lamp(kg, i, u, v, sd->P, &ls);
      connect_light_sample(kg, sd, esd, &ls, state, throughput, w, L, per_closure);
    }
  }

  if (triangles) {
    int n = light_sample_count_scaled(kernel_data(kg).integrator.mesh_light_samples, sample_scale);
    float w;
    if (n < 1) {
      return;
    }
    w = sample_scale / (float)n;
    if (lamps != 0) {
      w *= 0.5f;
    }
    for (int j = 0; j < n; j++) {
      float pick = branch_sample_1d(kg, hash, state, j, n, SAMPLE_LIGHT_PICK);
      float u, v;
      branch_sample_2d(kg, hash, state, j, n, SAMPLE_LIGHT_U, &u, &v);
      /* The triangles hold the first half of the distribution when lamps
       * exist. */
      if (lamps != 0) {
        pick *= 0.5f;
      }
      sample_light(kg, pick, u, v, sd->time, sd->P, state->bounces, &ls);
      connect_light_sample(kg, sd, esd, &ls, state, throughput, w, L, per_closure);
    }
  }
}

#endif /* KERNEL_KERNEL_LIGHT_CONNECT_H */
