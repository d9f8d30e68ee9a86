#ifndef KERNEL_CLOSURE_CLOSURE_POINT_H
#define KERNEL_CLOSURE_CLOSURE_POINT_H

/* All closures of a shading point as one scattering function: its response
 * toward a direction, one sampled direction, the roughness floor, and the
 * plain sums over closure classes that passes and bakes read. A BSDF
 * closure is any slot below kind 32, refused kind-0 slots included: they
 * have no lobe but keep their sample weight in the normalisation. */

#include "bsdf.h"

KDEVICE bool closure_is_bsdf(int kind)
{
  return closure_class_is_bsdf(kind);
}

/* Adds every BSDF closure but the skipped one (-1 skips none) to the sums,
 * continuing sum_pdf and sum_sw, and stores their sample-weighted pdf. */
KDEVICE void bsdf_eval_others(const KernelContext *kg, ShadingPoint *sd, float3 omega_in,
                              float *pdf, int skip, ClosureEvalSums *bsdf_eval, float sum_pdf,
                              float sum_sw)
{
  for (int i = 0; i < sd->closure_count; i++) {
    const ClosureRecord *sc = &sd->closures[i];
    if (i == skip || !closure_is_bsdf(sc->type)) {
      continue;
    }
    float closure_pdf = 0.0f;
    float3 value = bsdf_eval_dispatch(kg, sd, i, omega_in, &closure_pdf);
    if (bsdf_pdf_usable(closure_pdf)) {
      bsdf_eval_add(bsdf_eval, sc->type, mul_float3(value, sc->weight));
      sum_pdf += closure_pdf * sc->sample_weight;
    }
    sum_sw += sc->sample_weight;
  }
  *pdf = (sum_sw > 0.0f) ? sum_pdf / sum_sw : 0.0f;
}

/* The branched integrator's form: each closure weighted against the light
 * by its own pdf. Only accumulates. */
KDEVICE void bsdf_eval_all_branched(const KernelContext *kg, ShadingPoint *sd, float3 omega_in,
                                    ClosureEvalSums *bsdf_eval, float light_pdf, bool use_mis)
{
  for (int i = 0; i < sd->closure_count; i++) {
    const ClosureRecord *sc = &sd->closures[i];
    if (!closure_is_bsdf(sc->type)) {
      continue;
    }
    float closure_pdf = 0.0f;
    float3 value = bsdf_eval_dispatch(kg, sd, i, omega_in, &closure_pdf);
    if (bsdf_pdf_usable(closure_pdf)) {
      float w = use_mis ? power_heuristic(light_pdf, closure_pdf) : 1.0f;
      bsdf_eval_add(bsdf_eval, sc->type, scale_float3(mul_float3(value, sc->weight), w));
    }
  }
}

/* The response toward a light at omega_in, weighted by the power heuristic
 * (Veach 1997) of the light pdf against the closures' when use_mis is set.
 * The closures' pdf must be the one their bounce samples by: per_closure
 * where every closure bounces on its own, else the sample-weighted mix. The
 * transparent sum is never weighted. */
KDEVICE void bsdf_eval_all(const KernelContext *kg, ShadingPoint *sd, float3 omega_in,
                           ClosureEvalSums *bsdf_eval, float light_pdf, bool use_mis,
                           bool per_closure)
{
  bsdf_eval_start(bsdf_eval, CLOSURE_NONE, make_float3(0.0f, 0.0f, 0.0f),
                  kernel_data(kg).film.use_light_pass);
  if (per_closure) {
    bsdf_eval_all_branched(kg, sd, omega_in, bsdf_eval, light_pdf, use_mis);
    return;
  }
  float pdf;
  bsdf_eval_others(kg, sd, omega_in, &pdf, -1, bsdf_eval, 0.0f, 0.0f);
  if (use_mis) {
    bsdf_eval_scale(bsdf_eval, bsdf_grey(power_heuristic(light_pdf, pdf)));
  }
}

/* Picks one closure by sample weight with the shading point's closure-pick
 * number and samples it; the other BSDF closures join the value and the
 * pdf at the sampled direction. 0 with pdf 0 when nothing was sampled,
 * also for a point without closures. */
KDEVICE int bsdf_sample_shading_point(const KernelContext *kg, ShadingPoint *sd, float randu,
                                      float randv, ClosureEvalSums *bsdf_eval, float3 *omega_in,
                                      Differential3 *domega_in, float *pdf)
{
  int picked = -1;
  if (sd->closure_count == 1) {
    picked = 0;
  }
  else if (sd->closure_count > 1) {
    float total = 0.0f;
    for (int i = 0; i < sd->closure_count; i++) {
      if (closure_is_bsdf(sd->closures[i].type)) {
        total += sd->closures[i].sample_weight;
      }
    }
    /* A NaN r picks the first BSDF closure. */
    float r = total * sd->closure_pick;
    float running = 0.0f;
    for (int i = 0; i < sd->closure_count; i++) {
      if (closure_is_bsdf(sd->closures[i].type)) {
        running += sd->closures[i].sample_weight;
        if (!(r > running)) {
          picked = i;
          break;
        }
      }
    }
  }
  if (picked < 0) {
    *pdf = 0.0f;
    return LABEL_NONE;
  }

  int label = bsdf_sample_closure(kg, sd, picked, randu, randv, bsdf_eval, omega_in, domega_in,
                                  pdf);
  if (!bsdf_pdf_usable(*pdf)) {
    return label;
  }
  if (sd->closure_count > 1) {
    float sw = sd->closures[picked].sample_weight;
    bsdf_eval_others(kg, sd, *omega_in, pdf, picked, bsdf_eval, *pdf * sw, sw);
  }
  return label;
}

KDEVICE void shading_point_roughness_floor(const KernelContext *kg, ShadingPoint *sd,
                                           float roughness)
{
  (void)kg;
  for (int i = 0; i < sd->closure_count; i++) {
    closure_roughness_floor(sd, i, roughness);
  }
}

/* ---- Summaries -------------------------------------------------------- */

KDEVICE float3 shading_point_weight_sum(const ShadingPoint *sd, int first_kind, int last_kind)
{
  float3 sum = make_float3(0.0f, 0.0f, 0.0f);
  for (int i = 0; i < sd->closure_count; i++) {
    int kind = sd->closures[i].type;
    if (kind >= first_kind && kind <= last_kind) {
      sum = add_float3(sum, sd->closures[i].weight);
    }
  }
  return sum;
}

KDEVICE float3 shading_point_class_sum(const ShadingPoint *sd, int closure_class)
{
  float3 sum = make_float3(0.0f, 0.0f, 0.0f);
  for (int i = 0; i < sd->closure_count; i++) {
    if (closure_kind_class(sd->closures[i].type) == closure_class) {
      sum = add_float3(sum, sd->closures[i].weight);
    }
  }
  return sum;
}

/* A shader with a volume and no surface lets everything through. */
KDEVICE float3 shading_point_transparency(const KernelContext *kg, const ShadingPoint *sd)
{
  (void)kg;
  if (sd->flags & SHADER_FLAG_VOLUME_ONLY) {
    return make_float3(1.0f, 1.0f, 1.0f);
  }
  return shading_point_class_sum(sd, CLOSURE_CLASS_TRANSPARENT);
}

/* 1 - transparency per channel in [0, 1]; NaN gives 0. */
KDEVICE float3 shading_point_alpha(const KernelContext *kg, const ShadingPoint *sd)
{
  float3 t = shading_point_transparency(kg, sd);
  return make_float3(saturate_float(1.0f - t.x), saturate_float(1.0f - t.y),
                     saturate_float(1.0f - t.z));
}

KDEVICE float3 shading_point_diffuse_color(const KernelContext *kg, const ShadingPoint *sd)
{
  (void)kg;
  return shading_point_class_sum(sd, CLOSURE_CLASS_DIFFUSE);
}

KDEVICE float3 shading_point_glossy_color(const KernelContext *kg, const ShadingPoint *sd)
{
  (void)kg;
  return shading_point_class_sum(sd, CLOSURE_CLASS_GLOSSY);
}

KDEVICE float3 shading_point_transmission_color(const KernelContext *kg, const ShadingPoint *sd)
{
  (void)kg;
  return shading_point_class_sum(sd, CLOSURE_CLASS_TRANSMISSION);
}

/* Subsurface diffuse counts as subsurface colour. */
KDEVICE float3 shading_point_subsurface_color(const KernelContext *kg, const ShadingPoint *sd)
{
  (void)kg;
  return add_float3(shading_point_class_sum(sd, CLOSURE_CLASS_SUBSURFACE_DIFFUSE),
                    shading_point_class_sum(sd, CLOSURE_CLASS_BSSRDF));
}

KDEVICE float3 shading_point_holdout(const KernelContext *kg, const ShadingPoint *sd)
{
  (void)kg;
  return shading_point_weight_sum(sd, CLOSURE_HOLDOUT, CLOSURE_HOLDOUT);
}

KDEVICE float3 shading_point_emission(const KernelContext *kg, const ShadingPoint *sd)
{
  (void)kg;
  float3 e = make_float3(0.0f, 0.0f, 0.0f);
  for (int i = 0; i < sd->closure_count; i++) {
    if (sd->closures[i].type == CLOSURE_EMISSION) {
      e = add_float3(e, mul_float3(sd->closures[i].weight, emissive_eval(sd->Ng, sd->I)));
    }
  }
  return e;
}

/* The AO colour of the diffuse closures (scaled by ao_factor) and the AO
 * closures; *N_out gets their normals weighted by signed mean weight, or
 * the shading normal when that sum is zero. */
KDEVICE float3 shading_point_ao_color(const KernelContext *kg, const ShadingPoint *sd,
                                      float ao_factor, float3 *N_out)
{
  (void)kg;
  float3 ao = make_float3(0.0f, 0.0f, 0.0f);
  float3 n = make_float3(0.0f, 0.0f, 0.0f);
  for (int i = 0; i < sd->closure_count; i++) {
    const ClosureRecord *sc = &sd->closures[i];
    float m = average_float3(sc->weight);
    if (closure_class_is_diffuse(sc->type)) {
      ao = add_float3(ao, scale_float3(sc->weight, ao_factor));
      n = add_float3(n, scale_float3(closure_param_float3(sc, CLOSURE_N_AT), m));
    }
    else if (sc->type == CLOSURE_AMBIENT_OCCLUSION) {
      ao = add_float3(ao, sc->weight);
      n = add_float3(n, scale_float3(sd->N, m));
    }
  }
  *N_out = is_zero_float3(n) ? sd->N : normalized(n);
  return ao;
}

/* The subsurface closures' weight, with their normal and texture blur
 * weighted by |mean weight| when asked (0 for a pointer not given). A point
 * without subsurface closures has blur 0. */
KDEVICE float3 shading_point_subsurface_summary(const ShadingPoint *sd, float3 *N_out,
                                                float *texture_blur)
{
  float3 c = make_float3(0.0f, 0.0f, 0.0f);
  float3 n = make_float3(0.0f, 0.0f, 0.0f);
  float total = 0.0f;
  float blur = 0.0f;
  for (int i = 0; i < sd->closure_count; i++) {
    const ClosureRecord *sc = &sd->closures[i];
    if (!closure_class_is_bssrdf(sc->type)) {
      continue;
    }
    float m = fabsf(average_float3(sc->weight));
    c = add_float3(c, sc->weight);
    total += m;
    n = add_float3(n, scale_float3(closure_param_float3(sc, SUBSURFACE_N_AT), m));
    blur += closure_param_float(sc, SUBSURFACE_TEXTURE_BLUR_AT) * m;
  }
  if (N_out) {
    *N_out = is_zero_float3(n) ? sd->N : normalized(n);
  }
  if (texture_blur) {
    *texture_blur = (total > 0.0f) ? blur / total : 0.0f;
  }
  return c;
}

#endif /* KERNEL_CLOSURE_CLOSURE_POINT_H */
