/*
 * Turns closure nodes into closures on the shading point. A weight node first leaves a colour in
 * sd->closure_weight; a closure node that runs later reads it, scales it by an optional mix weight
 * from the stack and asks for a closure with the product. Nothing here clears the register, so a
 * closure node without its own weight node before it picks up the previous colour. Mix nodes
 * compute the scalar weights on the stack and nest when one node's output serves as another's
 * weight.
 */
#ifndef KERNEL_SVM_SVM_CLOSURE_BASIC_H
#define KERNEL_SVM_SVM_CLOSURE_BASIC_H

/* The closure weight register and the closures without parameters
 * (emission, background, holdout, ambient occlusion), the mix-closure
 * weights, the normal override and the volume closure node. */

#include "../closure/closure_layout.h"
#include "../closure/volume_phase.h"
#include "../kernel_shading_point.h"
#include "svm_stack.h"

/* ---- Weight register -------------------------------------------------- */

KDEVICE void svm_node_closure_store_weight(ShadingPoint *sd, float3 weight)
{
  sd->closure_weight = weight;
}

/* The three words carry float bit patterns, so they are reinterpreted and not converted:
   0x3f800000 becomes 1.0, where a numeric cast would give 1065353216. */
KDEVICE void svm_node_closure_set_weight(ShadingPoint *sd, uint r, uint g, uint b)
{
  svm_node_closure_store_weight(sd, make_float3(uint_as_float(r), uint_as_float(g),
                                                uint_as_float(b)));
}

KDEVICE void svm_node_closure_weight(ShadingPoint *sd, float *stack, uint weight_offset)
{
  svm_node_closure_store_weight(sd, svm_stack_read_float3(stack, weight_offset));
}

/* {24, colour, strength, -}. */
KDEVICE void svm_node_emission_weight(ShadingPoint *sd, float *stack, uint4 node)
{
  /* Colour and strength both come from the stack, and the product is not clamped, so a negative
     strength gives a negative weight. */
  float3 color = svm_stack_read_float3(stack, node.y);
  float strength = svm_stack_read_float(stack, node.z);
  svm_node_closure_store_weight(sd, scale_float3(color, strength));
}

/* Packed: factor, weight (255 = 1), first and second output (255 = not
 * written). */
KDEVICE void svm_node_mix_closure_weight(ShadingPoint *sd, float *stack, uint packed)
{
  (void)sd;
  uint fac_offset, weight_offset, weight1_offset, weight2_offset;
  svm_unpack_offsets(packed, &fac_offset, &weight_offset, &weight1_offset, &weight2_offset);
  float weight = svm_operand_used(weight_offset) ? svm_stack_read_float(stack, weight_offset) :
                                                   1.0f;
  /* Clamping the factor makes the two outputs a split of the incoming weight: factor 0.25 and
     weight 0.8 give 0.6 and 0.2, which add up to 0.8 again. */
  float fac = saturate_float(svm_stack_read_float(stack, fac_offset));
  if (svm_operand_used(weight1_offset)) {
    svm_stack_write_float(stack, weight1_offset, (1.0f - fac) * weight);
  }
  if (svm_operand_used(weight2_offset)) {
    svm_stack_write_float(stack, weight2_offset, fac * weight);
  }
}

/* The normal is used as given, not normalised. */
KDEVICE void svm_node_set_normal(ShadingPoint *sd, float *stack, uint in_offset, uint out_offset)
{
  float3 normal = svm_stack_read_float3(stack, in_offset);
  /* Replaces the shading normal for every later node that reads sd->N, so the position of this
     node in the program matters. */
  sd->N = normal;
  svm_stack_write_float3(stack, out_offset, normal);
}

/* ---- Closures without parameters -------------------------------------- */

/* The register times the mix weight, or false when that weight is 0 or
 * NaN and the node does nothing. */
KDEVICE bool svm_closure_mix_weight(ShadingPoint *sd, float *stack, uint mix_weight_offset,
                                    float3 *weight)
{
  *weight = sd->closure_weight;
  /* Without a mix weight the register passes through unscaled, as if the weight were 1. */
  if (!svm_operand_used(mix_weight_offset)) {
    return true;
  }
  float mix_weight = svm_stack_read_float(stack, mix_weight_offset);
  /* Both comparisons are false for NaN as well as for 0; a test for != 0 would let NaN through.
     Negative weights pass. */
  if (!(mix_weight < 0.0f || mix_weight > 0.0f)) {
    return false;
  }
  *weight = scale_float3(*weight, mix_weight);
  return true;
}

/* The flag is set even on a full store, so that the integrator still knows
 * the shader emits or holds out. */
KDEVICE void svm_closure_without_parameters(ShadingPoint *sd, float *stack,
                                            uint mix_weight_offset, int type, int flag)
{
  float3 weight;
  /* This return also skips the flag, so an emission mixed in with weight 0 does not mark the point
     as emitting. */
  if (!svm_closure_mix_weight(sd, stack, mix_weight_offset, &weight)) {
    return;
  }
  closure_alloc(sd, type, weight);
  sd->flags |= flag;
}

KDEVICE void svm_node_closure_emission(ShadingPoint *sd, float *stack, uint mix_weight_offset)
{
  svm_closure_without_parameters(sd, stack, mix_weight_offset, CLOSURE_EMISSION,
                                 SHADING_FLAG_EMISSION);
}

KDEVICE void svm_node_closure_background(ShadingPoint *sd, float *stack, uint mix_weight_offset)
{
  /* Flag 0 leaves sd->flags unchanged; only the closure itself records the background. */
  svm_closure_without_parameters(sd, stack, mix_weight_offset, CLOSURE_BACKGROUND, 0);
}

KDEVICE void svm_node_closure_holdout(ShadingPoint *sd, float *stack, uint mix_weight_offset)
{
  svm_closure_without_parameters(sd, stack, mix_weight_offset, CLOSURE_HOLDOUT,
                                 SHADING_FLAG_HOLDOUT);
}

KDEVICE void svm_node_closure_ambient_occlusion(ShadingPoint *sd, float *stack, uint4 node)
{
  svm_closure_without_parameters(sd, stack, node.y, CLOSURE_AMBIENT_OCCLUSION,
                                 SHADING_FLAG_AO);
}

/* ---- Volume ----------------------------------------------------------- */

/* {48, kind | density << 8 | anisotropy << 16 | mix weight << 24, density
 * default, anisotropy default}. */
KDEVICE void svm_node_closure_volume(ShadingPoint *sd, float *stack, uint4 node, int path_flag)
{
  (void)path_flag;
  uint type, density_offset, anisotropy_offset, mix_weight_offset;
  svm_unpack_offsets(node.y, &type, &density_offset, &anisotropy_offset, &mix_weight_offset);
  float mix_weight = svm_operand_used(mix_weight_offset) ?
                         svm_stack_read_float(stack, mix_weight_offset) :
                         1.0f;
  /* The same test as in svm_closure_mix_weight, repeated because absorption must invert the
     register before the mix weight is applied. */
  if (!(mix_weight < 0.0f || mix_weight > 0.0f)) {
    return;
  }
  float density = svm_stack_read_float_default(stack, density_offset, node.z);
  /* Negative and NaN densities become 0; the closure is then still requested, with zero weight. */
  density = (density > 0.0f) ? density : 0.0f;
  float g = svm_stack_read_float_default(stack, anisotropy_offset, node.w);

  if (type == CLOSURE_VOLUME_ABSORPTION) {
    float3 w = sd->closure_weight;
    /* Absorption takes the complement of the colour, so white absorbs nothing. Register 0.8, mix
       weight 0.5 and density 2 give (1 - 0.8) * 0.5 * 2 = 0.2. */
    float3 weight = make_float3(((1.0f - w.x) * mix_weight) * density,
                                ((1.0f - w.y) * mix_weight) * density,
                                ((1.0f - w.z) * mix_weight) * density);
    /* Unlike the closures without parameters, a volume sets its flag only when a slot was
       obtained. */
    if (closure_alloc(sd, CLOSURE_VOLUME_ABSORPTION, weight) != CLOSURE_NONE_SLOT) {
      sd->flags |= SHADING_FLAG_ABSORPTION;
    }
  }
  else if (type == CLOSURE_VOLUME_SCATTER) {
    float3 weight = scale_float3(scale_float3(sd->closure_weight, mix_weight), density);
    int slot = bsdf_alloc(sd, (int)sizeof(ClosureRecord), weight);
    if (slot != CLOSURE_NONE_SLOT) {
      ClosureRecord *sc = &sd->closures[slot];
      /* The anisotropy goes into the record before the setup call, which receives only the record
         and returns the flags to add. */
      closure_set_param_float(sc, VOLUME_G_AT, g);
      sd->flags |= volume_scatter_setup(sc);
    }
  }
}

#endif /* KERNEL_SVM_SVM_CLOSURE_BASIC_H */
