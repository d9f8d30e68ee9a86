#ifndef KERNEL_SVM_SVM_COLOR_H
#define KERNEL_SVM_SVM_COLOR_H

/* Colour adjustments and the nodes that take colours and vectors apart and
 * put them together. The formulas are those of svm_math_util.h, which the
 * host's constant folding runs too. */

#include "../kernel_shading_point.h"
#include "svm_stack.h"

KDEVICE void svm_node_gamma(ShadingPoint *sd, float *stack, uint gamma_offset, uint in_offset,
                            uint out_offset)
{
  (void)sd;
  float3 color = svm_stack_read_float3(stack, in_offset);
  float gamma = svm_stack_read_float(stack, gamma_offset);
  if (svm_operand_used(out_offset)) {
    svm_stack_write_float3(stack, out_offset, svm_gamma(color, gamma));
  }
}

/* The packed word holds "Bright" in bits 0-7 and "Contrast" in 8-15. */
KDEVICE void svm_node_brightness(ShadingPoint *sd, float *stack, uint in_offset,
                                 uint out_offset, uint packed)
{
  (void)sd;
  uint bright_offset, contrast_offset;
  svm_unpack_offsets(packed, &bright_offset, &contrast_offset, 0, 0);
  float3 color = svm_stack_read_float3(stack, in_offset);
  float bright = svm_stack_read_float(stack, bright_offset);
  float contrast = svm_stack_read_float(stack, contrast_offset);
  if (svm_operand_used(out_offset)) {
    svm_stack_write_float3(stack, out_offset, svm_brightness_contrast(color, bright, contrast));
  }
}

KDEVICE void svm_node_invert(ShadingPoint *sd, float *stack, uint fac_offset, uint in_offset,
                             uint out_offset)
{
  (void)sd;
  float fac = svm_stack_read_float(stack, fac_offset);
  float3 color = svm_stack_read_float3(stack, in_offset);
  if (svm_operand_used(out_offset)) {
    svm_stack_write_float3(stack, out_offset, svm_invert(fac, color));
  }
}

/* Any component word other than 0 and 1 selects the third component. */
KDEVICE void svm_node_separate_vector(ShadingPoint *sd, float *stack, uint in_offset,
                                      uint component, uint out_offset)
{
  (void)sd;
  float3 v = svm_stack_read_float3(stack, in_offset);
  if (svm_operand_used(out_offset)) {
    float f = (component == 0u) ? v.x : ((component == 1u) ? v.y : v.z);
    svm_stack_write_float(stack, out_offset, f);
  }
}

/* One of three nodes that fill the output vector together; the other two
 * slots are left as they are. */
KDEVICE void svm_node_combine_vector(ShadingPoint *sd, float *stack, uint in_offset,
                                     uint component, uint out_offset)
{
  (void)sd;
  float f = svm_stack_read_float(stack, in_offset);
  if (svm_operand_used(out_offset)) {
    svm_stack_write_float(stack, out_offset + component, f);
  }
}

/* {51, color, h out, s out} {51, v out, -, -}. */
KDEVICE void svm_node_separate_hsv(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                   uint color_offset, uint h_offset, uint s_offset, int *offset)
{
  (void)sd;
  uint4 node = svm_next_entry(kg, offset);
  uint v_offset = node.y;
  float3 hsv = rgb_to_hsv(svm_stack_read_float3(stack, color_offset));
  if (svm_operand_used(h_offset)) {
    svm_stack_write_float(stack, h_offset, hsv.x);
  }
  if (svm_operand_used(s_offset)) {
    svm_stack_write_float(stack, s_offset, hsv.y);
  }
  if (svm_operand_used(v_offset)) {
    svm_stack_write_float(stack, v_offset, hsv.z);
  }
}

/* {52, h, s, v} {52, color out, -, -}. */
KDEVICE void svm_node_combine_hsv(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                  uint h_offset, uint s_offset, uint v_offset, int *offset)
{
  (void)sd;
  uint4 node = svm_next_entry(kg, offset);
  uint color_offset = node.y;
  float h = svm_stack_read_float(stack, h_offset);
  float s = svm_stack_read_float(stack, s_offset);
  float v = svm_stack_read_float(stack, v_offset);
  if (svm_operand_used(color_offset)) {
    svm_stack_write_float3(stack, color_offset, hsv_to_rgb(make_float3(h, s, v)));
  }
}

#endif /* KERNEL_SVM_SVM_COLOR_H */
