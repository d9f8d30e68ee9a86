#ifndef KERNEL_SVM_SVM_MIX_H
#define KERNEL_SVM_SVM_MIX_H

/* The colour mix node, also the clamp pass a clamped mix runs over its own
 * result. The blend formulas are svm_mix of svm_math_util.h, shared with
 * the host's constant folding. */

#include "../kernel_shading_point.h"
#include "svm_stack.h"

/* {17, fac, color1, color2} {17, mode, result, -}. */
KDEVICE void svm_node_mix(const KernelContext *kg, ShadingPoint *sd, float *stack,
                          uint fac_offset, uint color1_offset, uint color2_offset, int *offset)
{
  (void)sd;
  uint4 node = svm_next_entry(kg, offset);
  float fac = svm_stack_read_float(stack, fac_offset);
  float3 c1 = svm_stack_read_float3(stack, color1_offset);
  float3 c2 = svm_stack_read_float3(stack, color2_offset);
  svm_stack_write_float3(stack, node.z, svm_mix((int)node.y, fac, c1, c2));
}

#endif /* KERNEL_SVM_SVM_MIX_H */
