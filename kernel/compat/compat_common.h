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

#endif /* KERNEL_COMPAT_COMPAT_COMMON_H */
