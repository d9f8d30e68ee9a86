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
#endif

#endif /* KERNEL_COMPAT_COMPAT_COMMON_H */
