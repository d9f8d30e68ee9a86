#ifndef KERNEL_KERNEL_AO_H
#define KERNEL_KERNEL_AO_H

/* Ambient occlusion: cosine-weighted rays around the point's AO normal; a
 * ray that travels the AO distance unblocked adds the AO colour. */

#include "kernel_accumulate.h"
#include "kernel_random.h"
#include "kernel_shadow.h"

/* The AO ray of one direction around N; false below the geometric
 * surface. */
KDEVICE bool ambient_occlusion_ray(const KernelContext *kg, const ShadingPoint *sd, float3 N,
                                   float u, float v, KernelRay *ray)
{
  float3 D;
  float pdf;
  cosine_hemisphere_direction(N, u, v, &D, &pdf);
  if (!(dot_float3(D, sd->Ng) > 0.0f) || pdf == 0.0f) {
    return false;
  }
  ray->P = offset_ray_origin(sd->P, sd->Ng);
  ray->D = D;
  ray->t = kernel_data(kg).background.ao_distance;
  ray->time = sd->time;
  ray->dP = sd->dP;
  zero_differential3(&ray->dD);
  return true;
}

/* One AO direction and its test; adds nothing below the geometric surface
 * or when blocked. */
KDEVICE void ambient_occlusion_sample(KernelContext *kg, ShadingPoint *sd, ShadingPoint *esd,
                                      RadianceAccumulator *L, BounceState *state,
                                      float3 throughput, float3 ao_color, float3 alpha,
                                      float3 N, float u, float v)
{
  KernelRay ray;
  float3 visibility = make_float3(1.0f, 1.0f, 1.0f);
  if (!ambient_occlusion_ray(kg, sd, N, u, v, &ray)) {
    return;
  }
  /* A zero distance is never tested and counts as open. */
  if (ray.t != 0.0f && shadow_blocked(kg, esd, state, &ray, &visibility)) {
    return;
  }
  radiance_add_occlusion(L, throughput, alpha, ao_color, visibility, state->bounces);
}

/* The AO colour, alpha and ray of one path bounce, on the bounce's own
 * direction numbers; false when the direction adds nothing. */
KDEVICE bool path_ambient_occlusion_ray(const KernelContext *kg, const ShadingPoint *sd,
                                        const BounceState *state, const SampleHash *hash,
                                        float3 *ao_color, float3 *alpha, KernelRay *ray)
{
  float u, v;
  float3 N;
  path_sample_2d(kg, hash, state, SAMPLE_BSDF_U, &u, &v);
  *ao_color = shading_point_ao_color(kg, sd, kernel_data(kg).background.ao_factor, &N);
  *alpha = shading_point_alpha(kg, sd);
  return ambient_occlusion_ray(kg, sd, N, u, v, ray);
}

/* One AO ray of a path bounce. */
KDEVICE void path_ambient_occlusion(KernelContext *kg, ShadingPoint *sd, ShadingPoint *esd,
                                    RadianceAccumulator *L, BounceState *state,
                                    const SampleHash *hash, float3 throughput)
{
  float3 ao_color, alpha;
  KernelRay ray;
  float3 visibility = make_float3(1.0f, 1.0f, 1.0f);
  if (!path_ambient_occlusion_ray(kg, sd, state, hash, &ao_color, &alpha, &ray)) {
    return;
  }
  if (ray.t != 0.0f && shadow_blocked(kg, esd, state, &ray, &visibility)) {
    return;
  }
  radiance_add_occlusion(L, throughput, alpha, ao_color, visibility, state->bounces);
}

/* ao_samples rays of weight 1 / ao_samples. */
KDEVICE void branched_ambient_occlusion(KernelContext *kg, ShadingPoint *sd, ShadingPoint *esd,
                                        RadianceAccumulator *L, BounceState *state,
                                        const SampleHash *hash, float3 throughput)
{
  int n = kernel_data(kg).integrator.ao_samples;
  float w;
  float3 N;
  float3 ao_color;
  float3 alpha;
  if (n <= 0) {
    return;
  }
  w = 1.0f / (float)n;
  ao_color = shading_point_ao_color(kg, sd, kernel_data(kg).background.ao_factor, &N);
  alpha = shading_point_alpha(kg, sd);
  for (int j = 0; j < n; j++) {
    float u, v;
    branch_sample_2d(kg, hash, state, j, n, SAMPLE_BSDF_U, &u, &v);
    ambient_occlusion_sample(kg, sd, esd, L, state, scale_float3(throughput, w), ao_color, alpha,
                             N, u, v);
  }
}

#endif /* KERNEL_KERNEL_AO_H */
