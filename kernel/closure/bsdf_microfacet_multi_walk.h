#ifndef KERNEL_CLOSURE_BSDF_MICROFACET_MULTI_WALK_H
#define KERNEL_CLOSURE_BSDF_MICROFACET_MULTI_WALK_H

/* Multiple scattering on a GGX microsurface by random walks: heights
 * uniform in [-1, 1], the next hit drawn from the Smith masking
 * statistics, the next facet from the visible normals, at most 10
 * scattering orders. Everything is in the closure's local frame (z along
 * N) and draws from the shading point's LCG, never from the sampler. The
 * conductor Fresnel parameters are optional: a null pointer leaves it out. */

#include "bsdf_fresnel.h"
#include "bsdf_microfacet.h"

#define MS_PI_FLOAT 3.1415927f
#define MS_2PI_FLOAT 6.2831855f
#define MS_MAX_ORDER 10

/* Values in [0, 1]; 1 itself where the state rounds to 2^32. */
KDEVICE float lcg_step_float(uint *state)
{
  *state = *state * 1103515245u + 12345u;
  return (float)*state * 2.3283064e-10f;
}

KDEVICE float ms_ggx_d(float3 m, float alpha)
{
  float c2 = m.z * m.z;
  float a2 = alpha * alpha;
  float t = 1.0f - c2 + c2 * a2;
  return a2 / max_float(MS_PI_FLOAT * (t * t), 1e-7f);
}

KDEVICE float ms_ggx_d_aniso(float3 m, float alpha_x, float alpha_y)
{
  float sx = m.x / alpha_x;
  float sy = m.y / alpha_y;
  float t = m.z * m.z + sx * sx + sy * sy;
  return 1.0f / max_float(MS_PI_FLOAT * alpha_x * alpha_y * (t * t), 1e-7f);
}

/* Signed: downward directions get lambda <= -1 + a little, upward >= 0. */
KDEVICE float ms_smith_lambda(float3 w, float alpha_x, float alpha_y)
{
  if (w.z > 0.9999f) {
    return 0.0f;
  }
  if (w.z < -0.9999f) {
    return -0.9999f;
  }
  float ax = alpha_x * w.x;
  float ay = alpha_y * w.y;
  float q = sqrtf((ax * ax + ay * ay) / max_float(w.z * w.z, 1e-7f) + 1.0f);
  if (!(w.z > 0.0f)) {
    q = -q;
  }
  return (q - 1.0f) * 0.5f;
}

/* NaN gives 0. */
KDEVICE float ms_height_c1(float h)
{
  float c = (h + 1.0f) * 0.5f;
  return c > 0.0f ? (c < 1.0f ? c : 1.0f) : 0.0f;
}

KDEVICE float ms_height_from_c1(float C1)
{
  if (!(C1 > 0.0f)) {
    return -1.0f;
  }
  if (C1 >= 1.0f) {
    return 1.0f;
  }
  return 2.0f * C1 - 1.0f;
}

KDEVICE float ms_smith_g1(float3 w, float C1, float lambda)
{
  if (w.z > 0.9999f) {
    return 1.0f;
  }
  if (w.z >= 1e-5f) {
    return powf(C1, lambda);
  }
  return 0.0f;
}

/* The C1 of the next hit along a ray that does not leave: below C1 going
 * down, above it going up (U <= 1 - C1^lambda keeps it at most 1). */
KDEVICE float ms_height_step_c1(float C1, float lambda, float U)
{
  if (lambda == 0.0f) {
    return C1;
  }
  float c = C1 * powf(1.0f - U, -1.0f / lambda);
  return c < 1.0f ? c : 1.0f;
}

/* False when the ray leaves the microsurface. */
KDEVICE bool ms_height_sample(float3 w, float *h, float *C1, float *G1, float lambda, float U)
{
  if (w.z > 0.9999f) {
    return false;
  }
  if (w.z < -0.9999f) {
    *C1 = *C1 * U;
    *h = ms_height_from_c1(*C1);
    *G1 = ms_smith_g1(w, *C1, lambda);
    return true;
  }
  if (fabsf(w.z) < 1e-4f) {
    return true;
  }
  if (U > 1.0f - *G1) {
    return false;
  }
  *C1 = ms_height_step_c1(*C1, lambda, U);
  *h = ms_height_from_c1(*C1);
  *G1 = ms_smith_g1(w, *C1, lambda);
  return true;
}

/* Slopes of a visible normal for unit roughness, seen at cosine c. */
KDEVICE float2 ms_visible_slopes_sample(float c, float u1, float u2)
{
  if (c > 0.9999f || c < 1e-6f) {
    /* The generator can give exactly 1, an infinite radius: it takes the
     * radius of the float just below 1 instead. */
    float r = sqrtf(u1 / max_float(1.0f - u1, 5.9604645e-8f));
    float phi = MS_2PI_FLOAT * u2;
    return make_float2(r * cosf(phi), r * sinf(phi));
  }
  float g = (c + 1.0f) * 0.5f;
  if (g < 1e-4f) {
    return make_float2(0.0f, 0.0f);
  }
  float A = 2.0f * u1 * g / c - 1.0f;
  float A2 = A * A;
  if (fabsf(A2 - 1.0f) < 1e-7f) {
    return make_float2(0.0f, 0.0f);
  }
  float tmp = 1.0f / (A2 - 1.0f);
  float t = sqrtf(1.0f - c * c) / c;
  float d = sqrtf(max_float(t * t * (tmp * tmp) - (A2 - t * t) * tmp, 0.0f));
  float sx = t * tmp + d;
  if (A < 0.0f || sx > 1.0f / t) {
    sx = t * tmp - d;
  }
  return make_float2(sx, ggx_visible_slope_y(u2) * sqrtf(sx * sx + 1.0f));
}

/* The normals that a ray going up sees: seen from below the mean plane
 * (s, stretched to unit roughness), the visible part of the hemisphere of
 * normals is the crescent between the rim's projection and the outline, of
 * projected area (1 + s.z) / 2 of the half disk; uniform points on it are
 * the visible normals. */
KDEVICE float3 ms_visible_normal_below(float3 s, float alpha_x, float alpha_y, float u1,
                                       float u2)
{
  float l2 = s.x * s.x + s.y * s.y;
  float3 T1 = make_float3(1.0f, 0.0f, 0.0f);
  if (l2 > 0.0f) {
    float inv = 1.0f / sqrtf(l2);
    T1 = make_float3(-s.y * inv, s.x * inv, 0.0f);
  }
  float3 T2 = cross_float3(s, T1);
  float r = sqrtf(u1);
  float phi = MS_2PI_FLOAT * u2;
  float t1 = r * cosf(phi);
  float t2 = r * sinf(phi);
  float h = sqrtf(max_float(1.0f - t1 * t1, 0.0f));
  float k = 0.5f * (1.0f + s.z);
  t2 = (1.0f - k) * h + k * t2;
  float tz = sqrtf(max_float(1.0f - t1 * t1 - t2 * t2, 0.0f));
  float3 n = add_float3(add_float3(scale_float3(T1, t1), scale_float3(T2, t2)), scale_float3(s, tz));
  return normalized(make_float3(alpha_x * n.x, alpha_y * n.y, max_float(n.z, 0.0f)));
}

KDEVICE float3 ms_visible_normal_sample(float3 w, float alpha_x, float alpha_y, float u1,
                                        float u2)
{
  float3 s = normalized(make_float3(alpha_x * w.x, alpha_y * w.y, w.z));
  if (s.z < 1e-6f) {
    return ms_visible_normal_below(s, alpha_x, alpha_y, u1, u2);
  }
  float2 slope = ms_visible_slopes_sample(s.z, u1, u2);
  float l = sqrtf(s.x * s.x + s.y * s.y);
  float cos_phi = 1.0f;
  float sin_phi = 0.0f;
  if (l != 0.0f) {
    cos_phi = s.x / l;
    sin_phi = s.y / l;
  }
  return normalized(make_float3(-(cos_phi * slope.x - sin_phi * slope.y) * alpha_x,
                                -(sin_phi * slope.x + cos_phi * slope.y) * alpha_y, 1.0f));
}

KDEVICE float fresnel_conductor_channel(float c, float e, float k)
{
  float t = e * e + k * k;
  float tc2 = t * c * c;
  float rpar = (tc2 - 2.0f * e * c + 1.0f) / (tc2 + 2.0f * e * c + 1.0f);
  float rperp = (t - 2.0f * e * c + c * c) / (t + 2.0f * e * c + c * c);
  return 0.5f * (rpar + rperp);
}

KDEVICE float3 fresnel_conductor(float c, float3 eta_c, float3 k_c)
{
  return make_float3(fresnel_conductor_channel(c, eta_c.x, k_c.x),
                     fresnel_conductor_channel(c, eta_c.y, k_c.y),
                     fresnel_conductor_channel(c, eta_c.z, k_c.z));
}

KDEVICE float3 ms_glossy_phase_eval(float3 w, float lambda, float3 wo, float alpha_x,
                                    float alpha_y, const float3 *eta_c, const float3 *k_c)
{
  float3 zero = make_float3(0.0f, 0.0f, 0.0f);
  if (w.z > 0.9999f) {
    return zero;
  }
  float3 wh = normalized(sub_float3(wo, w));
  if (wh.z < 0.0f) {
    return zero;
  }
  float p_area = w.z < -0.9999f ? 1.0f : lambda * w.z;
  float dw = dot_float3(neg_float3(w), wh);
  if (dw < 0.0f) {
    return zero;
  }
  float D = alpha_x == alpha_y ? ms_ggx_d(wh, alpha_x) : ms_ggx_d_aniso(wh, alpha_x, alpha_y);
  float phase = dw * 0.25f / max_float(dw * p_area, 1e-7f) * D;
  if (eta_c && k_c) {
    return scale_float3(fresnel_conductor(dw, *eta_c, *k_c), phase);
  }
  return make_float3(phase, phase, phase);
}

KDEVICE float3 ms_glossy_phase_sample(float3 wi, const float3 *eta_c, const float3 *k_c,
                                      float3 *throughput, float3 m)
{
  float c = dot_float3(wi, m);
  if (eta_c && k_c) {
    *throughput = mul_float3(*throughput, fresnel_conductor(c, *eta_c, *k_c));
  }
  return sub_float3(scale_float3(m, 2.0f * c), wi);
}

/* Refraction needs a reflectance below 1 as well as not above U: a draw
 * of exactly 1 under total internal reflection would otherwise refract
 * into the tangent plane of m. */
KDEVICE bool ms_glass_refracts(float F, float U)
{
  return F < 1.0f && F <= U;
}

KDEVICE float3 ms_refract(float3 wi, float3 m, float c, float eta)
{
  float n = 1.0f / eta;
  float g = 1.0f - (1.0f - c * c) * (n * n);
  return normalized(sub_float3(scale_float3(m, n * c - sqrtf(max_float(g, 0.0f))),
                               scale_float3(wi, n)));
}

KDEVICE float3 ms_glass_phase_sample(float3 wi, float eta, float3 m, float U, bool *outside)
{
  float c = dot_float3(wi, m);
  float F = fresnel_dielectric_cos(c, eta);
  if (ms_glass_refracts(F, U)) {
    *outside = false;
    return ms_refract(wi, m, c, eta);
  }
  *outside = true;
  return sub_float3(scale_float3(m, 2.0f * c), wi);
}

KDEVICE float ms_glass_phase_eval(float3 w, float lambda, float3 wo, bool wo_outside, float alpha,
                                  float eta)
{
  if (w.z > 0.9999f) {
    return 0.0f;
  }
  float p_area = w.z >= -0.9999f ? w.z * lambda : 1.0f;
  float a2 = alpha * alpha;
  if (wo_outside) {
    float3 wh = normalized(sub_float3(wo, w));
    if (!(wh.z >= 0.0f)) {
      return 0.0f;
    }
    float dw = dot_float3(neg_float3(w), wh);
    /* dw 0 (wo = w) would be 0 / 0. */
    if (!(dw > 0.0f)) {
      return 0.0f;
    }
    float F = fresnel_dielectric_cos(dw, eta);
    float t = 1.0f - wh.z * wh.z + wh.z * wh.z * a2;
    float D = a2 / max_float(MS_PI_FLOAT * (t * t), 1e-7f);
    return F * dw * D * 0.25f / (dw * p_area);
  }
  float3 wh = normalized(sub_float3(scale_float3(wo, eta), w));
  if (wh.z < 0.0f) {
    wh = neg_float3(wh);
  }
  float dw = dot_float3(neg_float3(w), wh);
  float d_o = dot_float3(wo, wh);
  if (!(dw >= 0.0f)) {
    return 0.0f;
  }
  float F = fresnel_dielectric_cos(dw, eta);
  float t = 1.0f - wh.z * wh.z + wh.z * wh.z * a2;
  float D = a2 / max_float(MS_PI_FLOAT * (t * t), 1e-7f);
  float s = eta * d_o + dw;
  /* eta^2: the solid angle of the refracted directions, so that this is
   * the density the refraction of a visible normal has. */
  return eta * eta * (1.0f - F) * dw * max_float(-d_o, 0.0f) * D / (p_area * (s * s));
}

KDEVICE float ms_ggx_albedo(float r)
{
  float p = ((((((1.76741f * r - 8.43891f) * r + 15.784f) * r - 14.398f) * r + 6.45221f) * r -
              1.19722f) * r + 0.027803f) * r + 0.00568739f;
  float a = 0.806495f * expf(-1.98712f * r * r) + 0.199531f - p;
  return a > 0.0f ? (a < 1.0f ? a : 1.0f) : 0.0f;
}

/* The approximate pdfs the closures report: the single-scattering visible
 * normal pdf plus a cosine lobe for what the fitted albedo leaves over. */
KDEVICE float ms_ggx_pdf(float3 wi, float3 wo, float alpha)
{
  float c = normalized(add_float3(wi, wo)).z;
  float c2 = c * c;
  float a2 = alpha * alpha;
  float t = 1.0f - c2 + c2 * a2;
  float D = a2 / max_float(MS_PI_FLOAT * (t * t), 1e-7f);
  float L = ms_smith_lambda(wi, alpha, alpha);
  return (1.0f - ms_ggx_albedo(alpha)) * wo.z + D * 0.25f / max_float((L + 1.0f) * wi.z, 1e-7f);
}

KDEVICE float ms_ggx_pdf_aniso(float3 wi, float3 wo, float alpha_x, float alpha_y)
{
  float3 wh = normalized(add_float3(wi, wo));
  float D = ms_ggx_d_aniso(wh, alpha_x, alpha_y);
  float L = ms_smith_lambda(wi, alpha_x, alpha_y);
  return 0.25f * D / ((L + 1.0f) * wi.z) +
         (1.0f - ms_ggx_albedo(sqrtf(alpha_x * alpha_y))) * wo.z;
}

KDEVICE float ms_glass_pdf(float3 wi, float3 wo, float alpha, float eta)
{
  float3 wh;
  float f;
  if (wi.z * wo.z > 0.0f) {
    wh = normalized(add_float3(wi, wo));
    f = fresnel_dielectric_cos(dot_float3(wi, wh), eta);
  }
  else {
    wh = normalized(add_float3(wi, scale_float3(wo, eta)));
    f = 1.0f - fresnel_dielectric_cos(dot_float3(wi, wh), eta);
  }
  if (wh.z < 0.0f) {
    wh = neg_float3(wh);
  }
  float3 wr = wi.z >= 0.0f ? wi : neg_float3(wi);
  float D = ms_ggx_d(wh, alpha);
  float L = ms_smith_lambda(wr, alpha, alpha);
  return fabsf(wo.z) + max_float(dot_float3(wr, wh), 0.0f) * f * D / ((L + 1.0f) * wr.z);
}

/* Evaluation walks: the estimate of the value times |wo.z|. The pair is
 * ordered so that the walk starts from the flatter direction, which
 * reciprocity allows; the glossy walk adds its throughput squared (so it
 * matches the sample walk only for a white tint), the glass walk once. */

KDEVICE float3 multiscatter_walk_eval_glossy(float3 wi, float3 wo, bool wo_outside, float3 colour,
                                             float alpha_x, float alpha_y, uint *lcg_state,
                                             const float3 *eta_c, const float3 *k_c)
{
  float3 eval = make_float3(0.0f, 0.0f, 0.0f);
  bool swapped = false;
  if (wo.z < wi.z) {
    float3 t = wi;
    wi = wo;
    wo = t;
    swapped = true;
  }
  if (wi.z < 1e-5f || (wo_outside && wo.z < 1e-5f) || (!wo_outside && wo.z > -1e-5f)) {
    return eval;
  }
  float3 wr = neg_float3(wi);
  float lambda_r = ms_smith_lambda(wr, alpha_x, alpha_y);
  float3 wo_shadow = wo_outside ? wo : neg_float3(wo);
  float lambda_o = ms_smith_lambda(wo_shadow, alpha_x, alpha_y);

  {
    float3 wh = normalized(add_float3(wi, wo));
    float G2 = 1.0f / (1.0f - (lambda_r + 1.0f) + lambda_o);
    float D = alpha_x == alpha_y ? ms_ggx_d(wh, alpha_x) : ms_ggx_d_aniso(wh, alpha_x, alpha_y);
    float v = G2 * 0.25f / wi.z * D;
    if (eta_c && k_c) {
      eval = scale_float3(fresnel_conductor(dot_float3(wi, wh), *eta_c, *k_c), v);
    }
    else {
      eval = make_float3(v, v, v);
    }
  }

  float hr = 1.0f;
  float C1_r = 1.0f;
  float G1_r = 0.0f;
  float3 throughput = make_float3(1.0f, 1.0f, 1.0f);
  for (int order = 0; order < MS_MAX_ORDER; order++) {
    float U = lcg_step_float(lcg_state);
    if (!ms_height_sample(wr, &hr, &C1_r, &G1_r, lambda_r, U)) {
      break;
    }
    float u1 = lcg_step_float(lcg_state);
    float u2 = lcg_step_float(lcg_state);
    float3 m = ms_visible_normal_sample(neg_float3(wr), alpha_x, alpha_y, u2, u1);
    if (order >= 1) {
      float3 phase = ms_glossy_phase_eval(wr, lambda_r, wo, alpha_x, alpha_y, eta_c, k_c);
      float g = ms_smith_g1(wo_shadow, ms_height_c1(wo_outside ? hr : -hr), lambda_o);
      eval = add_float3(eval, scale_float3(mul_float3(mul_float3(throughput, throughput), phase),
                                           g));
    }
    if (order + 1 == MS_MAX_ORDER) {
      break;
    }
    wr = ms_glossy_phase_sample(neg_float3(wr), eta_c, k_c, &throughput, m);
    lambda_r = ms_smith_lambda(wr, alpha_x, alpha_y);
    throughput = mul_float3(throughput, colour);
    C1_r = ms_height_c1(hr);
    G1_r = ms_smith_g1(wr, C1_r, lambda_r);
  }
  if (swapped) {
    eval = scale_float3(eval, fabsf(wi.z / wo.z));
  }
  return eval;
}

KDEVICE float3 multiscatter_walk_eval_glass(float3 wi, float3 wo, bool wo_outside, float3 colour,
                                            float alpha_x, float alpha_y, uint *lcg_state,
                                            float eta)
{
  (void)alpha_y;
  float alpha = alpha_x;
  float3 eval = make_float3(0.0f, 0.0f, 0.0f);
  bool swapped = false;
  float swap_factor = 1.0f;
  if (wi.z * wo.z >= 0.0f) {
    if (wo.z < wi.z) {
      float3 t = wi;
      wi = wo;
      wo = t;
      swapped = true;
    }
  }
  else if (-wo.z < wi.z) {
    float3 t = wi;
    wi = neg_float3(wo);
    wo = neg_float3(t);
    swapped = true;
    /* Through the surface the reversed pair is seen from the other
     * medium: inverted index, and the squared index of reciprocity. */
    swap_factor = eta * eta;
    eta = 1.0f / eta;
  }
  if (wi.z < 1e-5f || (wo_outside && wo.z < 1e-5f) || (!wo_outside && wo.z > -1e-5f)) {
    return eval;
  }
  float3 wr = neg_float3(wi);
  float lambda_r = ms_smith_lambda(wr, alpha, alpha);
  float3 wo_shadow = wo_outside ? wo : neg_float3(wo);
  float lambda_o = ms_smith_lambda(wo_shadow, alpha, alpha);

  {
    float v = ms_glass_phase_eval(wr, lambda_r, wo, wo_outside, alpha, eta);
    if (wo_outside) {
      v *= -lambda_r / (lambda_o - lambda_r);
    }
    else {
      float B = expf(lgamma_float(-lambda_r) + lgamma_float(lambda_o + 1.0f) -
                     lgamma_float(-lambda_r + lambda_o + 1.0f));
      v *= -lambda_r * B;
    }
    eval = make_float3(v, v, v);
  }

  float hr = 1.0f;
  float C1_r = 1.0f;
  float G1_r = 0.0f;
  bool outside = true;
  float3 throughput = make_float3(1.0f, 1.0f, 1.0f);
  for (int order = 0; order < MS_MAX_ORDER; order++) {
    float U = lcg_step_float(lcg_state);
    if (!ms_height_sample(wr, &hr, &C1_r, &G1_r, lambda_r, U)) {
      break;
    }
    float u1 = lcg_step_float(lcg_state);
    float u2 = lcg_step_float(lcg_state);
    float3 m = ms_visible_normal_sample(neg_float3(wr), alpha, alpha, u2, u1);
    if (order >= 1) {
      float phase = outside ?
                        ms_glass_phase_eval(wr, lambda_r, wo, wo_outside, alpha, eta) :
                        ms_glass_phase_eval(wr, lambda_r, neg_float3(wo), !wo_outside, alpha,
                                            1.0f / eta);
      float h = (outside == wo_outside) ? hr : -hr;
      float g = ms_smith_g1(wo_shadow, ms_height_c1(h), lambda_o);
      eval = add_float3(eval, scale_float3(throughput, phase * g));
    }
    if (order + 1 == MS_MAX_ORDER) {
      break;
    }
    float Us = lcg_step_float(lcg_state);
    float index = outside ? eta : 1.0f / eta;
    float3 wi_m = neg_float3(wr);
    float c = dot_float3(wi_m, m);
    float F = fresnel_dielectric_cos(c, index);
    if (ms_glass_refracts(F, Us)) {
      /* The walk goes on in the mirrored frame of the other medium. */
      wr = neg_float3(ms_refract(wi_m, m, c, index));
      outside = !outside;
      hr = -hr;
    }
    else {
      wr = add_float3(wr, scale_float3(m, 2.0f * c));
    }
    lambda_r = ms_smith_lambda(wr, alpha, alpha);
    throughput = mul_float3(throughput, colour);
    C1_r = ms_height_c1(hr);
    G1_r = ms_smith_g1(wr, C1_r, lambda_r);
  }
  if (swapped) {
    eval = scale_float3(eval, swap_factor * fabsf(wi.z / wo.z));
  }
  return eval;
}

/* The height step of the sample walks, which track C1 only; false when the
 * ray leaves. */
KDEVICE bool ms_sample_height_step(float3 wr, float *C1, float G1, float lambda, float U)
{
  if (wr.z > 0.9999f) {
    return false;
  }
  if (wr.z < -0.9999f) {
    *C1 = *C1 * U;
    return true;
  }
  if (fabsf(wr.z) < 1e-4f) {
    return true;
  }
  if (U > 1.0f - G1) {
    return false;
  }
  *C1 = ms_height_step_c1(*C1, lambda, U);
  return true;
}

/* Sample walks: the throughput of the walk and its way out *wo; a walk
 * still on the microsurface after 10 events gives up with throughput 0
 * and wo = (0, 0, 1). */

KDEVICE float3 multiscatter_walk_sample_glossy(float3 wi, float3 colour, float alpha_x,
                                               float alpha_y, uint *lcg_state,
                                               const float3 *eta_c, const float3 *k_c,
                                               float3 *wo)
{
  float3 wr = neg_float3(wi);
  float lambda_r = ms_smith_lambda(wr, alpha_x, alpha_y);
  float C1_r = 1.0f;
  float G1_r = 0.0f;
  float3 throughput = make_float3(1.0f, 1.0f, 1.0f);
  for (int order = 0; order < MS_MAX_ORDER; order++) {
    float U = lcg_step_float(lcg_state);
    if (!ms_sample_height_step(wr, &C1_r, G1_r, lambda_r, U)) {
      *wo = wr;
      return throughput;
    }
    float u1 = lcg_step_float(lcg_state);
    float u2 = lcg_step_float(lcg_state);
    float3 m = ms_visible_normal_sample(neg_float3(wr), alpha_x, alpha_y, u2, u1);
    if (order >= 1) {
      throughput = mul_float3(throughput, colour);
    }
    wr = ms_glossy_phase_sample(neg_float3(wr), eta_c, k_c, &throughput, m);
    lambda_r = ms_smith_lambda(wr, alpha_x, alpha_y);
    G1_r = ms_smith_g1(wr, C1_r, lambda_r);
  }
  *wo = make_float3(0.0f, 0.0f, 1.0f);
  return make_float3(0.0f, 0.0f, 0.0f);
}

KDEVICE float3 multiscatter_walk_sample_glass(float3 wi, float3 colour, float alpha_x,
                                              float alpha_y, uint *lcg_state, float eta,
                                              float3 *wo)
{
  (void)alpha_y;
  float alpha = alpha_x;
  float3 wr = neg_float3(wi);
  float lambda_r = ms_smith_lambda(wr, alpha, alpha);
  float C1_r = 1.0f;
  float G1_r = 0.0f;
  bool outside = true;
  float3 throughput = make_float3(1.0f, 1.0f, 1.0f);
  for (int order = 0; order < MS_MAX_ORDER; order++) {
    float U = lcg_step_float(lcg_state);
    if (!ms_sample_height_step(wr, &C1_r, G1_r, lambda_r, U)) {
      *wo = outside ? wr : neg_float3(wr);
      return throughput;
    }
    float u1 = lcg_step_float(lcg_state);
    float u2 = lcg_step_float(lcg_state);
    float3 m = ms_visible_normal_sample(neg_float3(wr), alpha, alpha, u2, u1);
    if (order >= 1) {
      throughput = mul_float3(throughput, colour);
    }
    float Us = lcg_step_float(lcg_state);
    float index = outside ? eta : 1.0f / eta;
    float3 wi_m = neg_float3(wr);
    float c = dot_float3(wi_m, m);
    float F = fresnel_dielectric_cos(c, index);
    if (ms_glass_refracts(F, Us)) {
      /* The other medium's frame is mirrored, its heights too. */
      wr = neg_float3(ms_refract(wi_m, m, c, index));
      outside = !outside;
      C1_r = 1.0f - C1_r;
    }
    else {
      wr = add_float3(wr, scale_float3(m, 2.0f * c));
    }
    lambda_r = ms_smith_lambda(wr, alpha, alpha);
    G1_r = ms_smith_g1(wr, C1_r, lambda_r);
  }
  *wo = make_float3(0.0f, 0.0f, 1.0f);
  return make_float3(0.0f, 0.0f, 0.0f);
}

#endif /* KERNEL_CLOSURE_BSDF_MICROFACET_MULTI_WALK_H */
