/*
 * Two cosine lobes about N, one on each side of the surface. Setup stamps the lobe's type on the
 * record and returns its shading flags; eval then gives value and pdf for a given direction, while
 * sample draws a direction and reports the same pair.
 */
#ifndef KERNEL_CLOSURE_BSDF_DIFFUSE_H
#define KERNEL_CLOSURE_BSDF_DIFFUSE_H

/* Lambert reflection and its transmitting twin, translucency. Both read
 * only N, and their sampling is exactly their value, so value / pdf is 1. */

#include "bsdf_util.h"

KDEVICE int bsdf_diffuse_setup(ClosureRecord *sc)
{
  sc->type = CLOSURE_DIFFUSE;
  return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
}

KDEVICE int bsdf_translucent_setup(ClosureRecord *sc)
{
  sc->type = CLOSURE_TRANSLUCENT;
  return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
}

KDEVICE float3 bsdf_diffuse_eval(const ClosureRecord *sc, float3 I, float3 omega_in, float *pdf)
{
  (void)I;
  /* The clamp gives directions behind N a value and pdf of 0; a cosine of 0.5 gives 0.5 / pi,
     about 0.159. */
  float v = max_float(dot_float3(closure_param_float3(sc, CLOSURE_N_AT), omega_in), 0.0f) *
            M_1_PI_FLOAT;
  *pdf = v;
  return bsdf_grey(v);
}

KDEVICE float3 bsdf_translucent_eval(const ClosureRecord *sc, float3 I, float3 omega_in,
                                     float *pdf)
{
  (void)I;
  /* The negated dot moves the lobe behind N: a dot of -0.5 gives about 0.159, and 0.5 gives 0. */
  float v = max_float(-dot_float3(closure_param_float3(sc, CLOSURE_N_AT), omega_in), 0.0f) *
            M_1_PI_FLOAT;
  *pdf = v;
  return bsdf_grey(v);
}

KDEVICE int bsdf_diffuse_sample(const ClosureRecord *sc, float3 Ng, float3 I, float3 dIdx,
                                float3 dIdy, float randu, float randv, float3 *eval,
                                float3 *omega_in, float3 *domega_in_dx, float3 *domega_in_dy,
                                float *pdf)
{
  (void)I;
  float3 N = closure_param_float3(sc, CLOSURE_N_AT);
  cosine_hemisphere_sample(N, randu, randv, omega_in, pdf);
  /* The draw is about N, which can differ from Ng, so it may land below the geometric surface.
     Then only pdf is set, to 0, and eval and the differentials stay unwritten: test pdf before
     reading them. */
  if (dot_float3(Ng, *omega_in) > 0.0f) {
    *eval = bsdf_grey(*pdf);
    *domega_in_dx = mirror_differential(N, dIdx);
    *domega_in_dy = mirror_differential(N, dIdy);
  }
  else {
    *pdf = 0.0f;
  }
  return LABEL_REFLECT | LABEL_DIFFUSE;
}

KDEVICE int bsdf_translucent_sample(const ClosureRecord *sc, float3 Ng, float3 I, float3 dIdx,
                                    float3 dIdy, float randu, float randv, float3 *eval,
                                    float3 *omega_in, float3 *domega_in_dx,
                                    float3 *domega_in_dy, float *pdf)
{
  (void)I;
  float3 N = closure_param_float3(sc, CLOSURE_N_AT);
  cosine_hemisphere_sample(neg_float3(N), randu, randv, omega_in, pdf);
  /* A direction exactly in the plane of Ng is rejected here as in the reflecting lobe. */
  if (dot_float3(Ng, *omega_in) >= 0.0f) {
    *pdf = 0.0f;
  }
  else {
    *eval = bsdf_grey(*pdf);
    *domega_in_dx = neg_float3(mirror_differential(N, dIdx));
    *domega_in_dy = neg_float3(mirror_differential(N, dIdy));
  }
  return LABEL_TRANSMIT | LABEL_DIFFUSE;
}

#endif /* KERNEL_CLOSURE_BSDF_DIFFUSE_H */
