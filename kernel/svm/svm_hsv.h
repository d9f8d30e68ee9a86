#ifndef KERNEL_SVM_SVM_HSV_H
#define KERNEL_SVM_SVM_HSV_H

/* The hue/saturation/value node: shifts the hue, scales saturation and
 * value, blends with the input by "Fac". */

#include "../kernel_shading_point.h"
#include "svm_stack.h"

KDEVICE float svm_hsv_channel(float c, float shifted, float fac)
{
  float r = (1.0f - fac) * c + fac * shifted;
  return (r > 0.0f) ? r : 0.0f;
}

/* y: colour, "Fac", output; z: "Hue", "Saturation", "Value". */
KDEVICE void svm_node_hsv(const KernelContext *kg, ShadingPoint *sd, float *stack, uint4 node)
{
  (void)kg;
  (void)sd;
  uint in_offset, fac_offset, out_offset, hue_offset, sat_offset, val_offset;
  svm_unpack_offsets(node.y, &in_offset, &fac_offset, &out_offset, 0);
  svm_unpack_offsets(node.z, &hue_offset, &sat_offset, &val_offset, 0);
  float3 c = svm_stack_read_float3(stack, in_offset);
  float fac = svm_stack_read_float(stack, fac_offset);
  float hue = svm_stack_read_float(stack, hue_offset);
  float sat = svm_stack_read_float(stack, sat_offset);
  float val = svm_stack_read_float(stack, val_offset);

  float3 hsv = rgb_to_hsv(c);
  /* fmod keeps the dividend's sign: a shift below -0.5 would leave a
   * negative hue and pick the wrong sector. */
  float h = fmodf((hue + 0.5f) + hsv.x, 1.0f);
  if (h < 0.0f) {
    h += 1.0f;
  }
  hsv = make_float3(h, hsv.y * sat, hsv.z * val);
  float3 rgb = hsv_to_rgb(hsv);
  if (svm_operand_used(out_offset)) {
    svm_stack_write_float3(stack, out_offset,
                           make_float3(svm_hsv_channel(c.x, rgb.x, fac),
                                       svm_hsv_channel(c.y, rgb.y, fac),
                                       svm_hsv_channel(c.z, rgb.z, fac)));
  }
}

#endif /* KERNEL_SVM_SVM_HSV_H */
