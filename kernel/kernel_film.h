/*
 * Reads four floats of one pixel from the render buffer, normalises them by sample_scale and
 * writes them to the same pixel index of a display buffer. The byte path applies exposure and the
 * sRGB curve, then clamps and packs; the half path applies exposure alone and stays linear. Alpha
 * gets the sample scale in both, but neither exposure nor the curve.
 */
#ifndef KERNEL_KERNEL_FILM_H
#define KERNEL_KERNEL_FILM_H

/* Render-buffer pixels (sums of samples, linear light) to display pixels:
 * 8-bit sRGB or half-float linear. Only the combined pass is read. */

#include "kernel_math.h"

KDEVICE float film_srgb_channel(float c)
{
  /* Results above 1 pass through unclamped; film_byte limits them later. An input of 0.001 takes
     the linear branch below and gives 0.01292. */
  if (c >= 0.0031308f) {
    return 1.055f * powf(c, 1.0f / 2.4f) - 0.055f;
  }
  if (c >= 0.0f) {
    return 12.92f * c;
  }
  /* Negative or NaN. */
  return 0.0f;
}

KDEVICE float4 film_map_pixel(const KernelContext *kg, float4 pixel, float sample_scale)
{
  float exposure = kernel_data(kg).film.exposure;
  float4 v = scale_float4(pixel, sample_scale);
  float4 r;
  r.x = film_srgb_channel(exposure * v.x);
  r.y = film_srgb_channel(exposure * v.y);
  r.z = film_srgb_channel(exposure * v.z);
  /* Written so that a NaN alpha fails the first comparison and becomes 0. */
  r.w = v.w > 0.0f ? (v.w >= 1.0f ? 1.0f : v.w) : 0.0f;
  return r;
}

/* Truncation, not rounding: 0.999 gives 254. */
KDEVICE uchar film_byte(float x)
{
  x = x > 0.0f ? (x >= 1.0f ? 1.0f : x) : 0.0f;
  return (uchar)truncate_to_int(x * 255.0f);
}

KDEVICE uchar4 pack_rgba8(float4 c)
{
  return make_uchar4(film_byte(c.x), film_byte(c.y), film_byte(c.z), film_byte(c.w));
}

KDEVICE float4 film_read_combined(const KernelContext *kg, KGLOBAL const float *buffer, int index)
{
  /* The stride counts floats, so index 10 with stride 8 starts at float 80. Widening before the
     multiplication keeps large products out of int arithmetic. */
  KGLOBAL const float *p = buffer + (long)index * kernel_data(kg).film.pass_stride;
  return make_float4(p[0], p[1], p[2], p[3]);
}

KDEVICE void film_convert_to_byte(const KernelContext *kg, KGLOBAL uchar4 *rgba,
                                  KGLOBAL const float *buffer, float sample_scale, int x, int y,
                                  int offset, int stride)
{
  /* One index serves source and destination, so both share offset and stride: offset 0, stride
     100, x 5, y 2 gives 205. */
  int index = offset + x + y * stride;
  float4 v = film_read_combined(kg, buffer, index);
  rgba[index] = pack_rgba8(film_map_pixel(kg, v, sample_scale));
}

/* Writes four halves at rgba + 4 index. */
KDEVICE void film_convert_to_half(const KernelContext *kg, KGLOBAL ushort *rgba,
                                  KGLOBAL const float *buffer, float sample_scale, int x, int y,
                                  int offset, int stride)
{
  int index = offset + x + y * stride;
  float4 v = film_read_combined(kg, buffer, index);
  float exposure = kernel_data(kg).film.exposure;
  ushort h[4];
  KGLOBAL ushort *out = rgba + 4 * (long)index;
  if (exposure != 1.0f) {
    v.x *= exposure;
    v.y *= exposure;
    v.z *= exposure;
  }
  float4_to_half4_scaled(v, sample_scale, h);
  out[0] = h[0];
  out[1] = h[1];
  out[2] = h[2];
  out[3] = h[3];
}

#endif /* KERNEL_KERNEL_FILM_H */
