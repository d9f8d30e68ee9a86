#ifndef KERNEL_CLOSURE_BSDF_HAIR_H
#define KERNEL_CLOSURE_BSDF_HAIR_H

/* Hair: about the fibre axis T, a longitudinal Cauchy lobe in the half
 * angle (shifted by offset) times an azimuthal lobe, in front of the fibre
 * for reflection and behind it for transmission. The colour is the pdf.
 *
 * The evaluation is the one density: a sample's pdf and colour are the
 * evaluation at the sampled direction, so the two share one support. The
 * angles of omega_in are read from its components across and along the
 * axis, not through an arc cosine of dot(T, omega_in): near the poles that
 * dot product is within a few float steps of 1, and the solid angle's
 * cos theta taken from it is off by several per cent. */

#include "bsdf_util.h"

/* Into [0.001, 1]; NaN gives 0.001. */
KDEVICE float bsdf_hair_roughness_clamp(float r)
{
  return r >= 0.001f ? (r <= 1.0f ? r : 1.0f) : 0.001f;
}

KDEVICE void bsdf_hair_params_setup(ClosureRecord *sc)
{
  closure_set_param_float(sc, HAIR_ROUGHNESS1_AT,
                          bsdf_hair_roughness_clamp(closure_param_float(sc, HAIR_ROUGHNESS1_AT)));
  closure_set_param_float(sc, HAIR_ROUGHNESS2_AT,
                          bsdf_hair_roughness_clamp(closure_param_float(sc, HAIR_ROUGHNESS2_AT)));
}

KDEVICE int bsdf_hair_reflection_setup(ClosureRecord *sc)
{
  bsdf_hair_params_setup(sc);
  sc->type = CLOSURE_HAIR_REFLECTION;
  return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
}

KDEVICE int bsdf_hair_transmission_setup(ClosureRecord *sc)
{
  bsdf_hair_params_setup(sc);
  sc->type = CLOSURE_HAIR_TRANSMISSION;
  return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
}

/* The fibre frame of I: u is I's direction across the axis, v = u x T. I
 * along the axis has no such direction; any one serves, as long as the
 * evaluation and the sample take the same. */
KDEVICE void bsdf_hair_frame(float3 T, float3 I, float3 *u, float3 *v)
{
  float3 across = sub_float3(I, scale_float3(T, dot_float3(T, I)));
  float len = length_float3(across);
  if (len > 1e-7f) {
    *u = scale_float3(across, 1.0f / len);
  }
  else {
    float3 w;
    make_orthonormals(T, u, &w);
  }
  *v = cross_float3(*u, T);
}

/* Longitudinal angle of w (from the plane across T), its cosine, and its
 * components along u and v. */
KDEVICE float bsdf_hair_angles(float3 T, float3 u, float3 v, float3 w, float *cos_theta,
                               float *x, float *y)
{
  *x = dot_float3(w, u);
  *y = dot_float3(w, v);
  *cos_theta = sqrtf(*x * *x + *y * *y);
  return approx_atan2(dot_float3(w, T), *cos_theta);
}

/* The arc tangent range of the sampled Cauchy variable, which covers
 * theta_i in [-pi/2, pi/2] exactly. */
KDEVICE void bsdf_hair_theta_range(float theta_r, float offset, float roughness1, float *a,
                                   float *b)
{
  *a = approx_atan2(((1.5707964f + theta_r) * 0.5f - offset) / roughness1, 1.0f);
  *b = approx_atan2(((-1.5707964f + theta_r) * 0.5f - offset) / roughness1, 1.0f);
}

/* The reflection's azimuthal lobe cos(phi / (2 r2)) / (4 r2) reaches
 * |phi| = pi r2; above r2 = 0.5 it is cut at the fibre's silhouette,
 * pi/2, where the transmission's half begins, and renormalised by the
 * share sin(pi / (4 r2)) left in front. */
KDEVICE float bsdf_hair_reflection_phi_share(float roughness2)
{
  if (roughness2 <= 0.5f) {
    return 1.0f;
  }
  float s, c;
  approx_sincos(0.7853982f / roughness2, &s, &c);
  return s;
}

KDEVICE float bsdf_hair_transmission_phi_norm(float roughness2)
{
  return 2.0f * approx_atan2(1.5707964f / roughness2, 1.0f);
}

/* Either lobe's pdf toward omega_in, which is also its colour; 0 outside
 * its half (reflection in front of the fibre, transmission behind it) or
 * within 0.001 of the axis. */
KDEVICE float bsdf_hair_pdf(const ClosureRecord *sc, float3 I, float3 omega_in, bool transmit)
{
  float3 T = closure_param_float3(sc, HAIR_T_AT);
  float roughness1 = closure_param_float(sc, HAIR_ROUGHNESS1_AT);
  float roughness2 = closure_param_float(sc, HAIR_ROUGHNESS2_AT);
  float offset = closure_param_float(sc, HAIR_OFFSET_AT);
  float3 u, v;
  bsdf_hair_frame(T, I, &u, &v);
  float theta_r = 1.5707964f - approx_acos(dot_float3(T, I));
  float cos_theta_i, x, y;
  float theta_i = bsdf_hair_angles(T, u, v, omega_in, &cos_theta_i, &x, &y);
  if (!(1.5707964f - fabsf(theta_i) >= 0.001f)) {
    return 0.0f;
  }
  float phi_pdf;
  float abs_phi = fabsf(approx_atan2(y, x));
  if (transmit) {
    if (x > 0.0f) {
      return 0.0f;
    }
    float p = 3.1415927f - abs_phi;
    phi_pdf = roughness2 /
              (bsdf_hair_transmission_phi_norm(roughness2) * (p * p + roughness2 * roughness2));
  }
  else {
    float q = abs_phi / roughness2;
    if (x < 0.0f || !(q < 3.1415927f)) {
      return 0.0f;
    }
    phi_pdf = approx_cos(q * 0.5f) * 0.25f /
              (roughness2 * bsdf_hair_reflection_phi_share(roughness2));
  }
  float a, b;
  bsdf_hair_theta_range(theta_r, offset, roughness1, &a, &b);
  float t = (theta_i + theta_r) * 0.5f - offset;
  float theta_pdf =
      roughness1 / (2.0f * (t * t + roughness1 * roughness1) * (a - b) * cos_theta_i);
  return phi_pdf * theta_pdf;
}

KDEVICE float3 bsdf_hair_reflection_eval(const ClosureRecord *sc, float3 I, float3 omega_in,
                                         float *pdf)
{
  float p = bsdf_hair_pdf(sc, I, omega_in, false);
  *pdf = p;
  return bsdf_grey(p);
}

KDEVICE float3 bsdf_hair_transmission_eval(const ClosureRecord *sc, float3 I, float3 omega_in,
                                           float *pdf)
{
  float p = bsdf_hair_pdf(sc, I, omega_in, true);
  *pdf = p;
  return bsdf_grey(p);
}

/* Draws a direction of either lobe; the side of Ng it lands on must be the
 * lobe's, as the dispatch evaluates the lobe only there. */
KDEVICE int bsdf_hair_sample(const ClosureRecord *sc, float3 Ng, float3 I, float3 dIdx,
                             float3 dIdy, float randu, float randv, float3 *eval,
                             float3 *omega_in, float3 *domega_in_dx, float3 *domega_in_dy,
                             float *pdf, bool transmit)
{
  float3 T = closure_param_float3(sc, HAIR_T_AT);
  float roughness1 = closure_param_float(sc, HAIR_ROUGHNESS1_AT);
  float roughness2 = closure_param_float(sc, HAIR_ROUGHNESS2_AT);
  float offset = closure_param_float(sc, HAIR_OFFSET_AT);
  float3 u, v;
  bsdf_hair_frame(T, I, &u, &v);
  float theta_r = 1.5707964f - approx_acos(dot_float3(T, I));
  float a, b;
  bsdf_hair_theta_range(theta_r, offset, roughness1, &a, &b);
  float t = roughness1 * tanf(randu * (a - b) + b);
  float theta_i = 2.0f * (t + offset) - theta_r;
  float sin_theta_i, cos_theta_i;
  approx_sincos(theta_i, &sin_theta_i, &cos_theta_i);
  float phi;
  if (transmit) {
    float c = bsdf_hair_transmission_phi_norm(roughness2);
    phi = roughness2 * tanf(c * (randv - 0.5f)) + 3.1415927f;
  }
  else {
    float x = (1.0f - 2.0f * randv) * bsdf_hair_reflection_phi_share(roughness2);
    phi = 2.0f * asinf(x > -1.0f ? (x < 1.0f ? x : 1.0f) : -1.0f) * roughness2;
  }
  float sin_phi, cos_phi;
  approx_sincos(phi, &sin_phi, &cos_phi);
  *omega_in = add_float3(sub_float3(scale_float3(u, cos_phi * cos_theta_i),
                                    scale_float3(v, sin_phi * cos_theta_i)),
                         scale_float3(T, sin_theta_i));
  *domega_in_dx = mirror_differential(u, dIdx);
  *domega_in_dy = mirror_differential(u, dIdy);
  float side = dot_float3(Ng, *omega_in);
  bool on_side = transmit ? !(side >= 0.0f) : side >= 0.0f;
  *pdf = on_side ? bsdf_hair_pdf(sc, I, *omega_in, transmit) : 0.0f;
  *eval = bsdf_grey(*pdf);
  return transmit ? (LABEL_TRANSMIT | LABEL_GLOSSY) : (LABEL_REFLECT | LABEL_GLOSSY);
}

KDEVICE int bsdf_hair_reflection_sample(const ClosureRecord *sc, float3 Ng, float3 I,
                                        float3 dIdx, float3 dIdy, float randu, float randv,
                                        float3 *eval, float3 *omega_in, float3 *domega_in_dx,
                                        float3 *domega_in_dy, float *pdf)
{
  return bsdf_hair_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in, domega_in_dx,
                          domega_in_dy, pdf, false);
}

KDEVICE int bsdf_hair_transmission_sample(const ClosureRecord *sc, float3 Ng, float3 I,
                                          float3 dIdx, float3 dIdy, float randu, float randv,
                                          float3 *eval, float3 *omega_in, float3 *domega_in_dx,
                                          float3 *domega_in_dy, float *pdf)
{
  return bsdf_hair_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in, domega_in_dx,
                          domega_in_dy, pdf, true);
}

#endif /* KERNEL_CLOSURE_BSDF_HAIR_H */
