/*
 * Setup functions bring roughness, index and tint into range and set the closure type; evaluation
 * and sampling rely on those ranges. Both build a local frame with z along N, turn the directions
 * into it and hand them to a random walk. The pdf comes from a separate closed formula, so it
 * matches the walk only approximately. The caller passes the tint in as a colour, which
 * bsdf_microfacet_multi_color can fetch.
 */
#ifndef KERNEL_CLOSURE_BSDF_MICROFACET_MULTI_H
#define KERNEL_CLOSURE_BSDF_MICROFACET_MULTI_H

/* Multiscatter GGX reflection and glass: values and directions from the
 * microsurface walks, an approximate pdf for multiple importance sampling.
 * The tint lives in an extra block (its weight row), which tints every
 * scattering event after the first. Each rough evaluation or sample runs
 * one walk and advances the shading point's LCG; a roughness product
 * below 1e-7 is a mirror (glass: mirror or refraction). */

#include "bsdf_microfacet.h"
#include "bsdf_microfacet_multi_walk.h"

/* Compared with the product of both roughnesses, not with either one: 1e-4 twice gives 1e-8 and is
   a mirror, 1e-3 twice gives 1e-6 and is walked. */
#define MS_ALPHA_MIN 1e-7f
#define MS_FLAGS (SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL | SHADING_FLAG_NEEDS_LCG)

/* NaN gives 1e-4. */
KDEVICE float ms_clamp_alpha(float a)
{
  /* An anisotropic pair of 0 and 0.5 becomes 1e-4 and 0.5, product 5e-5, so it is walked as a
     rough surface and not taken for a mirror. */
  return a > 1e-4f ? (a < 1.0f ? a : 1.0f) : 1e-4f;
}

/* NaN gives 0. */
KDEVICE float ms_clamp_unit(float c)
{
  /* With a tint of at most 1 per channel, multiplying it in at each later event cannot raise a
     walk's throughput. */
  return c > 0.0f ? (c < 1.0f ? c : 1.0f) : 0.0f;
}

/* The tint of a closure; the node keeps only closures whose block it got,
 * so a missing one is a closure made by hand and takes no tint. */
KDEVICE float3 bsdf_microfacet_multi_color(const ShadingPoint *sd, const ClosureRecord *sc)
{
  /* The parameter holds an index into sd->closures, not a colour. */
  int extra = closure_param_int(sc, MICROFACET_EXTRA_AT);
  kernel_assert(extra >= 0 && extra < __MAX_CLOSURE__);
  if (extra < 0 || extra >= __MAX_CLOSURE__) {
    return make_float3(1.0f, 1.0f, 1.0f);
  }
  return sd->closures[extra].weight;
}

/* Clamps the tint in place, in the extra block and not in sc, so later readers get the clamped
   colour. Without a valid block there is nothing to write. */
KDEVICE void bsdf_microfacet_multi_clamp_color(ShadingPoint *sd, const ClosureRecord *sc)
{
  int extra = closure_param_int(sc, MICROFACET_EXTRA_AT);
  if (extra < 0 || extra >= __MAX_CLOSURE__) {
    return;
  }
  float3 c = sd->closures[extra].weight;
  sd->closures[extra].weight =
      make_float3(ms_clamp_unit(c.x), ms_clamp_unit(c.y), ms_clamp_unit(c.z));
}

/* Shared last step of the reflection setups: both roughnesses must be stored before it runs, since
   it clamps each on its own. */
KDEVICE int bsdf_microfacet_multiscatter_ggx_setup(ShadingPoint *sd, ClosureRecord *sc)
{
  closure_set_param_float(sc, MICROFACET_ALPHA_X_AT,
                          ms_clamp_alpha(closure_param_float(sc, MICROFACET_ALPHA_X_AT)));
  closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT,
                          ms_clamp_alpha(closure_param_float(sc, MICROFACET_ALPHA_Y_AT)));
  bsdf_microfacet_multi_clamp_color(sd, sc);
  sc->type = CLOSURE_REFLECTION_MULTISCATTER_GGX;
  return MS_FLAGS;
}

/* An all-zero tangent (NaN counts as zero) becomes X. */
KDEVICE int bsdf_microfacet_multiscatter_ggx_aniso_setup(ShadingPoint *sd, ClosureRecord *sc)
{
  float3 T = closure_param_float3(sc, MICROFACET_T_AT);
  /* Both < and > fail for NaN as well as for 0. A single non-zero component is enough to keep T as
     it is. */
  if (!(T.x < 0.0f || T.x > 0.0f) && !(T.y < 0.0f || T.y > 0.0f) &&
      !(T.z < 0.0f || T.z > 0.0f)) {
    closure_set_param_float3(sc, MICROFACET_T_AT, make_float3(1.0f, 0.0f, 0.0f));
  }
  return bsdf_microfacet_multiscatter_ggx_setup(sd, sc);
}

/* Copies X before the clamp, so both roughnesses come out exactly equal. ms_reflection_pdf and the
   walk test for that equality to choose the isotropic density. */
KDEVICE int bsdf_microfacet_multiscatter_ggx_iso_setup(ShadingPoint *sd, ClosureRecord *sc)
{
  closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, closure_param_float(sc, MICROFACET_ALPHA_X_AT));
  return bsdf_microfacet_multiscatter_ggx_setup(sd, sc);
}

/* Glass is isotropic: the Y roughness is overwritten with the clamped X. The glass walks and
   ms_glass_pdf use only X, but the mirror test multiplies both. */
KDEVICE int bsdf_microfacet_multiscatter_glass_setup(ShadingPoint *sd, ClosureRecord *sc)
{
  float a = ms_clamp_alpha(closure_param_float(sc, MICROFACET_ALPHA_X_AT));
  closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, a);
  closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, a);
  float ior = closure_param_float(sc, MICROFACET_IOR_AT);
  /* The test fails for NaN, so NaN and negative indices both become 0. */
  closure_set_param_float(sc, MICROFACET_IOR_AT, ior >= 0.0f ? ior : 0.0f);
  bsdf_microfacet_multi_clamp_color(sd, sc);
  sc->type = CLOSURE_GLASS_MULTISCATTER_GGX;
  return MS_FLAGS;
}

KDEVICE void bsdf_microfacet_multiscatter_ggx_roughness_floor(ClosureRecord *sc, float r)
{
  bsdf_microfacet_roughness_floor(sc, r);
}

/* A density is never negative nor infinite: the approximate pdfs can be
 * either for an I at or below the closure's normal plane, and such a value
 * would turn the mixture's weights. It then counts as no pdf. */
KDEVICE float ms_pdf_checked(float pdf)
{
  /* NaN fails the first test and infinity the second, whose bound is the largest finite float.
     When sampling, a pdf of 0 also makes *eval zero, as it is scaled by the pdf. */
  return (pdf > 0.0f && pdf <= 3.4028235e+38f) ? pdf : 0.0f;
}

/* The sign of z tells the walks and pdfs on which side of the surface a direction lies. ms_world
   undoes this as long as X, Y and N are orthonormal. */
KDEVICE float3 ms_local(float3 v, float3 X, float3 Y, float3 N)
{
  return make_float3(dot_float3(v, X), dot_float3(v, Y), dot_float3(v, N));
}

KDEVICE float3 ms_world(float3 w, float3 X, float3 Y, float3 N)
{
  return add_float3(add_float3(scale_float3(X, w.x), scale_float3(Y, w.y)), scale_float3(N, w.z));
}

KDEVICE float ms_reflection_pdf(float3 wi, float3 wo, float alpha_x, float alpha_y)
{
  return ms_pdf_checked(alpha_x == alpha_y ? ms_ggx_pdf(wi, wo, alpha_x) :
                                             ms_ggx_pdf_aniso(wi, wo, alpha_x, alpha_y));
}

/* The value is one random estimate, so a second call with the same directions can differ, while
   the pdf stays the same. For a mirror the value is zero, *pdf is not written and the LCG is not
   advanced. */
KDEVICE float3 bsdf_microfacet_multiscatter_ggx_eval(const ClosureRecord *sc, float3 colour,
                                                     float3 I, float3 omega_in, float *pdf,
                                                     uint *lcg_state)
{
  float alpha_x = closure_param_float(sc, MICROFACET_ALPHA_X_AT);
  float alpha_y = closure_param_float(sc, MICROFACET_ALPHA_Y_AT);
  if (alpha_x * alpha_y < MS_ALPHA_MIN) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  float3 N = closure_param_float3(sc, MICROFACET_N_AT);
  float3 X, Y;
  bsdf_microfacet_frame(sc, N, alpha_x, alpha_y, &X, &Y);
  float3 wi = ms_local(I, X, Y, N);
  float3 wo = ms_local(omega_in, X, Y, N);
  *pdf = ms_reflection_pdf(wi, wo, alpha_x, alpha_y);
  /* The result already contains the cosine |wo.z|, so it must not be multiplied in again. The null
     pointers leave out the conductor Fresnel term. */
  return multiscatter_walk_eval_glossy(wi, wo, true, colour, alpha_x, alpha_y, lcg_state, 0, 0);
}

KDEVICE float3 bsdf_microfacet_multiscatter_ggx_eval_transmit(const ClosureRecord *sc,
                                                              float3 colour, float3 I,
                                                              float3 omega_in, float *pdf,
                                                              uint *lcg_state)
{
  (void)sc;
  (void)colour;
  (void)I;
  (void)omega_in;
  (void)lcg_state;
  *pdf = 0.0f;
  return make_float3(0.0f, 0.0f, 0.0f);
}

/* The walk returns zero when omega_in is not on the side that wo_outside names. The pdf ignores
   the flag and picks its reflection or refraction form from the signs of wi.z and wo.z. */
KDEVICE_OUTLINE float3 bsdf_microfacet_multiscatter_glass_eval(const ClosureRecord *sc,
                                                               float3 colour, float3 I,
                                                               float3 omega_in, float *pdf,
                                                               uint *lcg_state, bool wo_outside)
{
  float alpha_x = closure_param_float(sc, MICROFACET_ALPHA_X_AT);
  float alpha_y = closure_param_float(sc, MICROFACET_ALPHA_Y_AT);
  if (alpha_x * alpha_y < MS_ALPHA_MIN) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  float ior = closure_param_float(sc, MICROFACET_IOR_AT);
  float3 N = closure_param_float3(sc, MICROFACET_N_AT);
  float3 X, Y;
  /* With one roughness for all directions, the turn of X and Y about N does not matter, so the
     stored tangent is not read. */
  make_orthonormals(N, &X, &Y);
  float3 wi = ms_local(I, X, Y, N);
  float3 wo = ms_local(omega_in, X, Y, N);
  *pdf = ms_pdf_checked(ms_glass_pdf(wi, wo, alpha_x, ior));
  return multiscatter_walk_eval_glass(wi, wo, wo_outside, colour, alpha_x, alpha_y, lcg_state,
                                      ior);
}

KDEVICE float3 bsdf_microfacet_multiscatter_glass_eval_reflect(const ClosureRecord *sc,
                                                               float3 colour, float3 I,
                                                               float3 omega_in, float *pdf,
                                                               uint *lcg_state)
{
  return bsdf_microfacet_multiscatter_glass_eval(sc, colour, I, omega_in, pdf, lcg_state, true);
}

KDEVICE float3 bsdf_microfacet_multiscatter_glass_eval_transmit(const ClosureRecord *sc,
                                                                float3 colour, float3 I,
                                                                float3 omega_in, float *pdf,
                                                                uint *lcg_state)
{
  return bsdf_microfacet_multiscatter_glass_eval(sc, colour, I, omega_in, pdf, lcg_state, false);
}

/* eval / pdf is the walk's throughput. A walk that gave up returns N with
 * value 0. */
KDEVICE int bsdf_microfacet_multiscatter_ggx_sample(const KernelContext *kg,
                                                    const ClosureRecord *sc, float3 colour,
                                                    float3 Ng, float3 I, float3 dIdx, float3 dIdy,
                                                    float randu, float randv, float3 *eval,
                                                    float3 *omega_in, float3 *domega_in_dx,
                                                    float3 *domega_in_dy, float *pdf,
                                                    uint *lcg_state)
{
  (void)kg;
  (void)Ng;
  (void)randu;
  (void)randv;
  float alpha_x = closure_param_float(sc, MICROFACET_ALPHA_X_AT);
  float alpha_y = closure_param_float(sc, MICROFACET_ALPHA_Y_AT);
  float3 N = closure_param_float3(sc, MICROFACET_N_AT);
  /* Value and pdf get the same constant, so their ratio is 1. The tint plays no part, as a mirror
     has no second event. */
  if (alpha_x * alpha_y < MS_ALPHA_MIN) {
    *omega_in = mirror_differential(N, I);
    *pdf = BSDF_SINGULAR_VALUE;
    *eval = bsdf_grey(BSDF_SINGULAR_VALUE);
    return LABEL_REFLECT | LABEL_SINGULAR;
  }
  float3 X, Y;
  bsdf_microfacet_frame(sc, N, alpha_x, alpha_y, &X, &Y);
  float3 wi = ms_local(I, X, Y, N);
  float3 wo;
  /* The walk draws from the LCG, so randu and randv stay unused. If it returns 0.8 and the pdf is
     2, *eval is 1.6 and eval / pdf gives 0.8 again, however approximate the pdf. */
  float3 throughput =
      multiscatter_walk_sample_glossy(wi, colour, alpha_x, alpha_y, lcg_state, 0, 0, &wo);
  *pdf = ms_reflection_pdf(wi, wo, alpha_x, alpha_y);
  *eval = scale_float3(throughput, *pdf);
  *omega_in = ms_world(wo, X, Y, N);
  *domega_in_dx = mirror_differential(N, dIdx);
  *domega_in_dy = mirror_differential(N, dIdy);
  return LABEL_REFLECT | LABEL_GLOSSY;
}

KDEVICE int bsdf_microfacet_multiscatter_glass_sample(const KernelContext *kg,
                                                      const ClosureRecord *sc, float3 colour,
                                                      float3 Ng, float3 I, float3 dIdx,
                                                      float3 dIdy, float randu, float randv,
                                                      float3 *eval, float3 *omega_in,
                                                      float3 *domega_in_dx, float3 *domega_in_dy,
                                                      float *pdf, uint *lcg_state)
{
  (void)kg;
  (void)Ng;
  (void)randv;
  float alpha_x = closure_param_float(sc, MICROFACET_ALPHA_X_AT);
  float alpha_y = closure_param_float(sc, MICROFACET_ALPHA_Y_AT);
  float ior = closure_param_float(sc, MICROFACET_IOR_AT);
  float3 N = closure_param_float3(sc, MICROFACET_N_AT);
  if (alpha_x * alpha_y < MS_ALPHA_MIN) {
    float3 R, T, dRdx, dRdy, dTdx, dTdy;
    int inside;
    /* Only this branch uses randu. F sets how often each path is chosen, so it is not multiplied
       into *eval: with F = 0.04, randu 0.5 refracts and 0.03 reflects, both with eval / pdf of 1. */
    float F = fresnel_dielectric(ior, N, I, &R, &T, dIdx, dIdy, &dRdx, &dRdy, &dTdx, &dTdy,
                                 &inside);
    *pdf = BSDF_SINGULAR_VALUE;
    *eval = bsdf_grey(BSDF_SINGULAR_VALUE);
    /* As in the walk: total internal reflection reflects whatever randu. */
    if (ms_glass_refracts(F, randu)) {
      *omega_in = T;
      *domega_in_dx = dTdx;
      *domega_in_dy = dTdy;
      return LABEL_TRANSMIT | LABEL_SINGULAR;
    }
    *omega_in = R;
    *domega_in_dx = dRdx;
    *domega_in_dy = dRdy;
    return LABEL_REFLECT | LABEL_SINGULAR;
  }
  float3 X, Y;
  make_orthonormals(N, &X, &Y);
  float3 wi = ms_local(I, X, Y, N);
  float3 wo;
  float3 throughput =
      multiscatter_walk_sample_glass(wi, colour, alpha_x, alpha_y, lcg_state, ior, &wo);
  *pdf = ms_pdf_checked(ms_glass_pdf(wi, wo, alpha_x, ior));
  *eval = scale_float3(throughput, *pdf);
  *omega_in = ms_world(wo, X, Y, N);
  if (wi.z * wo.z <= 0.0f) {
    float c = dot_float3(N, I);
    float k = sqrtf(1.0f - (1.0f - c * c) * (ior * ior));
    /* With c = 0.5 and ior = 1.5 the root's argument is 1 - 0.75 * 2.25 = -0.6875 and k is NaN.
       The negated test catches that too, which k < 1e-7f would not, so the division by k stays
       finite. */
    if (!(k > 1e-7f)) {
      k = 1e-7f;
    }
    float s = ior - ior * ior * c / k;
    *domega_in_dx =
        sub_float3(scale_float3(N, dot_float3(N, dIdx) * s), scale_float3(dIdx, ior));
    *domega_in_dy =
        sub_float3(scale_float3(N, dot_float3(N, dIdy) * s), scale_float3(dIdy, ior));
    return LABEL_TRANSMIT | LABEL_GLOSSY;
  }
  *domega_in_dx = mirror_differential(N, dIdx);
  *domega_in_dy = mirror_differential(N, dIdy);
  return LABEL_REFLECT | LABEL_GLOSSY;
}

#endif /* KERNEL_CLOSURE_BSDF_MICROFACET_MULTI_H */
