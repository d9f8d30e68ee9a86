/*
 * Shades a rough diffuse closure in two stages. The setup turns the roughness into two
 * coefficients kept in the closure record, and one intensity function reads them back for both
 * evaluation and sampling, so a direction gets the same value by either route. The setup must
 * therefore have run before the other two are called.
 */
#ifndef KERNEL_CLOSURE_BSDF_OREN_NAYAR_H
#define KERNEL_CLOSURE_BSDF_OREN_NAYAR_H

/* Rough diffuse reflection (Oren and Nayar's qualitative model, in the
 * form of Fujii's improvement), sampled uniformly over the hemisphere. */

#include "bsdf_util.h"

KDEVICE int bsdf_oren_nayar_setup(ClosureRecord *sc)
{
  /* The stored roughness stays as given: only the merge test reads it. */
  float s = saturate_float(closure_param_float(sc, OREN_NAYAR_ROUGHNESS_AT));
  /* Roughness 0 gives A = 1/pi and B = 0, which is plain Lambert; roughness 1 gives A = B =
     1/4.0457, about 0.247. */
  float A = 1.0f / (M_PI_FLOAT + 0.9041297f * s);
  sc->type = CLOSURE_OREN_NAYAR;
  closure_set_param_float(sc, OREN_NAYAR_A_AT, A);
  closure_set_param_float(sc, OREN_NAYAR_B_AT, s * A);
  return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
}

KDEVICE float bsdf_oren_nayar_intensity(const ClosureRecord *sc, float3 N, float3 I,
                                        float3 omega_in)
{
  float nl = max_float(dot_float3(N, omega_in), 0.0f);
  float nv = max_float(dot_float3(I, N), 0.0f);
  float t = dot_float3(I, omega_in) - nv * nl;
  /* Only a positive t is divided, and the tiny addend keeps the quotient finite when both cosines
     were clamped to 0. */
  if (t > 0.0f) {
    t = t / (max_float(nl, nv) + FLT_MIN_FLOAT);
  }
  /* The leading nl is the cosine term, so the value already includes it. */
  return nl * (closure_param_float(sc, OREN_NAYAR_A_AT) +
               closure_param_float(sc, OREN_NAYAR_B_AT) * t);
}

KDEVICE float3 bsdf_oren_nayar_eval(const ClosureRecord *sc, float3 I, float3 omega_in,
                                    float *pdf)
{
  float3 N = closure_param_float3(sc, OREN_NAYAR_N_AT);
  if (dot_float3(N, omega_in) > 0.0f) {
    *pdf = M_1_2PI_FLOAT;
    return bsdf_grey(bsdf_oren_nayar_intensity(sc, N, I, omega_in));
  }
  *pdf = 0.0f;
  return make_float3(0.0f, 0.0f, 0.0f);
}

KDEVICE int bsdf_oren_nayar_sample(const ClosureRecord *sc, float3 Ng, float3 I, float3 dIdx,
                                   float3 dIdy, float randu, float randv, float3 *eval,
                                   float3 *omega_in, float3 *domega_in_dx,
                                   float3 *domega_in_dy, float *pdf)
{
  float3 N = closure_param_float3(sc, OREN_NAYAR_N_AT);
  uniform_hemisphere_sample(N, randu, randv, omega_in, pdf);
  /* A direction above N can still lie below Ng. Such a sample reports pdf 0 and leaves the
     differentials unwritten. */
  if (dot_float3(Ng, *omega_in) > 0.0f) {
    *eval = bsdf_grey(bsdf_oren_nayar_intensity(sc, N, I, *omega_in));
    *domega_in_dx = mirror_differential(N, dIdx);
    *domega_in_dy = mirror_differential(N, dIdy);
  }
  else {
    *pdf = 0.0f;
    *eval = make_float3(0.0f, 0.0f, 0.0f);
  }
  return LABEL_REFLECT | LABEL_DIFFUSE;
}

#endif /* KERNEL_CLOSURE_BSDF_OREN_NAYAR_H */
