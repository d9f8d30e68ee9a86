#ifndef KERNEL_SVM_SVM_RAMP_H
#define KERNEL_SVM_SVM_RAMP_H

/* Colour ramp and curves: tables stored in the node program behind the
 * node, {n, -, -, -} and then n points. The lookup rules are the host's
 * (svm_math_util.h); only the points come from the program here. */

#include "../kernel_shading_point.h"
#include "svm_stack.h"

KDEVICE float4 svm_ramp_lookup(const KernelContext *kg, int table, int n, float x,
                               int interpolate, int extrapolate)
{
  RampPick p;
  rgb_ramp_pick(&p, n, x, interpolate, extrapolate);
  float4 a = svm_entry_float_at(kg, table + p.a);
  float4 b = (p.b == p.a) ? a : svm_entry_float_at(kg, table + p.b);
  return rgb_ramp_apply(&p, a, b);
}

KDEVICE void svm_node_rgb_ramp(const KernelContext *kg, ShadingPoint *sd, float *stack,
                               uint4 node, int *offset)
{
  (void)sd;
  uint fac_offset, color_offset, alpha_offset;
  svm_unpack_offsets(node.y, &fac_offset, &color_offset, &alpha_offset, 0);
  int n = (int)svm_next_entry(kg, offset).x;
  int table = *offset;
  *offset += n;
  float fac = saturate_float(svm_stack_read_float(stack, fac_offset));
  float4 c = svm_ramp_lookup(kg, table, n, fac, (int)node.z, 0);
  if (svm_operand_used(color_offset)) {
    svm_stack_write_float3(stack, color_offset, make_float3(c.x, c.y, c.z));
  }
  if (svm_operand_used(alpha_offset)) {
    svm_stack_write_float(stack, alpha_offset, c.w);
  }
}

/* RGB and vector curves alike: min_x and max_x are the z and w words. */
KDEVICE void svm_node_curves(const KernelContext *kg, ShadingPoint *sd, float *stack,
                             uint4 node, int *offset)
{
  (void)sd;
  uint fac_offset, in_offset, out_offset;
  svm_unpack_offsets(node.y, &fac_offset, &in_offset, &out_offset, 0);
  int n = (int)svm_next_entry(kg, offset).x;
  int table = *offset;
  *offset += n;
  float min_x = uint_as_float(node.z);
  float max_x = uint_as_float(node.w);
  float fac = svm_stack_read_float(stack, fac_offset);
  float3 c = svm_stack_read_float3(stack, in_offset);
  float4 rx = svm_ramp_lookup(kg, table, n, svm_curves_x(c.x, min_x, max_x), 1, 1);
  float4 ry = svm_ramp_lookup(kg, table, n, svm_curves_x(c.y, min_x, max_x), 1, 1);
  float4 rz = svm_ramp_lookup(kg, table, n, svm_curves_x(c.z, min_x, max_x), 1, 1);
  svm_stack_write_float3(stack, out_offset,
                         make_float3(svm_curves_blend(c.x, rx.x, fac),
                                     svm_curves_blend(c.y, ry.y, fac),
                                     svm_curves_blend(c.z, rz.z, fac)));
}

#endif /* KERNEL_SVM_SVM_RAMP_H */
