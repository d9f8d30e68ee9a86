/*
 * Turns a BSDF node into closure records on the shading point. The node function decodes the
 * operands, scales the weight left in sd->closure_weight by earlier weight nodes, and switches on
 * the closure kind. A typical case reserves a slot, stores the lobe's parameters and then calls a
 * setup function whose returned flags are ORed into sd->flags; that order matters, because the
 * setup works from the stored parameters. The helpers cover what several kinds share: slots in the
 * microfacet layout, tint blocks, the relative IOR, anisotropic roughness and the two halves of
 * glass. A full closure store is no error: the lobe is left out and evaluation goes on.
 */
#ifndef KERNEL_SVM_SVM_CLOSURE_H
#define KERNEL_SVM_SVM_CLOSURE_H

/* The BSDF node: one node of a shader graph becomes up to three closures.
 * Entries {1, kind | param1 << 8 | param2 << 16 | mix weight << 24, param1
 * default, param2 default} {normal, tangent, param3, param4}. Kinds whose
 * lobes are not built read their entries and make nothing. */

#include "../closure/bsdf.h"
#include "../kernel_path_state.h"
#include "svm_stack.h"

/* A path_flag bit of no ray kind: the run is for the point's emission
 * alone (a light's shader), and BSDF nodes, whose closures nothing would
 * read, make none. */
#define SVM_EMISSION_ONLY 0x40000000

/* Finishes one half of a split glass and ORs its flags into sd. */
KDEVICE void bsdf_glass_side_setup(ShadingPoint *sd, ClosureRecord *sc, int glass_kind, float eta,
                                   float roughness, bool refract)
{
  /* Sharp lobes scatter into a single direction, so they get SHADING_FLAG_BSDF without
     SHADING_FLAG_BSDF_EVAL: there is nothing to evaluate for an arbitrary light direction. The
     roughness argument is ignored and both alphas are 0. */
  if (glass_kind == CLOSURE_GLASS_SHARP) {
    closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, 0.0f);
    closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, 0.0f);
    /* Only the refraction half needs the index; the reflection half stores 0, as the standalone
       sharp reflection does. */
    closure_set_param_float(sc, MICROFACET_IOR_AT, refract ? eta : 0.0f);
    sc->type = refract ? CLOSURE_REFRACTION_SHARP : CLOSURE_REFLECTION_SHARP;
    sd->flags |= SHADING_FLAG_BSDF;
    return;
  }
  /* The type is set directly below, without a setup function, so the roughness has to be limited
     to 0..1 here. */
  float alpha = saturate_float(roughness);
  bool beckmann = glass_kind == CLOSURE_GLASS_BECKMANN;
  closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, alpha);
  closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, alpha);
  /* Unlike the sharp pair, both rough halves keep the index, the reflection half included. */
  closure_set_param_float(sc, MICROFACET_IOR_AT, eta);
  if (refract) {
    sc->type = beckmann ? CLOSURE_REFRACTION_BECKMANN : CLOSURE_REFRACTION_GGX;
  }
  else {
    sc->type = beckmann ? CLOSURE_REFLECTION_BECKMANN : CLOSURE_REFLECTION_GGX;
  }
  /* Rough lobes spread over many directions and can be evaluated for a given one, hence the
     additional flag. */
  sd->flags |= SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
}

/* A microfacet-layout slot with no extra block; kinds without a tangent
 * get T = 0, which the merge test compares. */
KDEVICE ClosureRecord *svm_microfacet_slot(ShadingPoint *sd, float3 weight, float3 N)
{
  /* The weight goes in with the request. When no slot is granted the function returns null, which
     callers must check before storing anything. */
  int slot = bsdf_alloc(sd, (int)sizeof(ClosureRecord), weight);
  if (slot == CLOSURE_NONE_SLOT) {
    return 0;
  }
  ClosureRecord *sc = &sd->closures[slot];
  /* Written explicitly, so that a lobe without an extra block never carries a stale index;
     svm_multiscatter_color replaces it once a block is granted. */
  closure_set_param_int(sc, MICROFACET_EXTRA_AT, CLOSURE_NONE_SLOT);
  closure_set_param_float3(sc, MICROFACET_T_AT, make_float3(0.0f, 0.0f, 0.0f));
  closure_set_param_float3(sc, MICROFACET_N_AT, N);
  return sc;
}

/* The 16-byte tint block of a multiscatter closure just appended, asked
 * for only when the closure itself got its slot: a refused block drops the
 * closure appended last, which must then be this one. */
KDEVICE bool svm_multiscatter_color(ShadingPoint *sd, ClosureRecord *sc, float *stack,
                                    uint offset)
{
  /* The block is addressed by an index into the same closures array, so it uses up room that other
     closures could have had. */
  int extra = closure_alloc_extra(sd, 16);
  if (extra == CLOSURE_NONE_SLOT) {
    return false;
  }
  /* The link is stored in the closure first, then the tint goes into the weight field of the
     block's record. That record is plain storage, not a lobe of its own. */
  closure_set_param_int(sc, MICROFACET_EXTRA_AT, extra);
  sd->closures[extra].weight = svm_stack_read_float3(stack, offset);
  return true;
}

/* The IOR as an index behind the surface relative to the side the ray came
 * from: floored at 1e-5 (NaN too), inverted on back faces. */
KDEVICE float svm_closure_eta(const ShadingPoint *sd, float ior)
{
  /* Written so that a NaN fails the comparison and takes the floor. The floor also bounds the
     inverse below: an IOR of 0 seen from behind gives 1 / 1e-5 = 100000 instead of infinity. */
  float eta = (ior > 1e-5f) ? ior : 1e-5f;
  /* Glass of IOR 1.5 gives 1.5 when entered from the front and 1 / 1.5 = 0.667 when the ray meets
     the back face on its way out. */
  return (sd->flags & SHADING_FLAG_BACKFACING) ? 1.0f / eta : eta;
}

/* T turned about N by angle a (Rodrigues). */
KDEVICE float3 svm_rotate_tangent(float3 T, float3 N, float a)
{
  /* For T = (1, 0, 0), N = (0, 0, 1) and a quarter turn, c is 0 and s is 1, so the result is N x T
     = (0, 1, 0). The last term keeps T's component along N, which matters when T isn't
     perpendicular to N. N has to be of unit length. */
  float c = cosf(a);
  float s = sinf(a);
  return add_float3(add_float3(scale_float3(T, c), scale_float3(cross_float3(N, T), s)),
                    scale_float3(N, dot_float3(N, T) * (1.0f - c)));
}

/* The anisotropic node's tangent, rotation and roughness split into the
 * slot; an unlinked tangent stays 0, which the lobe's frame replaces. */
KDEVICE void svm_anisotropic_params(ClosureRecord *sc, float *stack, uint4 data_node, float3 N,
                                    float roughness, float anisotropy)
{
  /* In the anisotropic kinds the data entry's y is the tangent slot and z the rotation slot, so z
     can't also hold a tint as it does in the isotropic multiscatter kinds. */
  float3 T = svm_operand_used(data_node.y) ? svm_stack_read_float3(stack, data_node.y) :
                                             make_float3(0.0f, 0.0f, 0.0f);
  float rotation = svm_operand_used(data_node.z) ? svm_stack_read_float(stack, data_node.z) :
                                                   0.0f;
  /* True for every nonzero rotation and false for NaN, which leaves the tangent as it is. Rotation
     counts full turns: 0.25 becomes 1.571 radians, a quarter turn. */
  if (rotation < 0.0f || rotation > 0.0f) {
    T = svm_rotate_tangent(T, N, 6.2831855f * rotation);
  }
  /* NaN gives -0.99. */
  float a = anisotropy > -0.99f ? (anisotropy < 0.99f ? anisotropy : 0.99f) : -0.99f;
  /* With roughness 0.2, an anisotropy of 0.5 gives alphas 0.1 and 0.4, and -0.5 gives 0.4 and 0.1:
     the sign picks the stretched axis, and the product stays at roughness squared. The clamp above
     keeps the divisor at 0.01 or more. */
  float alpha_x, alpha_y;
  if (a >= 0.0f) {
    alpha_x = roughness * (1.0f - a);
    alpha_y = roughness / (1.0f - a);
  }
  else {
    alpha_x = roughness / (1.0f + a);
    alpha_y = roughness * (1.0f + a);
  }
  closure_set_param_float3(sc, MICROFACET_T_AT, T);
  closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, alpha_x);
  closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, alpha_y);
  /* These lobes only reflect, so no index applies; the field is still written to give the slot a
     defined value. */
  closure_set_param_float(sc, MICROFACET_IOR_AT, 0.0f);
}

/* Runs one BSDF node. Closures are added to sd and offset moves past the node's data entry on
   every path, including those that make nothing. sd->closure_weight is read but not changed. */
KDEVICE void svm_node_closure_bsdf(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                   uint4 node, int path_flag, int *offset)
{
  uint type, param1_offset, param2_offset, mix_weight_offset;
  svm_unpack_offsets(node.y, &type, &param1_offset, &param2_offset, &mix_weight_offset);
  /* An unlinked mix weight means the closure isn't part of a mix and counts in full. */
  float mix_weight = svm_operand_used(mix_weight_offset) ?
                         svm_stack_read_float(stack, mix_weight_offset) :
                         1.0f;
  /* Must come before the early return below. If a node of zero weight left its data entry unread,
     the evaluator would take that entry for the next node. */
  uint4 data_node = svm_next_entry(kg, offset);
  /* The paired comparisons reject both zero and NaN, so a NaN mix weight makes no closure instead
     of spreading into the result. Negative weights pass. */
  if (!(mix_weight < 0.0f || mix_weight > 0.0f) || (path_flag & SVM_EMISSION_ONLY)) {
    return;
  }

  /* An unlinked normal falls back to the shading normal of the point. */
  float3 N = svm_operand_used(data_node.x) ? svm_stack_read_float3(stack, data_node.x) : sd->N;
  float param1 = svm_stack_read_float_default(stack, param1_offset, node.z);
  float param2 = svm_stack_read_float_default(stack, param2_offset, node.w);
  /* The mix weight scales a local copy. The subsurface case relies on this when it takes the
     unmixed closure weight as albedo. */
  float3 weight = scale_float3(sd->closure_weight, mix_weight);

  /* Caustics: after a diffuse bounce, sharp lobes the integrator switched
   * off make nothing. */
  bool after_diffuse = (path_flag & RKF_DIFFUSE) != 0;
  /* With reflective caustics off, a ray from a diffuse bounce gives false and any other ray gives
     true. The cases below apply this to rough glossy lobes as well as to perfectly sharp ones. */
  bool reflective = kernel_data(kg).integrator.caustics_reflective != 0 || !after_diffuse;
  bool refractive = kernel_data(kg).integrator.caustics_refractive != 0 || !after_diffuse;

  switch (type) {
    case CLOSURE_DIFFUSE: {
      /* The slot is reserved with the weight before any parameter is stored; without a slot the
         node ends with no flag set. */
      int slot = bsdf_alloc(sd, (int)sizeof(ClosureRecord), weight);
      if (slot == CLOSURE_NONE_SLOT) {
        break;
      }
      ClosureRecord *sc = &sd->closures[slot];
      closure_set_param_float3(sc, CLOSURE_N_AT, N);
      /* A NaN roughness counts as 0. */
      if (!(param1 < 0.0f || param1 > 0.0f)) {
        /* Zero roughness takes the plain diffuse lobe, whose type and flags are set here; any
           other value goes to the Oren-Nayar setup with the roughness stored first. */
        sc->type = CLOSURE_DIFFUSE;
        sd->flags |= SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
      }
      else {
        closure_set_param_float(sc, OREN_NAYAR_ROUGHNESS_AT, param1);
        sd->flags |= bsdf_oren_nayar_setup(sc);
      }
      break;
    }
    case CLOSURE_TRANSLUCENT: {
      int slot = bsdf_alloc(sd, (int)sizeof(ClosureRecord), weight);
      if (slot == CLOSURE_NONE_SLOT) {
        break;
      }
      ClosureRecord *sc = &sd->closures[slot];
      closure_set_param_float3(sc, CLOSURE_N_AT, N);
      sc->type = CLOSURE_TRANSLUCENT;
      sd->flags |= SHADING_FLAG_BSDF | SHADING_FLAG_BSDF_EVAL;
      break;
    }
    case CLOSURE_VELVET: {
      int slot = bsdf_alloc(sd, (int)sizeof(ClosureRecord), weight);
      if (slot == CLOSURE_NONE_SLOT) {
        break;
      }
      ClosureRecord *sc = &sd->closures[slot];
      closure_set_param_float3(sc, VELVET_N_AT, N);
      /* Sigma is limited to 0..1 before the setup sees it. */
      closure_set_param_float(sc, VELVET_SIGMA_AT, saturate_float(param1));
      sd->flags |= bsdf_velvet_setup(sc);
      break;
    }
    case CLOSURE_TRANSPARENT: {
      int slot = bsdf_alloc(sd, (int)sizeof(ClosureRecord), weight);
      if (slot == CLOSURE_NONE_SLOT) {
        break;
      }
      /* Light goes straight through, so no normal or other parameter is stored. There is no
         evaluation flag either, since the lobe has just one direction; the extra flag marks the
         point as partly see-through. */
      sd->closures[slot].type = CLOSURE_TRANSPARENT;
      sd->flags |= SHADING_FLAG_BSDF | SHADING_FLAG_TRANSPARENT;
      break;
    }
    case CLOSURE_REFLECTION_SHARP: {
      if (!reflective) {
        break;
      }
      ClosureRecord *sc = svm_microfacet_slot(sd, weight, N);
      if (!sc) {
        break;
      }
      closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, param1);
      closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, param1);
      closure_set_param_float(sc, MICROFACET_IOR_AT, 0.0f);
      sc->type = CLOSURE_REFLECTION_SHARP;
      sd->flags |= SHADING_FLAG_BSDF;
      break;
    }
    case CLOSURE_REFLECTION_GGX:
    case CLOSURE_REFLECTION_BECKMANN:
    case CLOSURE_REFLECTION_ASHIKHMIN_SHIRLEY: {
      if (!reflective) {
        break;
      }
      ClosureRecord *sc = svm_microfacet_slot(sd, weight, N);
      if (!sc) {
        break;
      }
      closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, param1);
      closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, param1);
      closure_set_param_float(sc, MICROFACET_IOR_AT, 0.0f);
      /* The three kinds store the same parameters and differ only in the setup. It receives
         nothing but the record, so the alphas must be in place by now. */
      if (type == CLOSURE_REFLECTION_GGX) {
        sd->flags |= bsdf_microfacet_ggx_isotropic_setup(sc);
      }
      else if (type == CLOSURE_REFLECTION_BECKMANN) {
        sd->flags |= bsdf_microfacet_beckmann_isotropic_setup(sc);
      }
      else {
        sd->flags |= bsdf_ashikhmin_shirley_isotropic_setup(sc);
      }
      break;
    }
    case CLOSURE_REFLECTION_MULTISCATTER_GGX: {
      if (!reflective) {
        break;
      }
      ClosureRecord *sc = svm_microfacet_slot(sd, weight, N);
      /* The order of the two tests matters: the tint block is requested only once the closure has
         its slot. If the block is refused, that closure has been dropped again, so the case must
         leave without touching sc. */
      if (!sc || !svm_multiscatter_color(sd, sc, stack, data_node.z)) {
        break;
      }
      closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, param1);
      closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, param1);
      closure_set_param_float(sc, MICROFACET_IOR_AT, 0.0f);
      sd->flags |= bsdf_microfacet_multiscatter_ggx_setup(sd, sc);
      break;
    }
    case CLOSURE_ANISOTROPIC_MULTISCATTER_GGX: {
      if (!reflective) {
        break;
      }
      ClosureRecord *sc = svm_microfacet_slot(sd, weight, N);
      /* The tint slot is w here, because y and z hold the tangent and the rotation. */
      if (!sc || !svm_multiscatter_color(sd, sc, stack, data_node.w)) {
        break;
      }
      svm_anisotropic_params(sc, stack, data_node, N, param1, param2);
      sd->flags |= bsdf_microfacet_multiscatter_ggx_aniso_setup(sd, sc);
      break;
    }
    case CLOSURE_GLASS_MULTISCATTER_GGX: {
      /* One closure handles both reflection and refraction, so it is skipped only when both are
         switched off. With just one of them off the whole lobe is still made, unlike the split
         glass kinds further down. */
      if (!reflective && !refractive) {
        break;
      }
      ClosureRecord *sc = svm_microfacet_slot(sd, weight, N);
      if (!sc || !svm_multiscatter_color(sd, sc, stack, data_node.z)) {
        break;
      }
      closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, param1);
      closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, param1);
      closure_set_param_float(sc, MICROFACET_IOR_AT, svm_closure_eta(sd, param2));
      sd->flags |= bsdf_microfacet_multiscatter_glass_setup(sd, sc);
      break;
    }
    case CLOSURE_ANISOTROPIC_GGX:
    case CLOSURE_ANISOTROPIC_BECKMANN:
    case CLOSURE_ANISOTROPIC_ASHIKHMIN_SHIRLEY: {
      if (!reflective) {
        break;
      }
      ClosureRecord *sc = svm_microfacet_slot(sd, weight, N);
      if (!sc) {
        break;
      }
      svm_anisotropic_params(sc, stack, data_node, N, param1, param2);
      if (type == CLOSURE_ANISOTROPIC_GGX) {
        sd->flags |= bsdf_microfacet_ggx_setup(sc);
      }
      else if (type == CLOSURE_ANISOTROPIC_BECKMANN) {
        sd->flags |= bsdf_microfacet_beckmann_setup(sc);
      }
      else {
        sd->flags |= bsdf_ashikhmin_shirley_setup(sc);
      }
      break;
    }
    case CLOSURE_TOON_DIFFUSE:
    case CLOSURE_TOON_GLOSSY: {
      /* Only the glossy variant counts as a caustic; the diffuse one is always allowed. */
      if (type == CLOSURE_TOON_GLOSSY && !reflective) {
        break;
      }
      int slot = bsdf_alloc(sd, (int)sizeof(ClosureRecord), weight);
      if (slot == CLOSURE_NONE_SLOT) {
        break;
      }
      ClosureRecord *sc = &sd->closures[slot];
      closure_set_param_float3(sc, TOON_N_AT, N);
      closure_set_param_float(sc, TOON_SIZE_AT, param1);
      closure_set_param_float(sc, TOON_SMOOTH_AT, param2);
      sd->flags |= type == CLOSURE_TOON_DIFFUSE ? bsdf_diffuse_toon_setup(sc) :
                                                  bsdf_glossy_toon_setup(sc);
      break;
    }
    case CLOSURE_HAIR_REFLECTION:
    case CLOSURE_HAIR_TRANSMISSION: {
      int slot = bsdf_alloc(sd, (int)sizeof(ClosureRecord), weight);
      if (slot == CLOSURE_NONE_SLOT) {
        break;
      }
      ClosureRecord *sc = &sd->closures[slot];
      bool curve = (sd->primitive_type & PRIM_ALL_CURVE) != 0;
      /* The inside of a hair is seen through; the pick keeps the node's
       * weight. */
      if ((sd->flags & SHADING_FLAG_BACKFACING) && curve) {
        /* The weight is replaced only after the slot was reserved with the node's own weight. Full
           white lets light pass through the inside undimmed, whatever colour the hair has. */
        sc->weight = make_float3(1.0f, 1.0f, 1.0f);
        sc->type = CLOSURE_TRANSPARENT;
        sd->flags |= SHADING_FLAG_BSDF | SHADING_FLAG_TRANSPARENT;
        break;
      }
      /* The linked angle is stored with its sign flipped: an input of 0.1 becomes an offset of
         -0.1. */
      float offset = svm_operand_used(data_node.z) ? -svm_stack_read_float(stack, data_node.z) :
                                                     0.0f;
      float3 T;
      /* A linked tangent wins. Otherwise curves use dPdu, and other primitives use dPdv with the
         offset reset to 0, even if an offset was linked. */
      if (svm_operand_used(data_node.y)) {
        T = svm_stack_read_float3(stack, data_node.y);
      }
      else if (curve) {
        T = sd->dPdu;
      }
      else {
        T = sd->dPdv;
        offset = 0.0f;
      }
      /* Scaled to unit length, since linked tangents and surface derivatives can have any length:
         (0, 3, 4) is multiplied by 1 / 5 and becomes (0, 0.6, 0.8). */
      T = scale_float3(T, 1.0f / sqrtf(dot_float3(T, T)));
      closure_set_param_float3(sc, HAIR_T_AT, T);
      closure_set_param_float(sc, HAIR_ROUGHNESS1_AT, param1);
      closure_set_param_float(sc, HAIR_ROUGHNESS2_AT, param2);
      closure_set_param_float(sc, HAIR_OFFSET_AT, offset);
      sd->flags |= type == CLOSURE_HAIR_REFLECTION ? bsdf_hair_reflection_setup(sc) :
                                                     bsdf_hair_transmission_setup(sc);
      break;
    }
    case CLOSURE_REFRACTION_GGX:
    case CLOSURE_REFRACTION_BECKMANN: {
      if (!refractive) {
        break;
      }
      ClosureRecord *sc = svm_microfacet_slot(sd, weight, N);
      if (!sc) {
        break;
      }
      closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, param1);
      closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, param1);
      /* param2 is the IOR for the refractive kinds; the helper makes it relative to the ray's
         side. */
      closure_set_param_float(sc, MICROFACET_IOR_AT, svm_closure_eta(sd, param2));
      sd->flags |= type == CLOSURE_REFRACTION_GGX ?
                       bsdf_microfacet_ggx_refraction_setup(sc) :
                       bsdf_microfacet_beckmann_refraction_setup(sc);
      break;
    }
    case CLOSURE_REFRACTION_SHARP: {
      if (!refractive) {
        break;
      }
      ClosureRecord *sc = svm_microfacet_slot(sd, weight, N);
      if (!sc) {
        break;
      }
      /* A sharp refraction has no roughness, so param1 is left out and only the index matters. */
      closure_set_param_float(sc, MICROFACET_ALPHA_X_AT, 0.0f);
      closure_set_param_float(sc, MICROFACET_ALPHA_Y_AT, 0.0f);
      closure_set_param_float(sc, MICROFACET_IOR_AT, svm_closure_eta(sd, param2));
      sc->type = CLOSURE_REFRACTION_SHARP;
      sd->flags |= SHADING_FLAG_BSDF;
      break;
    }
    case CLOSURE_GLASS_SHARP:
    case CLOSURE_GLASS_BECKMANN:
    case CLOSURE_GLASS_GGX: {
      if (!reflective && !refractive) {
        break;
      }
      float eta = svm_closure_eta(sd, param2);
      float cosNO = (N.x * sd->I.x + N.y * sd->I.y) + N.z * sd->I.z;
      /* The Fresnel value splits the weight between the halves: 0.04 gives 4% to reflection and
         96% to refraction. If caustics switch one half off, its share is lost and not handed to
         the other, so the remaining half keeps its proper strength. */
      float fresnel = fresnel_dielectric_cos(cosNO, eta);
      /* The reflection half first, so that a store with one free slot
       * keeps it. */
      if (reflective) {
        ClosureRecord *sc = svm_microfacet_slot(sd, scale_float3(weight, fresnel), N);
        if (sc) {
          bsdf_glass_side_setup(sd, sc, (int)type, eta, param1, false);
        }
      }
      /* Tried independently of the reflection half, so it can still be made when that one was
         switched off or got no slot. */
      if (refractive) {
        ClosureRecord *sc = svm_microfacet_slot(sd, scale_float3(weight, 1.0f - fresnel), N);
        if (sc) {
          bsdf_glass_side_setup(sd, sc, (int)type, eta, param1, true);
        }
      }
      break;
    }
#ifndef __NO_SUBSURFACE__
    case CLOSURE_SUBSURFACE_CUBIC:
    case CLOSURE_SUBSURFACE_GAUSSIAN:
    case CLOSURE_SUBSURFACE_BURLEY: {
      /* One closure per colour channel, each picked with the node's whole
       * weight. After a diffuse bounce the radius is scaled to 0, which the
       * set-up turns into plain diffuse. */
      float scale = (path_flag & RKF_AFTER_DIFFUSE) ? 0.0f : param1;
      /* The mean of the three channels, e.g. (0.6, 0.3, 0) gives 0.3. The negated test below drops
         nearly black nodes and NaN weights before any slot is used. */
      float total = fabsf((weight.y + weight.x + weight.z) * 0.33333334f);
      if (!(total > 1e-5f)) {
        break;
      }
      /* Read without a check for an unlinked operand, so these kinds must always have real slots
         for radius and sharpness. A radius of (1, 0.2, 0.1) with param1 = 0.5 becomes (0.5, 0.1,
         0.05). */
      float3 radius = scale_float3(svm_stack_read_float3(stack, data_node.z), scale);
      float sharpness = svm_stack_read_float(stack, data_node.w);
      /* Taken from the closure weight before mixing, so the albedo doesn't darken when the node is
         only part of a mix. */
      float3 albedo = sd->closure_weight;
      for (int c = 0; c < 3; c++) {
        /* Each pass keeps a single channel and zeroes the other two, so the three closures add up
           to the node's weight while each has its own radius. */
        float3 w = make_float3(c == 0 ? weight.x : 0.0f, c == 1 ? weight.y : 0.0f,
                               c == 2 ? weight.z : 0.0f);
        int slot = bssrdf_alloc(sd, w);
        if (slot == CLOSURE_NONE_SLOT) {
          /* Goes on to the next channel instead of leaving the loop, so one refused channel
             doesn't cost the others their closures. */
          continue;
        }
        ClosureRecord *sc = &sd->closures[slot];
        /* Set after the slot is granted, so that the value for picking is the shared mean and not
           one derived from the single channel's weight. */
        sc->sample_weight = total;
        closure_set_param_float(sc, SUBSURFACE_RADIUS_AT,
                                c == 0 ? radius.x : (c == 1 ? radius.y : radius.z));
        closure_set_param_float(sc, SUBSURFACE_SHARPNESS_AT, sharpness);
        closure_set_param_float(sc, SUBSURFACE_D_AT, 0.0f);
        closure_set_param_float(sc, SUBSURFACE_TEXTURE_BLUR_AT, param2);
        closure_set_param_float(sc, SUBSURFACE_ALBEDO_AT,
                                c == 0 ? albedo.x : (c == 1 ? albedo.y : albedo.z));
        closure_set_param_float3(sc, SUBSURFACE_N_AT, N);
        /* The kind is passed along because the type hasn't been stored in the record; radius,
           sharpness and albedo must be in place before this call. */
        sd->flags |= bssrdf_setup(sc, (int)type);
      }
      break;
    }
#endif
    /* Also reached by the subsurface kinds in builds that define __NO_SUBSURFACE__. The data entry
       was consumed above, so the program carries on correctly after a kind that makes nothing. */
    default:
      break;
  }
}

#endif /* KERNEL_SVM_SVM_CLOSURE_H */
