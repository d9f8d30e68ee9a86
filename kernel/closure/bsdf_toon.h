/*
 * Keeps the cone's size and the width of its soft edge as fractions of a right angle, and derives
 * the angles from them on every call. Evaluation and sampling share one intensity ramp and one
 * cone density, so value over pdf is the ramp itself; the diffuse and glossy forms differ mainly
 * in the cone's axis and in the glossy tests against N. Where there is no light some outputs stay
 * unwritten, so a caller must start with pdf and eval at zero.
 */
#ifndef KERNEL_CLOSURE_BSDF_TOON_H
#define KERNEL_CLOSURE_BSDF_TOON_H

/* Toon shading: a flat-lit cone about N (diffuse) or about the mirror
 * direction (glossy), with a soft edge. Both sample the cone uniformly in
 * solid angle, which is the density they report. */

#include "bsdf_util.h"

/* Into [0, 1]; NaN gives 0. */
KDEVICE float bsdf_toon_clamp(float v)
{
  return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

/* Clamps in place, so that the angles derived later each stay between 0 and a right angle. */
KDEVICE void bsdf_toon_params_setup(ClosureRecord *sc)
{
  closure_set_param_float(sc, TOON_SIZE_AT,
                          bsdf_toon_clamp(closure_param_float(sc, TOON_SIZE_AT)));
  closure_set_param_float(sc, TOON_SMOOTH_AT,
                          bsdf_toon_clamp(closure_param_float(sc, TOON_SMOOTH_AT)));
}

KDEVICE int bsdf_diffuse_toon_setup(ClosureRecord *sc)
{
  bsdf_toon_params_setup(sc);
  sc->type = CLOSURE_TOON_DIFFUSE;
  return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
}

KDEVICE int bsdf_glossy_toon_setup(ClosureRecord *sc)
{
  bsdf_toon_params_setup(sc);
  sc->type = CLOSURE_TOON_GLOSSY;
  return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
}

/* 1 inside the cone (a NaN angle too), falling linearly to 0 across the
 * soft edge. */
KDEVICE float toon_intensity(float max_angle, float smooth_angle, float angle)
{
  if (!(angle >= max_angle)) {
    return 1.0f;
  }
  /* Testing smooth_angle here keeps a hard edge from reaching the division by zero below. With
     max_angle 0.6 and smooth_angle 0.4, an angle of 0.7 gives 1 - 0.1 / 0.4 = 0.75. */
  if (angle >= max_angle + smooth_angle || smooth_angle == 0.0f) {
    return 0.0f;
  }
  return 1.0f - (angle - max_angle) / smooth_angle;
}

KDEVICE float toon_sample_angle(float max_angle, float smooth_angle)
{
  /* Size 0.8 and smooth 0.5 add up to 1.3 right angles; the cap holds the cone to a hemisphere
     about its axis. */
  return min_float(max_angle + smooth_angle, 1.5707964f);
}

KDEVICE void bsdf_toon_angles(const ClosureRecord *sc, float *max_angle, float *smooth_angle,
                              float *sample_angle)
{
  *max_angle = closure_param_float(sc, TOON_SIZE_AT) * 1.5707964f;
  *smooth_angle = closure_param_float(sc, TOON_SMOOTH_AT) * 1.5707964f;
  *sample_angle = toon_sample_angle(*max_angle, *smooth_angle);
}

/* The angle of omega_in from the cone's axis, given their cosine. */
KDEVICE float3 bsdf_toon_eval_about(const ClosureRecord *sc, float c, float *pdf)
{
  float max_angle, smooth_angle, sample_angle;
  bsdf_toon_angles(sc, &max_angle, &smooth_angle, &sample_angle);
  /* Rounding can push the cosine of two unit vectors just over 1, where acosf gives NaN and
     toon_intensity would answer 1 whatever the cone's size. */
  c = c > 0.0f ? (c > 1.0f ? 1.0f : c) : 0.0f;
  float i = toon_intensity(max_angle, smooth_angle, acosf(c));
  /* With size and smooth both 0 the intensity is 0, so this returns before 1 - cos 0 becomes a
     zero divisor. */
  if (!(i > 0.0f)) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  /* A cone of half angle a covers 2 pi (1 - cos a) steradians: for a = pi/3 the density is 1/pi. */
  float p = M_1_2PI_FLOAT / (1.0f - cosf(sample_angle));
  *pdf = p;
  return bsdf_grey(i * p);
}

KDEVICE float3 bsdf_diffuse_toon_eval(const ClosureRecord *sc, float3 I, float3 omega_in,
                                      float *pdf)
{
  (void)I;
  return bsdf_toon_eval_about(sc, dot_float3(closure_param_float3(sc, TOON_N_AT), omega_in), pdf);
}

KDEVICE float3 bsdf_glossy_toon_eval(const ClosureRecord *sc, float3 I, float3 omega_in,
                                     float *pdf)
{
  float3 N = closure_param_float3(sc, TOON_N_AT);
  float cosNO = dot_float3(N, I);
  /* The cone about the mirror direction can dip below N's horizon at grazing angles, so omega_in
     is tested against N itself. The negated comparisons also turn away NaN. */
  if (!(dot_float3(N, omega_in) > 0.0f) || !(cosNO > 0.0f)) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  float3 R = sub_float3(scale_float3(N, 2.0f * cosNO), I);
  return bsdf_toon_eval_about(sc, dot_float3(R, omega_in), pdf);
}

/* A direction uniform in solid angle within the cone of half angle
 * sample_angle about axis: cos theta uniform in [cos sample_angle, 1]. */
KDEVICE float bsdf_toon_cone_sample(float3 axis, float sample_angle, float randu, float randv,
                                    float3 *omega_in, float *pdf)
{
  float3 X, Y;
  make_orthonormals(axis, &X, &Y);
  float one_minus_cos = 1.0f - cosf(sample_angle);
  /* A randu of 0 gives the axis and 1 the rim; with a half angle of pi/3, 0.5 gives a cosine of
     0.75. */
  float cos_theta = 1.0f - randu * one_minus_cos;
  float sin_theta = sqrtf(max_float(1.0f - cos_theta * cos_theta, 0.0f));
  float phi = M_2PI_FLOAT * randv;
  *omega_in = add_float3(
      add_float3(scale_float3(X, sin_theta * cosf(phi)), scale_float3(Y, sin_theta * sinf(phi))),
      scale_float3(axis, cos_theta));
  *pdf = M_1_2PI_FLOAT / one_minus_cos;
  return acosf(cos_theta);
}

KDEVICE int bsdf_diffuse_toon_sample(const ClosureRecord *sc, float3 Ng, float3 I, float3 dIdx,
                                     float3 dIdy, float randu, float randv, float3 *eval,
                                     float3 *omega_in, float3 *domega_in_dx,
                                     float3 *domega_in_dy, float *pdf)
{
  (void)I;
  int label = LABEL_REFLECT | LABEL_DIFFUSE;
  float max_angle, smooth_angle, sample_angle;
  bsdf_toon_angles(sc, &max_angle, &smooth_angle, &sample_angle);
  /* A cone of no width would make the density divide by zero, so nothing is written. */
  if (!(sample_angle > 0.0f)) {
    return label;
  }
  float3 N = closure_param_float3(sc, TOON_N_AT);
  float angle = bsdf_toon_cone_sample(N, sample_angle, randu, randv, omega_in, pdf);
  /* The cone sampler has already stored a pdf, so a rejected direction must reset it. */
  if (!(dot_float3(Ng, *omega_in) > 0.0f)) {
    *pdf = 0.0f;
    return label;
  }
  *eval = bsdf_grey(toon_intensity(max_angle, smooth_angle, angle) * *pdf);
  *domega_in_dx = mirror_differential(N, dIdx);
  *domega_in_dy = mirror_differential(N, dIdy);
  return label;
}

KDEVICE int bsdf_glossy_toon_sample(const ClosureRecord *sc, float3 Ng, float3 I, float3 dIdx,
                                    float3 dIdy, float randu, float randv, float3 *eval,
                                    float3 *omega_in, float3 *domega_in_dx,
                                    float3 *domega_in_dy, float *pdf)
{
  int label = LABEL_REFLECT | LABEL_GLOSSY;
  float3 N = closure_param_float3(sc, TOON_N_AT);
  float cosNO = dot_float3(N, I);
  float max_angle, smooth_angle, sample_angle;
  bsdf_toon_angles(sc, &max_angle, &smooth_angle, &sample_angle);
  if (!(cosNO > 0.0f) || !(sample_angle > 0.0f)) {
    return label;
  }
  float3 R = sub_float3(scale_float3(N, 2.0f * cosNO), I);
  float angle = bsdf_toon_cone_sample(R, sample_angle, randu, randv, omega_in, pdf);
  /* Repeats the N test of bsdf_glossy_toon_eval, so that no sample is kept which the evaluation
     refuses as below N. */
  if (!(dot_float3(Ng, *omega_in) > 0.0f) || !(dot_float3(N, *omega_in) > 0.0f)) {
    *pdf = 0.0f;
    return label;
  }
  *eval = bsdf_grey(toon_intensity(max_angle, smooth_angle, angle) * *pdf);
  *domega_in_dx = mirror_differential(N, dIdx);
  *domega_in_dy = mirror_differential(N, dIdy);
  return label;
}

#endif /* KERNEL_CLOSURE_BSDF_TOON_H */
