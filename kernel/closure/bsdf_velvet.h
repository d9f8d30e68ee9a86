#ifndef KERNEL_CLOSURE_BSDF_VELVET_H
#define KERNEL_CLOSURE_BSDF_VELVET_H

/* Ashikhmin's velvet: a sheen from a distribution of microfibres around
 * the half vector, sampled uniformly over the hemisphere. */

#include "bsdf_util.h"

KDEVICE int bsdf_velvet_setup(ClosureRecord *sc)
{
  float sigma = max_float(closure_param_float(sc, VELVET_SIGMA_AT), 0.01f);
  closure_set_param_float(sc, VELVET_SIGMA_AT, sigma);
  closure_set_param_float(sc, VELVET_INV_SIGMA2_AT, 1.0f / (sigma * sigma));
  sc->type = CLOSURE_VELVET;
  return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
}

/* The value toward omega_in, or false where the lobe has none: both
 * directions must lie above N and the half vector must be neither N nor
 * edge-on to I. The sample applies the same tests, so that a sampled value
 * is the evaluation's. */
KDEVICE bool bsdf_velvet_value(const ClosureRecord *sc, float3 I, float3 omega_in, float *value)
{
  float3 N = closure_param_float3(sc, VELVET_N_AT);
  float cosNO = dot_float3(N, I);
  float cosNI = dot_float3(N, omega_in);
  if (!(cosNO > 0.0f && cosNI > 0.0f)) {
    return false;
  }
  float3 H = normalized(add_float3(I, omega_in));
  float cosNH = dot_float3(N, H);
  float cosHO = fabsf(dot_float3(I, H));
  if (!(fabsf(cosNH) < 0.99999f && cosHO > 1e-5f)) {
    return false;
  }
  float inv_sigma2 = closure_param_float(sc, VELVET_INV_SIGMA2_AT);
  float q = max_float(cosNH / cosHO, 1e-5f);
  float fac1 = 2.0f * fabsf(q * cosNO);
  float fac2 = 2.0f * fabsf(q * cosNI);
  float G = min_float(1.0f, min_float(fac1, fac2));
  float cosNH2 = cosNH * cosNH;
  float s2 = 1.0f - cosNH2;
  float cot2 = cosNH2 / s2;
  float D = expf(-cot2 * inv_sigma2) * inv_sigma2 * M_1_PI_FLOAT / (s2 * s2);
  *value = 0.25f * D * G / cosNO;
  return true;
}

KDEVICE float3 bsdf_velvet_eval(const ClosureRecord *sc, float3 I, float3 omega_in, float *pdf)
{
  float value;
  if (!bsdf_velvet_value(sc, I, omega_in, &value)) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  *pdf = M_1_2PI_FLOAT;
  return bsdf_grey(value);
}

KDEVICE int bsdf_velvet_sample(const ClosureRecord *sc, float3 Ng, float3 I, float3 dIdx,
                               float3 dIdy, float randu, float randv, float3 *eval,
                               float3 *omega_in, float3 *domega_in_dx, float3 *domega_in_dy,
                               float *pdf)
{
  float3 N = closure_param_float3(sc, VELVET_N_AT);
  float value;
  uniform_hemisphere_sample(N, randu, randv, omega_in, pdf);
  if (dot_float3(Ng, *omega_in) > 0.0f && bsdf_velvet_value(sc, I, *omega_in, &value)) {
    *eval = bsdf_grey(value);
    *domega_in_dx = mirror_differential(N, dIdx);
    *domega_in_dy = mirror_differential(N, dIdy);
  }
  else {
    *pdf = 0.0f;
  }
  return LABEL_REFLECT | LABEL_DIFFUSE;
}

#endif /* KERNEL_CLOSURE_BSDF_VELVET_H */
