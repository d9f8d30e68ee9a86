/*
 * Samples lobes that have a single outgoing direction, so the random numbers go unused. Each setup
 * only tags the record with its type and raises no evaluation flag. A sampler writes pdf and eval
 * only when it succeeds, while its label is the same either way, so a caller has to zero pdf
 * beforehand to recognise a failed sample.
 */
#ifndef KERNEL_CLOSURE_BSDF_SHARP_H
#define KERNEL_CLOSURE_BSDF_SHARP_H

/* Delta lobes: the perfect mirror and sharp refraction. They have no
 * evaluation; a sample reports value and pdf 1e6 so that value / pdf is 1.
 * The Fresnel share of a glass is in the closure weights, not here. */

#include "bsdf_fresnel.h"

KDEVICE int bsdf_reflection_setup(ClosureRecord *sc)
{
  sc->type = CLOSURE_REFLECTION_SHARP;
  return SHADING_FLAG_BSDF;
}

KDEVICE int bsdf_refraction_setup(ClosureRecord *sc)
{
  sc->type = CLOSURE_REFRACTION_SHARP;
  return SHADING_FLAG_BSDF;
}

KDEVICE int bsdf_reflection_sample(const ClosureRecord *sc, float3 Ng, float3 I, float3 dIdx,
                                   float3 dIdy, float randu, float randv, float3 *eval,
                                   float3 *omega_in, float3 *domega_in_dx,
                                   float3 *domega_in_dy, float *pdf)
{
  (void)randu;
  (void)randv;
  float3 N = closure_param_float3(sc, MICROFACET_N_AT);
  float cosNO = dot_float3(N, I);
  if (cosNO > 0.0f) {
    *omega_in = sub_float3(scale_float3(N, 2.0f * cosNO), I);
    if (dot_float3(Ng, *omega_in) > 0.0f) {
      *domega_in_dx = mirror_differential(N, dIdx);
      *domega_in_dy = mirror_differential(N, dIdy);
      *pdf = BSDF_SINGULAR_VALUE;
      *eval = bsdf_grey(BSDF_SINGULAR_VALUE);
    }
  }
  return LABEL_REFLECT | LABEL_SINGULAR;
}

KDEVICE int bsdf_refraction_sample(const ClosureRecord *sc, float3 Ng, float3 I, float3 dIdx,
                                   float3 dIdy, float randu, float randv, float3 *eval,
                                   float3 *omega_in, float3 *domega_in_dx,
                                   float3 *domega_in_dy, float *pdf)
{
  (void)Ng;
  (void)randu;
  (void)randv;
  float3 R, T, dRdx, dRdy, dTdx, dTdy;
  int inside;
  float F = fresnel_dielectric(closure_param_float(sc, MICROFACET_IOR_AT),
                               closure_param_float3(sc, MICROFACET_N_AT), I, &R, &T, dIdx, dIdy,
                               &dRdx, &dRdy, &dTdx, &dTdy, &inside);
  /* F serves only for this test: at exactly 1 all light is reflected and nothing is left to
     refract. */
  if (!inside && F != 1.0f) {
    *pdf = BSDF_SINGULAR_VALUE;
    *eval = bsdf_grey(BSDF_SINGULAR_VALUE);
    *omega_in = T;
    *domega_in_dx = dTdx;
    *domega_in_dy = dTdy;
  }
  return LABEL_TRANSMIT | LABEL_SINGULAR;
}

#endif /* KERNEL_CLOSURE_BSDF_SHARP_H */
