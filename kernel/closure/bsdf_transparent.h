#ifndef KERNEL_CLOSURE_BSDF_TRANSPARENT_H
#define KERNEL_CLOSURE_BSDF_TRANSPARENT_H

/* Straight pass-through: the ray goes on unbent, with value and pdf 1. */

#include "bsdf_util.h"

KDEVICE int bsdf_transparent_setup(ClosureRecord *sc)
{
  sc->type = CLOSURE_TRANSPARENT;
  return SHADING_FLAG_BSDF | SHADING_FLAG_TRANSPARENT;
}

KDEVICE int bsdf_transparent_sample(const ClosureRecord *sc, float3 Ng, float3 I, float3 dIdx,
                                    float3 dIdy, float randu, float randv, float3 *eval,
                                    float3 *omega_in, float3 *domega_in_dx,
                                    float3 *domega_in_dy, float *pdf)
{
  (void)sc;
  (void)Ng;
  (void)randu;
  (void)randv;
  *omega_in = neg_float3(I);
  *domega_in_dx = neg_float3(dIdx);
  *domega_in_dy = neg_float3(dIdy);
  *pdf = 1.0f;
  *eval = make_float3(1.0f, 1.0f, 1.0f);
  return LABEL_TRANSMIT | LABEL_TRANSPARENT;
}

#endif /* KERNEL_CLOSURE_BSDF_TRANSPARENT_H */
