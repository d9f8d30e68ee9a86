/*
 * Evaluates two texture nodes that take a coordinate from the stack and write a float and a colour
 * back. The noise node scales the coordinate, and noise_texture_value shifts it by the distortion
 * and runs noise_turbulence over three axis orders. The gradient node gets a raw ramp value from
 * svm_gradient and clamps it to 0..1 itself. Outputs marked as unused are not written.
 */
#ifndef KERNEL_SVM_SVM_NOISE_TEXTURE_H
#define KERNEL_SVM_SVM_NOISE_TEXTURE_H

/* The noise texture (fractal gradient noise with optional domain
 * distortion) and the gradient texture (seven analytic ramps of the
 * coordinate). */

#include "../kernel_shading_point.h"
#include "svm_noise.h"
#include "svm_stack.h"

/* The returned value is also the first colour channel. The other two reuse the same noise with
   swapped axes, so channels agree where coordinates do: at p.x == p.y the first two are equal.
   Detail needs no limit here, as noise_turbulence clamps it to 0..16. */
KDEVICE float noise_texture_value(float3 p, float detail, float distortion, float3 *color)
{
  /* The self-comparison fails for NaN, which is thus treated as no distortion. */
  if (distortion != 0.0f && distortion == distortion) {
    /* All three displacements come from the undisplaced point. */
    float dx = (perlin_noise_signed(make_float3(p.x + 13.5f, p.y + 13.5f, p.z + 13.5f)) + 1.0f) *
               0.5f * distortion;
    /* Signed noise is remapped around 0.5 first, so the shift leans to one side: noise 0 with
       distortion 2 moves the point by 1. */
    float dy = (perlin_noise_signed(p) + 1.0f) * 0.5f * distortion;
    float dz = (perlin_noise_signed(make_float3(p.x - 13.5f, p.y - 13.5f, p.z - 13.5f)) + 1.0f) *
               0.5f * distortion;
    p = make_float3(p.x + dx, p.y + dy, p.z + dz);
  }
  float fac = noise_turbulence(p, detail, 0);
  *color = make_float3(fac, noise_turbulence(make_float3(p.y, p.x, p.z), detail, 0),
                       noise_turbulence(make_float3(p.y, p.z, p.x), detail, 0));
  return fac;
}

/* y: coordinate, "Scale", "Detail", "Distortion"; z: colour and "Fac"
 * outputs; the next entry holds the three defaults. */
KDEVICE void svm_node_tex_noise(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                uint4 node, int *offset)
{
  (void)sd;
  uint4 defaults = svm_next_entry(kg, offset);
  uint co_offset, scale_offset, detail_offset, distortion_offset, color_offset, fac_offset;
  svm_unpack_offsets(node.y, &co_offset, &scale_offset, &detail_offset, &distortion_offset);
  svm_unpack_offsets(node.z, &color_offset, &fac_offset, 0, 0);
  float scale = svm_stack_read_float_default(stack, scale_offset, defaults.x);
  float detail = svm_stack_read_float_default(stack, detail_offset, defaults.y);
  float distortion = svm_stack_read_float_default(stack, distortion_offset, defaults.z);
  float3 co = svm_stack_read_float3(stack, co_offset);
  float3 p = make_float3(co.x * scale, co.y * scale, co.z * scale);
  float3 color;
  float fac = noise_texture_value(p, detail, distortion, &color);
  if (svm_operand_used(fac_offset)) {
    svm_stack_write_float(stack, fac_offset, fac);
  }
  if (svm_operand_used(color_offset)) {
    svm_stack_write_float3(stack, color_offset, color);
  }
}

#define GRADIENT_LINEAR 0
#define GRADIENT_QUADRATIC 1
#define GRADIENT_EASING 2
#define GRADIENT_DIAGONAL 3
#define GRADIENT_RADIAL 4
#define GRADIENT_QUADRATIC_SPHERE 5
#define GRADIENT_SPHERICAL 6

/* Results may lie outside 0..1, as the linear and diagonal ramps are unbounded; the caller clamps
   them. */
KDEVICE float svm_gradient(float3 p, uint type)
{
  float x = p.x;
  float y = p.y;
  float z = p.z;
  switch (type) {
    case GRADIENT_LINEAR:
      return x;
    case GRADIENT_QUADRATIC:
      /* Negative x is cut off before squaring, or -2 would give 4. */
      return (x > 0.0f) ? x * x : 0.0f;
    case GRADIENT_EASING: {
      float r = (x > 0.0f) ? ((x < 1.0f) ? x : 1.0f) : 0.0f;
      float r2 = r * r;
      /* The cubic 3r^2 - 2r^3, flat at both ends: r = 0.25 gives 0.1875 - 0.03125 = 0.15625. */
      return r2 * 3.0f - r2 * 2.0f * r;
    }
    case GRADIENT_DIAGONAL:
      return (y + x) * 0.5f;
    case GRADIENT_RADIAL:
      /* Dividing the angle by 2 pi and adding 0.5 maps -pi..pi to 0..1. The positive x axis gives
         0.5, and the value jumps between 0 and 1 across the negative one. */
      return atan2f(y, x) * 0.15915494f + 0.5f;
    case GRADIENT_QUADRATIC_SPHERE:
    case GRADIENT_SPHERICAL: {
      /* One at the origin, falling to zero at distance 1. The clamp comes before the square, which
         would otherwise rise again outside the sphere. At distance 0.5 the results are 0.5 and,
         squared, 0.25. */
      float r = 1.0f - sqrtf((y * y + x * x) + z * z);
      r = (r > 0.0f) ? r : 0.0f;
      return (type == GRADIENT_QUADRATIC_SPHERE) ? r * r : r;
    }
    default:
      return 0.0f;
  }
}

/* y: type, coordinate, "Fac" and "Color" outputs. */
KDEVICE void svm_node_tex_gradient(ShadingPoint *sd, float *stack, uint4 node)
{
  (void)sd;
  uint type, co_offset, fac_offset, color_offset;
  svm_unpack_offsets(node.y, &type, &co_offset, &fac_offset, &color_offset);
  float g = svm_gradient(svm_stack_read_float3(stack, co_offset), type);
  float f = (g > 0.0f) ? ((g < 1.0f) ? g : 1.0f) : 0.0f;
  if (svm_operand_used(fac_offset)) {
    svm_stack_write_float(stack, fac_offset, f);
  }
  if (svm_operand_used(color_offset)) {
    svm_stack_write_float3(stack, color_offset, make_float3(f, f, f));
  }
}

#endif /* KERNEL_SVM_SVM_NOISE_TEXTURE_H */
