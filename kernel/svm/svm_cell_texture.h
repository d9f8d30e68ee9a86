#ifndef KERNEL_SVM_SVM_CELL_TEXTURE_H
#define KERNEL_SVM_SVM_CELL_TEXTURE_H

/* The cell-based textures: Voronoi (distance to the nearest random feature
 * point, or that point's cell colour), a 3D checkerboard and bricks with
 * mortar, row offset, squash and a random tint per brick. */

#include "../kernel_shading_point.h"
#include "svm_noise.h"
#include "svm_stack.h"

#define VORONOI_INTENSITY 0
#define VORONOI_CELLS 1

/* The nearest of the 27 feature points around p's cell; on equal distances
 * the first in loop order stays. */
KDEVICE float voronoi_nearest(float3 p, float3 *nearest)
{
  int bx = floor_to_int(p.x);
  int by = floor_to_int(p.y);
  int bz = floor_to_int(p.z);
  float best = 1e10f;
  *nearest = make_float3(0.0f, 0.0f, 0.0f);
  for (int i = -1; i <= 1; i++) {
    for (int j = -1; j <= 1; j++) {
      for (int k = -1; k <= 1; k++) {
        float3 c = make_float3((float)(bx + i), (float)(by + j), (float)(bz + k));
        float3 o = cell_noise_color(c);
        float3 f = make_float3(c.x + o.x, c.y + o.y, c.z + o.z);
        float dx = p.x - f.x;
        float dy = p.y - f.y;
        float dz = p.z - f.z;
        float d2 = (dx * dx + dy * dy) + dz * dz;
        if (!(d2 >= best)) {
          best = d2;
          *nearest = f;
        }
      }
    }
  }
  return best;
}

KDEVICE float voronoi_distance(float3 p)
{
  float3 f;
  return voronoi_nearest(p, &f);
}

KDEVICE float3 voronoi_cells(float3 p)
{
  float3 f;
  voronoi_nearest(p, &f);
  return cell_noise_color(f);
}

/* y: colouring; z: "Scale", coordinate, "Fac" and "Color" outputs; w: the
 * default scale. */
KDEVICE void svm_node_tex_voronoi(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                  uint4 node)
{
  (void)kg;
  (void)sd;
  uint scale_offset, co_offset, fac_offset, color_offset;
  svm_unpack_offsets(node.z, &scale_offset, &co_offset, &fac_offset, &color_offset);
  float scale = svm_stack_read_float_default(stack, scale_offset, node.w);
  float3 co = svm_stack_read_float3(stack, co_offset);
  float3 p = make_float3(co.x * scale, co.y * scale, co.z * scale);
  float fac;
  float3 color;
  if (node.y == VORONOI_CELLS) {
    color = voronoi_cells(p);
    fac = ((color.x + color.y) + color.z) * 0.33333334f;
  }
  else {
    fac = voronoi_distance(p);
    color = make_float3(fac, fac, fac);
  }
  if (svm_operand_used(fac_offset)) {
    svm_stack_write_float(stack, fac_offset, fac);
  }
  if (svm_operand_used(color_offset)) {
    svm_stack_write_float3(stack, color_offset, color);
  }
}

/* Parity of |floor(v)|. Floats from 2^24 on are even, and NaN counts as 0:
 * nothing outside the int range is converted. */
KDEVICE int checker_parity(float v)
{
  float a = fabsf(floorf(v));
  if (!(a < 16777216.0f)) {
    return 0;
  }
  return (int)a & 1;
}

KDEVICE float checker_texture(float3 p)
{
  int xp = checker_parity((p.x + 1e-6f) * 0.999999f);
  int yp = checker_parity((p.y + 1e-6f) * 0.999999f);
  int zp = checker_parity((p.z + 1e-6f) * 0.999999f);
  return (((xp == yp) ? 1 : 0) == zp) ? 1.0f : 0.0f;
}

/* y: coordinate, "Color1", "Color2", "Scale"; z: "Color" and "Fac"
 * outputs; w: the default scale. */
KDEVICE void svm_node_tex_checker(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                  uint4 node)
{
  (void)kg;
  (void)sd;
  uint co_offset, color1_offset, color2_offset, scale_offset, color_offset, fac_offset;
  svm_unpack_offsets(node.y, &co_offset, &color1_offset, &color2_offset, &scale_offset);
  svm_unpack_offsets(node.z, &color_offset, &fac_offset, 0, 0);
  float scale = svm_stack_read_float_default(stack, scale_offset, node.w);
  float3 co = svm_stack_read_float3(stack, co_offset);
  float f = checker_texture(make_float3(co.x * scale, co.y * scale, co.z * scale));
  if (svm_operand_used(color_offset)) {
    svm_stack_write_float3(stack, color_offset,
                           svm_stack_read_float3(stack, (f == 1.0f) ? color1_offset : color2_offset));
  }
  if (svm_operand_used(fac_offset)) {
    svm_stack_write_float(stack, fac_offset, f);
  }
}

KDEVICE float brick_noise(uint n)
{
  n = (n + 1013u) & 0x7fffffffu;
  n = n ^ (n >> 13);
  uint m = (n * (n * n * 60493u + 19990303u) - 771171059u) & 0x7fffffffu;
  return (float)m * 9.3132257e-10f * 0.5f;
}

/* floor(v) as an int, clamped to the int range; NaN gives 0. */
KDEVICE int brick_floor_int(float v)
{
  float f = floorf(v);
  if (noise_is_nan(f)) {
    return 0;
  }
  if (f >= 2147483520.0f) {
    return 2147483520;
  }
  if (f <= -2147483520.0f) {
    return -2147483520 - 128;
  }
  return (int)f;
}

/* Returns the mortar (1 or 0) and the tint. A zero brick width or row
 * height has no bricks: the point is mortar. */
KDEVICE float brick_texture(float3 p, float mortar_size, float bias, float brick_width,
                            float row_height, float offset_amount, int offset_frequency,
                            float squash_amount, int squash_frequency, float *tint)
{
  *tint = 0.0f;
  if (brick_width == 0.0f || row_height == 0.0f) {
    return 1.0f;
  }
  float row_f = floorf(p.y / row_height);
  int row = brick_floor_int(p.y / row_height);
  float offset = 0.0f;
  if (offset_frequency != 0 && squash_frequency != 0) {
    if (row % squash_frequency == 0) {
      brick_width *= squash_amount;
    }
    if (row % offset_frequency == 0) {
      offset = brick_width * offset_amount;
    }
  }
  if (brick_width == 0.0f) {
    return 1.0f;
  }
  float brick_f = floorf((p.x + offset) / brick_width);
  int brick = brick_floor_int((p.x + offset) / brick_width);
  float x = (p.x + offset) - brick_f * brick_width;
  float y = p.y - row_f * row_height;
  float t = brick_noise(((uint)row << 16) + ((uint)brick & 0xffffu)) + bias;
  *tint = (t > 0.0f) ? ((t < 1.0f) ? t : 1.0f) : 0.0f;
  bool mortar = !(x >= mortar_size) || !(y >= mortar_size) || !(x <= brick_width - mortar_size) ||
                !(y <= row_height - mortar_size);
  return mortar ? 1.0f : 0.0f;
}

/* y: coordinate, "Color1", "Color2", "Mortar"; z: "Scale", "Mortar Size",
 * "Bias", "Brick Width"; w: "Row Height", "Color" and "Fac" outputs. The
 * next entries hold the frequencies and the defaults. */
KDEVICE void svm_node_tex_brick(const KernelContext *kg, ShadingPoint *sd, float *stack,
                                uint4 node, int *offset)
{
  (void)sd;
  uint4 e2 = svm_next_entry(kg, offset);
  uint4 e3 = svm_next_entry(kg, offset);
  uint co_offset, color1_offset, color2_offset, mortar_offset;
  uint scale_offset, mortar_size_offset, bias_offset, brick_width_offset;
  uint row_height_offset, color_offset, fac_offset;
  svm_unpack_offsets(node.y, &co_offset, &color1_offset, &color2_offset, &mortar_offset);
  svm_unpack_offsets(node.z, &scale_offset, &mortar_size_offset, &bias_offset,
                     &brick_width_offset);
  svm_unpack_offsets(node.w, &row_height_offset, &color_offset, &fac_offset, 0);
  int offset_frequency = (int)(e2.x & 0xffu);
  int squash_frequency = (int)((e2.x >> 8) & 0xffu);
  float scale = svm_stack_read_float_default(stack, scale_offset, e2.y);
  float mortar_size = svm_stack_read_float_default(stack, mortar_size_offset, e2.z);
  float bias = svm_stack_read_float_default(stack, bias_offset, e2.w);
  float brick_width = svm_stack_read_float_default(stack, brick_width_offset, e3.x);
  float row_height = svm_stack_read_float_default(stack, row_height_offset, e3.y);
  float offset_amount = uint_as_float(e3.z);
  float squash_amount = uint_as_float(e3.w);

  float3 co = svm_stack_read_float3(stack, co_offset);
  float3 p = make_float3(co.x * scale, co.y * scale, co.z * scale);
  float tint;
  float f = brick_texture(p, mortar_size, bias, brick_width, row_height, offset_amount,
                          offset_frequency, squash_amount, squash_frequency, &tint);
  if (svm_operand_used(color_offset)) {
    float3 c;
    if (f == 1.0f) {
      c = svm_stack_read_float3(stack, mortar_offset);
    }
    else {
      float3 c1 = svm_stack_read_float3(stack, color1_offset);
      float3 c2 = svm_stack_read_float3(stack, color2_offset);
      float u = 1.0f - tint;
      c = make_float3(c1.x * u + c2.x * tint, c1.y * u + c2.y * tint, c1.z * u + c2.z * tint);
    }
    svm_stack_write_float3(stack, color_offset, c);
  }
  if (svm_operand_used(fac_offset)) {
    svm_stack_write_float(stack, fac_offset, f);
  }
}

#endif /* KERNEL_SVM_SVM_CELL_TEXTURE_H */
