/*
 * Evaluates two procedural patterns from a scaled stack coordinate. Each node function consumes
 * the defaults entry behind its node, resolves its inputs from the stack or those defaults, calls
 * a texture function that touches neither stack nor program, and writes just the linked outputs.
 * The magic pattern yields three separate channels whose mean is the factor, while the wave
 * pattern yields one value used for both outputs.
 */
#ifndef KERNEL_SVM_SVM_MAGIC_WAVE_H
#define KERNEL_SVM_SVM_MAGIC_WAVE_H

/* The magic texture (nested sines and cosines) and the wave texture (bands
 * or rings with an optional turbulence distortion, sine or saw profile). */

#include "../kernel_shading_point.h"
#include "svm_noise.h"
#include "svm_stack.h"

/* Each step reads what the steps before it left. */
KDEVICE float3 magic_texture(float3 p, int depth, float d)
{
  float x = sinf(((p.x + p.y) + p.z) * 5.0f);
  float y = cosf(((p.y - p.x) - p.z) * 5.0f);
  float z = -cosf(((p.z - p.x) - p.y) * 5.0f);
  /* From depth 1 on, every component carries the factor d, which feeds the phases of later steps
     and is divided out again at the end. Each further level overwrites one component, and depths
     above 10 add nothing. */
  if (depth > 0) {
    x *= d;
    y *= d;
    z *= d;
    y = -cosf((x - y) + z) * d;
    if (depth > 1) {
      x = cosf((x - y) - z) * d;
      if (depth > 2) {
        z = sinf((-x - y) - z) * d;
        if (depth > 3) {
          x = -cosf((-x + y) - z) * d;
          if (depth > 4) {
            y = -sinf((-x + y) + z) * d;
            /* Not a repeat of the step before: the y just written at depth 5 is part of this
               phase. */
            if (depth > 5) {
              y = -cosf((-x + y) + z) * d;
              if (depth > 6) {
                x = cosf((x + y) + z) * d;
                if (depth > 7) {
                  z = sinf((x + y) - z) * d;
                  if (depth > 8) {
                    x = -cosf((-x - y) + z) * d;
                    if (depth > 9) {
                      y = -sinf((x - y) + z) * d;
                    }
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  /* Halves the amplitude and removes d, so for depth above 0 the channels stay within 0 to 1. With
     d = 0 the components are already 0 there, and skipping the division leaves an even 0.5 instead
     of NaN. */
  if (d != 0.0f && !noise_is_nan(d)) {
    float s = 1.0f / (2.0f * d);
    x *= s;
    y *= s;
    z *= s;
  }
  return make_float3(0.5f - x, 0.5f - y, 0.5f - z);
}

/* y: depth, "Color" and "Fac" outputs; z: coordinate, "Scale",
 * "Distortion"; the next entry holds the two defaults. */
KDEVICE void svm_node_tex_magic(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                uint4 node, int *offset)
{
  (void)sd;
  /* Fetched even when both inputs are linked, since the offset has to move past this entry before
     the next node is read. */
  uint4 defaults = svm_next_entry(kg, offset);
  uint depth, color_offset, fac_offset, co_offset, scale_offset, distortion_offset;
  svm_unpack_offsets(node.y, &depth, &color_offset, &fac_offset, 0);
  svm_unpack_offsets(node.z, &co_offset, &scale_offset, &distortion_offset, 0);
  float scale = svm_stack_read_float_default(stack, scale_offset, defaults.x);
  float distortion = svm_stack_read_float_default(stack, distortion_offset, defaults.y);
  float3 co = svm_stack_read_float3(stack, co_offset);
  float3 c = magic_texture(make_float3(co.x * scale, co.y * scale, co.z * scale), (int)depth,
                           distortion);
  if (svm_operand_used(fac_offset)) {
    /* The factor is the mean of the three channels. */
    svm_stack_write_float(stack, fac_offset, ((c.x + c.y) + c.z) * 0.33333334f);
  }
  if (svm_operand_used(color_offset)) {
    svm_stack_write_float3(stack, color_offset, c);
  }
}

#define WAVE_BANDS 0
#define WAVE_RINGS 1
#define WAVE_PROFILE_SINE 0
#define WAVE_PROFILE_SAW 1

KDEVICE float wave_texture(uint type, uint profile, float3 p, float detail, float distortion,
                           float detail_scale)
{
  /* n is a phase in radians. Bands repeat every 2 pi / 10, about 0.63, of x + y + z; rings repeat
     every 2 pi / 20, about 0.31, of the distance from the origin. Any type other than 0 gives
     rings. */
  float n = (type == WAVE_BANDS) ? ((p.x + p.y) + p.z) * 10.0f :
                                   sqrtf((p.x * p.x + p.y * p.y) + p.z * p.z) * 20.0f;
  /* A zero or NaN distortion leaves the phase alone and saves the noise evaluation. */
  if (distortion != 0.0f && !noise_is_nan(distortion)) {
    /* The detail scale changes only the turbulence, not the spacing of the bands or rings. */
    float3 q = make_float3(p.x * detail_scale, p.y * detail_scale, p.z * detail_scale);
    n = n + distortion * noise_turbulence(q, detail, 0);
  }
  if (profile == WAVE_PROFILE_SINE) {
    return 0.5f * (sinf(n) + 1.0f);
  }
  /* Multiplying by 1 / (2 pi) turns radians into periods, so the saw repeats at the same spacing
     as the sine. */
  float m = n * 0.15915494f;
  /* Truncation goes toward zero, so negative phases leave a negative remainder: -1.25 periods give
     -0.25, which becomes 0.75 below. */
  float r = m - truncf(m);
  if (r < 0.0f) {
    r += 1.0f;
    /* A fraction just below 0 rounds up to 1: that is the next period's
     * start. */
    if (r >= 1.0f) {
      r = 0.0f;
    }
  }
  return r;
}

/* y: type, "Color" and "Fac" outputs, "Detail Scale"; z: coordinate,
 * "Scale", "Detail", "Distortion"; w: profile; the next entry holds the
 * four defaults. */
KDEVICE void svm_node_tex_wave(const KernelContext *kg, ShadingPoint *sd, float *stack,
                               uint4 node, int *offset)
{
  (void)sd;
  uint4 defaults = svm_next_entry(kg, offset);
  uint type, color_offset, fac_offset, detail_scale_offset;
  uint co_offset, scale_offset, detail_offset, distortion_offset;
  svm_unpack_offsets(node.y, &type, &color_offset, &fac_offset, &detail_scale_offset);
  svm_unpack_offsets(node.z, &co_offset, &scale_offset, &detail_offset, &distortion_offset);
  float scale = svm_stack_read_float_default(stack, scale_offset, defaults.x);
  float detail = svm_stack_read_float_default(stack, detail_offset, defaults.y);
  float distortion = svm_stack_read_float_default(stack, distortion_offset, defaults.z);
  float detail_scale = svm_stack_read_float_default(stack, detail_scale_offset, defaults.w);
  float3 co = svm_stack_read_float3(stack, co_offset);
  /* The scale is applied before the call, so it acts on the pattern and on its turbulence alike.
     Any profile other than 0 selects the saw. */
  float f = wave_texture(type, node.w, make_float3(co.x * scale, co.y * scale, co.z * scale),
                         detail, distortion, detail_scale);
  if (svm_operand_used(fac_offset)) {
    svm_stack_write_float(stack, fac_offset, f);
  }
  if (svm_operand_used(color_offset)) {
    svm_stack_write_float3(stack, color_offset, make_float3(f, f, f));
  }
}

#endif /* KERNEL_SVM_SVM_MAGIC_WAVE_H */
