/*
 * Combines octaves of perlin_noise_signed into one value in five different ways.
 * svm_node_tex_musgrave reads the operands, limits them, scales the coordinate and passes the lot
 * to musgrave_texture, which picks one sum by kind. Each sum reaches its next octave by
 * multiplying the position by lacunarity and the amplitude pwr by lacunarity to the power -H. The
 * sums do not check their arguments: they rely on the node having made lacunarity positive and
 * capped the octaves at 16.
 */
#ifndef KERNEL_SVM_SVM_MUSGRAVE_H
#define KERNEL_SVM_SVM_MUSGRAVE_H

/* The Musgrave texture: five fractal sums of signed gradient noise over
 * octaves. */

#include "../kernel_shading_point.h"
#include "svm_noise.h"
#include "svm_stack.h"

/* The kind arrives packed in node.y, so these values must match the ones nodes are encoded with;
   with another number musgrave_texture returns 0. */
#define MUSGRAVE_MULTIFRACTAL 0
#define MUSGRAVE_FBM 1
#define MUSGRAVE_HYBRID_MULTIFRACTAL 2
#define MUSGRAVE_RIDGED_MULTIFRACTAL 3
#define MUSGRAVE_HETERO_TERRAIN 4

KDEVICE float3 musgrave_scale(float3 p, float lacunarity)
{
  return make_float3(p.x * lacunarity, p.y * lacunarity, p.z * lacunarity);
}

/* The whole part of octaves sets the loop count and the fraction blends in one more. With H 1,
   lacunarity 2 and octaves 2.5, w is 0.5, the two looped octaves weigh 1 and 0.5, and the last one
   weighs 0.5 * 0.25 = 0.125. */
KDEVICE float musgrave_fbm(float3 p, float H, float lacunarity, float octaves)
{
  float w = powf(lacunarity, -H);
  float value = 0.0f;
  float pwr = 1.0f;
  int n = (int)octaves;
  for (int i = 0; i < n; i++) {
    value += perlin_noise_signed(p) * pwr;
    pwr *= w;
    p = musgrave_scale(p, lacunarity);
  }
  float r = octaves - floorf(octaves);
  if (r != 0.0f) {
    value += r * perlin_noise_signed(p) * pwr;
  }
  return value;
}

/* A product of factors centred on 1, hence the start value of 1, which is also the result for zero
   octaves. */
KDEVICE float musgrave_multifractal(float3 p, float H, float lacunarity, float octaves)
{
  float w = powf(lacunarity, -H);
  float value = 1.0f;
  float pwr = 1.0f;
  int n = (int)octaves;
  for (int i = 0; i < n; i++) {
    value *= pwr * perlin_noise_signed(p) + 1.0f;
    pwr *= w;
    p = musgrave_scale(p, lacunarity);
  }
  float r = octaves - floorf(octaves);
  if (r != 0.0f) {
    /* The fraction scales the noise and not the whole factor, so as r nears 0 the factor nears 1
       and the extra octave fades out. */
    value *= r * pwr * perlin_noise_signed(p) + 1.0f;
  }
  return value;
}

KDEVICE float musgrave_hetero_terrain(float3 p, float H, float lacunarity, float octaves,
                                      float offset)
{
  float w = powf(lacunarity, -H);
  float value = offset + perlin_noise_signed(p);
  p = musgrave_scale(p, lacunarity);
  float pwr = w;
  int n = (int)octaves;
  for (int i = 1; i < n; i++) {
    /* Scaling by the sum so far adds strong detail where value is large and almost none where it
       is near 0. */
    value += (perlin_noise_signed(p) + offset) * pwr * value;
    pwr *= w;
    p = musgrave_scale(p, lacunarity);
  }
  float r = octaves - floorf(octaves);
  if (r != 0.0f) {
    value += r * (perlin_noise_signed(p) + offset) * pwr * value;
  }
  return value;
}

KDEVICE float musgrave_hybrid_multifractal(float3 p, float H, float lacunarity, float octaves,
                                           float offset, float gain)
{
  float w = powf(lacunarity, -H);
  float value = perlin_noise_signed(p) + offset;
  float weight = gain * value;
  float pwr = w;
  int n = (int)octaves;
  for (int i = 1;; i++) {
    /* Scaling ahead of the exit test leaves p one octave past the last one summed, whichever
       condition ends the loop. The remainder below samples there, and pwr already belongs to that
       octave. */
    p = musgrave_scale(p, lacunarity);
    /* Written as a negation so that a NaN weight ends the loop too. */
    if (!(weight > 0.001f) || i >= n) {
      break;
    }
    if (weight > 1.0f) {
      weight = 1.0f;
    }
    float signal = (perlin_noise_signed(p) + offset) * pwr;
    pwr *= w;
    value += weight * signal;
    weight *= gain * signal;
  }
  float r = octaves - floorf(octaves);
  if (r != 0.0f) {
    value += r * (perlin_noise_signed(p) + offset) * pwr;
  }
  return value;
}

KDEVICE float musgrave_ridged_multifractal(float3 p, float H, float lacunarity, float octaves,
                                           float offset, float gain)
{
  float w = powf(lacunarity, -H);
  /* Folding the noise with fabsf puts the crests where it crosses zero, and squaring sharpens
     them. */
  float signal = offset - fabsf(perlin_noise_signed(p));
  signal *= signal;
  float value = signal;
  float pwr = w;
  /* The fraction of octaves is not used in this sum: 2.9 gives the same as 2. */
  int n = (int)octaves;
  for (int i = 1; i < n; i++) {
    p = musgrave_scale(p, lacunarity);
    /* The previous octave's signal, already weighted, controls this one. With offset 1, noise 0.5
       and gain 2, signal is 0.25 and the next weight 0.5. */
    float t = signal * gain;
    float weight = (t > 0.0f) ? ((t < 1.0f) ? t : 1.0f) : 0.0f;
    signal = offset - fabsf(perlin_noise_signed(p));
    signal *= signal;
    signal *= weight;
    value += signal * pwr;
    pwr *= w;
  }
  return value;
}

KDEVICE float musgrave_texture(uint kind, float H, float lacunarity, float octaves, float offset,
                               float intensity, float gain, float3 p)
{
  float f;
  switch (kind) {
    case MUSGRAVE_MULTIFRACTAL:
      f = musgrave_multifractal(p, H, lacunarity, octaves);
      break;
    case MUSGRAVE_FBM:
      f = musgrave_fbm(p, H, lacunarity, octaves);
      break;
    case MUSGRAVE_HYBRID_MULTIFRACTAL:
      f = musgrave_hybrid_multifractal(p, H, lacunarity, octaves, offset, gain);
      break;
    case MUSGRAVE_RIDGED_MULTIFRACTAL:
      f = musgrave_ridged_multifractal(p, H, lacunarity, octaves, offset, gain);
      break;
    case MUSGRAVE_HETERO_TERRAIN:
      f = musgrave_hetero_terrain(p, H, lacunarity, octaves, offset);
      break;
    default:
      return 0.0f;
  }
  return f * intensity;
}

/* y: kind, coordinate, "Color" and "Fac" outputs; z: "Dimension",
 * "Lacunarity", "Detail", "Offset"; w: "Gain", "Scale". The next two
 * entries hold the defaults. */
KDEVICE void svm_node_tex_musgrave(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                   uint4 node, int *offset)
{
  (void)sd;
  /* Both entries are read even if no default is needed, so that offset moves past them. */
  uint4 d1 = svm_next_entry(kg, offset);
  uint4 d2 = svm_next_entry(kg, offset);
  uint kind, co_offset, color_offset, fac_offset;
  uint dimension_offset, lacunarity_offset, detail_offset, offset_offset;
  uint gain_offset, scale_offset;
  svm_unpack_offsets(node.y, &kind, &co_offset, &color_offset, &fac_offset);
  svm_unpack_offsets(node.z, &dimension_offset, &lacunarity_offset, &detail_offset,
                     &offset_offset);
  svm_unpack_offsets(node.w, &gain_offset, &scale_offset, 0, 0);
  float dimension = svm_stack_read_float_default(stack, dimension_offset, d1.x);
  float lacunarity = svm_stack_read_float_default(stack, lacunarity_offset, d1.y);
  float detail = svm_stack_read_float_default(stack, detail_offset, d1.z);
  float foffset = svm_stack_read_float_default(stack, offset_offset, d1.w);
  float gain = svm_stack_read_float_default(stack, gain_offset, d2.x);
  float scale = svm_stack_read_float_default(stack, scale_offset, d2.y);

  /* Zero or negative lacunarity would give powf an infinite or NaN result. A NaN fails these
     comparisons, so it becomes the lower limit, and the octave count always converts to an int
     from 0 to 16. */
  float H = (dimension > 1e-5f) ? dimension : 1e-5f;
  float L = (lacunarity > 1e-5f) ? lacunarity : 1e-5f;
  float O = (detail > 0.0f) ? ((detail < 16.0f) ? detail : 16.0f) : 0.0f;
  float3 co = svm_stack_read_float3(stack, co_offset);
  float f = musgrave_texture(kind, H, L, O, foffset, 1.0f, gain,
                             make_float3(co.x * scale, co.y * scale, co.z * scale));
  if (svm_operand_used(fac_offset)) {
    svm_stack_write_float(stack, fac_offset, f);
  }
  if (svm_operand_used(color_offset)) {
    svm_stack_write_float3(stack, color_offset, make_float3(f, f, f));
  }
}

#endif /* KERNEL_SVM_SVM_MUSGRAVE_H */
