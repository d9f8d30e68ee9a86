/*
 * Scalar guards at the bottom carry the vector helpers, and those carry the transforms, ray tests
 * and colour conversions built on top. Apart from the table lookups, which read __lookup_table
 * through the KernelContext, the functions work from their arguments alone, share no state and can
 * be called in any order. A comparison is often written negated, as in !(x > 0.0f), so that NaN
 * takes the guarded side. Some helpers come in guarded and unguarded forms, and the unguarded one
 * leaves zero or NaN input to the caller.
 */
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
  /* The upper bound is applied last, so it wins if the bounds cross: clamp_int(5, 3, 0) gives 0. */
  return min_int(max_int(x, lo), hi);
}

KDEVICE float lerp_float(float a, float b, float t)
{
  return (b - a) * t + a;
}

/* Truncation goes towards zero, so a negative value with a fraction needs one less: -2.5 truncates
   to -2 and gives -3, while -2.0 stays -2. */
KDEVICE int floor_as_int(float x)
{
  int i = truncate_to_int(x);
  return ((float)i != x && x < 0.0f) ? i - 1 : i;
}

/* The mirror case of floor_as_int: 2.5 truncates to 2 and gives 3, while -2.5 is already rounded
   up by the truncation to -2. */
KDEVICE int ceil_as_int(float x)
{
  int i = truncate_to_int(x);
  return ((float)i != x && x >= 0.0f) ? i + 1 : i;
}

KDEVICE int round_half_away(float x)
{
  return truncate_to_int(x + copysignf(0.5f, x));
}

/* Zero of either sign counts as positive, so the result is never 0; NaN gives -1. */
KDEVICE float sign_float(float x)
{
  return x >= 0.0f ? 1.0f : -1.0f;
}

/* Rises from 0 at x = 0 to 1 at x = 1 with zero slope at both ends. There is no clamp, so the
   caller keeps x in [0, 1]: x = 2 would give -4. */
KDEVICE float smooth_cubic(float x)
{
  return 3.0f * x * x - 2.0f * x * x * x;
}

KDEVICE int wrap_int(int a, int n)
{
  /* The remainder in C takes the sign of a, so n is added and the remainder taken again: for a =
     -1, n = 4 it goes -1, 3, 3. n must be positive. */
  return ((a % n) + n) % n;
}

KDEVICE float multiply_add(float a, float b, float c)
{
  return a * b + c;
}

KDEVICE float sqrt_guarded(float x)
{
  /* Negative and NaN input both fail the comparison and give 0. */
  return x > 0.0f ? sqrtf(x) : 0.0f;
}

KDEVICE float asin_clamped(float x)
{
  /* The negated test sends NaN to -1 along with values below the range, so the result is always a
     number. */
  return asinf(!(x > -1.0f) ? -1.0f : (x >= 1.0f ? 1.0f : x));
}

KDEVICE float acos_clamped(float x)
{
  /* NaN is treated as -1 here too, which makes the result pi. */
  return acosf(!(x > -1.0f) ? -1.0f : (x >= 1.0f ? 1.0f : x));
}

KDEVICE float pow_plain(float a, float b)
{
  return powf(a, b);
}

KDEVICE float pow_guarded(float a, float b)
{
  /* A negative or NaN base is let through only for a whole exponent: (-2)^3 reaches powf and gives
     -8, while (-8)^(1/3) gives 0. */
  if (!(a >= 0.0f) && b != (float)truncate_to_int(b)) {
    return 0.0f;
  }
  return powf(a, b);
}

KDEVICE float log_base_guarded(float a, float b)
{
  /* Negative and NaN arguments give 0 instead of a NaN logarithm; log base 2 of 8 is computed as
     logf(8) / logf(2) = 3. */
  if (!(a >= 0.0f) || !(b >= 0.0f)) {
    return 0.0f;
  }
  return logf(a) / logf(b);
}

KDEVICE float divide_guarded(float a, float b)
{
  /* Only an exact zero divisor is caught; a tiny one can still overflow the quotient. */
  return b != 0.0f ? a / b : 0.0f;
}

KDEVICE float fmod_guarded(float a, float b)
{
  return b != 0.0f ? fmodf(a, b) : 0.0f;
}

KDEVICE float beta_function(float a, float b)
{
  /* Gamma(a) Gamma(b) / Gamma(a + b), formed as a sum of logarithms because the gamma values
     themselves soon leave float range: Gamma(40) is already about 2e46. For a = 2, b = 3 the
     result is 1 * 2 / 24 = 1/12. */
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
  /* Multiplies by the rounded third instead of dividing by 3; the two can differ in the last bit. */
  return reduce_add_float3(a) * 0.33333334f;
}

KDEVICE float3 lerp_float3(float3 a, float3 b, float t)
{
  return make_float3(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t);
}

/* The vector must not be zero: the reciprocal length would be infinite, and 0 times infinity makes
   the lanes NaN. */
KDEVICE float3 normalized(float3 v)
{
  return scale_float3(v, 1.0f / length_float3(v));
}

/* Has the same precondition as normalized, and also hands back the length from before scaling. */
KDEVICE float3 normalized_with_length(float3 v, float *length)
{
  *length = length_float3(v);
  return scale_float3(v, 1.0f / *length);
}

KDEVICE float3 normalized_or_unchanged(float3 v)
{
  float l = length_float3(v);
  /* The test is for inequality, so a NaN length passes it and spreads to the result;
     safe_normalize_float3 tests for greater than zero and returns v there. */
  return l != 0.0f ? div_float3_scalar(v, l) : v;
}

KDEVICE float3 normalized_or_unchanged_with_length(float3 v, float *length)
{
  *length = length_float3(v);
  return *length != 0.0f ? div_float3_scalar(v, *length) : v;
}

/* The one normalisation for vectors that may be zero: a zero or NaN length
 * leaves the vector as it is, so no NaN appears. */
KDEVICE float3 safe_normalize_float3(float3 v)
{
  float l = length_float3(v);
  return l > 0.0f ? div_float3_scalar(v, l) : v;
}

/* For a unit N, a and b are unit vectors and (a, b, N) is right-handed. The frame's turn about N
   is arbitrary, and it jumps between the two branches. */
KDEVICE void orthonormal_frame(float3 N, float3 *a, float3 *b)
{
  float3 t;
  if (N.x != N.y || N.x != N.z) {
    /* This is (1, 1, 1) x N, which vanishes only when the three components of N are equal; that
       case goes to the other branch. */
    t = make_float3(N.z - N.y, N.x - N.z, N.y - N.x);
  }
  else {
    /* This is (-1, 1, 1) x N. For N = (c, c, c) it gives (0, 2c, -2c), so the normalisation below
       has a non-zero length to divide by. */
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
  /* The fill-in tests look at b and not at q, so a channel that was itself filled in never feeds
     another. For a = (2, 8, 5), b = (1, 2, 0) the plain quotient is (2, 4, 0), and z becomes 3. If
     b is all zero the result stays black. */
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

/* Right-handed rotation of p about a unit axis. */
KDEVICE float3 rotate_about_axis(float3 p, float3 axis, float angle)
{
  float c = cosf(angle);
  float s = sinf(angle);
  float h = 1.0f - c;
  float x = axis.x, y = axis.y, z = axis.z;
  /* The rows add three parts: c on the diagonal, h times the products of the axis components, and
     s times the cross product with the axis. About z by 90 degrees, (1, 0, 0) goes to (0, 1, 0).
     An axis that is not of unit length would also scale the point. */
  float3 r0 = make_float3(c + x * x * h, x * y * h - z * s, x * z * h + y * s);
  float3 r1 = make_float3(x * y * h + z * s, c + y * y * h, y * z * h - x * s);
  float3 r2 = make_float3(x * z * h - y * s, y * z * h + x * s, c + z * z * h);
  return make_float3(r0.x * p.x + r0.y * p.y + r0.z * p.z,
                     r1.x * p.x + r1.y * p.y + r1.z * p.z,
                     r2.x * p.x + r2.y * p.y + r2.z * p.z);
}

KDEVICE float2 tube_projection_uv(float3 p)
{
  /* u is the angle about z, measured from +y: +y gives 0.5 and +x gives 0.25. v maps z from [-1,
     1] to [0, 1]. On the axis the angle has no meaning, and both coordinates become 0. */
  float l = sqrtf(p.x * p.x + p.y * p.y);
  if (!(l > 0.0f)) {
    return make_float2(0.0f, 0.0f);
  }
  return make_float2((1.0f - atan2f(p.x / l, p.y / l) * 0.31830987f) * 0.5f, (p.z + 1.0f) * 0.5f);
}

KDEVICE float2 sphere_projection_uv(float3 p)
{
  float l = length_float3(p);
  float u;
  if (!(l > 0.0f)) {
    return make_float2(0.0f, 0.0f);
  }
  /* At the poles the angle about z is undefined, so u is fixed at 0. */
  u = (p.x == 0.0f && p.y == 0.0f) ? 0.0f : (1.0f - atan2f(p.x, p.y) * 0.31830987f) * 0.5f;
  /* v runs from 0 at -z through 0.5 at the equator to 1 at +z. The clamp keeps a quotient rounded
     just past 1 from turning acosf into NaN. */
  return make_float2(u, 1.0f - acosf(clamp_float(p.z / l, -1.0f, 1.0f)) * 0.31830987f);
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

/* The first three lanes; the fourth is cleared. */
KDEVICE float3 float4_xyz(float4 v)
{
  return make_float3(v.x, v.y, v.z);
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
  /* Subtracting 0x38000000 moves the exponent bias from 127 to 15, and the shift drops the 13
     mantissa bits a half lacks. For 1.0: 0x3f800000 becomes 0x07800000, then 0x3c00. */
  return (ushort)(((b - 0x38000000u) >> 13) & 0x7fffu);
}

KDEVICE float clamp_half_range(float x)
{
  float c = max_float(x, 0.0f);
  /* 65504 is the largest finite half; anything above it, infinity included, would otherwise spill
     into the exponent pattern for infinity. */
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
  /* Reverses the shift and bias of float_to_half_bits: 0x3c00 becomes 0x07800000, then 0x3f800000,
     which is 1.0. The half infinity 0x7c00 is not recognised and comes out as 65536. */
  uint bits = (((u >> 15) << 31) | ((u & 0x7fffu) << 13)) + 0x38000000u;
  return uint_as_float(bits);
}

KDEVICE float3 bytes_to_float3(uint packed)
{
  /* The lowest byte goes to x and the top byte is ignored. 255 maps to 1 through the factor 1/255. */
  return make_float3((float)(packed & 0xffu) * 0.003921569f,
                     (float)((packed >> 8) & 0xffu) * 0.003921569f,
                     (float)((packed >> 16) & 0xffu) * 0.003921569f);
}

/* An unsigned 32-bit integer converted with one final rounding, by the
 * float-bits trick that vector units without unsigned conversion use. */
KDEVICE float unsigned_to_float(uint bits)
{
  float low = (float)(int)(bits & 0xffffu);
  /* A float of 2^39 has a last bit worth 65536, so the upper half placed in its mantissa reads as
     2^39 + high * 65536, and the subtraction is exact. For 0x00010002 this gives 65536, and adding
     low makes 65538. The final addition is the one step that rounds. */
  float high = uint_as_float((bits >> 16) | 0x53000000u) - 549755813888.0f;
  return low + high;
}

KDEVICE float4 unsigned4_to_float4(uint4 v)
{
  return make_float4(
      unsigned_to_float(v.x), unsigned_to_float(v.y), unsigned_to_float(v.z), unsigned_to_float(v.w));
}

/* Four halves, lowest first. */
KDEVICE float4 half4_bits_to_float4(const ushort *h)
{
  return make_float4(half_bits_to_float(h[0]),
                     half_bits_to_float(h[1]),
                     half_bits_to_float(h[2]),
                     half_bits_to_float(h[3]));
}

/* Bits approximating x^0.8 when read as a float. */
KDEVICE int pow_2_4_seed(float x)
{
  /* The bits of a positive float are roughly its biased log2, so multiplying them by 0.8 raises it
     to the power 0.8 but shrinks the bias as well. The inner factor restores it: 0.8 *
     log2(3.58e9) is about 25.4, a fifth of 127. */
  return (int)rintf((float)float_as_bits(x * 3.5845558e+09f) * 0.8f);
}

/* One Newton step of the fifth root of x. */
KDEVICE float pow_2_4_refine(float x, float y)
{
  float y2 = y * y;
  /* Newton's step for y^5 = x is (4y + x / y^4) / 5. A correct root stays put: x = 32, y = 2 gives
     (2 + 8) * 0.2 = 2. */
  return (x / (y2 * y2) + 4.0f * y) * 0.2f;
}

/* About x^2.4: the fifth root of x^4, cubed. */
KDEVICE float pow_2_4(float x)
{
  float x2 = x * x;
  float x4 = x2 * x2;
  /* x must be positive: a zero seed would make the first refinement divide 0 by 0. */
  float y = bits_as_float(pow_2_4_seed(x));
  int i;
  for (i = 0; i < 3; i++) {
    y = pow_2_4_refine(x4, y);
  }
  return y * y * y;
}

KDEVICE float srgb_to_linear(float c)
{
  /* Both pieces are computed and one is picked, so whatever the power gives for a negative c is
     discarded and the result is 0. The factors are 1/12.92 and 1/1.055. */
  float low = max_float(c * 0.07739938f, 0.0f);
  float high = pow_2_4((c + 0.055f) * 0.94786733f);
  return c < 0.04045f ? low : high;
}

KDEVICE float4 srgb_to_linear4(float4 c)
{
  /* The w lane is converted too, so a caller holding linear alpha there has to keep its own copy. */
  return make_float4(srgb_to_linear(c.x), srgb_to_linear(c.y), srgb_to_linear(c.z), srgb_to_linear(c.w));
}

/* ---- Colour ----------------------------------------------------------- */

KDEVICE float linear_to_srgb(float x)
{
  /* Negative input gives 0, but nothing limits the top: x above 1 gives a result above 1. */
  if (x < 0.0031308f) {
    return x >= 0.0f ? x * 12.92f : 0.0f;
  }
  return 1.055f * powf(x, 1.0f / 2.4f) - 0.055f;
}

KDEVICE float luminance(float3 c)
{
  /* The weights add up to 1, so a grey keeps its value. */
  return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z;
}

KDEVICE float3 chromaticity_to_xyz(float x, float y, float Y)
{
  /* X and Z follow from the ratios x : y : z with z = 1 - x - y. For x = 0.25, y = 0.5, Y = 2 both
     are 1. With y = 0 they become 0 while Y passes through. */
  float X = y != 0.0f ? x / y * Y : 0.0f;
  float Z = (y != 0.0f && Y != 0.0f) ? (1.0f - x - y) / y * Y : 0.0f;
  return make_float3(X, Y, Z);
}

KDEVICE float3 xyz_to_linear_rgb(float X, float Y, float Z)
{
  /* Colours outside the RGB gamut come out with negative channels, which are not clamped: X alone
     gives green -0.969256. */
  return make_float3(3.240479f * X - 1.53715f * Y - 0.498535f * Z,
                     -0.969256f * X + 1.875991f * Y + 0.041556f * Z,
                     0.055648f * X - 0.204043f * Y + 1.057311f * Z);
}

/* ---- Fast approximations ---------------------------------------------- */

/* x / pi rounded half away from zero, and x reduced by that many pi. */
KDEVICE int approx_reduce(float x, float *r)
{
  float k = x * 0.31830987f;
  int q = truncate_to_int(k + copysignf(0.5f, k));
  float qf = (float)q;
  /* Pi is subtracted in four parts, largest first. 3.140625 has so few significant bits that its
     product with a moderate q is exact, which saves the low digits of x. For x = 4, q is 1 and the
     rest about 0.858. The double subtraction from pi/2 that follows rounds the remainder to a
     coarser grid, so replacing it by v would change the bits. */
  float v = x - qf * 3.140625f - qf * 0.0009675026f - qf * 1.5099067e-07f - qf * 5.126688e-12f;
  *r = 1.5707964f - (1.5707964f - v);
  return q;
}

KDEVICE float approx_cos_poly(float s, int q)
{
  float c = ((((2.4799045e-05f - s * 2.7181184e-07f) * s - 0.0013888879f) * s + 0.041666664f) * s -
             0.5f) * s + 1.0f;
  /* s is the squared remainder. Each multiple of pi flips the sign of the cosine, so an odd q
     negates the result. */
  return (q & 1) ? -c : c;
}

KDEVICE float approx_cos(float x)
{
  float r;
  int q = approx_reduce(x, &r);
  float c = approx_cos_poly(r * r, q);
  /* A huge x reduces badly and can push the polynomial out of [-1, 1]; such a value is replaced by
     0. */
  return fabsf(c) > 1.0f ? 0.0f : c;
}

KDEVICE void approx_sincos(float x, float *sine, float *cosine)
{
  float r;
  int q = approx_reduce(x, &r);
  float s = r * r;
  float c = approx_cos_poly(s, q);
  float u;
  /* An odd q flips the sine as well. The polynomial is odd in r, so negating r is enough, and s,
     computed earlier, is unaffected. */
  if (q & 1) {
    r = -r;
  }
  u = ((((2.608316e-06f * s - 0.0001981069f) * s + 0.008333079f) * s - 0.1666666f) * r * s) + r;
  *sine = fabsf(u) > 1.0f ? 0.0f : u;
  *cosine = fabsf(c) > 1.0f ? 0.0f : c;
}

KDEVICE float approx_acos(float x)
{
  float f = fabsf(x);
  /* Magnitudes above 1 are cut to 1, so the result is exactly 0 or pi there. 1 - (1 - f) is not a
     no-op: it rounds f to the spacing of floats near 1. */
  float m = f >= 1.0f ? 1.0f : 1.0f - (1.0f - f);
  float a = sqrtf(1.0f - m) *
            (((0.07798048f - m * 0.02164095f) * m - 0.21330099f) * m + 1.5707964f);
  /* Negative input uses acos(-x) = pi - acos(x). */
  return x >= 0.0f ? a : 3.1415927f - a;
}

KDEVICE float approx_atan2(float y, float x)
{
  float a = fabsf(y);
  float b = fabsf(x);
  /* The smaller magnitude is divided by the larger, so the polynomial sees only [0, 1]. Testing
     for zero and for equality first avoids 0/0 and infinity over infinity. */
  float k = a == 0.0f ? 0.0f : (a == b ? 1.0f : (a > b ? b / a : a / b));
  float s = 1.0f - (1.0f - k);
  float t = s * s;
  float r = s * (t * 0.43157974f + 1.0f) / (t * (t * 0.05831938f + 0.76443946f) + 1.0f);
  /* The octants are undone in order: swap about pi/2, reflect for negative x, then take the sign
     of y. For y = 1, x = -1: pi/4, no swap, 3 pi/4. The sign bit is tested, so x = -0.0 counts as
     negative. */
  if (a > b) {
    r = 1.5707964f - r;
  }
  if (float_as_uint(x) & 0x80000000u) {
    r = 3.1415927f - r;
  }
  return copysignf(r, y);
}

KDEVICE float approx_log2(float x)
{
  uint bits;
  float e;
  float f;
  float f2;
  /* Zero, negative, denormal and NaN input are raised to the smallest normal float, so the result
     is -126 there, not minus infinity. */
  x = !(x > 1.1754944e-38f) ? 1.1754944e-38f : (x < 3.4028235e+38f ? x : 3.4028235e+38f);
  bits = float_as_uint(x);
  /* Splits x into 2^e * (1 + f) with f in [0, 1). A power of two has f = 0 and comes out exactly:
     8 gives 3. */
  e = (float)((int)(bits >> 23) - 127);
  f = uint_as_float((bits & 0x007fffffu) | 0x3f800000u) - 1.0f;
  f2 = f * f;
  return ((((0.05206469f - f * 0.009310496f) * f - 0.13753124f) * f + 0.2418737f) * f -
          0.34730548f) * (f2 * f2) +
         ((f * 0.4786848f - 0.7211659f) * f + 1.4426899f) * f + e;
}

KDEVICE float approx_log(float x)
{
  return approx_log2(x) * 0.6931472f;
}

KDEVICE float approx_erf(float x)
{
  float a = fabsf(x);
  float b;
  float p;
  /* At 12.3 the polynomial below is about 256, and its 16th power, 2^128, is at the edge of float
     range. */
  if (a >= 12.3f) {
    return copysignf(1.0f, x);
  }
  b = 1.0f - (1.0f - a);
  p = ((((((b * 4.30638e-05f + 0.0002765672f) * b + 0.0001520143f) * b + 0.009270527f) * b +
         0.04228201f) * b + 0.070523076f) * b) + 1.0f;
  /* Four squarings raise p to the 16th power. */
  p = p * p;
  p = p * p;
  p = p * p;
  p = p * p;
  return copysignf(1.0f - 1.0f / p, x);
}

KDEVICE float approx_erf_inverse(float x)
{
  /* Kept below 1 so that the logarithm's argument stays positive and an input of 1 or -1 gives a
     large finite value. */
  float a = min_float(fabsf(x), 0.99999994f);
  float w = approx_log2((1.0f - a) * (a + 1.0f)) * -0.6931472f;
  float p;
  /* w is -ln(1 - x^2). The second polynomial serves the centre, and this one the steep tails from
     about |x| = 0.9966. */
  if (w >= 5.0f) {
    w = sqrtf(w) - 3.0f;
    p = ((((((((0.00010095056f - w * 0.00020021426f) * w + 0.0013493432f) * w - 0.0036734284f) *
                 w + 0.0057395077f) * w - 0.0076224613f) * w + 0.0094388705f) * w + 1.001674f) *
             w + 2.8329768f);
  }
  else {
    w = w - 2.5f;
    p = ((((((((w * 2.8102264e-08f + 3.4327394e-07f) * w - 3.5233877e-06f) * w - 4.3915065e-06f) *
                 w + 0.00021858087f) * w - 0.001253725f) * w - 0.0041776816f) * w + 0.24664073f) *
             w + 1.5014094f);
  }
  return p * x;
}

/* ---- Transforms ------------------------------------------------------- */

/* Rows of a 3x4 affine matrix plus (0, 0, 0, 1); the host's transform has
 * the same layout. */
typedef KernelTransform Transform;

KDEVICE Transform make_transform_identity(void)
{
  Transform t;
  t.x = make_float4(1.0f, 0.0f, 0.0f, 0.0f);
  t.y = make_float4(0.0f, 1.0f, 0.0f, 0.0f);
  t.z = make_float4(0.0f, 0.0f, 1.0f, 0.0f);
  t.w = make_float4(0.0f, 0.0f, 0.0f, 1.0f);
  return t;
}

KDEVICE float3 transform_point(const Transform *t, float3 p)
{
  /* The w row is not read, so the matrix must be affine; transform_projective is the one that
     divides by w. */
  return make_float3(t->x.x * p.x + t->x.y * p.y + t->x.z * p.z + t->x.w,
                     t->y.x * p.x + t->y.y * p.y + t->y.z * p.z + t->y.w,
                     t->z.x * p.x + t->z.y * p.y + t->z.z * p.z + t->z.w);
}

KDEVICE float3 transform_direction(const Transform *t, float3 d)
{
  /* Directions take no translation, so the w lanes are left out. */
  return make_float3(t->x.x * d.x + t->x.y * d.y + t->x.z * d.z,
                     t->y.x * d.x + t->y.y * d.y + t->y.z * d.z,
                     t->z.x * d.x + t->z.y * d.y + t->z.z * d.z);
}

KDEVICE float3 transform_direction_by_transpose(const Transform *t, float3 d)
{
  /* Multiplies by the columns. Given the inverse of a transform, this carries normals, which then
     stay perpendicular under uneven scaling; the result is not normalised. */
  return make_float3(d.x * t->x.x + d.y * t->y.x + d.z * t->z.x,
                     d.x * t->x.y + d.y * t->y.y + d.z * t->z.y,
                     d.x * t->x.z + d.y * t->y.z + d.z * t->z.z);
}

KDEVICE float transform_row_dot(float4 row, float3 p)
{
  return row.x * p.x + row.y * p.y + row.z * p.z + row.w;
}

KDEVICE float3 transform_projective(const Transform *t, float3 p)
{
  float w = transform_row_dot(t->w, p);
  /* A point with w = 0 has no finite image and gives the zero vector. */
  if (w == 0.0f) {
    return make_float3(0.0f, 0.0f, 0.0f);
  }
  return scale_float3(
      make_float3(transform_row_dot(t->x, p), transform_row_dot(t->y, p), transform_row_dot(t->z, p)),
      1.0f / w);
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
    /* For diag(1, 1, 0) the ones absorb the nudge in rounding and the zero becomes 1e-8, so the
       inverse scales z by 1e8. */
    m.x.x += 1e-8f;
    m.y.y += 1e-8f;
    m.z.z += 1e-8f;
    det = transform_det3(&m);
  }
  f = det != 0.0f ? 1.0f / det : 0.0f;
  /* The rows are the transposed cofactors divided by the determinant. */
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
  /* The inverse translation is minus the inverse 3x3 part applied to the old translation: scale 2
     with offset 6 gives scale 0.5 with offset -3. */
  tr = transform_direction(&r, make_float3(m.x.w, m.y.w, m.z.w));
  r.x.w = -tr.x;
  r.y.w = -tr.y;
  r.z.w = -tr.z;
  return r;
}

/* x: rotation quaternion; y: translation and s0; z, w: s1..s8 of the
 * scale/shear matrix, row-major. */
typedef KernelDecomposedTransform DecomposedTransform;

/* The middle transform, then the rotations and translations at the start
 * and end of the shutter interval, which share the middle's z and w. */
typedef KernelDecomposedMotion DecomposedMotion;

KDEVICE Transform compose_decomposed(const DecomposedTransform *d)
{
  /* With sqrt(2) in each component, every product below carries the factor 2 of the rotation
     formula. The quaternion must have unit length; (0, 0, 0.7071, 0.7071) gives r00 = 0, r01 = -1,
     r10 = 1, a quarter turn about z. */
  float qx = d->x.x * 1.4142135f, qy = d->x.y * 1.4142135f;
  float qz = d->x.z * 1.4142135f, qw = d->x.w * 1.4142135f;
  float r00 = 1.0f - qy * qy - qz * qz, r01 = qx * qy - qz * qw, r02 = qx * qz + qy * qw;
  float r10 = qx * qy + qz * qw, r11 = 1.0f - qx * qx - qz * qz, r12 = qy * qz - qx * qw;
  float r20 = qx * qz - qy * qw, r21 = qy * qz + qx * qw, r22 = 1.0f - qx * qx - qy * qy;
  float s0 = d->y.w, s1 = d->z.x, s2 = d->z.y, s3 = d->z.z, s4 = d->z.w;
  float s5 = d->w.x, s6 = d->w.y, s7 = d->w.z, s8 = d->w.w;
  Transform t;
  /* Rotation times scale/shear, with the translation in the last lane: a point is scaled first,
     then rotated, then moved. */
  t.x = make_float4(r00 * s0 + r01 * s3 + r02 * s6, r00 * s1 + r01 * s4 + r02 * s7,
                    r00 * s2 + r01 * s5 + r02 * s8, d->y.x);
  t.y = make_float4(r10 * s0 + r11 * s3 + r12 * s6, r10 * s1 + r11 * s4 + r12 * s7,
                    r10 * s2 + r11 * s5 + r12 * s8, d->y.y);
  t.z = make_float4(r20 * s0 + r21 * s3 + r22 * s6, r20 * s1 + r21 * s4 + r22 * s7,
                    r20 * s2 + r21 * s5 + r22 * s8, d->y.z);
  t.w = make_float4(0.0f, 0.0f, 0.0f, 1.0f);
  return t;
}

/* No spherical interpolation and no sign correction: consecutive rotations
 * are stored with a non-negative dot product. */
KDEVICE float4 quaternion_nlerp(float4 a, float4 b, float t)
{
  float4 q = add_float4(scale_float4(a, 1.0f - t), scale_float4(b, t));
  float l = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  /* A blend of unit quaternions is shorter than 1, 0.707 halfway between two with dot product 0,
     and compose_decomposed relies on unit length. */
  return scale_float4(q, 1.0f / l);
}

KDEVICE void interpolate_motion_transform(Transform *out, const DecomposedMotion *motion, float t)
{
  DecomposedTransform d;
  float u;
  /* Each half of the interval is stretched to u in [0, 1]: t = 0.75 lies halfway from mid to post.
     t = 0.5 lands here with u = 0 and gives the middle transform. */
  if (t >= 0.5f) {
    u = (t - 0.5f) * 2.0f;
    d.x = quaternion_nlerp(motion->mid.x, motion->post_x, u);
    /* The w lane holds s0 and is blended with the translation, so pre_y and post_y must carry a
       valid s0 too. */
    d.y = add_float4(scale_float4(motion->mid.y, 1.0f - u), scale_float4(motion->post_y, u));
  }
  else {
    u = t * 2.0f;
    d.x = quaternion_nlerp(motion->pre_x, motion->mid.x, u);
    d.y = add_float4(scale_float4(motion->pre_y, 1.0f - u), scale_float4(motion->mid.y, u));
  }
  d.z = motion->mid.z;
  d.w = motion->mid.w;
  *out = compose_decomposed(&d);
}

/* ---- Ray tests (a miss leaves the outputs untouched) ------------------- */

KDEVICE bool intersect_ray_disk_toward_origin(float3 P, float3 D, float t_max, float3 K,
                                              float radius, float3 *hit, float *t)
{
  float L;
  /* The disk's plane passes through K and faces P, so P lies at height L above it and the hit
     distance is -L / w. If P equals K the normal is NaN, and the negated test on d turns that into
     a miss. */
  float3 n = normalized_with_length(sub_float3(P, K), &L);
  float w = dot_float3(D, n);
  float d;
  float3 h;
  if (w == 0.0f) {
    return false;
  }
  d = (-1.0f / w) * L;
  if (!(d >= 0.0f) || d > t_max) {
    return false;
  }
  h = add_float3(P, scale_float3(D, d));
  if (len_squared_float3(sub_float3(h, K)) > radius * radius) {
    return false;
  }
  *hit = h;
  *t = d;
  return true;
}

KDEVICE bool intersect_ray_rectangle(float3 P, float3 D, float t_min, float t_max, float3 Q,
                                     float3 u, float3 v, float3 n, float3 *hit, float *t)
{
  /* Solves (P + d D - Q) . n = 0 for d. A ray parallel to the plane divides by zero; a resulting
     NaN fails the negated comparison below. */
  float d = (dot_float3(P, n) - dot_float3(Q, n)) * (-1.0f / dot_float3(D, n));
  float3 h;
  float3 r;
  if (!(t_min <= d) || d > t_max) {
    return false;
  }
  h = add_float3(P, scale_float3(D, d));
  r = sub_float3(h, Q);
  /* Q is the centre and u, v are full, perpendicular edges, so each offset may reach half an edge.
     With u = (4, 0, 0) an offset of 1 gives 4/16 = 0.25, inside. */
  if (fabsf(dot_float3(u, r) / dot_float3(u, u)) > 0.5f ||
      fabsf(dot_float3(v, r) / dot_float3(v, v)) > 0.5f) {
    return false;
  }
  /* hit and t may each be null when the caller does not need them. */
  if (hit) {
    *hit = h;
  }
  if (t) {
    *t = d;
  }
  return true;
}

/* Two-sided; u weights p1 and v weights p2. */
KDEVICE bool intersect_ray_triangle(float3 P, float3 D, float t_max, float3 p0, float3 p1,
                                    float3 p2, float *u, float *v, float *t)
{
  float3 e1 = sub_float3(p1, p0);
  float3 e2 = sub_float3(p2, p0);
  float3 h = cross_float3(D, e2);
  float det = dot_float3(e1, h);
  float3 s;
  float3 k;
  float uu, vv, tt;
  /* Zero means that the ray is parallel to the triangle or the triangle has no area. Either sign
     is accepted, and dividing by det below makes both sides behave alike. */
  if (det == 0.0f) {
    return false;
  }
  s = sub_float3(P, p0);
  uu = dot_float3(s, h) / det;
  if (!(uu >= 0.0f)) {
    return false;
  }
  k = cross_float3(s, e1);
  vv = dot_float3(D, k) / det;
  /* 1 - u - v is the weight of p0. Edges count as hits, and NaN weights fail the negated tests. */
  if (!(vv >= 0.0f) || !(1.0f - uu - vv >= 0.0f)) {
    return false;
  }
  tt = dot_float3(e2, k) / det;
  if (!(tt >= 0.0f) || tt > t_max) {
    return false;
  }
  *u = uu;
  *v = vv;
  *t = tt;
  return true;
}

/* ---- Lookup tables ---------------------------------------------------- */

KDEVICE float table_lookup_1d(const KernelContext *kg, float x, int offset, int size)
{
  float f;
  int i;
  float t;
  float v;
  /* NaN is looked up as 0. */
  x = !(x > 0.0f) ? 0.0f : (x >= 1.0f ? 1.0f : x);
  f = x * (float)(size - 1);
  i = min_int(truncate_to_int(f), size - 1);
  /* t is the weight of the next entry: size 5 and x = 0.6 give f = 2.4, so 0.6 of entry 2 plus 0.4
     of entry 3. */
  t = f - (float)i;
  v = kernel_fetch(kg, __lookup_table, offset + i);
  /* An exact hit, such as x = 1, needs no second fetch. */
  if (t != 0.0f) {
    return (1.0f - t) * v + t * kernel_fetch(kg, __lookup_table, offset + min_int(i + 1, size - 1));
  }
  return v;
}

KDEVICE float table_lookup_2d(const KernelContext *kg, float x, float y, int offset, int xsize,
                              int ysize)
{
  float fy;
  int j;
  int j1;
  float r0;
  float t;
  y = !(y > 0.0f) ? 0.0f : (y >= 1.0f ? 1.0f : y);
  fy = y * (float)(ysize - 1);
  j = min_int(truncate_to_int(fy), ysize - 1);
  j1 = min_int(j + 1, ysize - 1);
  /* Rows of xsize entries lie one after another; each row is interpolated in x, then the two
     results in y. */
  r0 = table_lookup_1d(kg, x, offset + xsize * j, xsize);
  t = fy - (float)j;
  if (t == 0.0f) {
    return r0;
  }
  return (1.0f - t) * r0 + t * table_lookup_1d(kg, x, offset + xsize * j1, xsize);
}

#endif /* KERNEL_KERNEL_MATH_H */
