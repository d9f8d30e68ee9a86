#ifndef KERNEL_SVM_SVM_WAVELENGTH_H
#define KERNEL_SVM_SVM_WAVELENGTH_H

/* Colours of light: a blackbody's colour at a temperature (the fit is the
 * host's, svm_math_util.h) and a wavelength's colour through the CIE
 * colour-matching functions. */

#include "../kernel_shading_point.h"
#include "svm_stack.h"
#include "svm_wavelength_table.h"

KDEVICE void svm_node_blackbody(ShadingPoint *sd, float *stack, uint temperature_offset,
                                uint out_offset)
{
  (void)sd;
  if (svm_operand_used(out_offset)) {
    svm_stack_write_float3(stack, out_offset,
                           blackbody_to_rgb(svm_stack_read_float(stack, temperature_offset)));
  }
}

KDEVICE float svm_wavelength_channel(float c)
{
  c *= 0.3968254f;
  return (c > 0.0f) ? c : 0.0f;
}

/* Rows are 5 nm apart from 380 nm; 375-380 nm extrapolates from the first
 * interval (truncation toward zero). Everything else outside the table,
 * NaN included, is black. */
KDEVICE void svm_node_wavelength(ShadingPoint *sd, float *stack, uint wavelength_offset,
                                 uint out_offset)
{
  (void)sd;
  float s = (svm_stack_read_float(stack, wavelength_offset) - 380.0f) * 0.2f;
  float3 xyz = make_float3(0.0f, 0.0f, 0.0f);
  /* Range-tested before the truncation: a NaN or huge s has no int. */
  if (s > -1.0f && s < (float)(CIE_TABLE_ROWS - 1)) {
    int i = (int)s;
    float t = s - (float)i;
    xyz = make_float3(
        cie_colour_match[i][0] + (cie_colour_match[i + 1][0] - cie_colour_match[i][0]) * t,
        cie_colour_match[i][1] + (cie_colour_match[i + 1][1] - cie_colour_match[i][1]) * t,
        cie_colour_match[i][2] + (cie_colour_match[i + 1][2] - cie_colour_match[i][2]) * t);
  }
  /* Linear Rec. 709 primaries. */
  float3 rgb = make_float3(
      svm_wavelength_channel((3.240479f * xyz.x - 1.53715f * xyz.y) - 0.498535f * xyz.z),
      svm_wavelength_channel((1.875991f * xyz.y - 0.969256f * xyz.x) + 0.041556f * xyz.z),
      svm_wavelength_channel((0.055648f * xyz.x - 0.204043f * xyz.y) + 1.057311f * xyz.z));
  if (svm_operand_used(out_offset)) {
    svm_stack_write_float3(stack, out_offset, rgb);
  }
}

#endif /* KERNEL_SVM_SVM_WAVELENGTH_H */
