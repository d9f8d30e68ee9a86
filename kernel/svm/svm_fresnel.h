#ifndef KERNEL_SVM_SVM_FRESNEL_H
#define KERNEL_SVM_SVM_FRESNEL_H

/* Fresnel and layer weight: factors for mixing layered materials from the
 * angle between the normal and the incoming direction. */

#include "../closure/bsdf_fresnel.h"
#include "../kernel_shading_point.h"
#include "svm_stack.h"

/* A stored normal as it is (not normalised), or the shading normal. */
KDEVICE float svm_fresnel_cos(const ShadingPoint *sd, float *stack, uint normal_offset)
{
  float3 N = svm_operand_used(normal_offset) ? svm_stack_read_float3(stack, normal_offset) : sd->N;
  return (N.x * sd->I.x + N.y * sd->I.y) + N.z * sd->I.z;
}

/* w: normal offset in bits 0-7, output in 8-15. */
KDEVICE void svm_node_fresnel(ShadingPoint *sd, float *stack, uint ior_offset, uint ior_value,
                              uint packed)
{
  uint normal_offset, out_offset;
  svm_unpack_offsets(packed, &normal_offset, &out_offset, 0, 0);
  float eta = svm_stack_read_float_default(stack, ior_offset, ior_value);
  eta = (eta > 1e-5f) ? eta : 1e-5f;
  if (sd->flags & SHADING_FLAG_BACKFACING) {
    eta = 1.0f / eta;
  }
  float f = fresnel_dielectric_cos(svm_fresnel_cos(sd, stack, normal_offset), eta);
  if (svm_operand_used(out_offset)) {
    svm_stack_write_float(stack, out_offset, f);
  }
}

#define NODE_LAYER_WEIGHT_FRESNEL 0
#define NODE_LAYER_WEIGHT_FACING 1

/* w: output kind in bits 0-7, normal offset in 8-15, output in 16-23. */
KDEVICE void svm_node_layer_weight(ShadingPoint *sd, float *stack, uint4 node)
{
  uint kind, normal_offset, out_offset;
  svm_unpack_offsets(node.w, &kind, &normal_offset, &out_offset, 0);
  float blend = svm_stack_read_float_default(stack, node.y, node.z);
  float cosi = svm_fresnel_cos(sd, stack, normal_offset);
  float f;
  if (kind == NODE_LAYER_WEIGHT_FRESNEL) {
    float eta = 1.0f - blend;
    eta = (eta > 1e-5f) ? eta : 1e-5f;
    if (!(sd->flags & SHADING_FLAG_BACKFACING)) {
      eta = 1.0f / eta;
    }
    f = fresnel_dielectric_cos(cosi, eta);
  }
  else {
    float d = fabsf(cosi);
    if (blend < 0.5f || blend > 0.5f) {
      float b = (blend > 0.0f) ? ((blend < 0.99999f) ? blend : 0.99999f) : 0.0f;
      float exponent = (b < 0.5f) ? 2.0f * b : 0.5f / (1.0f - b);
      d = powf(d, exponent);
    }
    f = 1.0f - d;
  }
  if (svm_operand_used(out_offset)) {
    svm_stack_write_float(stack, out_offset, f);
  }
}

#endif /* KERNEL_SVM_SVM_FRESNEL_H */
