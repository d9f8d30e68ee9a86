#ifndef KERNEL_CLOSURE_BSDF_FRESNEL_H
#define KERNEL_CLOSURE_BSDF_FRESNEL_H

/* Reflectance of a dielectric boundary, unpolarised. eta is the index of
 * the medium behind N relative to the medium on N's side. */

#include "bsdf_util.h"

/* Mirror direction R and refracted direction T of I about N with their
 * differentials; *inside tells that I lies behind N (a dot product of 0
 * counts as behind). Total internal reflection gives 1 and T = 0. */
KDEVICE float fresnel_dielectric(float eta, float3 N, float3 I, float3 *R, float3 *T,
                                 float3 dIdx, float3 dIdy, float3 *dRdx, float3 *dRdy,
                                 float3 *dTdx, float3 *dTdy, int *inside)
{
  float c = dot_float3(N, I);
  float n;
  if (c > 0.0f) {
    *inside = 0;
    n = 1.0f / eta;
  }
  else {
    *inside = 1;
    N = neg_float3(N);
    c = -c;
    n = eta;
  }
  *R = sub_float3(scale_float3(N, 2.0f * c), I);
  *dRdx = sub_float3(scale_float3(N, 2.0f * dot_float3(N, dIdx)), dIdx);
  *dRdy = sub_float3(scale_float3(N, 2.0f * dot_float3(N, dIdy)), dIdy);

  float arg = 1.0f - (1.0f - c * c) * (n * n);
  if (arg < 0.0f) {
    *T = make_float3(0.0f, 0.0f, 0.0f);
    *dTdx = make_float3(0.0f, 0.0f, 0.0f);
    *dTdy = make_float3(0.0f, 0.0f, 0.0f);
    return 1.0f;
  }
  float dnp = max_float(sqrtf(arg), 1e-7f);
  float nK = n * c - dnp;
  *T = sub_float3(scale_float3(N, nK), scale_float3(I, n));
  float k = n - (n * n) * c / dnp;
  *dTdx = sub_float3(scale_float3(N, dot_float3(dIdx, N) * k), scale_float3(dIdx, n));
  *dTdy = sub_float3(scale_float3(N, dot_float3(dIdy, N) * k), scale_float3(dIdy, n));

  /* The sum of the two squares does not depend on the order of the media,
   * so eta itself serves both sides. */
  float c2 = -dot_float3(N, *T);
  float p1 = (eta * c - c2) / (eta * c + c2);
  float p2 = (c - eta * c2) / (eta * c2 + c);
  return 0.5f * (p1 * p1 + p2 * p2);
}

KDEVICE float fresnel_dielectric_cos(float cosi, float eta)
{
  float c = fabsf(cosi);
  float g2 = eta * eta - 1.0f + c * c;
  if (g2 <= 0.0f) {
    return 1.0f;
  }
  float g = sqrtf(g2);
  float A = (g - c) / (g + c);
  float B = (c * (g + c) - 1.0f) / (c * (g - c) + 1.0f);
  return 0.5f * A * A * (1.0f + B * B);
}

#endif /* KERNEL_CLOSURE_BSDF_FRESNEL_H */
