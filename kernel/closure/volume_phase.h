#ifndef KERNEL_CLOSURE_VOLUME_PHASE_H
#define KERNEL_CLOSURE_VOLUME_PHASE_H

/* The volume closures: absorption, which is only its weight, and scattering
 * by the Henyey-Greenstein phase function (Henyey and Greenstein 1941),
 * which is its own pdf. Angles are taken between the continuing direction
 * of the arriving ray, -I, and omega_in. The throughput of a path carries
 * the scattering coefficient, so the closure weight never enters a phase
 * value. */

#include "../kernel_eval_sums.h"
#include "bsdf_util.h"

#define VOLUME_PHASE_ISOTROPIC 0.07957747f
#define VOLUME_PHASE_G_LIMIT 0.999f

/* |g| below 0.999 keeps the phase function finite; a NaN g takes the
 * negative sign and stays NaN. */
KDEVICE int volume_scatter_setup(ClosureRecord *sc)
{
  float g = closure_param_float(sc, VOLUME_G_AT);
  float sign = (g >= 0.0f) ? 1.0f : -1.0f;
  sc->type = CLOSURE_VOLUME_SCATTER;
  closure_set_param_float(sc, VOLUME_G_AT, sign * min_float(fabsf(g), VOLUME_PHASE_G_LIMIT));
  return SHADING_FLAG_SCATTER;
}

KDEVICE int volume_absorption_setup(ClosureRecord *sc)
{
  sc->type = CLOSURE_VOLUME_ABSORPTION;
  return SHADING_FLAG_ABSORPTION;
}

/* Per steradian. 1 + g^2 - 2 g c stays positive for |g| <= 0.999. */
KDEVICE float henyey_greenstein_phase(float cos_theta, float g)
{
  float d = 1.0f + g * g - 2.0f * g * cos_theta;
  return (1.0f - g * g) / (d * sqrtf(d)) * VOLUME_PHASE_ISOTROPIC;
}

KDEVICE bool volume_phase_is_isotropic(float g)
{
  return fabsf(g) < 0.001f;
}

KDEVICE float3 henyey_greenstein_eval(const ClosureRecord *sc, float3 I, float3 omega_in,
                                      float *pdf)
{
  float g = closure_param_float(sc, VOLUME_G_AT);
  if (volume_phase_is_isotropic(g)) {
    *pdf = VOLUME_PHASE_ISOTROPIC;
  }
  else {
    *pdf = henyey_greenstein_phase(dot_float3(neg_float3(I), omega_in), g);
  }
  return bsdf_grey(*pdf);
}

/* Inverts the phase function's cumulative distribution in cos theta. A
 * scattered ray carries no differentials. The sample never fails. */
KDEVICE int henyey_greenstein_sample(const ClosureRecord *sc, float3 I, float3 dIdx, float3 dIdy,
                                     float randu, float randv, float3 *eval, float3 *omega_in,
                                     float3 *domega_in_dx, float3 *domega_in_dy, float *pdf)
{
  (void)dIdx;
  (void)dIdy;
  float g = closure_param_float(sc, VOLUME_G_AT);
  float cos_theta;
  if (volume_phase_is_isotropic(g)) {
    cos_theta = 1.0f - 2.0f * randu;
    *pdf = VOLUME_PHASE_ISOTROPIC;
  }
  else {
    float k = (1.0f - g * g) / (1.0f - g + 2.0f * g * randu);
    cos_theta = (1.0f + g * g - k * k) / (2.0f * g);
    *pdf = henyey_greenstein_phase(cos_theta, g);
  }
  float sin_theta = sqrtf(max_float(1.0f - cos_theta * cos_theta, 0.0f));
  float phi = 6.2831855f * randv;
  float3 forward = neg_float3(I);
  float3 X, Y;
  make_orthonormals(forward, &X, &Y);
  *omega_in = add_float3(add_float3(scale_float3(X, sin_theta * cosf(phi)),
                                    scale_float3(Y, sin_theta * sinf(phi))),
                         scale_float3(forward, cos_theta));
  *eval = bsdf_grey(*pdf);
  *domega_in_dx = make_float3(0.0f, 0.0f, 0.0f);
  *domega_in_dy = make_float3(0.0f, 0.0f, 0.0f);
  return LABEL_VOLUME_SCATTER;
}

KDEVICE float3 volume_phase_eval_closure(const ShadingPoint *sd, int slot, float3 omega_in,
                                         float *pdf)
{
  return henyey_greenstein_eval(&sd->closures[slot], sd->I, omega_in, pdf);
}

/* Another kind: colour 0, label 0, the pdf untouched. */
KDEVICE int volume_phase_sample_closure(const ShadingPoint *sd, int slot, float randu,
                                        float randv, float3 *eval, float3 *omega_in,
                                        Differential3 *domega_in, float *pdf)
{
  const ClosureRecord *sc = &sd->closures[slot];
  if (sc->type != CLOSURE_VOLUME_SCATTER) {
    *eval = make_float3(0.0f, 0.0f, 0.0f);
    return LABEL_NONE;
  }
  return henyey_greenstein_sample(sc, sd->I, sd->dI.dx, sd->dI.dy, randu, randv, eval, omega_in,
                                  &domega_in->dx, &domega_in->dy, pdf);
}

/* ---- All phase closures of a point ------------------------------------ */

/* The phase closures but the skipped one (-1 skips none), continuing the
 * sums. The point scatters by the sample-weighted mix of its lobes, so the
 * value is that mix, equal to its pdf: value and pdf are both stored. */
KDEVICE void volume_phase_eval_others(const ShadingPoint *sd, float3 omega_in, float *pdf,
                                      int skip, ClosureEvalSums *eval, float sum_pdf,
                                      float sum_sw)
{
  for (int i = 0; i < sd->closure_count; i++) {
    const ClosureRecord *sc = &sd->closures[i];
    if (i == skip || sc->type != CLOSURE_VOLUME_SCATTER) {
      continue;
    }
    float phase = 0.0f;
    volume_phase_eval_closure(sd, i, omega_in, &phase);
    if (phase != 0.0f) {
      sum_pdf += phase * sc->sample_weight;
    }
    sum_sw += sc->sample_weight;
  }
  *pdf = (sum_sw > 0.0f) ? sum_pdf / sum_sw : 0.0f;
  bsdf_eval_start(eval, CLOSURE_VOLUME_SCATTER, bsdf_grey(*pdf), eval->split_by_class);
}

KDEVICE void volume_phase_eval_all(const KernelContext *kg, const ShadingPoint *sd,
                                   float3 omega_in, ClosureEvalSums *eval, float *pdf)
{
  bsdf_eval_start(eval, CLOSURE_NONE, make_float3(0.0f, 0.0f, 0.0f),
                  kernel_data(kg).film.use_light_pass);
  volume_phase_eval_others(sd, omega_in, pdf, -1, eval, 0.0f, 0.0f);
}

/* One lobe picked by sample weight with the point's closure-pick number
 * and sampled; the other lobes join value and pdf at the sampled
 * direction. A point without closures samples nothing: 0 with pdf 0. */
KDEVICE int volume_phase_sample(const KernelContext *kg, const ShadingPoint *sd, float randu,
                                float randv, ClosureEvalSums *eval, float3 *omega_in,
                                Differential3 *domega_in, float *pdf)
{
  int picked = -1;
  *pdf = 0.0f;
  if (sd->closure_count == 1) {
    picked = 0;
  }
  else if (sd->closure_count > 1) {
    float total = 0.0f;
    for (int i = 0; i < sd->closure_count; i++) {
      if (sd->closures[i].type == CLOSURE_VOLUME_SCATTER) {
        total += sd->closures[i].sample_weight;
      }
    }
    /* A NaN r picks the first phase closure. */
    float r = total * sd->closure_pick;
    float running = 0.0f;
    for (int i = 0; i < sd->closure_count; i++) {
      if (sd->closures[i].type == CLOSURE_VOLUME_SCATTER) {
        running += sd->closures[i].sample_weight;
        if (!(r > running)) {
          picked = i;
          break;
        }
      }
    }
  }
  if (picked < 0 || sd->closures[picked].type != CLOSURE_VOLUME_SCATTER) {
    return LABEL_NONE;
  }
  float3 value;
  int label = volume_phase_sample_closure(sd, picked, randu, randv, &value, omega_in, domega_in,
                                          pdf);
  if (*pdf == 0.0f) {
    return label;
  }
  bsdf_eval_start(eval, CLOSURE_VOLUME_SCATTER, value, kernel_data(kg).film.use_light_pass);
  if (sd->closure_count > 1) {
    float sw = sd->closures[picked].sample_weight;
    volume_phase_eval_others(sd, *omega_in, pdf, picked, eval, *pdf * sw, sw);
  }
  return label;
}

#endif /* KERNEL_CLOSURE_VOLUME_PHASE_H */
