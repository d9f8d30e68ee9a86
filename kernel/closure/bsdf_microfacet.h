#ifndef KERNEL_CLOSURE_BSDF_MICROFACET_H
#define KERNEL_CLOSURE_BSDF_MICROFACET_H

/* GGX and Beckmann microfacet reflection and refraction, sampled by their
 * visible normals (Heitz and d'Eon 2014, by stretching). The value carries
 * the cosine toward omega_in; a roughness product at or below 1e-7 is a
 * mirror, which samples as a delta and evaluates to nothing. */

#include "../kernel_math.h"
#include "bsdf_fresnel.h"

#define MICROFACET_ALPHA_MIN 1e-7f

KDEVICE float bsdf_microfacet_clamp(float a)
{
  /* NaN gives 0. */
  return a > 0.0f ? (a < 1.0f ? a : 1.0f) : 0.0f;
}

KDEVICE int bsdf_microfacet_isotropic_kind_setup(ClosureRecord *sc, int kind)
{
  float a = bsdf_microfacet_clamp(closure_param_float(sc, MICROFACET_ALPHA_X_AT));
  closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, a);
  closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, a);
  sc->type = kind;
  return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
}

KDEVICE int bsdf_microfacet_anisotropic_kind_setup(ClosureRecord *sc, int kind)
{
  closure_set_param_float(
      sc, MICROFACET_ALPHA_X_AT,
      bsdf_microfacet_clamp(closure_param_float(sc, MICROFACET_ALPHA_X_AT)));
  closure_set_param_float(
      sc, MICROFACET_ALPHA_Y_AT,
      bsdf_microfacet_clamp(closure_param_float(sc, MICROFACET_ALPHA_Y_AT)));
  sc->type = kind;
  return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
}

KDEVICE int bsdf_microfacet_ggx_isotropic_setup(ClosureRecord *sc)
{
  return bsdf_microfacet_isotropic_kind_setup(sc, CLOSURE_REFLECTION_GGX);
}

KDEVICE int bsdf_microfacet_ggx_setup(ClosureRecord *sc)
{
  return bsdf_microfacet_anisotropic_kind_setup(sc, CLOSURE_ANISOTROPIC_GGX);
}

KDEVICE int bsdf_microfacet_ggx_refraction_setup(ClosureRecord *sc)
{
  return bsdf_microfacet_isotropic_kind_setup(sc, CLOSURE_REFRACTION_GGX);
}

KDEVICE int bsdf_microfacet_beckmann_isotropic_setup(ClosureRecord *sc)
{
  return bsdf_microfacet_isotropic_kind_setup(sc, CLOSURE_REFLECTION_BECKMANN);
}

KDEVICE int bsdf_microfacet_beckmann_setup(ClosureRecord *sc)
{
  return bsdf_microfacet_anisotropic_kind_setup(sc, CLOSURE_ANISOTROPIC_BECKMANN);
}

KDEVICE int bsdf_microfacet_beckmann_refraction_setup(ClosureRecord *sc)
{
  return bsdf_microfacet_isotropic_kind_setup(sc, CLOSURE_REFRACTION_BECKMANN);
}

/* A NaN r changes nothing. */
KDEVICE void bsdf_microfacet_roughness_floor(ClosureRecord *sc, float r)
{
  if (r > closure_param_float(sc, MICROFACET_ALPHA_X_AT)) {
    closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, r);
  }
  if (r > closure_param_float(sc, MICROFACET_ALPHA_Y_AT)) {
    closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, r);
  }
}

/* The frame of an anisotropic lobe: Y across the tangent. A tangent along
 * N (or zero, or NaN) has no cross direction, so the lobe then takes the
 * normal's own frame instead of turning NaN. */
KDEVICE void bsdf_tangent_frame(float3 N, float3 T, float3 *X, float3 *Y)
{
  float3 c = cross_float3(N, T);
  float l2 = len_squared_float3(c);
  if (l2 > 1e-12f && l2 == l2 && l2 < 3.4028235e+38f) {
    *Y = scale_float3(c, 1.0f / sqrtf(l2));
    *X = cross_float3(*Y, N);
  }
  else {
    make_orthonormals(N, X, Y);
  }
}

KDEVICE void bsdf_microfacet_frame(const ClosureRecord *sc, float3 N, float alpha_x,
                                   float alpha_y, float3 *X, float3 *Y)
{
  if (alpha_x != alpha_y) {
    bsdf_tangent_frame(N, closure_param_float3(sc, MICROFACET_T_AT), X, Y);
  }
  else {
    make_orthonormals(N, X, Y);
  }
}

KDEVICE bool bsdf_microfacet_is_refraction(int kind)
{
  return kind == CLOSURE_REFRACTION_GGX || kind == CLOSURE_REFRACTION_BECKMANN;
}

/* The published rational fit of Beckmann's Smith term, cut at 1/a = 1.6. */
KDEVICE float beckmann_g1_of(float a)
{
  if (a >= 0.625f) {
    float b = 1.0f / a;
    return (2.181f * b + 3.535f) * b / ((2.577f * b + 2.276f) * b + 1.0f);
  }
  return 1.0f;
}

KDEVICE float microfacet_tan2(float c)
{
  float c2 = c * c;
  return (1.0f - c2) / c2;
}

KDEVICE float beckmann_g1(float alpha, float c)
{
  return beckmann_g1_of(alpha * sqrtf(max_float(microfacet_tan2(c), 0.0f)));
}

/* x and y: the direction's components along X and Y. Along N there is no
 * azimuth (and tan2 is 0): any finite value serves, where 0 / 0 would make
 * the GGX term 2. */
KDEVICE float microfacet_alpha2_along(float alpha_x, float alpha_y, float x, float y)
{
  float r2 = x * x + y * y;
  if (!(r2 > 0.0f)) {
    return alpha_x * alpha_y;
  }
  return (alpha_x * alpha_x * (x * x) + alpha_y * alpha_y * (y * y)) / r2;
}

KDEVICE float beckmann_g1_aniso(float alpha_x, float alpha_y, float c, float x, float y)
{
  return beckmann_g1_of(
      sqrtf(max_float(microfacet_alpha2_along(alpha_x, alpha_y, x, y) * microfacet_tan2(c), 0.0f)));
}

KDEVICE float ggx_g1(float alpha2, float c)
{
  return 2.0f / (1.0f + sqrtf(max_float(1.0f + alpha2 * microfacet_tan2(c), 0.0f)));
}

/* D(m) and the Smith terms of one lobe; v along the local frame. */
KDEVICE float microfacet_d_isotropic(bool beckmann, float alpha2, float cM)
{
  float cM2 = cM * cM;
  float cM4 = cM2 * cM2;
  float tan2 = (1.0f - cM2) / cM2;
  if (beckmann) {
    return expf(-tan2 / alpha2) / (M_PI_FLOAT * alpha2 * cM4);
  }
  float t = alpha2 + tan2;
  return alpha2 / (M_PI_FLOAT * cM4 * (t * t));
}

KDEVICE float microfacet_d_anisotropic(bool beckmann, float alpha_x, float alpha_y, float3 X,
                                       float3 Y, float3 m, float cM)
{
  float sx = -dot_float3(X, m) / (cM * alpha_x);
  float sy = -dot_float3(Y, m) / (cM * alpha_y);
  float cM2 = cM * cM;
  float cM4 = cM2 * cM2;
  if (beckmann) {
    return expf(-sx * sx - sy * sy) / (M_PI_FLOAT * alpha_x * alpha_y * cM4);
  }
  float t = 1.0f + sx * sx + sy * sy;
  return 1.0f / (M_PI_FLOAT * alpha_x * alpha_y * cM4 * (t * t));
}

KDEVICE float microfacet_g1(bool beckmann, float alpha_x, float alpha_y, float3 X, float3 Y,
                            float3 N, float3 v)
{
  float c = dot_float3(N, v);
  if (alpha_x == alpha_y) {
    return beckmann ? beckmann_g1(alpha_x, c) : ggx_g1(alpha_x * alpha_y, c);
  }
  float x = dot_float3(v, X);
  float y = dot_float3(v, Y);
  if (beckmann) {
    return beckmann_g1_aniso(alpha_x, alpha_y, c, x, y);
  }
  return ggx_g1(microfacet_alpha2_along(alpha_x, alpha_y, x, y), c);
}

KDEVICE float3 bsdf_microfacet_eval_reflect(const ClosureRecord *sc, bool beckmann, float3 I,
                                            float3 omega_in, float *pdf)
{
  if (bsdf_microfacet_is_refraction(sc->type)) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  float alpha_x = closure_param_float(sc, MICROFACET_ALPHA_X_AT);
  float alpha_y = closure_param_float(sc, MICROFACET_ALPHA_Y_AT);
  float3 N = closure_param_float3(sc, MICROFACET_N_AT);
  float cosNO = dot_float3(N, I);
  float cosNI = dot_float3(N, omega_in);
  if (!(alpha_x * alpha_y > MICROFACET_ALPHA_MIN) || !(cosNO > 0.0f) || !(cosNI > 0.0f)) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  float3 m = normalized(add_float3(omega_in, I));
  float cM = dot_float3(N, m);
  float3 X, Y;
  float D;
  if (alpha_x != alpha_y) {
    bsdf_microfacet_frame(sc, N, alpha_x, alpha_y, &X, &Y);
    D = microfacet_d_anisotropic(beckmann, alpha_x, alpha_y, X, Y, m, cM);
  }
  else {
    X = Y = N;
    D = microfacet_d_isotropic(beckmann, alpha_x * alpha_y, cM);
  }
  float G1o = microfacet_g1(beckmann, alpha_x, alpha_y, X, Y, N, I);
  float G1i = microfacet_g1(beckmann, alpha_x, alpha_y, X, Y, N, omega_in);
  float p = G1o * D / (4.0f * cosNO);
  *pdf = p;
  return bsdf_grey(G1i * p);
}

/* Only the refraction kind has a transmit side, and it is isotropic. */
KDEVICE float3 bsdf_microfacet_eval_transmit(const ClosureRecord *sc, bool beckmann, float3 I,
                                             float3 omega_in, float *pdf)
{
  if (!bsdf_microfacet_is_refraction(sc->type)) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  float alpha_x = closure_param_float(sc, MICROFACET_ALPHA_X_AT);
  float alpha_y = closure_param_float(sc, MICROFACET_ALPHA_Y_AT);
  float ior = closure_param_float(sc, MICROFACET_IOR_AT);
  float3 N = closure_param_float3(sc, MICROFACET_N_AT);
  float alpha2 = alpha_x * alpha_y;
  float cosNO = dot_float3(N, I);
  float cosNI = dot_float3(N, omega_in);
  if (!(alpha2 > MICROFACET_ALPHA_MIN) || !(cosNO > 0.0f) || cosNI >= 0.0f) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  float3 ht = neg_float3(add_float3(scale_float3(omega_in, ior), I));
  float Ht2 = len_squared_float3(ht);
  float3 Ht = scale_float3(ht, 1.0f / sqrtf(Ht2));
  /* Only a microfacet facing N and I that bends I into omega_in refracts:
   * the half vector points along that facet into a denser medium, against
   * it out of one. Other pairs have no such facet; their value would be
   * light the sample never finds. */
  float3 m = ior > 1.0f ? Ht : neg_float3(Ht);
  if (!(dot_float3(N, m) > 0.0f) || !(dot_float3(I, m) > 0.0f) ||
      !(dot_float3(omega_in, m) < 0.0f)) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  float cM = dot_float3(N, Ht);
  if (beckmann) {
    cM = min_float(cM, 1.0f);
  }
  float D = microfacet_d_isotropic(beckmann, alpha2, cM);
  float common = ior * ior * D / (cosNO * Ht2);
  float u = fabsf(dot_float3(omega_in, Ht) * dot_float3(I, Ht));
  float G1o = beckmann ? beckmann_g1(alpha_x, cosNO) : ggx_g1(alpha2, cosNO);
  float G1i = beckmann ? beckmann_g1(alpha_x, cosNI) : ggx_g1(alpha2, cosNI);
  *pdf = u * G1o * common;
  return bsdf_grey(G1i * G1o * u * common);
}

KDEVICE float3 bsdf_microfacet_ggx_eval_reflect(const ClosureRecord *sc, float3 I,
                                                float3 omega_in, float *pdf)
{
  return bsdf_microfacet_eval_reflect(sc, false, I, omega_in, pdf);
}

KDEVICE float3 bsdf_microfacet_ggx_eval_transmit(const ClosureRecord *sc, float3 I,
                                                 float3 omega_in, float *pdf)
{
  return bsdf_microfacet_eval_transmit(sc, false, I, omega_in, pdf);
}

KDEVICE float3 bsdf_microfacet_beckmann_eval_reflect(const ClosureRecord *sc, float3 I,
                                                     float3 omega_in, float *pdf)
{
  return bsdf_microfacet_eval_reflect(sc, true, I, omega_in, pdf);
}

KDEVICE float3 bsdf_microfacet_beckmann_eval_transmit(const ClosureRecord *sc, float3 I,
                                                      float3 omega_in, float *pdf)
{
  return bsdf_microfacet_eval_transmit(sc, true, I, omega_in, pdf);
}

/* The visible slope across the incident azimuth for unit roughness, over
 * sqrt(1 + sx^2), from randv: a signed t of density 2 / (pi (1 + t^2)^2),
 * so that the share of |t| below t is (2 / pi)(atan t + t / (1 + t^2)). A
 * rational fit of its inverse misses the share by up to 1e-3 and stops
 * growing at t = 7.26 (the 0.1% of normals steeper than that would pile up
 * there): it serves up to the share 0.99 as the start of one Halley step.
 * Beyond, x = 1 / t solves (2 / pi)(atan x - x / (1 + x^2)) = 1 - share,
 * about (4 / 3 pi) x^3, from its series and one Newton step. Either keeps
 * within 3e-7 of the share; 1 - share is kept at 6e-8 or more, so randv 0
 * gives a slope of about 190. */
KDEVICE float ggx_visible_slope_y(float randv)
{
  float S = randv > 0.5f ? 1.0f : -1.0f;
  float u = randv > 0.5f ? 2.0f * (randv - 0.5f) : 2.0f * (0.5f - randv);
  if (u <= 0.99f) {
    float t = (u * (u * (u * 0.27385f - 0.73369f) + 0.46341f)) /
              (u * (u * (u * 0.093073f + 0.30942f) - 1.0f) + 0.597999f);
    float q = 1.0f + t * t;
    float g = (atanf(t) + t / q) * 0.63661975f - u;
    float g1 = 1.2732395f / (q * q);
    float g2 = -5.0929582f * t / (q * q * q);
    return S * (t - 2.0f * g * g1 / (2.0f * g1 * g1 - g * g2));
  }
  float v = max_float(1.5707964f * (1.0f - u), 1e-7f);
  float c = powf(1.5f * v, 0.33333334f);
  float x = c * (1.0f + 0.4f * c * c);
  float q = 1.0f + x * x;
  x = x - (atanf(x) - x / q - v) * (q * q) / (2.0f * x * x);
  return S / x;
}

/* Slopes of a visible normal for unit roughness, seen from the stretched
 * direction at angle theta; G1 is that direction's Smith term. The slope
 * along the azimuth is a root of a x^2 - 2 tan x + A^2 - tan^2 = 0 with
 * a = A^2 - 1; the root (tan - r) / a is taken as (A^2 - tan^2) / (tan + r),
 * which has no cancellation and stays finite at a = 0 (randu = G1), where
 * the quotient of two vanishing terms would be NaN. randu 0, the edge-on
 * limit, keeps a at -1e-7 or below: a steep but finite slope. */
KDEVICE void ggx_visible_slopes_sample(float cos_theta, float sin_theta, float randu, float randv,
                                       float *slope_x, float *slope_y, float *G1)
{
  if (cos_theta >= 0.99999f) {
    float r = sqrtf(randu / (1.0f - randu));
    float phi = M_2PI_FLOAT * randv;
    *slope_x = r * cosf(phi);
    *slope_y = r * sinf(phi);
    *G1 = 1.0f;
    return;
  }
  float tan_theta = sin_theta / cos_theta;
  float tan2 = tan_theta * tan_theta;
  float G1o = 2.0f / (1.0f + sqrtf(max_float(1.0f + tan2, 0.0f)));
  *G1 = G1o;
  float A = 2.0f * randu / G1o - 1.0f;
  float a = A < 0.0f ? min_float(A * A - 1.0f, -1e-7f) : A * A - 1.0f;
  float r = sqrtf(max_float(tan2 - a * (A * A - tan2), 0.0f));
  float near_root = (A * A - tan2) / (tan_theta + r);
  float far_root = (tan_theta + r) / a;
  float sx1 = a > 0.0f ? near_root : far_root;
  float sx2 = a > 0.0f ? far_root : near_root;
  *slope_x = (A < 0.0f || sx2 * tan_theta > 1.0f) ? sx1 : sx2;
  *slope_y = ggx_visible_slope_y(randv) * sqrtf(max_float(1.0f + (*slope_x) * (*slope_x), 0.0f));
}

/* The table's slope, where its share of the visible slopes below is u,
 * solved to float accuracy: between its columns the table interpolates
 * linearly, and its last column spreads about 0.1% of all samples evenly up
 * to the steepest slope, where the pdf has almost nothing. The share below
 * x is g(x) G1, g(x) = (1 + erf x) / 2 + tan(theta) exp(-x^2) / (2 sqrt(pi)),
 * up to x = a = 1 / tan(theta); g(a) = 1 / G1. Newton steps that leave the
 * bracket halve it instead. */
KDEVICE float beckmann_slope_x_refine(float x, float u, float tan_theta, float a, float g_a)
{
  float lo = -6.0f;
  float hi = a;
  float target = u * g_a;
  x = x > lo ? (x < hi ? x : hi) : lo;
  for (int i = 0; i < 20; i++) {
    float e = expf(-x * x);
    float f = (approx_erf(x) + 1.0f) * 0.5f + tan_theta * e * 0.2820948f - target;
    if (f > 0.0f) {
      hi = x;
    }
    else {
      lo = x;
    }
    float d = e * (1.0f - x * tan_theta) * 0.5641896f;
    float next = x - f / d;
    if (!(next >= lo && next <= hi)) {
      next = 0.5f * (lo + hi);
    }
    if (fabsf(next - x) <= 1e-5f * (1.0f + fabsf(x))) {
      return next;
    }
    x = next;
  }
  return x;
}

KDEVICE void beckmann_visible_slopes_sample(const KernelContext *kg, float cos_theta,
                                            float sin_theta, float randu, float randv,
                                            float *slope_x, float *slope_y, float *G1)
{
  if (cos_theta >= 0.99999f) {
    /* randu 0 would be an infinite slope. */
    float r = sqrtf(-logf(max_float(randu, FLT_MIN_FLOAT)));
    float phi = M_2PI_FLOAT * randv;
    *slope_x = r * cosf(phi);
    *slope_y = r * sinf(phi);
    *G1 = 1.0f;
    return;
  }
  float tan_theta = sin_theta / cos_theta;
  float a = 1.0f / tan_theta;
  /* The exact Smith term of Beckmann. */
  *G1 = 1.0f / (expf(-a * a) * tan_theta * 0.2820948f + (approx_erf(a) - 1.0f) * 0.5f + 1.0f);
  *slope_x = beckmann_slope_x_refine(table_lookup_2d(kg, randu, cos_theta,
                                                     kernel_data(kg).tables.beckmann_offset,
                                                     256, 256),
                                     randu, tan_theta, a, 1.0f / *G1);
  *slope_y = approx_erf_inverse(2.0f * randv - 1.0f);
}

/* A microfacet normal in the local frame, seen from wi (wi.z > 0). */
KDEVICE float3 microfacet_visible_normal_sample(const KernelContext *kg, float3 wi, float alpha_x,
                                                float alpha_y, float randu, float randv,
                                                bool beckmann, float *G1o)
{
  float3 s = normalized(make_float3(alpha_x * wi.x, alpha_y * wi.y, wi.z));
  float cos_theta = s.z;
  float sin_theta = 0.0f;
  float cos_phi = 1.0f;
  float sin_phi = 0.0f;
  if (cos_theta < 0.99999f) {
    sin_theta = sqrtf(max_float(1.0f - cos_theta * cos_theta, 0.0f));
    cos_phi = s.x / sin_theta;
    sin_phi = s.y / sin_theta;
  }
  float sx, sy;
  if (beckmann) {
    beckmann_visible_slopes_sample(kg, cos_theta, sin_theta, randu, randv, &sx, &sy, G1o);
  }
  else {
    ggx_visible_slopes_sample(cos_theta, sin_theta, randu, randv, &sx, &sy, G1o);
  }
  float rx = cos_phi * sx - sin_phi * sy;
  float ry = sin_phi * sx + cos_phi * sy;
  return normalized(make_float3(-alpha_x * rx, -alpha_y * ry, 1.0f));
}

KDEVICE_OUTLINE int bsdf_microfacet_sample(const KernelContext *kg, const ClosureRecord *sc,
                                           bool beckmann, float3 Ng, float3 I, float3 dIdx,
                                           float3 dIdy, float randu, float randv, float3 *eval,
                                           float3 *omega_in, float3 *domega_in_dx,
                                           float3 *domega_in_dy, float *pdf)
{
  bool refraction = bsdf_microfacet_is_refraction(sc->type);
  int label = refraction ? (LABEL_TRANSMIT | LABEL_GLOSSY) : (LABEL_REFLECT | LABEL_GLOSSY);
  float alpha_x = closure_param_float(sc, MICROFACET_ALPHA_X_AT);
  float alpha_y = closure_param_float(sc, MICROFACET_ALPHA_Y_AT);
  float3 N = closure_param_float3(sc, MICROFACET_N_AT);
  float cosNO = dot_float3(N, I);
  if (!(cosNO > 0.0f)) {
    return label;
  }
  float3 X, Y;
  bsdf_microfacet_frame(sc, N, alpha_x, alpha_y, &X, &Y);
  float3 wi = make_float3(dot_float3(I, X), dot_float3(I, Y), cosNO);
  float G1o;
  float3 ml = microfacet_visible_normal_sample(kg, wi, alpha_x, alpha_y, randu, randv, beckmann,
                                               &G1o);
  float3 m = add_float3(add_float3(scale_float3(X, ml.x), scale_float3(Y, ml.y)),
                        scale_float3(N, ml.z));
  float cM = ml.z;
  float alpha2 = alpha_x * alpha_y;

  if (!refraction) {
    float cosMO = dot_float3(m, I);
    if (!(cosMO > 0.0f)) {
      return label;
    }
    *omega_in = sub_float3(scale_float3(m, 2.0f * cosMO), I);
    if (!(dot_float3(Ng, *omega_in) > 0.0f)) {
      return label;
    }
    if (alpha2 > MICROFACET_ALPHA_MIN) {
      float D = alpha_x != alpha_y ?
                    microfacet_d_anisotropic(beckmann, alpha_x, alpha_y, X, Y, m, cM) :
                    microfacet_d_isotropic(beckmann, alpha2, cM);
      float G1i = microfacet_g1(beckmann, alpha_x, alpha_y, X, Y, N, *omega_in);
      float p = D * G1o / (4.0f * cosNO);
      *pdf = p;
      *eval = bsdf_grey(p * G1i);
    }
    else {
      *pdf = BSDF_SINGULAR_VALUE;
      *eval = bsdf_grey(BSDF_SINGULAR_VALUE);
    }
    *domega_in_dx = mirror_differential(m, dIdx);
    *domega_in_dy = mirror_differential(m, dIdy);
    return label;
  }

  float ior = closure_param_float(sc, MICROFACET_IOR_AT);
  float3 R, T, dRdx, dRdy, dTdx, dTdy;
  int inside;
  float F = fresnel_dielectric(ior, m, I, &R, &T, dIdx, dIdy, &dRdx, &dRdy, &dTdx, &dTdy,
                               &inside);
  /* A facet may bend I back above the surface, where the lobe has no
   * value; such a direction is not a refraction sample. */
  if (inside || F == 1.0f || !(dot_float3(N, T) < 0.0f) || !(dot_float3(Ng, T) < 0.0f)) {
    return label;
  }
  *omega_in = T;
  *domega_in_dx = dTdx;
  *domega_in_dy = dTdy;
  if (alpha2 > MICROFACET_ALPHA_MIN && fabsf(ior - 1.0f) >= 1e-4f) {
    float cosMO = dot_float3(m, I);
    float cosMI = dot_float3(m, T);
    float D = microfacet_d_isotropic(beckmann, alpha2, cM);
    float t = ior * cosMI + cosMO;
    float common = ior * ior * D * G1o / (t * t * cosNO);
    float cosNI = dot_float3(N, T);
    float G1i = beckmann ? beckmann_g1(alpha_x, cosNI) : ggx_g1(alpha2, cosNI);
    *pdf = fabsf(cosMI) * cosMO * common;
    *eval = bsdf_grey(G1i * fabsf(cosMO * cosMI) * common);
  }
  else {
    *pdf = BSDF_SINGULAR_VALUE;
    *eval = bsdf_grey(BSDF_SINGULAR_VALUE);
  }
  return label;
}

KDEVICE int bsdf_microfacet_ggx_sample(const KernelContext *kg, const ClosureRecord *sc,
                                       float3 Ng, float3 I, float3 dIdx, float3 dIdy, float randu,
                                       float randv, float3 *eval, float3 *omega_in,
                                       float3 *domega_in_dx, float3 *domega_in_dy, float *pdf)
{
  return bsdf_microfacet_sample(kg, sc, false, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                domega_in_dx, domega_in_dy, pdf);
}

KDEVICE int bsdf_microfacet_beckmann_sample(const KernelContext *kg, const ClosureRecord *sc,
                                            float3 Ng, float3 I, float3 dIdx, float3 dIdy,
                                            float randu, float randv, float3 *eval,
                                            float3 *omega_in, float3 *domega_in_dx,
                                            float3 *domega_in_dy, float *pdf)
{
  return bsdf_microfacet_sample(kg, sc, true, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                domega_in_dx, domega_in_dy, pdf);
}

#endif /* KERNEL_CLOSURE_BSDF_MICROFACET_H */
