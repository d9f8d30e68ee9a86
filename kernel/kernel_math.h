#ifndef KERNEL_KERNEL_MATH_H
#define KERNEL_KERNEL_MATH_H

/* The kernel's numeric library. The operation orders and guards are part of
 * the contract: every build must give the same bits, and the host's copies
 * of these formulas must match them. */

#include "kernel_context.h"
#include "svm/svm_math_util.h"

/* ---- Scalars ---------------------------------------------------------- */

KDEVICE int abs_int(int a)
{
  /* The most negative int is its own absolute value, without overflow. */
  return a < 0 ? (int)(0u - (uint)a) : a;
}

KDEVICE int max_int(int a, int b)
{
  return a > b ? a : b;
}

KDEVICE int min_int(int a, int b)
{
  return a < b ? a : b;
}

KDEVICE int clamp_int(int x, int lo, int hi)
{
  return min_int(max_int(x, lo), hi);
}

KDEVICE float lerp_float(float a, float b, float t)
{
  return (b - a) * t + a;
}

KDEVICE int floor_as_int(float x)
{
  int i = truncate_to_int(x);
  return ((float)i != x && x < 0.0f) ? i - 1 : i;
}

KDEVICE int ceil_as_int(float x)
{
  int i = truncate_to_int(x);
  return ((float)i != x && x >= 0.0f) ? i + 1 : i;
}

KDEVICE int round_half_away(float x)
{
  return truncate_to_int(x + copysignf(0.5f, x));
}

KDEVICE float sign_float(float x)
{
  return x >= 0.0f ? 1.0f : -1.0f;
}

KDEVICE float smooth_cubic(float x)
{
  return 3.0f * x * x - 2.0f * x * x * x;
}

KDEVICE int wrap_int(int a, int n)
{
  return ((a % n) + n) % n;
}

KDEVICE float multiply_add(float a, float b, float c)
{
  return a * b + c;
}

KDEVICE float sqrt_guarded(float x)
{
  return x > 0.0f ? sqrtf(x) : 0.0f;
}

KDEVICE float asin_clamped(float x)
{
  return asinf(!(x > -1.0f) ? -1.0f : (x >= 1.0f ? 1.0f : x));
}

KDEVICE float acos_clamped(float x)
{
  return acosf(!(x > -1.0f) ? -1.0f : (x >= 1.0f ? 1.0f : x));
}

KDEVICE float pow_plain(float a, float b)
{
  return powf(a, b);
}

KDEVICE float pow_guarded(float a, float b)
{
  if (!(a >= 0.0f) && b != (float)truncate_to_int(b)) {
    return 0.0f;
  }
  return powf(a, b);
}

KDEVICE float log_base_guarded(float a, float b)
{
  if (!(a >= 0.0f) || !(b >= 0.0f)) {
    return 0.0f;
  }
  return logf(a) / logf(b);
}

KDEVICE float divide_guarded(float a, float b)
{
  return b != 0.0f ? a / b : 0.0f;
}

KDEVICE float fmod_guarded(float a, float b)
{
  return b != 0.0f ? fmodf(a, b) : 0.0f;
}

KDEVICE float beta_function(float a, float b)
{
  return expf(lgamma_float(a) + lgamma_float(b) - lgamma_float(a + b));
}

/* ---- float2 ----------------------------------------------------------- */

KDEVICE float2 add_float2(float2 a, float2 b)
{
  return make_float2(a.x + b.x, a.y + b.y);
}

KDEVICE float2 sub_float2(float2 a, float2 b)
{
  return make_float2(a.x - b.x, a.y - b.y);
}

KDEVICE float2 scale_float2(float2 a, float f)
{
  return make_float2(a.x * f, a.y * f);
}

KDEVICE float dot_float2(float2 a, float2 b)
{
  return a.x * b.x + a.y * b.y;
}

/* ---- float3 ----------------------------------------------------------- */

KDEVICE float3 neg_float3(float3 a)
{
  return make_float3(-a.x, -a.y, -a.z);
}

KDEVICE float3 add_float3(float3 a, float3 b)
{
  return make_float3(a.x + b.x, a.y + b.y, a.z + b.z);
}

KDEVICE float3 sub_float3(float3 a, float3 b)
{
  return make_float3(a.x - b.x, a.y - b.y, a.z - b.z);
}

KDEVICE float3 mul_float3(float3 a, float3 b)
{
  return make_float3(a.x * b.x, a.y * b.y, a.z * b.z);
}

KDEVICE float3 scale_float3(float3 a, float f)
{
  return make_float3(a.x * f, a.y * f, a.z * f);
}

/* Division by a scalar is multiplication by its reciprocal, everywhere. */
KDEVICE float3 div_float3_scalar(float3 a, float f)
{
  return scale_float3(a, 1.0f / f);
}

/* Summed y, x, z: the order the traversal's four-lane form uses. */
KDEVICE float dot_float3(float3 a, float3 b)
{
  return a.y * b.y + a.x * b.x + a.z * b.z;
}

KDEVICE float3 cross_float3(float3 a, float3 b)
{
  return make_float3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

KDEVICE float len_squared_float3(float3 a)
{
  return dot_float3(a, a);
}

KDEVICE float length_float3(float3 a)
{
  return sqrtf(dot_float3(a, a));
}

KDEVICE float3 min_float3(float3 a, float3 b)
{
  return make_float3(min_float(a.x, b.x), min_float(a.y, b.y), min_float(a.z, b.z));
}

KDEVICE float3 max_float3(float3 a, float3 b)
{
  return make_float3(max_float(a.x, b.x), max_float(a.y, b.y), max_float(a.z, b.z));
}

KDEVICE float3 fabs_float3(float3 a)
{
  return make_float3(fabsf(a.x), fabsf(a.y), fabsf(a.z));
}

KDEVICE bool is_zero_float3(float3 a)
{
  return a.x == 0.0f && a.y == 0.0f && a.z == 0.0f;
}

KDEVICE float reduce_add_float3(float3 a)
{
  return a.x + a.y + a.z;
}

KDEVICE float average_float3(float3 a)
{
  return reduce_add_float3(a) * 0.33333334f;
}

KDEVICE float3 lerp_float3(float3 a, float3 b, float t)
{
  return make_float3(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t);
}

KDEVICE float3 normalized(float3 v)
{
  return scale_float3(v, 1.0f / length_float3(v));
}

KDEVICE float3 normalized_with_length(float3 v, float *length)
{
  *length = length_float3(v);
  return scale_float3(v, 1.0f / *length);
}

KDEVICE float3 normalized_or_unchanged(float3 v)
{
  float l = length_float3(v);
  return l != 0.0f ? div_float3_scalar(v, l) : v;
}

KDEVICE float3 normalized_or_unchanged_with_length(float3 v, float *length)
{
  *length = length_float3(v);
  return *length != 0.0f ? div_float3_scalar(v, *length) : v;
}

KDEVICE void orthonormal_frame(float3 N, float3 *a, float3 *b)
{
  float3 t;
  if (N.x != N.y || N.x != N.z) {
    t = make_float3(N.z - N.y, N.x - N.z, N.y - N.x);
  }
  else {
    t = make_float3(N.z - N.y, N.x + N.z, -N.y - N.x);
  }
  t = normalized(t);
  *a = t;
  *b = cross_float3(N, t);
}

KDEVICE float3 reciprocal_safe(float3 a)
{
  return make_float3(a.x != 0.0f ? 1.0f / a.x : 0.0f,
                     a.y != 0.0f ? 1.0f / a.y : 0.0f,
                     a.z != 0.0f ? 1.0f / a.z : 0.0f);
}

KDEVICE float3 divide_color_safe(float3 a, float3 b)
{
  return make_float3(b.x != 0.0f ? a.x / b.x : 0.0f,
                     b.y != 0.0f ? a.y / b.y : 0.0f,
                     b.z != 0.0f ? a.z / b.z : 0.0f);
}

/* Channels without a divisor take the mean of the others, so that a colour
 * ratio keeps its brightness. */
KDEVICE float3 divide_color_even(float3 a, float3 b)
{
  float3 q = divide_color_safe(a, b);
  if (b.x == 0.0f) {
    if (b.y != 0.0f && b.z != 0.0f) {
      q.x = (q.y + q.z) * 0.5f;
    }
    else if (b.y != 0.0f) {
      q.x = q.y;
    }
    else if (b.z != 0.0f) {
      q.x = q.z;
    }
  }
  if (b.y == 0.0f) {
    if (b.x != 0.0f && b.z != 0.0f) {
      q.y = (q.x + q.z) * 0.5f;
    }
    else if (b.x != 0.0f) {
      q.y = q.x;
    }
    else if (b.z != 0.0f) {
      q.y = q.z;
    }
  }
  if (b.z == 0.0f) {
    if (b.x != 0.0f && b.y != 0.0f) {
      q.z = (q.x + q.y) * 0.5f;
    }
    else if (b.x != 0.0f) {
      q.z = q.x;
    }
    else if (b.y != 0.0f) {
      q.z = q.y;
    }
  }
  return q;
}

/* Ties go to the later axis. */
KDEVICE int largest_axis(float3 v)
{
  if (v.x > v.y) {
    return v.x > v.z ? 0 : 2;
  }
  return v.y > v.z ? 1 : 2;
}

/* ---- float4 ----------------------------------------------------------- */

KDEVICE float4 add_float4(float4 a, float4 b)
{
  return make_float4(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w);
}

KDEVICE float4 scale_float4(float4 a, float f)
{
  return make_float4(a.x * f, a.y * f, a.z * f, a.w * f);
}

/* ---- Pixel formats ---------------------------------------------------- */

/* Truncating float to half bits; values below the smallest normal half
 * flush to zero. The caller has clamped x to [0, 65504]. */
KDEVICE ushort float_to_half_bits(float x)
{
  uint b = float_as_uint(x) & 0x7fffffffu;
  if (b < 0x38800000u) {
    return 0;
  }
  return (ushort)(((b - 0x38000000u) >> 13) & 0x7fffu);
}

KDEVICE float clamp_half_range(float x)
{
  float c = max_float(x, 0.0f);
  return c < 65504.0f ? c : 65504.0f;
}

/* Writes the four halves of v * scale, lowest lane first. */
KDEVICE void float4_to_half4_scaled(float4 v, float scale, ushort *h)
{
  h[0] = float_to_half_bits(clamp_half_range(v.x * scale));
  h[1] = float_to_half_bits(clamp_half_range(v.y * scale));
  h[2] = float_to_half_bits(clamp_half_range(v.z * scale));
  h[3] = float_to_half_bits(clamp_half_range(v.w * scale));
}

/* No special cases: a half 0 gives 2^-15, as the image sampler expects. */
KDEVICE float half_bits_to_float(ushort h)
{
  uint u = h;
  uint bits = (((u >> 15) << 31) | ((u & 0x7fffu) << 13)) + 0x38000000u;
  return uint_as_float(bits);
}

KDEVICE float3 bytes_to_float3(uint packed)
{
  return make_float3((float)(packed & 0xffu) * 0.003921569f,
                     (float)((packed >> 8) & 0xffu) * 0.003921569f,
                     (float)((packed >> 16) & 0xffu) * 0.003921569f);
}

/* ---- Colour ----------------------------------------------------------- */

KDEVICE float linear_to_srgb(float x)
{
  if (x < 0.0031308f) {
    return x >= 0.0f ? x * 12.92f : 0.0f;
  }
  return 1.055f * powf(x, 1.0f / 2.4f) - 0.055f;
}

KDEVICE float luminance(float3 c)
{
  return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z;
}

/* ---- Transforms ------------------------------------------------------- */

/* Rows of a 3x4 affine matrix plus (0, 0, 0, 1); the host's transform has
 * the same layout. */
typedef struct Transform {
  float4 x, y, z, w;
} Transform;

KDEVICE float3 transform_point(const Transform *t, float3 p)
{
  return make_float3(t->x.x * p.x + t->x.y * p.y + t->x.z * p.z + t->x.w,
                     t->y.x * p.x + t->y.y * p.y + t->y.z * p.z + t->y.w,
                     t->z.x * p.x + t->z.y * p.y + t->z.z * p.z + t->z.w);
}

KDEVICE float3 transform_direction(const Transform *t, float3 d)
{
  return make_float3(t->x.x * d.x + t->x.y * d.y + t->x.z * d.z,
                     t->y.x * d.x + t->y.y * d.y + t->y.z * d.z,
                     t->z.x * d.x + t->z.y * d.y + t->z.z * d.z);
}

KDEVICE float3 transform_direction_by_transpose(const Transform *t, float3 d)
{
  return make_float3(d.x * t->x.x + d.y * t->y.x + d.z * t->z.x,
                     d.x * t->x.y + d.y * t->y.y + d.z * t->z.y,
                     d.x * t->x.z + d.y * t->y.z + d.z * t->z.z);
}

KDEVICE float transform_det3(const Transform *m)
{
  return m->x.x * (m->y.y * m->z.z - m->y.z * m->z.y) -
         m->y.x * (m->x.y * m->z.z - m->x.z * m->z.y) +
         m->z.x * (m->x.y * m->y.z - m->x.z * m->y.y);
}

/* A singular matrix is nudged along its diagonal once; one that stays
 * singular gives the zero transform rather than infinities. */
KDEVICE Transform transform_inverse_affine(Transform t)
{
  Transform m = t;
  Transform r;
  float det = transform_det3(&m);
  float f;
  float3 tr;
  if (det == 0.0f) {
    m.x.x += 1e-8f;
    m.y.y += 1e-8f;
    m.z.z += 1e-8f;
    det = transform_det3(&m);
  }
  f = det != 0.0f ? 1.0f / det : 0.0f;
  r.x = make_float4((m.y.y * m.z.z - m.y.z * m.z.y) * f,
                    (m.x.z * m.z.y - m.x.y * m.z.z) * f,
                    (m.x.y * m.y.z - m.x.z * m.y.y) * f,
                    0.0f);
  r.y = make_float4((m.y.z * m.z.x - m.y.x * m.z.z) * f,
                    (m.x.x * m.z.z - m.x.z * m.z.x) * f,
                    (m.x.z * m.y.x - m.x.x * m.y.z) * f,
                    0.0f);
  r.z = make_float4((m.y.x * m.z.y - m.y.y * m.z.x) * f,
                    (m.x.y * m.z.x - m.x.x * m.z.y) * f,
                    (m.x.x * m.y.y - m.x.y * m.y.x) * f,
                    0.0f);
  r.w = make_float4(0.0f, 0.0f, 0.0f, 1.0f);
  tr = transform_direction(&r, make_float3(m.x.w, m.y.w, m.z.w));
  r.x.w = -tr.x;
  r.y.w = -tr.y;
  r.z.w = -tr.z;
  return r;
}

/* ---- Lookup tables ---------------------------------------------------- */

KDEVICE float table_lookup_1d(const KernelContext *kg, float x, int offset, int size)
{
  float f;
  int i;
  float t;
  float v;
  x = !(x > 0.0f) ? 0.0f : (x >= 1.0f ? 1.0f : x);
  f = x * (float)(size - 1);
  i = min_int(truncate_to_int(f), size - 1);
  t = f - (float)i;
  v = kernel_fetch(kg, __lookup_table, offset + i);
  if (t != 0.0f) {
    return (1.0f - t) * v + t * kernel_fetch(kg, __lookup_table, offset + min_int(i + 1, size - 1));
  }
  return v;
}

#endif /* KERNEL_KERNEL_MATH_H */
