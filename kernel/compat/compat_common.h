#ifndef KERNEL_COMPAT_COMPAT_COMMON_H
#define KERNEL_COMPAT_COMPAT_COMMON_H

/* Helpers written once for every target, after the target's own compat
 * header has given the types, qualifiers and bit casts. */

/* Truncation toward zero. A raw cast of NaN or of a value outside the int
 * range is undefined; every target gives INT_MIN for those, as x86 does. */
KDEVICE int truncate_to_int(float x)
{
  if (!(x >= -2147483648.0f && x < 2147483648.0f)) {
    return -2147483647 - 1;
  }
  return (int)x;
}

KDEVICE int float_as_bits(float x)
{
  return (int)float_as_uint(x);
}

KDEVICE float bits_as_float(int x)
{
  return uint_as_float((uint)x);
}

/* Four-lane values of the traversal's node tests. min and max keep the
 * operand order a < b ? a : b and a > b ? a : b, so a NaN in either lane
 * gives the second operand, as the x86 vector instructions do; the CPU
 * compat header may supply those instructions instead. */
#ifndef KERNEL_LANES4_NATIVE
typedef float4 lanes4;

KDEVICE lanes4 lanes4_from_float4(float4 v)
{
  return v;
}

KDEVICE lanes4 lanes4_splat(float x)
{
  return make_float4(x, x, x, x);
}

KDEVICE lanes4 lanes4_set(float a, float b, float c, float d)
{
  return make_float4(a, b, c, d);
}

KDEVICE float lanes4_lane(lanes4 v, int i)
{
  return i == 0 ? v.x : (i == 1 ? v.y : (i == 2 ? v.z : v.w));
}

KDEVICE lanes4 lanes4_sub(lanes4 a, lanes4 b)
{
  return make_float4(a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w);
}

KDEVICE lanes4 lanes4_add(lanes4 a, lanes4 b)
{
  return make_float4(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w);
}

KDEVICE lanes4 lanes4_mul(lanes4 a, lanes4 b)
{
  return make_float4(a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w);
}

KDEVICE lanes4 lanes4_div(lanes4 a, lanes4 b)
{
  return make_float4(a.x / b.x, a.y / b.y, a.z / b.z, a.w / b.w);
}

KDEVICE lanes4 lanes4_min(lanes4 a, lanes4 b)
{
  return make_float4(a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z,
                     a.w < b.w ? a.w : b.w);
}

KDEVICE lanes4 lanes4_max(lanes4 a, lanes4 b)
{
  return make_float4(a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z,
                     a.w > b.w ? a.w : b.w);
}

/* Bit i set when lane i of a <= lane i of b (unordered: clear). */
KDEVICE int lanes4_le_mask(lanes4 a, lanes4 b)
{
  return (a.x <= b.x ? 1 : 0) | (a.y <= b.y ? 2 : 0) | (a.z <= b.z ? 4 : 0) | (a.w <= b.w ? 8 : 0);
}

KDEVICE void lanes4_store(lanes4 v, float *out)
{
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
  out[3] = v.w;
}

/* (a, b, c, d) to (c, d, a, b). */
KDEVICE lanes4 lanes4_swap_halves(lanes4 v)
{
  return make_float4(v.z, v.w, v.x, v.y);
}

/* Bit i set when lane i of a < lane i of b (unordered: clear). */
KDEVICE int lanes4_lt_mask(lanes4 a, lanes4 b)
{
  return (a.x < b.x ? 1 : 0) | (a.y < b.y ? 2 : 0) | (a.z < b.z ? 4 : 0) | (a.w < b.w ? 8 : 0);
}

KDEVICE int lane_nonzero(float a)
{
  return (a < 0.0f || a > 0.0f) ? 1 : 0;
}

/* Bit i set when lane i is neither zero nor NaN. */
KDEVICE int lanes4_nonzero_mask(lanes4 a)
{
  return lane_nonzero(a.x) | (lane_nonzero(a.y) << 1) | (lane_nonzero(a.z) << 2) |
         (lane_nonzero(a.w) << 3);
}

KDEVICE float lane_xor_sign(float a, float s)
{
  return uint_as_float(float_as_uint(a) ^ (float_as_uint(s) & 0x80000000u));
}

/* a with its sign bits exclusive-ored with those of s. */
KDEVICE lanes4 lanes4_xor_sign(lanes4 a, lanes4 s)
{
  return make_float4(lane_xor_sign(a.x, s.x), lane_xor_sign(a.y, s.y), lane_xor_sign(a.z, s.z),
                     lane_xor_sign(a.w, s.w));
}

KDEVICE float lane_abs(float a)
{
  return uint_as_float(float_as_uint(a) & 0x7fffffffu);
}

KDEVICE lanes4 lanes4_abs(lanes4 a)
{
  return make_float4(lane_abs(a.x), lane_abs(a.y), lane_abs(a.z), lane_abs(a.w));
}

KDEVICE float lane_select_by_sign(float selector, float a, float b)
{
  return (float_as_uint(selector) & 0x80000000u) ? a : b;
}

/* Lane-wise a where the selector's sign bit is set, else b. */
KDEVICE lanes4 lanes4_select_by_sign(lanes4 selector, lanes4 a, lanes4 b)
{
  return make_float4(lane_select_by_sign(selector.x, a.x, b.x),
                     lane_select_by_sign(selector.y, a.y, b.y),
                     lane_select_by_sign(selector.z, a.z, b.z),
                     lane_select_by_sign(selector.w, a.w, b.w));
}

/* Lanes x, y, z of four rows as three values of four lanes (lane i from
 * row i). */
KDEVICE void lanes4_transpose3(lanes4 r0, lanes4 r1, lanes4 r2, lanes4 r3, lanes4 *x, lanes4 *y,
                               lanes4 *z)
{
  *x = make_float4(r0.x, r1.x, r2.x, r3.x);
  *y = make_float4(r0.y, r1.y, r2.y, r3.y);
  *z = make_float4(r0.z, r1.z, r2.z, r3.z);
}
#endif

#endif /* KERNEL_COMPAT_COMPAT_COMMON_H */
