#ifndef KERNEL_SVM_SVM_NOISE_H
#define KERNEL_SVM_SVM_NOISE_H

/* The noise basis of the procedural textures: a lattice hash, gradient
 * noise with a quintic fade, turbulence over octaves and a per-cell colour.
 * The order of every floating-point operation is fixed, so all builds give
 * the same bits. */

#include "../kernel_math.h"

/* Truncation toward zero, one lower for negative inputs (so -2.0 gives -3).
 * Values beyond the int range are clamped first and NaN gives 0, since
 * converting those is undefined. */
/* Bit tests, which fast-math GPU builds cannot fold away. */
KDEVICE bool noise_is_finite(float x)
{
  return (float_as_uint(x) & 0x7f800000u) != 0x7f800000u;
}

KDEVICE bool noise_is_nan(float x)
{
  return (float_as_uint(x) & 0x7fffffffu) > 0x7f800000u;
}

KDEVICE int floor_to_int(float x)
{
  if (noise_is_nan(x)) {
    return 0;
  }
  if (x >= 2147483520.0f) {
    return 2147483520;
  }
  if (x <= -2147483520.0f) {
    return -2147483520 - 1;
  }
  int i = (int)x;
  return (x < 0.0f) ? i - 1 : i;
}

KDEVICE int floor_fraction(float x, float *f)
{
  int i = floor_to_int(x);
  /* From 2^24 on every finite float is whole and i no longer converts back
   * exactly, so the fraction is taken as x - i would be exactly: 1 below
   * zero (one cell down), 0 above. Infinities keep an infinite fraction, so
   * that the noise gives 0. */
  if ((x >= 16777216.0f || x <= -16777216.0f) && noise_is_finite(x)) {
    *f = (x < 0.0f) ? 1.0f : 0.0f;
  }
  else {
    *f = x - (float)i;
  }
  return i;
}

KDEVICE uint noise_rot(uint x, uint k)
{
  return (x << k) | (x >> (32u - k));
}

KDEVICE uint hash_uint3(uint kx, uint ky, uint kz)
{
  uint a = kx + 0xdeadbf08u;
  uint b = ky + 0xdeadbf08u;
  uint c = kz + 0xdeadbf08u;
  c ^= b;
  c -= noise_rot(b, 14u);
  a ^= c;
  a -= noise_rot(c, 11u);
  b ^= a;
  b -= noise_rot(a, 25u);
  c ^= b;
  c -= noise_rot(b, 16u);
  a ^= c;
  a -= noise_rot(c, 4u);
  b ^= a;
  b -= noise_rot(a, 14u);
  c ^= b;
  c -= noise_rot(b, 24u);
  return c;
}

KDEVICE float hash_to_unit_float(uint h)
{
  /* Both halves convert exactly; the sum rounds once. */
  float lo = (float)(h & 0xffffu);
  float hi = (float)(h >> 16) * 65536.0f;
  return (hi + lo) * 2.3283064e-10f;
}

KDEVICE float noise_fade(float t)
{
  return ((6.0f * t - 15.0f) * t + 10.0f) * t * (t * t);
}

KDEVICE float noise_negate_if(float x, uint flag)
{
  return flag ? uint_as_float(float_as_uint(x) ^ 0x80000000u) : x;
}

KDEVICE float noise_gradient(uint h, float x, float y, float z)
{
  uint k = h & 15u;
  float u = (k < 8u) ? x : y;
  float v = (k < 4u) ? y : ((k == 12u || k == 14u) ? x : z);
  return noise_negate_if(u, k & 1u) + noise_negate_if(v, k & 2u);
}

KDEVICE float noise_scale3(float n)
{
  return 0.982f * n;
}

KDEVICE float noise_lerp(float t, float a, float b)
{
  return (1.0f - t) * a + t * b;
}

KDEVICE float noise_corner(int X, int Y, int Z, float fx, float fy, float fz)
{
  return noise_gradient(hash_uint3((uint)X, (uint)Y, (uint)Z), fx, fy, fz);
}

KDEVICE float perlin_noise_signed(float3 p)
{
  float fx, fy, fz;
  int X = floor_fraction(p.x, &fx);
  int Y = floor_fraction(p.y, &fy);
  int Z = floor_fraction(p.z, &fz);
  float u = noise_fade(fx);
  float v = noise_fade(fy);
  float w = noise_fade(fz);
  /* Corner coordinates wrap as the hash's unsigned words do. */
  int X1 = (int)((uint)X + 1u);
  int Y1 = (int)((uint)Y + 1u);
  int Z1 = (int)((uint)Z + 1u);
  float gx00 = noise_lerp(u, noise_corner(X, Y, Z, fx, fy, fz),
                          noise_corner(X1, Y, Z, fx - 1.0f, fy, fz));
  float gx10 = noise_lerp(u, noise_corner(X, Y1, Z, fx, fy - 1.0f, fz),
                          noise_corner(X1, Y1, Z, fx - 1.0f, fy - 1.0f, fz));
  float gx01 = noise_lerp(u, noise_corner(X, Y, Z1, fx, fy, fz - 1.0f),
                          noise_corner(X1, Y, Z1, fx - 1.0f, fy, fz - 1.0f));
  float gx11 = noise_lerp(u, noise_corner(X, Y1, Z1, fx, fy - 1.0f, fz - 1.0f),
                          noise_corner(X1, Y1, Z1, fx - 1.0f, fy - 1.0f, fz - 1.0f));
  float gy0 = noise_lerp(v, gx00, gx10);
  float gy1 = noise_lerp(v, gx01, gx11);
  float r = noise_scale3(noise_lerp(w, gy0, gy1));
  /* An infinite or NaN result (all exponent bits set) gives 0. */
  return noise_is_finite(r) ? r : 0.0f;
}

KDEVICE float perlin_noise(float3 p)
{
  return (perlin_noise_signed(p) + 1.0f) * 0.5f;
}

KDEVICE float noise_octave(float3 p, float s, int hard)
{
  float t = perlin_noise(make_float3(p.x * s, p.y * s, p.z * s));
  return hard ? fabsf(2.0f * t - 1.0f) : t;
}

KDEVICE_OUTLINE float noise_turbulence(float3 p, float octaves, int hard)
{
  float o = (octaves > 0.0f) ? ((octaves < 16.0f) ? octaves : 16.0f) : 0.0f;
  int n = (int)o;
  float sum = 0.0f;
  float a = 1.0f;
  float s = 1.0f;
  for (int i = 0; i <= n; i++) {
    float t = noise_octave(p, s, hard);
    sum += t * a;
    s *= 2.0f;
    a *= 0.5f;
  }
  float r = o - (float)n;
  if (r == 0.0f || r != r) {
    return sum * (float)(1 << n) / (float)((1 << (n + 1)) - 1);
  }
  float t = noise_octave(p, s, hard);
  float sum2 = t * a + sum;
  float upper = (float)(1 << (n + 1)) / (float)((1 << (n + 2)) - 1);
  float lower = (float)(1 << n) / (float)((1 << (n + 1)) - 1);
  return upper * sum2 * r + lower * sum * (1.0f - r);
}

KDEVICE float3 cell_noise_color(float3 p)
{
  uint X = (uint)floor_to_int(p.x);
  uint Y = (uint)floor_to_int(p.y);
  uint Z = (uint)floor_to_int(p.z);
  return make_float3(hash_to_unit_float(hash_uint3(X, Y, Z)),
                     hash_to_unit_float(hash_uint3(Y, X, Z)),
                     hash_to_unit_float(hash_uint3(Y, Z, X)));
}

#endif /* KERNEL_SVM_SVM_NOISE_H */
