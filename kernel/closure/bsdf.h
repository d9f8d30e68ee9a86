/*
 * Routes work on one closure slot of a shading point to the routine for its kind, through switches
 * on the record's type. Evaluation first splits by the side of the geometric normal, while
 * sampling is one switch whose routine picks the direction and fills in value and pdf.
 * bsdf_sample_closure wraps the sampling switch: it clears value and pdf first, then multiplies in
 * the closure weight and starts the response sums. The merge tests compare two slots parameter by
 * parameter, at positions that depend on the kind, so they rely on the caller having matched the
 * kinds already.
 */
#ifndef KERNEL_CLOSURE_BSDF_H
#define KERNEL_CLOSURE_BSDF_H

/* One closure of a shading point evaluated, sampled, compared for merging
 * or floored in roughness, by its kind. Kinds without a lobe answer
 * (0, 0, 0) with the pdf untouched, label 0. The multiscatter kinds draw
 * from the shading point's LCG. */

#include "../kernel_eval_sums.h"
#include "bsdf_diffuse.h"
#include "bsdf_oren_nayar.h"
#include "bsdf_velvet.h"
#include "bsdf_sharp.h"
#include "bsdf_microfacet.h"
#include "bsdf_microfacet_multi.h"
#include "bsdf_ashikhmin_shirley.h"
#include "bsdf_toon.h"
#include "bsdf_hair.h"
#include "bsdf_transparent.h"
#include "bssrdf.h"
#include "volume_phase.h"

/* The evaluation of a kind on a side where it has none; the pdf stays. */
KDEVICE float3 bsdf_eval_none(float3 *eval)
{
  *eval = make_float3(0.0f, 0.0f, 0.0f);
  return *eval;
}

/* The value times the cosine toward omega_in, without the weight; *pdf is
 * written only where the lobe has a value, so callers set it to 0 first.
 * The side comes from Ng, which faces the arriving ray; a NaN dot product
 * counts as the transmit side. */
KDEVICE_OUTLINE float3 bsdf_eval_dispatch(const KernelContext *kg, ShadingPoint *sd, int slot,
                                          float3 omega_in, float *pdf)
{
  (void)kg;
  /* The slot is used as an index without a check, so it has to name a filled record of
     sd->closures. */
  const ClosureRecord *sc = &sd->closures[slot];
  float3 eval = make_float3(0.0f, 0.0f, 0.0f);
  /* A direction exactly in the surface plane gives 0 and counts as the reflect side. With Ng = (0,
     0, 1), an omega_in of (0.6, 0, -0.8) gives -0.8 and goes to the transmit switch. */
  if (dot_float3(sd->Ng, omega_in) >= 0.0f) {
    /* The sharp and transparent kinds have a case in neither switch, so they evaluate to zero here
       and contribute only through bsdf_sample_dispatch. Refraction kinds share the reflect-side
       call with the reflection kinds; the routine receives the record and has to tell them apart
       itself. */
    switch (sc->type) {
      case CLOSURE_DIFFUSE:
      case CLOSURE_SUBSURFACE_DIFFUSE:
        eval = bsdf_diffuse_eval(sc, sd->I, omega_in, pdf);
        break;
      case CLOSURE_OREN_NAYAR:
        eval = bsdf_oren_nayar_eval(sc, sd->I, omega_in, pdf);
        break;
      case CLOSURE_VELVET:
        eval = bsdf_velvet_eval(sc, sd->I, omega_in, pdf);
        break;
      case CLOSURE_REFLECTION_GGX:
      case CLOSURE_ANISOTROPIC_GGX:
      case CLOSURE_REFRACTION_GGX:
        eval = bsdf_microfacet_ggx_eval_reflect(sc, sd->I, omega_in, pdf);
        break;
      case CLOSURE_REFLECTION_MULTISCATTER_GGX:
        /* The generator state goes in by address so the routine can advance it, which is why sd
           cannot be const here. Adding, dropping or reordering such calls shifts the random
           numbers later users of the same shading point see. */
        eval = bsdf_microfacet_multiscatter_ggx_eval(sc, bsdf_microfacet_multi_color(sd, sc),
                                                     sd->I, omega_in, pdf, &sd->lcg_state);
        break;
      case CLOSURE_GLASS_MULTISCATTER_GGX:
        eval = bsdf_microfacet_multiscatter_glass_eval_reflect(
            sc, bsdf_microfacet_multi_color(sd, sc), sd->I, omega_in, pdf, &sd->lcg_state);
        break;
      case CLOSURE_REFLECTION_BECKMANN:
      case CLOSURE_ANISOTROPIC_BECKMANN:
      case CLOSURE_REFRACTION_BECKMANN:
        eval = bsdf_microfacet_beckmann_eval_reflect(sc, sd->I, omega_in, pdf);
        break;
      case CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY:
      case CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY:
        eval = bsdf_ashikhmin_shirley_eval(sc, sd->I, omega_in, pdf);
        break;
      case CLOSURE_TOON_DIFFUSE:
        eval = bsdf_diffuse_toon_eval(sc, sd->I, omega_in, pdf);
        break;
      case CLOSURE_TOON_GLOSSY:
        eval = bsdf_glossy_toon_eval(sc, sd->I, omega_in, pdf);
        break;
      case CLOSURE_HAIR_REFLECTION:
        eval = bsdf_hair_reflection_eval(sc, sd->I, omega_in, pdf);
        break;
      /* A phase function has no surface side, so this kind makes the same call in both switches.
         Dropping either case would black out half of its directions. */
      case CLOSURE_VOLUME_SCATTER:
        eval = volume_phase_eval_closure(sd, slot, omega_in, pdf);
        break;
      /* Translucent and hair transmission land here, as they have a value only in the transmit
         switch. */
      default:
        bsdf_eval_none(&eval);
        break;
    }
  }
  else {
    /* Purely reflecting kinds such as diffuse, velvet, toon and hair reflection have no case on
       this side and fall to the default. The multiscatter and microfacet kinds call their transmit
       counterparts, with the same arguments as above. */
    switch (sc->type) {
      case CLOSURE_TRANSLUCENT:
        eval = bsdf_translucent_eval(sc, sd->I, omega_in, pdf);
        break;
      case CLOSURE_HAIR_TRANSMISSION:
        eval = bsdf_hair_transmission_eval(sc, sd->I, omega_in, pdf);
        break;
      case CLOSURE_REFLECTION_GGX:
      case CLOSURE_ANISOTROPIC_GGX:
      case CLOSURE_REFRACTION_GGX:
        eval = bsdf_microfacet_ggx_eval_transmit(sc, sd->I, omega_in, pdf);
        break;
      case CLOSURE_REFLECTION_MULTISCATTER_GGX:
        eval = bsdf_microfacet_multiscatter_ggx_eval_transmit(
            sc, bsdf_microfacet_multi_color(sd, sc), sd->I, omega_in, pdf, &sd->lcg_state);
        break;
      case CLOSURE_GLASS_MULTISCATTER_GGX:
        eval = bsdf_microfacet_multiscatter_glass_eval_transmit(
            sc, bsdf_microfacet_multi_color(sd, sc), sd->I, omega_in, pdf, &sd->lcg_state);
        break;
      case CLOSURE_REFLECTION_BECKMANN:
      case CLOSURE_ANISOTROPIC_BECKMANN:
      case CLOSURE_REFRACTION_BECKMANN:
        eval = bsdf_microfacet_beckmann_eval_transmit(sc, sd->I, omega_in, pdf);
        break;
      case CLOSURE_VOLUME_SCATTER:
        eval = volume_phase_eval_closure(sd, slot, omega_in, pdf);
        break;
      default:
        bsdf_eval_none(&eval);
        break;
    }
  }
  return eval;
}

/* The kind's own sample: no pdf reset, no weight. Kinds without a sample
 * return label 0 and write nothing. */
KDEVICE int bsdf_sample_dispatch(const KernelContext *kg, ShadingPoint *sd, int slot, float randu,
                                 float randv, float3 *eval, float3 *omega_in,
                                 Differential3 *domega_in, float *pdf)
{
  /* The record stays const: a sample goes out through the pointers, and the one piece of shading
     point state handed over for change in the surface cases is the LCG. */
  const ClosureRecord *sc = &sd->closures[slot];
  float3 Ng = sd->Ng;
  float3 I = sd->I;
  float3 dIdx = sd->dI.dx;
  float3 dIdy = sd->dI.dy;
  /* Every surface routine gets the normal, the arriving direction and its two differentials, and
     returns the label of the event it sampled. A kind with a spread-out lobe added here also needs
     its case in bsdf_eval_dispatch, or directions chosen by other means would find no value for
     it. */
  switch (sc->type) {
    case CLOSURE_DIFFUSE:
    /* Subsurface diffuse is sampled as plain diffuse, matching its case in the evaluation, so that
       value and pdf agree between the two. */
    case CLOSURE_SUBSURFACE_DIFFUSE:
      return bsdf_diffuse_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                 &domega_in->dx, &domega_in->dy, pdf);
    case CLOSURE_OREN_NAYAR:
      return bsdf_oren_nayar_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                    &domega_in->dx, &domega_in->dy, pdf);
    case CLOSURE_VELVET:
      return bsdf_velvet_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                &domega_in->dx, &domega_in->dy, pdf);
    /* For this kind and the other sharp one, sampling is the sole source of a value, since
       bsdf_eval_dispatch answers zero for them. */
    case CLOSURE_REFLECTION_SHARP:
      return bsdf_reflection_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                    &domega_in->dx, &domega_in->dy, pdf);
    case CLOSURE_TRANSLUCENT:
      return bsdf_translucent_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                     &domega_in->dx, &domega_in->dy, pdf);
    case CLOSURE_REFRACTION_SHARP:
      return bsdf_refraction_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                    &domega_in->dx, &domega_in->dy, pdf);
    case CLOSURE_TRANSPARENT:
      return bsdf_transparent_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                     &domega_in->dx, &domega_in->dy, pdf);
    case CLOSURE_REFLECTION_GGX:
    case CLOSURE_ANISOTROPIC_GGX:
    case CLOSURE_REFRACTION_GGX:
      return bsdf_microfacet_ggx_sample(kg, sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                        &domega_in->dx, &domega_in->dy, pdf);
    case CLOSURE_REFLECTION_MULTISCATTER_GGX:
      return bsdf_microfacet_multiscatter_ggx_sample(
          kg, sc, bsdf_microfacet_multi_color(sd, sc), Ng, I, dIdx, dIdy, randu, randv, eval,
          omega_in, &domega_in->dx, &domega_in->dy, pdf, &sd->lcg_state);
    case CLOSURE_GLASS_MULTISCATTER_GGX:
      return bsdf_microfacet_multiscatter_glass_sample(
          kg, sc, bsdf_microfacet_multi_color(sd, sc), Ng, I, dIdx, dIdy, randu, randv, eval,
          omega_in, &domega_in->dx, &domega_in->dy, pdf, &sd->lcg_state);
    case CLOSURE_REFLECTION_BECKMANN:
    case CLOSURE_ANISOTROPIC_BECKMANN:
    case CLOSURE_REFRACTION_BECKMANN:
      return bsdf_microfacet_beckmann_sample(kg, sc, Ng, I, dIdx, dIdy, randu, randv, eval,
                                             omega_in, &domega_in->dx, &domega_in->dy, pdf);
    case CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY:
    case CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY:
      return bsdf_ashikhmin_shirley_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                           &domega_in->dx, &domega_in->dy, pdf);
    case CLOSURE_TOON_DIFFUSE:
      return bsdf_diffuse_toon_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                      &domega_in->dx, &domega_in->dy, pdf);
    case CLOSURE_TOON_GLOSSY:
      return bsdf_glossy_toon_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                     &domega_in->dx, &domega_in->dy, pdf);
    case CLOSURE_HAIR_REFLECTION:
      return bsdf_hair_reflection_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                         &domega_in->dx, &domega_in->dy, pdf);
    case CLOSURE_HAIR_TRANSMISSION:
      return bsdf_hair_transmission_sample(sc, Ng, I, dIdx, dIdy, randu, randv, eval, omega_in,
                                           &domega_in->dx, &domega_in->dy, pdf);
    /* The volume routine takes the slot and the whole differential instead of the record and its
       two halves. */
    case CLOSURE_VOLUME_SCATTER:
      return volume_phase_sample_closure(sd, slot, randu, randv, eval, omega_in, domega_in, pdf);
    /* With value and pdf left as they came, a caller that did not clear them would read stale
       numbers; bsdf_sample_closure does clear them. */
    default:
      return LABEL_NONE;
  }
}

/* Samples one closure and starts the response sums with its weighted
 * value. Without a usable pdf the sums stay untouched. */
KDEVICE_OUTLINE int bsdf_sample_closure(const KernelContext *kg, ShadingPoint *sd, int slot,
                                        float randu, float randv, ClosureEvalSums *bsdf_eval,
                                        float3 *omega_in, Differential3 *domega_in, float *pdf)
{
  float3 eval = make_float3(0.0f, 0.0f, 0.0f);
  *pdf = 0.0f;
  int label = bsdf_sample_dispatch(kg, sd, slot, randu, randv, &eval, omega_in, domega_in, pdf);
  /* The label is returned even when the sample failed, and it can be non-zero then, so callers
     have to judge success by *pdf and not by the label. omega_in may also be unwritten in that
     case. */
  if (!bsdf_pdf_usable(*pdf)) {
    return label;
  }
  const ClosureRecord *sc = &sd->closures[slot];
  /* This is the one place where the weight enters. The dispatch returns an unweighted value, so
     multiplying inside a kind's routine as well would count the weight twice. */
  bsdf_eval_start(bsdf_eval, sc->type, mul_float3(eval, sc->weight),
                  kernel_data(kg).film.use_light_pass);
  return label;
}

/* Raises both roughness values of the rough glossy kinds to at least r; a
 * NaN r or parameter changes nothing. */
KDEVICE void closure_roughness_floor(ShadingPoint *sd, int slot, float r)
{
  ClosureRecord *sc = &sd->closures[slot];
  /* Parameter positions are laid out per kind, so raising the roughness positions on a kind
     without them could overwrite unrelated values. */
  if (closure_has_rough_alpha(sc->type)) {
    bsdf_microfacet_roughness_floor(sc, r);
  }
}

/* Equal unless one is less or greater: NaN matches anything. */
KDEVICE bool closure_float_match(float a, float b)
{
  /* There is no tolerance: 0.5 and 0.5001 differ, while 0 and -0 match. Comparing 0.5 with NaN
     makes both tests false, hence a match. Writing this as a == b would turn that last case round. */
  return !(a < b) && !(a > b);
}

KDEVICE bool closure_float3_match(float3 a, float3 b)
{
  /* Each component is judged alone, so (1, NaN, 0) matches (1, 5, 0) but not (2, 5, 0). */
  return closure_float_match(a.x, b.x) && closure_float_match(a.y, b.y) &&
         closure_float_match(a.z, b.z);
}

KDEVICE bool closure_param_match(const ClosureRecord *a, const ClosureRecord *b, int pos)
{
  /* Both records are read at the same position, which is meaningful only when they are of the same
     kind. */
  return closure_float_match(closure_param_float(a, pos), closure_param_float(b, pos));
}

KDEVICE bool closure_param3_match(const ClosureRecord *a, const ClosureRecord *b, int pos)
{
  return closure_float3_match(closure_param_float3(a, pos), closure_param_float3(b, pos));
}

/* Extra blocks match when both are absent, or both present with the same
 * colour (the first three floats of the block). */
KDEVICE bool bsdf_microfacet_extra_match(const ShadingPoint *sd, const ClosureRecord *a,
                                         const ClosureRecord *b)
{
  int ea = closure_param_int(a, MICROFACET_EXTRA_AT);
  int eb = closure_param_int(b, MICROFACET_EXTRA_AT);
  /* The parameter holds the slot of the extra block, and a negative number means there is none.
     With ea = -1 and eb = 5 the answer is false; with both negative it is true. The test must come
     before the indexing below. */
  if (ea < 0 || eb < 0) {
    return ea < 0 && eb < 0;
  }
  kernel_assert(ea < __MAX_CLOSURE__ && eb < __MAX_CLOSURE__);
  /* The slot numbers themselves are not compared, since two closures may keep equal colours in
     different blocks. */
  return closure_float3_match(sd->closures[ea].weight, sd->closures[eb].weight);
}

/* Whether closure b can fold into closure a of the same kind; the caller
 * compares the kinds. */
KDEVICE bool closures_mergeable(const ShadingPoint *sd, int slot_a, int slot_b)
{
  const ClosureRecord *a = &sd->closures[slot_a];
  const ClosureRecord *b = &sd->closures[slot_b];
  /* Only a's kind is read. If b were of another kind, its parameters would be compared at the
     wrong positions. */
  int kind = a->type;
  /* Normal, both roughness values, tangent, index of refraction and extra colour all have to
     agree. The weights are left out on purpose of the test, here and below: closures that differ
     in weight alone still count as mergeable. */
  if (closure_is_microfacet(kind)) {
    return closure_param3_match(a, b, MICROFACET_N_AT) &&
           closure_param_match(a, b, MICROFACET_ALPHA_X_AT) &&
           closure_param_match(a, b, MICROFACET_ALPHA_Y_AT) &&
           closure_param3_match(a, b, MICROFACET_T_AT) &&
           closure_param_match(a, b, MICROFACET_IOR_AT) && bsdf_microfacet_extra_match(sd, a, b);
  }
  /* Each case lists the parameters that shape the kind's lobe. A parameter added to a kind has to
     be added here too, or closures with different lobes would be folded into one. */
  switch (kind) {
    case CLOSURE_DIFFUSE:
    case CLOSURE_TRANSLUCENT:
    case CLOSURE_SUBSURFACE_DIFFUSE:
      return closure_param3_match(a, b, CLOSURE_N_AT);
    case CLOSURE_OREN_NAYAR:
      return closure_param3_match(a, b, OREN_NAYAR_N_AT) &&
             closure_param_match(a, b, OREN_NAYAR_ROUGHNESS_AT);
    case CLOSURE_TOON_DIFFUSE:
    case CLOSURE_TOON_GLOSSY:
      return closure_param3_match(a, b, TOON_N_AT) && closure_param_match(a, b, TOON_SIZE_AT) &&
             closure_param_match(a, b, TOON_SMOOTH_AT);
    case CLOSURE_VELVET:
      return closure_param3_match(a, b, VELVET_N_AT) && closure_param_match(a, b, VELVET_SIGMA_AT);
    case CLOSURE_HAIR_REFLECTION:
    case CLOSURE_HAIR_TRANSMISSION:
      return closure_param3_match(a, b, HAIR_T_AT) &&
             closure_param_match(a, b, HAIR_ROUGHNESS1_AT) &&
             closure_param_match(a, b, HAIR_ROUGHNESS2_AT) &&
             closure_param_match(a, b, HAIR_OFFSET_AT);
    /* No parameter is compared for this kind, so two of them fold whatever their records hold. */
    case CLOSURE_TRANSPARENT:
      return true;
    case CLOSURE_VOLUME_SCATTER:
      return closure_param_match(a, b, VOLUME_G_AT);
    /* A kind that is neither microfacet nor listed is kept separate, which costs a slot but never
       joins unlike lobes. */
    default:
      return false;
  }
}

/* Emission is the same from both sides and vanishes only edge-on. */
KDEVICE float emissive_pdf(float3 Ng, float3 I)
{
  /* The absolute value makes both sides count: a dot product of -0.3 gives 1, as 0.3 does. Exactly
     0 and NaN give 0. */
  return fabsf(dot_float3(Ng, I)) > 0.0f ? 1.0f : 0.0f;
}

KDEVICE float3 emissive_eval(float3 Ng, float3 I)
{
  /* The value reuses the pdf, so it is 1 wherever emission is seen and 0 edge-on, with no colour
     or strength applied here. */
  return bsdf_grey(emissive_pdf(Ng, I));
}

#endif /* KERNEL_CLOSURE_BSDF_H */
