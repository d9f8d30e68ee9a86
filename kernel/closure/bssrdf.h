#ifndef KERNEL_CLOSURE_BSSRDF_H
#define KERNEL_CLOSURE_BSSRDF_H

/* Radial profiles of light leaving a surface at distance r from where it
 * entered: cubic (with a sharpness warp), truncated Gaussian and Burley's
 * fit. Every pdf here is per unit area of the surface, so 2 pi r pdf(r)
 * integrates to 1 over [0, R_max]; the integrator divides hit values by it
 * whatever the profile. */

#include "bsdf_util.h"

#define BSSRDF_MIN_RADIUS 1e-8f
#define BSSRDF_GAUSSIAN_TRUNCATE 6.23f
#define BSSRDF_BURLEY_TRUNCATE 0.996379f
#define BSSRDF_BURLEY_TRUNCATE_INV 1.0036341f

KDEVICE float scale_by_inverse_four_pi(float x)
{
  return x * 0.07957747f;
}

KDEVICE float bssrdf_burley_fitting(float A)
{
  float t = A - 0.8f;
  return 3.5f * t * t + 1.9f - A;
}

KDEVICE void bssrdf_burley_setup(ClosureRecord *sc)
{
  float radius = closure_param_float(sc, SUBSURFACE_RADIUS_AT);
  float albedo = closure_param_float(sc, SUBSURFACE_ALBEDO_AT);
  closure_set_param_float(sc, SUBSURFACE_D_AT,
                          scale_by_inverse_four_pi(radius) / bssrdf_burley_fitting(albedo));
}

/* NaN clamps to 0. */
KDEVICE float bssrdf_unit_clamp(float x)
{
  if (!(x > 0.0f))
    return 0.0f;
  return (x < 1.0f) ? x : 1.0f;
}

/* A radius too small to scatter (or NaN) makes the closure a Lambert one
 * with the same normal. */
KDEVICE int bssrdf_setup(ClosureRecord *sc, int kind)
{
  if (!(closure_param_float(sc, SUBSURFACE_RADIUS_AT) >= BSSRDF_MIN_RADIUS)) {
    sc->type = CLOSURE_SUBSURFACE_DIFFUSE;
    closure_set_param_float3(sc, CLOSURE_N_AT, closure_param_float3(sc, SUBSURFACE_N_AT));
    return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
  }
  closure_set_param_float(sc, SUBSURFACE_TEXTURE_BLUR_AT,
                          bssrdf_unit_clamp(closure_param_float(sc, SUBSURFACE_TEXTURE_BLUR_AT)));
  closure_set_param_float(sc, SUBSURFACE_SHARPNESS_AT,
                          bssrdf_unit_clamp(closure_param_float(sc, SUBSURFACE_SHARPNESS_AT)));
  sc->type = kind;
  if (kind == CLOSURE_SUBSURFACE_BURLEY)
    bssrdf_burley_setup(sc);
  return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL | SHADING_FLAG_SUBSURFACE;
}

KDEVICE int bssrdf_alloc(ShadingPoint *sd, float3 weight)
{
  return bsdf_alloc(sd, (int)sizeof(ClosureRecord), weight);
}

KDEVICE float bssrdf_half_chord(float Rm, float r)
{
  float h2 = Rm * Rm - r * r;
  return (h2 > 0.0f) ? sqrtf(h2) : 0.0f;
}

/* Cubic. */

KDEVICE float bssrdf_cubic_eval(const ClosureRecord *sc, float r)
{
  float R = closure_param_float(sc, SUBSURFACE_RADIUS_AT);
  float s = closure_param_float(sc, SUBSURFACE_SHARPNESS_AT);
  if (!(s < 0.0f || s > 0.0f)) {
    if (r >= R)
      return 0.0f;
    float t = R - r;
    float R2 = R * R;
    return 10.0f * t * t * t / (M_PI_FLOAT * (R2 * R2 * R));
  }
  float Rm = R * (1.0f + s);
  if (r >= Rm)
    return 0.0f;
  float y = 1.0f / (1.0f + s);
  float Ry, ry, rinv;
  if (s != 1.0f) {
    Ry = powf(Rm, y);
    ry = powf(r, y);
    rinv = (r > 0.0f) ? powf(r, 2.0f * y - 2.0f) : 0.0f;
  }
  else {
    /* r^(2y - 2) is 1 / r here; 1 / sqrt(r) would leave the profile
     * holding 1 / sqrt(R') of the light its sampler draws. */
    Ry = sqrtf(Rm);
    ry = sqrtf(r);
    rinv = (r > 0.0f) ? 1.0f / r : 0.0f;
  }
  float t = Ry - ry;
  float Ry2 = Ry * Ry;
  return 10.0f * t * t * t * rinv * y / (M_PI_FLOAT * (Ry2 * Ry2 * Ry));
}

KDEVICE float bssrdf_cubic_pdf(const ClosureRecord *sc, float r)
{
  return bssrdf_cubic_eval(sc, r);
}

/* x in [0, 1] with 10x^2 - 20x^3 + 15x^4 - 4x^5 = xi. */
KDEVICE float bssrdf_cubic_root(float xi)
{
  float x = 0.25f;
  for (int i = 0; i < 10; i++) {
    float x2 = x * x;
    float x3 = x2 * x;
    float x4 = x2 * x2;
    float x5 = x4 * x;
    float f = 10.0f * x2 - 20.0f * x3 + 15.0f * x4 - 4.0f * x5 - xi;
    if (fabsf(f) < 1e-6f)
      break;
    float u = 1.0f - x;
    float df = 20.0f * x * u * u * u;
    if (df == 0.0f)
      break;
    x = x - f / df;
    if (!(x > 0.0f))
      x = 0.0f;
    else if (x >= 1.0f)
      x = 1.0f;
  }
  return x;
}

KDEVICE void bssrdf_cubic_sample(const ClosureRecord *sc, float xi, float *r, float *h)
{
  float R = closure_param_float(sc, SUBSURFACE_RADIUS_AT);
  float s = closure_param_float(sc, SUBSURFACE_SHARPNESS_AT);
  float x = bssrdf_cubic_root(xi);
  float Rm = R;
  if (s < 0.0f || s > 0.0f) {
    x = powf(x, 1.0f + s);
    Rm = R * (1.0f + s);
  }
  *r = x * Rm;
  *h = bssrdf_half_chord(Rm, *r);
}

/* Gaussian of variance (radius / 4)^2, cut where its exponent reaches
 * 6.23. */

KDEVICE float bssrdf_gaussian_variance(const ClosureRecord *sc)
{
  float radius = closure_param_float(sc, SUBSURFACE_RADIUS_AT);
  return radius * radius * 0.0625f;
}

KDEVICE float bssrdf_gaussian_eval(const ClosureRecord *sc, float r)
{
  float v = bssrdf_gaussian_variance(sc);
  float Rm = sqrtf(12.46f * v);
  if (r >= Rm)
    return 0.0f;
  return expf(-r * r / (2.0f * v)) / (M_2PI_FLOAT * v);
}

KDEVICE float bssrdf_gaussian_pdf(const ClosureRecord *sc, float r)
{
  return bssrdf_gaussian_eval(sc, r) / (1.0f - expf(-BSSRDF_GAUSSIAN_TRUNCATE));
}

KDEVICE void bssrdf_gaussian_sample(const ClosureRecord *sc, float xi, float *r, float *h)
{
  float v = bssrdf_gaussian_variance(sc);
  float Rm = sqrtf(12.46f * v);
  float r2 = -2.0f * v * logf(1.0f - xi * (1.0f - expf(-BSSRDF_GAUSSIAN_TRUNCATE)));
  *r = sqrtf(r2);
  *h = bssrdf_half_chord(Rm, *r);
}

/* Burley: (e^(-r/d) + e^(-r/(3d))) / (4d) is a density in r, not in area. */

KDEVICE float bssrdf_burley_eval(const ClosureRecord *sc, float r)
{
  float d = closure_param_float(sc, SUBSURFACE_D_AT);
  if (r >= 16.0f * d)
    return 0.0f;
  float b = expf(-r / (3.0f * d));
  return (b * b * b + b) / (4.0f * d);
}

/* Per unit area: the radial density over the circumference 2 pi r. At the
 * centre (and for a degenerate d) the quotient is not finite; that single
 * point carries no area, so it gets 0. */
KDEVICE float bssrdf_burley_pdf(const ClosureRecord *sc, float r)
{
  float radial = bssrdf_burley_eval(sc, r) * BSSRDF_BURLEY_TRUNCATE_INV;
  float pdf = radial / (M_2PI_FLOAT * r);
  return (pdf == pdf && fabsf(pdf) <= 3.4028235e38f) ? pdf : 0.0f;
}

/* r >= 0 with 1 - e^(-r)/4 - 3e^(-r/3)/4 = xi. */
KDEVICE float bssrdf_burley_root(float xi)
{
  float r = (xi > 0.9f) ? 15.0f : expf(2.4f * xi * xi) - 1.0f;
  for (int i = 0; i < 10; i++) {
    float b = expf(-0.33333334f * r);
    float e = b * b * b;
    float f = 1.0f - 0.25f * e - 0.75f * b - xi;
    if (fabsf(f) < 1e-6f)
      break;
    float df = 0.25f * b + 0.25f * e;
    if (df == 0.0f)
      break;
    r = r - f / df;
    if (!(r >= 0.0f))
      r = 0.0f;
  }
  return r;
}

KDEVICE void bssrdf_burley_sample(const ClosureRecord *sc, float xi, float *r, float *h)
{
  float d = closure_param_float(sc, SUBSURFACE_D_AT);
  *r = d * bssrdf_burley_root(BSSRDF_BURLEY_TRUNCATE * xi);
  *h = bssrdf_half_chord(16.0f * d, *r);
}

/* By kind. */

KDEVICE void bssrdf_sample(const ClosureRecord *sc, float xi, float *r, float *h)
{
  if (sc->type == CLOSURE_SUBSURFACE_CUBIC)
    bssrdf_cubic_sample(sc, xi, r, h);
  else if (sc->type == CLOSURE_SUBSURFACE_GAUSSIAN)
    bssrdf_gaussian_sample(sc, xi, r, h);
  else
    bssrdf_burley_sample(sc, xi, r, h);
}

KDEVICE float bssrdf_pdf(const ClosureRecord *sc, float r)
{
  if (sc->type == CLOSURE_SUBSURFACE_CUBIC)
    return bssrdf_cubic_pdf(sc, r);
  if (sc->type == CLOSURE_SUBSURFACE_GAUSSIAN)
    return bssrdf_gaussian_pdf(sc, r);
  return bssrdf_burley_pdf(sc, r);
}

/* The largest radius the profile reaches. */
KDEVICE float bssrdf_max_radius(const ClosureRecord *sc)
{
  float radius = closure_param_float(sc, SUBSURFACE_RADIUS_AT);
  if (sc->type == CLOSURE_SUBSURFACE_CUBIC)
    return radius * (1.0f + closure_param_float(sc, SUBSURFACE_SHARPNESS_AT));
  if (sc->type == CLOSURE_SUBSURFACE_GAUSSIAN)
    return sqrtf(12.46f * radius * radius * 0.0625f);
  return 16.0f * closure_param_float(sc, SUBSURFACE_D_AT);
}

#endif /* KERNEL_CLOSURE_BSSRDF_H */
