#ifndef KERNEL_CLOSURE_BSDF_ASHIKHMIN_SHIRLEY_H
#define KERNEL_CLOSURE_BSDF_ASHIKHMIN_SHIRLEY_H

/* Ashikhmin and Shirley's anisotropic Phong reflection (2000), with the
 * roughness of the microfacet layout turned into Phong exponents. The
 * half vector is sampled by its own density; a roughness at the 1e-4
 * floor is a mirror. */

#include "bsdf_microfacet.h"

#define ASHIKHMIN_SHIRLEY_ALPHA_MIN 1e-4f

/* Into [1e-4, 1]; NaN gives 1e-4. */
KDEVICE float bsdf_ashikhmin_shirley_clamp(float a)
{
  return a > ASHIKHMIN_SHIRLEY_ALPHA_MIN ? (a < 1.0f ? a : 1.0f) : ASHIKHMIN_SHIRLEY_ALPHA_MIN;
}

KDEVICE int bsdf_ashikhmin_shirley_isotropic_setup(ClosureRecord *sc)
{
  /* Only the x roughness is read. Storing it in both places makes the two exponents equal later,
     which selects the round lobe. */
  float r = bsdf_ashikhmin_shirley_clamp(closure_param_float(sc, MICROFACET_ALPHA_X_AT));
  closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, r);
  closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, r);
  sc->type = CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY;
  return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
}

KDEVICE int bsdf_ashikhmin_shirley_setup(ClosureRecord *sc)
{
  closure_set_param_float(
      sc, MICROFACET_ALPHA_X_AT,
      bsdf_ashikhmin_shirley_clamp(closure_param_float(sc, MICROFACET_ALPHA_X_AT)));
  closure_set_param_float(
      sc, MICROFACET_ALPHA_Y_AT,
      bsdf_ashikhmin_shirley_clamp(closure_param_float(sc, MICROFACET_ALPHA_Y_AT)));
  sc->type = CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY;
  return SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
}

KDEVICE float ashikhmin_shirley_exponent(float r)
{
  /* Roughness 1 gives 0, 0.5 gives 6 and 1e-4 about 2e8. It relies on the clamp: 0 would divide by
     zero and values above 1 would turn negative. */
  return 2.0f / (r * r) - 2.0f;
}

/* The lobe's frame: across the tangent when the exponents differ. */
KDEVICE void bsdf_ashikhmin_shirley_frame(const ClosureRecord *sc, float3 N, float n_x, float n_y,
                                          float3 *X, float3 *Y)
{
  if (n_x != n_y) {
    bsdf_tangent_frame(N, closure_param_float3(sc, MICROFACET_T_AT), X, Y);
  }
  else {
    make_orthonormals(N, X, Y);
  }
}

KDEVICE float3 bsdf_ashikhmin_shirley_eval(const ClosureRecord *sc, float3 I, float3 omega_in,
                                           float *pdf)
{
  float alpha_x = closure_param_float(sc, MICROFACET_ALPHA_X_AT);
  float alpha_y = closure_param_float(sc, MICROFACET_ALPHA_Y_AT);
  /* One axis above the floor is enough for a lobe. A mirror returns zero and leaves *pdf alone. */
  if (!(max_float(alpha_x, alpha_y) > ASHIKHMIN_SHIRLEY_ALPHA_MIN)) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  float3 N = closure_param_float3(sc, MICROFACET_N_AT);
  float cosNO = dot_float3(N, I);
  float cosNI = dot_float3(N, omega_in);
  /* Written as negations so that a NaN cosine also leaves here. */
  if (!(cosNO > 0.0f) || !(cosNI > 0.0f)) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  cosNO = max_float(cosNO, 1e-6f);
  cosNI = max_float(cosNI, 1e-6f);
  float3 H = normalized(add_float3(omega_in, I));
  float cosHO = max_float(fabsf(dot_float3(I, H)), 1e-6f);
  float cosNH = max_float(dot_float3(N, H), 1e-6f);
  float common = 1.0f / max_float(cosHO * max_float(cosNO, cosNI), 1e-6f);
  float n_x = ashikhmin_shirley_exponent(alpha_x);
  float n_y = ashikhmin_shirley_exponent(alpha_y);
  float F, norm;
  if (n_x != n_y) {
    float3 X, Y;
    bsdf_ashikhmin_shirley_frame(sc, N, n_x, n_y, &X, &Y);
    float HX = dot_float3(X, H);
    float HY = dot_float3(Y, H);
    /* Blends the exponents by the azimuth of H. With n_x = 6 and n_y = 0, H tilted toward X gives
       6 and toward Y gives 0. */
    float e = (n_x * HX * HX + n_y * HY * HY) / (1.0f - cosNH * cosNH);
    /* At cosNH = 1 the division above has no usable result, so the peak value is set directly. */
    F = cosNH >= 1.0f ? 1.0f : powf(cosNH, e);
    norm = sqrtf((n_x + 1.0f) * (n_y + 1.0f)) * 0.039788734f;
  }
  else {
    F = powf(cosNH, n_x);
    norm = (n_x + 1.0f) * 0.039788734f;
  }
  *pdf = norm * F / cosHO;
  /* Apart from the floors, value over pdf is cosNI / max(cosNO, cosNI), so it stays at most 1:
     cosines 0.4 and 0.8 give 0.5. */
  return bsdf_grey(norm * cosNI * F * common);
}

KDEVICE void ashikhmin_shirley_sample_quadrant(float n_x, float n_y, float randu, float randv,
                                               float *phi, float *cos_theta)
{
  *phi = atanf(sqrtf((n_x + 1.0f) / (n_y + 1.0f)) * tanf(1.5707964f * randu));
  /* The azimuth comes first because the exponent for cos_theta depends on it. */
  float c = cosf(*phi);
  float s = sinf(*phi);
  *cos_theta = powf(randv, 1.0f / (n_x * c * c + n_y * s * s + 1.0f));
}

KDEVICE int bsdf_ashikhmin_shirley_sample(const ClosureRecord *sc, float3 Ng, float3 I,
                                          float3 dIdx, float3 dIdy, float randu, float randv,
                                          float3 *eval, float3 *omega_in, float3 *domega_in_dx,
                                          float3 *domega_in_dy, float *pdf)
{
  (void)Ng;
  int label = LABEL_REFLECT | LABEL_GLOSSY;
  float3 N = closure_param_float3(sc, MICROFACET_N_AT);
  if (!(dot_float3(N, I) > 0.0f)) {
    /* Nothing has been written yet, so the caller must have set *pdf to 0. */
    return label;
  }
  float alpha_x = closure_param_float(sc, MICROFACET_ALPHA_X_AT);
  float alpha_y = closure_param_float(sc, MICROFACET_ALPHA_Y_AT);
  float n_x = ashikhmin_shirley_exponent(alpha_x);
  float n_y = ashikhmin_shirley_exponent(alpha_y);
  float3 X, Y;
  bsdf_ashikhmin_shirley_frame(sc, N, n_x, n_y, &X, &Y);

  float phi, cos_theta;
  if (n_x != n_y) {
    /* One quarter of the azimuth per quarter of randu, mirrored. */
    float p;
    if (randu < 0.25f) {
      ashikhmin_shirley_sample_quadrant(n_x, n_y, 4.0f * randu, randv, &phi, &cos_theta);
    }
    else if (randu < 0.5f) {
      /* randu = 0.3 becomes 0.8, and the angle counts back from half a turn. The azimuth thus runs
         on without a jump at 0.25. */
      ashikhmin_shirley_sample_quadrant(n_x, n_y, 4.0f * (0.5f - randu), randv, &p, &cos_theta);
      phi = M_PI_FLOAT - p;
    }
    else if (randu < 0.75f) {
      ashikhmin_shirley_sample_quadrant(n_x, n_y, 4.0f * (randu - 0.5f), randv, &p, &cos_theta);
      phi = p + M_PI_FLOAT;
    }
    else {
      ashikhmin_shirley_sample_quadrant(n_x, n_y, 4.0f * (1.0f - randu), randv, &p, &cos_theta);
      phi = M_2PI_FLOAT - p;
    }
  }
  else {
    phi = M_2PI_FLOAT * randu;
    cos_theta = powf(randv, 1.0f / (n_x + 1.0f));
  }
  /* The floor absorbs rounding that lifts cos_theta above 1. */
  float sin_theta = sqrtf(max_float(1.0f - cos_theta * cos_theta, 0.0f));
  float3 h = add_float3(
      add_float3(scale_float3(X, sin_theta * cosf(phi)), scale_float3(Y, sin_theta * sinf(phi))),
      scale_float3(N, cos_theta));
  /* The mirror of I about the half vector turned toward I, with that
   * vector's own cosine (|d|): 2 d (-h) - I would not be a unit vector. */
  float d = dot_float3(I, h);
  float3 hs = d >= 0.0f ? h : neg_float3(h);
  *omega_in = sub_float3(scale_float3(hs, 2.0f * fabsf(d)), I);

  /* The mirrored direction can fall below N; the evaluation then returns zero and *pdf keeps the
     caller's 0. */
  if (max_float(alpha_x, alpha_y) > ASHIKHMIN_SHIRLEY_ALPHA_MIN) {
    *eval = bsdf_ashikhmin_shirley_eval(sc, I, *omega_in, pdf);
  }
  else {
    *pdf = BSDF_SINGULAR_VALUE;
    *eval = bsdf_grey(BSDF_SINGULAR_VALUE);
  }
  *domega_in_dx = mirror_differential(N, dIdx);
  *domega_in_dy = mirror_differential(N, dIdy);
  return label;
}

#endif /* KERNEL_CLOSURE_BSDF_ASHIKHMIN_SHIRLEY_H */
