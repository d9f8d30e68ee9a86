#ifndef KERNEL_CLOSURE_BSDF_UTIL_H
#define KERNEL_CLOSURE_BSDF_UTIL_H

/* Helpers every closure shares: its frame, its hemisphere samplers and the
 * mirrored ray differentials. The frame and the samplers are the kernel's
 * own (orthonormal_frame, the hemisphere directions); the closures call
 * them by these names. */

#include "../kernel_montecarlo.h"
#include "closure_layout.h"

#define BSDF_SINGULAR_VALUE 1e6f
#define FLT_MIN_FLOAT 1.1754944e-38f

KDEVICE void make_orthonormals(float3 N, float3 *X, float3 *Y)
{
  orthonormal_frame(N, X, Y);
}

/* Angle from randu, radius from randv. */
KDEVICE void cosine_hemisphere_sample(float3 N, float randu, float randv, float3 *omega_in,
                                      float *pdf)
{
  cosine_hemisphere_direction(N, randu, randv, omega_in, pdf);
}

/* Height from randu, angle from randv. */
KDEVICE void uniform_hemisphere_sample(float3 N, float randu, float randv, float3 *omega_in,
                                       float *pdf)
{
  uniform_hemisphere_direction(N, randu, randv, omega_in, pdf);
}

/* The differential d of I mirrored about the unit axis a. */
KDEVICE float3 mirror_differential(float3 a, float3 d)
{
  return sub_float3(scale_float3(a, 2.0f * dot_float3(a, d)), d);
}

/* A pdf that a caller may use: neither 0 nor NaN. */
KDEVICE bool bsdf_pdf_usable(float pdf)
{
  return pdf == pdf && pdf != 0.0f;
}

KDEVICE float3 bsdf_grey(float v)
{
  return make_float3(v, v, v);
}

#endif /* KERNEL_CLOSURE_BSDF_UTIL_H */
