#ifndef KERNEL_SVM_SVM_PROCEDURAL_STAND_IN_H
#define KERNEL_SVM_SVM_PROCEDURAL_STAND_IN_H

/* Procedural textures (sky, point density) are not evaluated yet: each
 * node steps over its entries and writes 0 to its linked outputs, so that
 * the rest of the program runs. The shader manager warns for every shader that
 * uses one. */

#include "../kernel_shading_point.h"
#include "svm_stack.h"

KDEVICE void svm_stand_in_float(float *stack, uint offset)
{
  if (svm_operand_used(offset)) {
    svm_stack_write_float(stack, offset, 0.0f);
  }
}

KDEVICE void svm_stand_in_float3(float *stack, uint offset)
{
  if (svm_operand_used(offset)) {
    svm_stack_write_float3(stack, offset, make_float3(0.0f, 0.0f, 0.0f));
  }
}

/* fac_field and color_field: which 8-bit field of the packed word holds the
 * "Fac" and the "Color" output. */
KDEVICE void svm_stand_in_outputs(float *stack, uint packed, int fac_field, int color_field)
{
  svm_stand_in_float(stack, (packed >> (8 * fac_field)) & 0xffu);
  svm_stand_in_float3(stack, (packed >> (8 * color_field)) & 0xffu);
}

KDEVICE void svm_node_procedural_stand_in(float *stack, uint4 node, int *offset)
{
  switch (node.x) {
    case SVM_NODE_TEX_SKY:
      svm_stand_in_float3(stack, node.z);
      *offset += 8;
      break;
    case SVM_NODE_TEX_VOXEL:
      /* Density in field 1, colour in 2; world space adds a transform. */
      svm_stand_in_outputs(stack, node.z, 1, 2);
      if (((node.z >> 24) & 0xffu) == 1u) {
        *offset += 4;
      }
      break;
    default:
      break;
  }
}

#endif /* KERNEL_SVM_SVM_PROCEDURAL_STAND_IN_H */
