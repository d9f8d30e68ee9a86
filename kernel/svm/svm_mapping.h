#ifndef KERNEL_SVM_SVM_MAPPING_H
#define KERNEL_SVM_SVM_MAPPING_H

/* Nodes that transform or combine vectors: the affine mapping and the
 * min/max clamp that every texture mapping compiles to, the normal node and
 * vector math. */

#include "../kernel_shading_point.h"
#include "svm_stack.h"

/* Rows 0-2 of the transform follow the node; row 3 is skipped. */
KDEVICE void svm_node_mapping(const KernelContext *kg, ShadingPoint *sd, float *stack,
                              uint in_offset, uint out_offset, int *offset)
{
  (void)sd;
  float3 v = svm_stack_read_float3(stack, in_offset);
  float4 r0 = svm_next_entry_float(kg, offset);
  float4 r1 = svm_next_entry_float(kg, offset);
  float4 r2 = svm_next_entry_float(kg, offset);
  (*offset)++;
  svm_stack_write_float3(stack, out_offset,
                         make_float3(transform_row_dot(r0, v), transform_row_dot(r1, v),
                                     transform_row_dot(r2, v)));
}

/* Per component: the lower corner unless v >= it, then the upper corner
 * when that is not above; a NaN component stays NaN. */
KDEVICE float svm_min_max_component(float v, float lo, float hi)
{
  float m = (v < lo) ? lo : v;
  return (hi <= m) ? hi : m;
}

KDEVICE void svm_node_min_max(const KernelContext *kg, ShadingPoint *sd, float *stack,
                              uint in_offset, uint out_offset, int *offset)
{
  (void)sd;
  float3 v = svm_stack_read_float3(stack, in_offset);
  float4 lo = svm_next_entry_float(kg, offset);
  float4 hi = svm_next_entry_float(kg, offset);
  svm_stack_write_float3(stack, out_offset,
                         make_float3(svm_min_max_component(v.x, lo.x, hi.x),
                                     svm_min_max_component(v.y, lo.y, hi.y),
                                     svm_min_max_component(v.z, lo.z, hi.z)));
}

/* A zero input or direction gives a zero "Dot", never NaN. */
KDEVICE void svm_node_normal(const KernelContext *kg, ShadingPoint *sd, float *stack,
                             uint in_offset, uint normal_offset, uint dot_offset, int *offset)
{
  (void)sd;
  float4 direction = svm_next_entry_float(kg, offset);
  float3 d = safe_normalize_float3(make_float3(direction.x, direction.y, direction.z));
  if (svm_operand_used(normal_offset)) {
    svm_stack_write_float3(stack, normal_offset, d);
  }
  if (svm_operand_used(dot_offset)) {
    float3 v = safe_normalize_float3(svm_stack_read_float3(stack, in_offset));
    svm_stack_write_float(stack, dot_offset, dot_float3(v, d));
  }
}

/* The second entry holds the "Value" and "Vector" output offsets. */
KDEVICE void svm_node_vector_math(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                  uint type, uint a_offset, uint b_offset, int *offset)
{
  (void)sd;
  uint4 outputs = svm_next_entry(kg, offset);
  float3 a = svm_stack_read_float3(stack, a_offset);
  float3 b = svm_stack_read_float3(stack, b_offset);
  float value;
  float3 v = svm_vector_math(&value, (int)type, a, b);
  if (svm_operand_used(outputs.y)) {
    svm_stack_write_float(stack, outputs.y, value);
  }
  if (svm_operand_used(outputs.z)) {
    svm_stack_write_float3(stack, outputs.z, v);
  }
}

#endif /* KERNEL_SVM_SVM_MAPPING_H */
